#pragma once

// What a store records about its feeds, in "feeds/" under the store's root:
//
//   feeds/NAME.feed.toml        the feed: its connection URL (never a
//                               password or other secret) and its
//                               staleness bound
//   feeds/NAME.state.toml       what the follower last confirmed: the feed's
//                               identifier, the cursor, the time of the last
//                               complete catch-up, how many rows were refused
//   feeds/NAME.chains/         the entry hashes of each trusted issuer's
//                               chain applied from the feed (IssuerChain)
//   feeds/trusted-issuers.toml  the issuers whose certificates a follower
//                               may import and whose grants the store's
//                               answers count (read and written by the
//                               identity library, changed here)
//
// The records are TOML: a feed holds `url`, `max_staleness_seconds` and,
// for a feed this store only publishes to, `publish_only = true`; a
// state `feed_id`, `cursor`, `body_sha256`, `confirmed_at_ms`,
// `reconciled_at_ms`, `refused`, `unkept`, `chained` and one [[chain]] table
// per issuer (the members of IssuerChain); the trust list one [[issuer]] table (`label`, `did_key`,
// `identity`) per issuer. A key this library does not write, or a value of
// the wrong type, is a Store error naming the file: nothing is guessed.
// Writers that read, change and write back a record hold the lock of
// "feeds/" (IdentityStore::lock_side_records).
//
// Every file is read as the store reads its records (bounded, without
// blocking, only when the store's owner could have written it) and replaced
// atomically.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/trusted_issuers.hpp"

namespace quorix::feed {

inline constexpr std::chrono::seconds kDefaultMaxStaleness{60};

struct FeedConfig {
    std::string name;  // 1 to 64 of A-Z a-z 0-9 "-" "_", not beginning with "-"
    std::string url;   // a libpq URI or conninfo without a secret (check_connection_url)
    std::chrono::seconds max_staleness = kDefaultMaxStaleness;
    // A feed this store only publishes to (a person's machine, whose login
    // may insert but not read): it is never read here, and so it does not
    // hold the store's grants to its freshness.
    bool publish_only = false;
};

// InvalidArgument naming the rule a feed name breaks.
FeedResult<void> check_feed_name(std::string_view name);

// Records a new feed: InvalidArgument for a bad name, a URL that
// check_connection_url refuses or a staleness bound below 1 s; Exists when
// a feed of that name is recorded.
FeedResult<void> add_feed(const identity::IdentityStore& store, const FeedConfig& config);
// Removes the feed and its state; NotFound when there is none.
FeedResult<void> remove_feed(const identity::IdentityStore& store, std::string_view name);
// Every recorded feed, sorted by name; an empty list when "feeds/" is missing.
FeedResult<std::vector<FeedConfig>> list_feeds(const identity::IdentityStore& store);
// NotFound when there is no such feed.
FeedResult<FeedConfig> load_feed(const identity::IdentityStore& store, std::string_view name);
// The feed named, or every feed of the store (sorted by name) without a
// name: what the commands that take an optional feed name act on.
FeedResult<std::vector<FeedConfig>> select_feeds(const identity::IdentityStore& store,
                                                 const std::optional<std::string>& name);

// One trusted issuer's chain on a feed, as this host has verified and
// applied it. The entry hash of every sequence applied is kept beside the
// state, one fixed-width line per entry (feeds/NAME.chains/<issuer's
// base32 identifier>.hashes), so that a duplicate entry or a checkpoint of
// an older head can be compared with what was applied.
struct IssuerChain {
    std::string issuer;                              // did:quorix
    std::int64_t applied = 0;                        // the highest entry applied with the chain whole up to it
    std::string applied_hash;                        // its entry hash ("" for 0)
    std::int64_t after_row = 0;                      // the row number of that entry (where a read of the chain resumes)
    std::int64_t checkpoint_seq = 0;                 // the newest verified checkpoint whose head is applied
    std::optional<std::int64_t> checkpoint_time_ms;  // its time; absent: none yet
    std::string checkpoint_signer;                   // the did:key that signed it
    std::int64_t checkpoint_row = 0;                 // the newest checkpoint row looked at
    // Why this issuer's grants are denied here ("" when the chain is whole).
    std::string broken;
    // The reason is one that reading the chain again cannot clear (two
    // entries of one sequence signed by the issuer, a checkpoint that
    // contradicts the applied chain, one dated ahead of this clock): only a
    // newer checkpoint that agrees with the applied chain clears it.
    bool contradicted = false;
};

struct FeedState {
    std::string feed_id;  // empty before the first catch-up
    std::int64_t cursor = 0;
    // When the last complete catch-up began, in milliseconds since the Unix
    // epoch: every row committed before then had been applied or refused.
    std::optional<std::int64_t> confirmed_at_ms;
    std::optional<std::int64_t> reconciled_at_ms;  // the last full reconcile
    std::uint64_t refused = 0;                     // rows refused so far
    // The database's SHA-256 of the body of the row at the cursor (FeedRow's
    // body_sha256), checked before the next catch-up reads past it: a row
    // there that is another one means a database restored from an older
    // copy, which is read again from the first row. Absent before the first
    // row, and in states written before it was recorded (the next catch-up
    // then reads every row once).
    std::optional<std::string> body_sha256;
    // Why a row's revocation could not be kept, when the last catch-up
    // stopped before it for that: no grant is honoured until one passes it.
    std::string unkept;
    // Set once an entry or a checkpoint of a trusted issuer was seen on this
    // feed, and never cleared: from then on a grant counts only while its
    // issuer's chain is whole and recently checkpointed here (deleting every
    // entry, or replacing the feed, does not bring back the unchained rules).
    bool chained = false;
    // What this host applied of each trusted issuer's chain, by issuer.
    std::vector<IssuerChain> chains = {};
};

// The state of a feed; a default FeedState when none was written yet.
FeedResult<FeedState> load_state(const identity::IdentityStore& store, std::string_view name);
FeedResult<void> save_state(const identity::IdentityStore& store, std::string_view name, const FeedState& state);

// An issuer whose certificates a follower may import into this store, and
// whose grants the store's answers count (quorix/identity/trusted_issuers.hpp).
using TrustedIssuer = identity::TrustedIssuer;

// `who` is the name of an identity of this store or a did:key text.
// InvalidArgument for neither; Exists when that key is trusted already and
// no checkpoint signer is new. `checkpoint_signers` (each named as `who`)
// are added to the issuer's, also when it is trusted already: keys that may
// sign checkpoints of its chains and nothing else. A key is either an
// issuer or a checkpoint signer, never both (so that a signer's key can
// never count as anyone's grant): a signer that is a trusted issuer's key,
// or an issuer whose key is someone's signer, is InvalidArgument. Returns
// the issuer as now trusted.
FeedResult<TrustedIssuer> add_trusted_issuer(const identity::IdentityStore& store, std::string_view who,
                                             const std::vector<std::string>& checkpoint_signers = {});
// `who` as for add, or the did:quorix identifier; NotFound when not trusted.
FeedResult<TrustedIssuer> remove_trusted_issuer(const identity::IdentityStore& store, std::string_view who);
FeedResult<std::vector<TrustedIssuer>> list_trusted_issuers(const identity::IdentityStore& store);

}  // namespace quorix::feed
