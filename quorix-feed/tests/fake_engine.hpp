#pragma once

// A feed held in memory, for tests: the rows of one table shared by every
// engine connected to it, connection failures on demand, and rows written
// as a hostile database would write them.

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    // Appends a document as publishing does: false when the same kind,
    // identifier and body are there already.
    bool publish(const PublishedDocument& document) {
        std::lock_guard lock(mutex_);
        for (const auto& row : rows_) {
            if (row.kind == kind_name(document.kind) && row.stored_id == document.stored_id &&
                row.body == document.body) {
                return false;
            }
        }
        FeedRow row;
        row.kind = std::string(kind_name(document.kind));
        row.stored_id = document.stored_id;
        row.delegator = document.delegator;
        row.delegate = document.delegate;
        row.body_size = static_cast<std::int64_t>(document.body.size());
        row.body = document.body;
        append_locked(std::move(row));
        return true;
    }

    // Appends any row, as a hostile database could; its number is assigned.
    std::int64_t append(FeedRow row) {
        std::lock_guard lock(mutex_);
        if (row.body && row.body_size == 0) row.body_size = static_cast<std::int64_t>(row.body->size());
        return append_locked(std::move(row));
    }

    // The feed made anew (another identifier), or restored to an earlier
    // state (rows after `keep` gone).
    void replace(std::string feed_id, std::vector<FeedRow> rows = {}) {
        std::lock_guard lock(mutex_);
        feed_id_ = std::move(feed_id);
        rows_.clear();
        next_ = 1;
        for (auto& row : rows) append_locked(std::move(row));
    }
    void truncate(std::int64_t keep) {
        std::lock_guard lock(mutex_);
        std::erase_if(rows_, [&](const FeedRow& row) { return row.seq > keep; });
        next_ = keep + 1;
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
        rows_.push_back(std::move(row));
        ++notifications_;
        changed_.notify_all();
        return rows_.back().seq;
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
    std::vector<FeedRow> rows_;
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

    FeedResult<void> init_schema() override { return {}; }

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
            FeedRow copy = row;
            if (copy.body_size > static_cast<std::int64_t>(max_body)) copy.body.reset();
            out.push_back(std::move(copy));
        }
        return out;
    }

    FeedResult<int> schema_version() override {
        return feed_fail(FeedError::Kind::Database, "fake: not implemented yet");
    }
    FeedResult<std::vector<ChainHead>> chain_heads() override {
        return feed_fail(FeedError::Kind::Database, "fake: not implemented yet");
    }
    FeedResult<std::vector<FeedRow>> chain_rows(std::string_view, std::int64_t, std::int64_t, std::size_t,
                                                std::size_t) override {
        return feed_fail(FeedError::Kind::Database, "fake: not implemented yet");
    }
    FeedResult<std::vector<FeedRow>> checkpoint_rows(std::string_view, std::size_t) override {
        return feed_fail(FeedError::Kind::Database, "fake: not implemented yet");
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
