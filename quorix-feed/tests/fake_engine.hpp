#pragma once

// A feed held in memory, for tests: the rows of one table shared by every
// engine connected to it, connection failures on demand, and rows written
// as a hostile database would write them. It behaves as the PostgreSQL
// engine does (schema version 2): the same checks before publishing, the
// same uniqueness (kind, identifier, body, entry), a fork refused as
// Conflict, the chain heads kept as its trigger keeps them; and, set to
// schema version 1, as a feed not migrated yet.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/feed/engine.hpp"

namespace quorix::feed::test {

class FakeFeed {
public:
    // The body's digest, as the database's generated column has it.
    static std::string sha256_hex(const std::string& bytes) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char b : digest) {
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
        return out;
    }
    // Appends a document as publishing does: InvalidArgument as
    // check_publishable says; on schema version 1, Database for a chained
    // row; Conflict when another entry of the issuer holds that sequence
    // with another hash (checked first, as the database's trigger runs
    // before its unique key); false when the same kind, identifier, body
    // and entry are there already.
    FeedResult<bool> publish(const PublishedDocument& document) {
        std::lock_guard lock(mutex_);
        if (auto ok = check_publishable(document); !ok) return std::unexpected(ok.error());
        if (schema_version_ == 1 && is_chained(document)) {
            return feed_fail(FeedError::Kind::Database,
                             "feed schema 1 has no chains: run `quorix feed init` as its owner");
        }
        const std::string kind(kind_name(document.kind));
        if (document.kind != DocumentKind::Checkpoint && document.issuer_seq > 0) {
            for (const auto& row : rows_) {
                if (row.kind != kind_name(DocumentKind::Checkpoint) && row.issuer == document.issuer &&
                    row.issuer_seq == document.issuer_seq && row.entry_hash != document.entry_hash) {
                    return feed_fail(FeedError::Kind::Conflict,
                                     "publishing to the feed: the feed holds another entry #" +
                                         std::to_string(document.issuer_seq) + " of " + document.issuer +
                                         ": the chain would fork");
                }
            }
        }
        for (const auto& row : rows_) {
            if (row.kind == kind && row.stored_id == document.stored_id && row.body == document.body &&
                row.entry == document.entry) {
                return false;
            }
        }
        FeedRow row;
        row.kind = kind;
        row.stored_id = document.stored_id;
        row.delegator = document.delegator;
        row.delegate = document.delegate;
        row.body_size = static_cast<std::int64_t>(document.body.size());
        row.body = document.body;
        row.issuer = document.issuer;
        row.issuer_seq = document.issuer_seq;
        row.entry = document.entry;
        row.entry_hash = document.entry_hash;
        append_locked(std::move(row));
        return true;
    }

    // Appends any row, as a hostile database could; its number is assigned,
    // and the chain heads follow it as the database's trigger has them
    // follow every row (no fork is refused).
    std::int64_t append(FeedRow row) {
        std::lock_guard lock(mutex_);
        if (row.body && row.body_size == 0) row.body_size = static_cast<std::int64_t>(row.body->size());
        return append_locked(std::move(row));
    }

    // The feed made anew (another identifier), or restored to an earlier
    // state (rows after `keep` gone); the chain heads are those of the rows
    // that are left, as a restored dump holds them.
    void replace(std::string feed_id, std::vector<FeedRow> rows = {}) {
        std::lock_guard lock(mutex_);
        feed_id_ = std::move(feed_id);
        rows_.clear();
        heads_.clear();
        next_ = 1;
        for (auto& row : rows) append_locked(std::move(row));
    }
    void truncate(std::int64_t keep) {
        std::lock_guard lock(mutex_);
        std::erase_if(rows_, [&](const FeedRow& row) { return row.seq > keep; });
        next_ = keep + 1;
        heads_.clear();
        for (const auto& row : rows_) keep_head_locked(row);
    }

    // What the owner of the database can do with its triggers off: each
    // leaves the chain heads as they are, and none notifies. False when no
    // row has that number.
    bool remove(std::int64_t seq) {
        std::lock_guard lock(mutex_);
        return std::erase_if(rows_, [&](const FeedRow& row) { return row.seq == seq; }) > 0;
    }
    // The body replaced (its digest too, as the generated column follows it).
    bool replace_body(std::int64_t seq, std::string body) {
        std::lock_guard lock(mutex_);
        FeedRow* row = find_locked(seq);
        if (row == nullptr) return false;
        row->body_sha256 = sha256_hex(body);
        row->body_size = static_cast<std::int64_t>(body.size());
        row->body = std::move(body);
        return true;
    }
    bool replace_entry(std::int64_t seq, std::string entry, std::string entry_hash) {
        std::lock_guard lock(mutex_);
        FeedRow* row = find_locked(seq);
        if (row == nullptr) return false;
        row->entry = std::move(entry);
        row->entry_hash = std::move(entry_hash);
        return true;
    }
    // Two rows trade places: each keeps its number and takes the other's
    // contents (time of publication included).
    bool swap_rows(std::int64_t a, std::int64_t b) {
        std::lock_guard lock(mutex_);
        FeedRow* x = find_locked(a);
        FeedRow* y = find_locked(b);
        if (x == nullptr || y == nullptr) return false;
        std::swap(*x, *y);
        std::swap(x->seq, y->seq);
        return true;
    }
    // A chain head written as the owner likes (added or replaced), or gone.
    void set_chain_head(ChainHead head) {
        std::lock_guard lock(mutex_);
        std::string issuer = head.issuer;
        heads_[std::move(issuer)] = std::move(head);
    }
    void erase_chain_head(const std::string& issuer) {
        std::lock_guard lock(mutex_);
        heads_.erase(issuer);
    }

