#pragma once

// Fail-closed freshness: once a store has a feed it reads, a grant is
// honoured only while the follower has shown, recently enough, that it
// holds every revocation the grant's issuer published there. A store
// without a feed, or whose feeds are all publish-only
// (FeedConfig::publish_only), is not concerned.
//
// On a feed that is not chained yet (no entry or checkpoint of a trusted
// issuer was ever seen on it, FeedState::chained) that rests on the
// database: the follower's last complete catch-up must be no older than the
// feed's max staleness. On a chained feed it rests on the issuers'
// signatures alone, per issuer: a grant of issuer X counts only while X is
// a trusted issuer whose chain this host has applied whole, up to a
// checkpoint X (or one of its checkpoint signers) signed no longer ago than
// the max staleness and not ahead of this clock by more than the request
// verifier's clock skew. Another issuer's broken or stale chain leaves X's
// grants as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorix/feed/config.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

// Why grants of `issuer` cannot be honoured now, or nothing when they can;
// with no issuer (a store-wide question), why some grant of the store
// cannot be: the first reason of the first feed read here (by name) that
// has one, for any trusted issuer. The reasons:
//   "revocations from feed NAME last confirmed 94 s ago; the limit is 60 s",
//   "revocations from feed NAME were never confirmed" (an unchained feed);
//   "issuer alice (did:quorix:...) on feed NAME: " followed by why its chain
//   is broken ("entry #6 is missing (the feed holds #7 to #9)", ...), or
//   "has no checkpoint yet", or "last checkpoint (#9) is 94 s old; the
//   limit is 60 s" (a chained feed).
// A store whose feed records, states or trust list cannot be read is stale
// too (the reason names what failed): never "unknown" read as "not
// revoked". So is a feed whose last catch-up stopped before a row whose
// revocation this store could not keep (FeedState::unkept), whatever its
// age and whoever the issuer: a revocation lost would leave the grant it
// revokes honoured.
std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now_ms,
                                     const std::optional<identity::IdentityId>& issuer);
std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now_ms);  // any issuer
std::optional<std::string> staleness(const identity::IdentityStore& store);                       // now

// Why no grant of the store can be honoured now, whoever issued it (the
// reasons above that do not depend on the issuer): what a check denies
// with before it looks for a grant, asking staleness(store, now, issuer)
// of the grant it finds.
std::optional<std::string> staleness_of_every_grant(const identity::IdentityStore& store, std::int64_t now_ms);

// The same for one feed and its state. With the trust list and an issuer:
// why that issuer's grants are not honoured because of this feed; with no
// issuer, the first reason for any trusted issuer. Without the trust list
// (the earlier form): the reasons of the issuers whose chains the state
// tracks. Always nothing for a publish-only feed.
std::optional<std::string> feed_staleness(const FeedConfig& feed, const FeedState& state, std::int64_t now_ms,
                                          const std::vector<TrustedIssuer>& trusted,
                                          const std::optional<identity::IdentityId>& issuer);
std::optional<std::string> feed_staleness(const FeedConfig& feed, const FeedState& state, std::int64_t now_ms);

// Why grants of `issuer` are not honoured on this chained feed: the reason
// after "issuer NAME (DID) on feed NAME: " ("has no checkpoint yet", ...),
// or nothing. `chain` is the issuer's chain in the feed's state, null when
// the state tracks none for it.
std::optional<std::string> chain_staleness(const FeedConfig& feed, const IssuerChain* chain, std::int64_t now_ms);

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_ms();

}  // namespace quorix::feed
