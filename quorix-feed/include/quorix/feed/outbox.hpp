#pragma once

// The documents a store could not publish, kept until the feed has them,
// so that a revocation made while the database was away still reaches the
// hosts without anyone remembering to push it. One record per document
// and feed, in "outbox/" under the store's root:
//
//   outbox/FEED.KIND.DIGEST.toml   `feed`, `kind`, `stored_id`,
//                                  `delegator`, `delegate`, `body` (the
//                                  document's bytes, as published),
//                                  `queued_at_ms` and, for a document
//                                  signed into its issuer's chain already,
//                                  `issuer`, `issuer_seq`, `entry` and
//                                  `entry_hash` (delivered as it is, without
//                                  any key; a feed that has moved on
//                                  refuses it, and `feed push` chains the
//                                  document anew)
//
// (DIGEST: 32 hex digits of the SHA-256 of the kind, columns, body and entry, so
// that the same document is kept once per feed, and a record edited to say
// otherwise is not taken for it.) The records are read
// as the store reads its records (bounded, without blocking, only when the
// store's owner could have written them) and written atomically.
//
// Every later publishing to the feed (publish_to_feeds, push_to_feed, a
// follower of the feed, sync_feeds) delivers what waits for it first,
// oldest first, and removes an entry only once the feed has it. Publishing
// is idempotent (the feed holds a document once), so an entry published
// twice, its removal lost to a crash, is still one row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

struct OutboxEntry {
    std::string record;  // its name in "outbox/"
    std::string feed;
    std::int64_t queued_at_ms = 0;  // when it was first kept, in milliseconds since the Unix epoch
    PublishedDocument document;
};

// Keeps `document` for the feed named `feed`; one kept for it already stays
// as it is (with the time it was first kept). InvalidArgument for a bad
// feed name, or a document too large for a record of the store (push_to_feed
// publishes such a one from the store itself); Store when it cannot be
// written.
FeedResult<void> keep_in_outbox(const identity::IdentityStore& store, std::string_view feed,
                                const PublishedDocument& document, std::int64_t now_ms);

// What waits, for every feed or for the one named: oldest first (a
// certificate before a revocation kept at the same instant). A record that
// cannot be read, or that names no document it holds, is left where it is
// and named in `unreadable` with the reason; Store when the outbox cannot
// be listed.
struct Outbox {
    std::vector<OutboxEntry> entries;
    std::vector<std::string> unreadable;
};
FeedResult<Outbox> read_outbox(const identity::IdentityStore& store, const std::optional<std::string>& feed = {});

// What delivering the outbox of one feed did.
struct OutboxDelivery {
    std::size_t published = 0;  // newly added to the feed
    std::size_t already = 0;    // in the feed already
    std::size_t left = 0;       // still waiting (from the one the feed did not take on)
    std::vector<std::string> unreadable;
    std::optional<FeedError> error;  // why the feed did not take the next one
};

// Publishes what waits for `feed` through `engine`, oldest first, each
// document checked first as a reader checks a row (decode_row: a record
// that does not hold what it names is left and named in `unreadable`), and
// removes each entry once the feed has it. Stops at the first document the
// feed does not take (`error`). Store when the outbox cannot be read or an
// entry not removed.
FeedResult<OutboxDelivery> deliver_outbox(const identity::IdentityStore& store, std::string_view feed,
                                          FeedEngine& engine);
// The same for what a read_outbox of one feed gave already, so that a
// caller that looked first does not read the outbox twice.
FeedResult<OutboxDelivery> deliver_outbox(const identity::IdentityStore& store, Outbox waiting, FeedEngine& engine);

// Whether a failure to publish is one a later attempt may mend (the
// database away or refusing for now, or the issuer's chain on the feed
// ahead of this store's until `feed push` takes it in), and so worth
// keeping the document for: not a document the feed can never carry.
bool worth_keeping(const FeedError& error) noexcept;

}  // namespace quorix::feed