    // 1: the feed reads as one whose schema is not migrated (no chain
    // columns, no chain heads, chained rows refused); 2 (the default): as a
    // chained feed. init_schema migrates a feed of version 1. The rows and
    // heads are kept, hidden while it is 1.
    void set_schema_version(int version) {
        std::lock_guard lock(mutex_);
        schema_version_ = version;
    }

    // What the feed holds, as the database would list it.
    std::vector<FeedRow> rows() const {
        std::lock_guard lock(mutex_);
        return rows_;
    }
    std::vector<ChainHead> chain_heads() const {
        std::lock_guard lock(mutex_);
        std::vector<ChainHead> out;
        for (const auto& [issuer, head] : heads_) out.push_back(head);
        return out;
    }

    // The next `calls` calls of any engine fail with Connection, and each
    // engine that failed stays broken, as a lost connection does.
    void fail_next(int calls) {
        std::lock_guard lock(mutex_);
        failures_ = calls;
    }
    // Every connection attempt fails while down.
    void set_down(bool down) {
        std::lock_guard lock(mutex_);
        down_ = down;
    }

    // LISTEN refused, as a streaming replica refuses it.
    void set_standby(bool standby) {
        std::lock_guard lock(mutex_);
        standby_ = standby;
    }

    std::int64_t head() const {
        std::lock_guard lock(mutex_);
        return rows_.empty() ? 0 : rows_.back().seq;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    friend class FakeEngine;

    std::int64_t append_locked(FeedRow row) {
        row.seq = next_++;
        if (row.body && row.body_sha256.empty()) row.body_sha256 = sha256_hex(*row.body);
        keep_head_locked(row);
        rows_.push_back(std::move(row));
        ++notifications_;
        changed_.notify_all();
        return rows_.back().seq;
    }
    // What the database's trigger does after a row is added.
    void keep_head_locked(const FeedRow& row) {
        if (row.issuer.empty()) return;
        if (row.kind == kind_name(DocumentKind::Checkpoint)) {
            ChainHead& head = heads_[row.issuer];
            head.issuer = row.issuer;
            head.checkpoint_row = std::max(head.checkpoint_row, row.seq);
        } else if (row.issuer_seq > 0) {
            ChainHead& head = heads_[row.issuer];
            head.issuer = row.issuer;
            if (head.entry_seq < row.issuer_seq) {
                head.entry_seq = row.issuer_seq;
                head.entry_hash = row.entry_hash;
            }
        }
    }
    FeedRow* find_locked(std::int64_t seq) {
        for (auto& row : rows_) {
            if (row.seq == seq) return &row;
        }
        return nullptr;
    }
    // Whether this call fails (taking one of the failures asked for).
    bool take_failure() {
        if (failures_ <= 0) return false;
        --failures_;
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string feed_id_ = "fake-feed-1";
    std::vector<FeedRow> rows_;  // in ascending order of their numbers
    std::map<std::string, ChainHead> heads_;
    int schema_version_ = 2;
    std::int64_t next_ = 1;
    std::uint64_t notifications_ = 0;
    int failures_ = 0;
    bool down_ = false;
    bool standby_ = false;
    int connections_ = 0;
};

class FakeEngine : public FeedEngine {
public:
    explicit FakeEngine(std::shared_ptr<FakeFeed> feed) : feed_(std::move(feed)) {}

    // A connection, or Connection while the feed is down.
    static FeedResult<std::unique_ptr<FeedEngine>> connect(const std::shared_ptr<FakeFeed>& feed) {
        std::lock_guard lock(feed->mutex_);
        if (feed->down_ || feed->take_failure()) return feed_fail(FeedError::Kind::Connection, "fake: refused");
        ++feed->connections_;
        return std::unique_ptr<FeedEngine>(new FakeEngine(feed));
    }

    FeedResult<void> init_schema() override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return ok;
        feed_->schema_version_ = kSchemaVersion;
        return {};
    }

    FeedResult<bool> publish(const PublishedDocument& document) override {
        if (auto ok = check(); !ok) return std::unexpected(ok.error());
        return feed_->publish(document);
    }

    FeedResult<FeedHead> head() override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return std::unexpected(ok.error());
        return FeedHead{feed_->feed_id_, feed_->rows_.empty() ? 0 : feed_->rows_.back().seq};
    }

