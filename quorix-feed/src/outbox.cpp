// The documents kept until a feed has them: "outbox/FEED.KIND.DIGEST.toml".

#include "quorix/feed/outbox.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorix/feed/chain.hpp"
#include "quorix/feed/config.hpp"
#include "quorix/feed/sync.hpp"
#include "records_internal.hpp"

namespace quorix::feed {

using namespace detail;

namespace {

// Keeps documents as side records of the identity store until a feed has them. keep_in_outbox()
// writes a document as TOML under a name derived from its content, read_outbox() loads and orders
// the records, and deliver_outbox() publishes them in that order and removes each one the engine
// has taken. read_entry() is the way back from a record, and it computes the name anew to compare
// it, so record_name(), record_text() and read_entry() must change together.
constexpr std::string_view kRecordSuffix = ".toml";
constexpr std::size_t kDigestShown = 32;  // hex digits of the record's name

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0x3F gives "3f".
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

// The record of `document` for `feed`: one name per feed and document
// (its kind, columns and body).
std::string record_name(std::string_view feed, const PublishedDocument& document) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const std::string_view kind = kind_name(document.kind);
    // The time of queuing is left out, so queuing the same document twice leads to the same record
    // name, which keep_in_outbox() relies on to find it.
    std::vector<std::string_view> parts{kind, document.stored_id, document.delegator, document.delegate, document.body};
    // An unchained document's record keeps the name it always had.
    if (!document.entry.empty()) parts.push_back(document.entry);
    for (const std::string_view part : parts) {
        // The length in front keeps neighbouring parts apart: "ab" and "c" are hashed as
        // "2:ab1:c", while "a" and "bc" give "1:a2:bc". Without it both would yield the same
        // digest.
        const std::string length = std::to_string(part.size()) + ":";
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(length.data()), length.size());
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    // Half of the 32-byte digest is shown: 16 bytes make 32 hex digits. A change to this length
    // would leave records already kept with names that read_entry() no longer accepts.
    return std::string(feed) + "." + std::string(kind) + "." + hex(digest, kDigestShown / 2) +
           std::string(kRecordSuffix);
}

// The keys written here are those read_entry() asks for. toml_string() quotes the values, while
// the two numbers stand bare.
std::string record_text(std::string_view feed, const PublishedDocument& document, std::int64_t queued_at_ms) {
    std::string out;
    out += "feed = " + toml_string(feed) + "\n";
    out += "queued_at_ms = " + std::to_string(queued_at_ms) + "\n";
    out += "kind = " + toml_string(kind_name(document.kind)) + "\n";
    out += "stored_id = " + toml_string(document.stored_id) + "\n";
    out += "delegator = " + toml_string(document.delegator) + "\n";
    out += "delegate = " + toml_string(document.delegate) + "\n";
    out += "body = " + toml_string(document.body) + "\n";
    // The four chain keys are written together or not at all, which read_entry() checks on the way
    // back.
    if (!document.entry.empty()) {
        out += "issuer = " + toml_string(document.issuer) + "\n";
        out += "issuer_seq = " + std::to_string(document.issuer_seq) + "\n";
        out += "entry = " + toml_string(document.entry) + "\n";
        out += "entry_hash = " + toml_string(document.entry_hash) + "\n";
    }
    return out;
}

// The entry a record holds, or why it holds none.
FeedResult<OutboxEntry> read_entry(const identity::IdentityStore& store, const std::string& record) {
    auto table = read_record(store, kOutboxDir, record);
    if (!table) return std::unexpected(std::move(table.error()));
    const std::string path = record_path(store, kOutboxDir, record);
    // This kind of error is the sign for a record that does not exist; read_outbox() passes over
    // it, whereas other failures are reported.
    if (!*table) return feed_fail(FeedError::Kind::NotFound, path + " is gone");
    RecordReader reader(**table, path);
    OutboxEntry entry;
    entry.record = record;
    std::string kind;
    // These keys must be present, but an empty value is accepted, so a document that leaves a
    // column empty can still be kept.
    for (auto [key, target] :
         {std::pair{"feed", &entry.feed}, std::pair{"kind", &kind}, std::pair{"stored_id", &entry.document.stored_id},
          std::pair{"delegator", &entry.document.delegator}, std::pair{"delegate", &entry.document.delegate},
          std::pair{"body", &entry.document.body}}) {
        auto value = reader.string(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return std::unexpected(reader.fault(key, "is missing"));
        *target = std::move(**value);
    }
    // A document signed into its issuer's chain already carries its entry.
    for (auto [key, target] : {std::pair{"issuer", &entry.document.issuer}, std::pair{"entry", &entry.document.entry},
                               std::pair{"entry_hash", &entry.document.entry_hash}}) {
        auto value = reader.string(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value) *target = std::move(**value);
    }
    auto issuer_seq = reader.integer("issuer_seq");
    if (!issuer_seq) return std::unexpected(std::move(issuer_seq.error()));
    // A missing number becomes 0, which stands for a document without a place in a chain.
    entry.document.issuer_seq = issuer_seq->value_or(0);
    // With all of them absent, both comparisons find equal sides and the record passes. An entry
    // given with issuer_seq 0, or an issuer given without an entry, is refused.
    if (entry.document.entry.empty() != (entry.document.issuer_seq == 0) ||
        entry.document.entry.empty() != entry.document.issuer.empty()) {
        return std::unexpected(reader.fault("entry", "and `issuer`, `issuer_seq` are not all given, nor all absent"));
    }
    auto queued = reader.integer("queued_at_ms");
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (!*queued) return std::unexpected(reader.fault("queued_at_ms", "is missing"));
    entry.queued_at_ms = **queued;
    if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
    if (kind == kind_name(DocumentKind::Certificate)) {
        entry.document.kind = DocumentKind::Certificate;
    } else if (kind == kind_name(DocumentKind::Revocation)) {
        entry.document.kind = DocumentKind::Revocation;
    } else {
        return std::unexpected(reader.fault("kind", "is neither \"certificate\" nor \"revocation\""));
    }
    // The name says which feed and document it is for: a record that says
    // otherwise is not one this library wrote.
    if (!check_feed_name(entry.feed)) return std::unexpected(reader.fault("feed", "is not a feed name"));
    // Any change to the feed, the kind, a column, the body or the entry gives another name, so a
    // record edited or renamed by hand is reported and not delivered.
    if (record_name(entry.feed, entry.document) != record) {
        return std::unexpected(reader.fault("feed", "and the document are not those the record's name is for"));
    }
    return entry;
}

}  // namespace

// Tells a caller whether a failed publication deserves a record in the outbox. For these kinds a
// later attempt with the same document can succeed; for the others, the same document is not
// expected to fare better.
bool worth_keeping(const FeedError& error) noexcept {
    return error.is(FeedError::Kind::Connection) || error.is(FeedError::Kind::Database) ||
           error.is(FeedError::Kind::Conflict);
}

FeedResult<void> keep_in_outbox(const identity::IdentityStore& store, std::string_view feed,
                                const PublishedDocument& document, std::int64_t now_ms) {
    // Checked first, since the feed's name becomes the beginning of the record's name.
    if (auto named = check_feed_name(feed); !named) return named;
    const std::string record = record_name(feed, document);
    const std::string text = record_text(feed, document, now_ms);
    // The rendered text is measured, not the body: the keys and the quoting count towards the
    // store's limit as well.
    if (text.size() > identity::kMaxStoredRecordSize) {
        return feed_fail(FeedError::Kind::InvalidArgument,
                         "the document is too large to be kept in the outbox (" + std::to_string(text.size()) +
                             " bytes as a record; a record of the store holds at most " +
                             std::to_string(identity::kMaxStoredRecordSize) + ")");
    }
    // Held until the method returns, so that looking for the record and writing it form one step
    // among callers that queue documents at the same time.
    auto lock = store.lock_side_records(kOutboxDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the outbox", lock.error()));
    // Kept already: it keeps its first time, and its place in the order.
    if (auto kept = read_entry(store, record); kept) return {};
    if (auto written = store.write_side_record(kOutboxDir, record, text); !written) {
        return std::unexpected(
            store_failure("cannot write " + record_path(store, kOutboxDir, record), written.error()));
    }
    return {};
}

// One bad record does not hold up the rest: its message goes into `unreadable` and the reading
// continues. Only a failure to list the outbox fails the call.
FeedResult<Outbox> read_outbox(const identity::IdentityStore& store, const std::optional<std::string>& feed) {
    auto names = store.list_side_records(kOutboxDir);
    if (!names) return std::unexpected(store_failure("cannot list the outbox", names.error()));
    Outbox outbox;
    for (const auto& name : *names) {
        if (!name.ends_with(kRecordSuffix)) continue;  // not a record of this library
        // The dot belongs to the prefix: for a feed "main" it keeps out the records of a feed
        // "main2".
        if (feed && !name.starts_with(*feed + ".")) continue;
        auto entry = read_entry(store, name);
        if (!entry) {
            // Removed meanwhile: delivered by another process.
            if (entry.error().is(FeedError::Kind::NotFound)) continue;
            outbox.unreadable.push_back(entry.error().message());
            continue;
        }
        outbox.entries.push_back(std::move(*entry));
    }
    std::sort(outbox.entries.begin(), outbox.entries.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
        // In the same millisecond a certificate goes before a revocation, so that a revocation
        // does not arrive ahead of the certificate it was queued with. The record name settles
        // what is still equal, which makes the order the same on each read.
        const auto rank = [](const OutboxEntry& e) { return e.document.kind == DocumentKind::Certificate ? 0 : 1; };
        if (a.queued_at_ms != b.queued_at_ms) return a.queued_at_ms < b.queued_at_ms;
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a.record < b.record;
    });
    return outbox;
}

FeedResult<OutboxDelivery> deliver_outbox(const identity::IdentityStore& store, std::string_view feed,
                                          FeedEngine& engine) {
    if (auto named = check_feed_name(feed); !named) return std::unexpected(std::move(named.error()));
    auto outbox = read_outbox(store, std::string(feed));
    if (!outbox) return std::unexpected(std::move(outbox.error()));
    return deliver_outbox(store, std::move(*outbox), engine);
}

// Expects `waiting` to hold records of the feed behind `engine`, as the feed named in an entry is
// not compared here. A failure of the engine is returned inside the delivery, together with the
// number of documents left, and not as an error of the call.
FeedResult<OutboxDelivery> deliver_outbox(const identity::IdentityStore& store, Outbox waiting, FeedEngine& engine) {
    OutboxDelivery delivery;
    delivery.unreadable = std::move(waiting.unreadable);
    const auto& entries = waiting.entries;
    // An entry signed for a feed that is gone (the feed was created anew
    // since) belongs to no chain here: its document goes unchained.
    std::optional<std::string> feed_id;
    // The feed is asked for its identifier once, at the first document that carries an entry. An
    // outbox of unchained documents does without that request.
    for (std::size_t i = 0; i < entries.size() && !feed_id; ++i) {
        if (entries[i].document.entry.empty()) continue;
        auto head = engine.head();
        if (!head) {
            delivery.error = head.error();
            delivery.left = entries.size();
            return delivery;
        }
        feed_id = head->feed_id;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const OutboxEntry& entry = entries[i];
        PublishedDocument document = entry.document;
        if (!document.entry.empty()) {
            auto signed_entry = read_entry(document.entry);
            // feed_id has a value here, because the loop above stops only after finding it for the
            // first chained document. The fields are cleared in the copy; the record in the outbox
            // keeps its entry until it is removed.
            if (!signed_entry || signed_entry->feed_id != *feed_id) {
                document.issuer.clear();
                document.issuer_seq = 0;
                document.entry.clear();
                document.entry_hash.clear();
            }
        }
        // Checked as a follower will check it: what the outbox holds is a
        // file of the store, and the feed is no place for what no one takes.
        FeedRow row;
        row.kind = std::string(kind_name(document.kind));
        row.stored_id = document.stored_id;
        row.delegator = document.delegator;
        row.delegate = document.delegate;
        row.body = document.body;
        row.body_size = static_cast<std::int64_t>(document.body.size());
        if (auto decoded = decode_row(row); !decoded) {
            delivery.unreadable.push_back(record_path(store, kOutboxDir, entry.record) +
                                          " is not published: " + decoded.error().message());
            // The record stays in the outbox and is not counted in `left`; the documents after it
            // are still tried.
            continue;
        }
        auto published = engine.publish(document);
        if (!published) {
            delivery.error = published.error();
            // The failed document is included: with five entries and a failure at index 2, three
            // are left. Stopping here also keeps later documents from overtaking it.
            delivery.left = entries.size() - i;
            break;
        }
        // A document the feed held before counts as `already`, and its record is removed just like
        // that of a new one.
        ++(*published ? delivery.published : delivery.already);
        // Removed only after the feed has the document. If the process ends between the two steps,
        // the record is still there and the next delivery offers the document again.
        if (auto removed = store.remove_side_record(kOutboxDir, entry.record); !removed) {
            return std::unexpected(
                store_failure("cannot remove " + record_path(store, kOutboxDir, entry.record), removed.error()));
        }
    }
    return delivery;
}

}  // namespace quorix::feed
