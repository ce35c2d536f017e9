#pragma once

// A person's own chain on a feed, as the store that publishes it keeps it.
//
// Every document a store publishes with its issuer's key becomes the next
// entry of that issuer's chain on the feed (quorix/feed/chain.hpp). So that
// two machines of one person, or a laptop restored from a backup, never
// fork the chain silently, the store keeps, per feed and issuer, the head it
// has made or taken in (the feed's identifier, the sequence, the entry
// hash) and a log of every entry, with the document it carries. Before
// publishing, the store compares its head with the feed's: a feed ahead of
// it holds entries this store has not taken in, and publishing is refused
// until `quorix feed push` has taken them in; a feed behind it (a restored
// database) first gets the entries it lacks. The log is also what lets
// `quorix feed push` re-publish, without any key, whatever the feed lost or
// had replaced.
//
// Two files per feed and issuer, in "feeds/" under the store's root:
//
//   feeds/FEED.ISSUER.chain.toml   the head: `feed_id`, `issuer` (did:quorix),
//                                  `sequence`, `entry_hash` and `log_bytes`
//                                  (how much of the log it covers)
//   feeds/FEED.ISSUER.chain.log    one line per entry, in order: the kind,
//                                  stored_id, delegator, delegate ("-" when
//                                  unknown), then the entry's and the
//                                  document's text in base64
//
// (ISSUER: the 52 base32 characters of the issuer's identifier.) The head
// is a strict TOML record of the store, replaced atomically; the log is
// appended to and flushed before the head is written, so a crash between
// the two leaves a tail the head does not cover, which the next append
// drops (the entry in it was never sent). Both are read as the store reads
// its records (a regular file, no link, one only its owner could have
// written); the log at most up to what the head covers, each line bounded,
// and every line verified as it is read: its entry must read (read_entry),
// belong to this feed and issuer, continue the chain before it and carry
// the document on its line. A head bound to another feed identifier (the
// feed was created anew) is a chain of a feed that is gone: the store starts
// a new one for the new identifier. Writers hold the lock of "feeds/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/chain.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

// The store's head of one issuer's chain on one feed.
struct OwnHead {
    std::string feed_id;         // the feed it belongs to ("" before the first entry)
    std::string issuer;          // did:quorix
    std::int64_t sequence = 0;   // 0: nothing made or taken in yet
    std::string entry_hash;      // "" for 0
    std::int64_t log_bytes = 0;  // the length of the log up to that entry
};

// One entry of the log: the signed entry and the row that carries it.
struct OwnEntry {
    ChainEntry entry;            // verified
    PublishedDocument document;  // with issuer, issuer_seq, entry and entry_hash set
};

// The head of `issuer`'s chain on the feed named `feed`, as this store
// keeps it; sequence 0 when there is none, or when it belongs to another
// feed than `feed_id` (when that is given): that chain is over. Store
// naming the file when the record cannot be read.
FeedResult<OwnHead> load_own_head(const identity::IdentityStore& store, std::string_view feed,
                                  const identity::IdentityId& issuer,
                                  std::optional<std::string_view> feed_id = std::nullopt);

// Every entry of the log, verified line by line up to the head (see above),
// in order; empty for a chain of another feed than `feed_id`. Store naming
// the file and the line for anything that does not read or chain on.
FeedResult<std::vector<OwnEntry>> read_own_log(const identity::IdentityStore& store, std::string_view feed,
                                               const identity::IdentityId& issuer,
                                               std::optional<std::string_view> feed_id = std::nullopt);

// The entry of the chain of `feed_id` that carries `document` already (the
// same kind, identifier and bytes), verified; nothing when none does. Only
// the line that matches is decoded, so that publishing again what was
// published costs one read of the log, not a verification of every entry.
FeedResult<std::optional<OwnEntry>> find_own_entry(const identity::IdentityStore& store, std::string_view feed,
                                                   std::string_view feed_id, const identity::IdentityId& issuer,
                                                   const PublishedDocument& document);

// Appends entries to the log of `feed_id`'s chain and moves the head to
// the last, under the lock of "feeds/". Each must continue the head
// (checked again here, under the lock): Conflict when the head has moved
// (another process of this store published meanwhile). A head of another
// feed is replaced: the chain starts again at 1. Returns the new head.
FeedResult<OwnHead> append_own_entries(const identity::IdentityStore& store, std::string_view feed,
                                       std::string_view feed_id, const identity::IdentityId& issuer,
                                       const std::vector<OwnEntry>& entries);

// Replaces the log after its first `keep` entries with `entries` (which
// continue entry `keep`), under the lock: what `feed push` does when the
// feed holds other entries of the issuer from `keep + 1` on (another
// machine of the person got there first, or an entry this store made was
// refused). Returns the new head.
FeedResult<OwnHead> rewrite_own_log(const identity::IdentityStore& store, std::string_view feed,
                                    std::string_view feed_id, const identity::IdentityId& issuer, std::int64_t keep,
                                    const std::vector<OwnEntry>& entries);

// The entry a row carries, verified as a continuation of (`sequence` - 1,
// `previous`) of `issuer`'s chain on `feed_id`: the entry reads, is signed
// by the issuer's own key, names this feed, issuer, sequence and previous
// hash, and carries the row's body, which decodes as the document the
// row's columns name. Refused with the reason otherwise.
FeedResult<OwnEntry> entry_of_row(const FeedRow& row, std::string_view feed_id, const identity::Identity& issuer,
                                  std::int64_t sequence, std::string_view previous);

}  // namespace quorix::feed