    FeedResult<std::vector<FeedRow>> rows_after(std::int64_t cursor, std::size_t limit, std::size_t max_body) override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return std::unexpected(ok.error());
        std::vector<FeedRow> out;
        for (const auto& row : feed_->rows_) {
            if (row.seq <= cursor) continue;
            if (out.size() == limit) break;
            out.push_back(as_read(row, max_body));
        }
        return out;
    }

    FeedResult<int> schema_version() override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return std::unexpected(ok.error());
        return feed_->schema_version_;
    }

    FeedResult<std::vector<ChainHead>> chain_heads() override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return std::unexpected(ok.error());
        std::vector<ChainHead> out;
        if (feed_->schema_version_ < 2) return out;
        for (const auto& [issuer, head] : feed_->heads_) out.push_back(head);
        return out;
    }

    FeedResult<std::vector<FeedRow>> chain_rows(std::string_view issuer, std::int64_t after_seq, std::int64_t after_row,
                                                std::size_t limit, std::size_t max_body) override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return std::unexpected(ok.error());
        if (issuer.empty())
            return feed_fail(FeedError::Kind::InvalidArgument, "reading a chain's entries: no issuer named");
        std::vector<FeedRow> out;
        if (feed_->schema_version_ < 2) return out;
        for (const auto& row : feed_->rows_) {
            if (row.issuer != issuer || row.kind == kind_name(DocumentKind::Checkpoint)) continue;
            if (std::pair{row.issuer_seq, row.seq} <= std::pair{after_seq, after_row}) continue;
            out.push_back(as_read(row, max_body));
        }
        std::sort(out.begin(), out.end(), [](const FeedRow& a, const FeedRow& b) {
            return std::pair{a.issuer_seq, a.seq} < std::pair{b.issuer_seq, b.seq};
        });
        if (out.size() > limit) out.resize(limit);
        return out;
    }

    FeedResult<std::vector<FeedRow>> checkpoint_rows(std::string_view issuer, std::size_t limit) override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return std::unexpected(ok.error());
        if (issuer.empty()) {
            return feed_fail(FeedError::Kind::InvalidArgument, "reading a chain's checkpoints: no issuer named");
        }
        std::vector<FeedRow> out;
        if (feed_->schema_version_ < 2) return out;
        for (auto row = feed_->rows_.rbegin(); row != feed_->rows_.rend() && out.size() < limit; ++row) {
            if (row->issuer != issuer || row->kind != kind_name(DocumentKind::Checkpoint)) continue;
            out.push_back(as_read(*row, kMaxFeedEntrySize));
        }
        return out;
    }

    FeedResult<void> listen() override {
        std::lock_guard lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return ok;
        if (feed_->standby_) return feed_fail(FeedError::Kind::Database, "fake: cannot execute LISTEN during recovery");
        listening_ = true;
        seen_ = feed_->notifications_;
        return {};
    }

    FeedResult<bool> wait_for_notification(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(feed_->mutex_);
        if (auto ok = check_locked(); !ok) return std::unexpected(ok.error());
        if (!listening_) {
            // Nothing can arrive on a connection that does not listen.
            feed_->changed_.wait_for(lock, timeout, [] { return false; });
            return false;
        }
        feed_->changed_.wait_for(lock, timeout, [&] { return feed_->notifications_ != seen_; });
        const bool arrived = feed_->notifications_ != seen_;
        seen_ = feed_->notifications_;
        return arrived;
    }

private:
    // A row as the engine returns it: the body only within the bound, and
    // on a feed of schema version 1 no chain columns.
    FeedRow as_read(const FeedRow& row, std::size_t max_body) const {
        FeedRow copy = row;
        if (copy.body_size > static_cast<std::int64_t>(max_body)) copy.body.reset();
        if (feed_->schema_version_ < 2) {
            copy.issuer.clear();
            copy.issuer_seq = 0;
            copy.entry.clear();
            copy.entry_hash.clear();
        } else if (copy.entry.size() > kMaxFeedEntrySize) {
            copy.entry.resize(kMaxFeedEntrySize + 1);
        }
        return copy;
    }

    FeedResult<void> check() {
        std::lock_guard lock(feed_->mutex_);
        return check_locked();
    }
    FeedResult<void> check_locked() {
        if (!broken_ && !feed_->down_ && !feed_->take_failure()) return {};
        broken_ = true;
        return feed_fail(FeedError::Kind::Connection, "fake: connection lost");
    }

    std::shared_ptr<FakeFeed> feed_;
    bool broken_ = false;
    bool listening_ = false;
    std::uint64_t seen_ = 0;
};

}  // namespace quorix::feed::test
