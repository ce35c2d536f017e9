#pragma once

// Fail-closed freshness: once a store has a feed it reads, a grant is
// honoured only while the follower has confirmed, recently enough, that it
// has every revocation the feed holds. A store without a feed, or whose
// feeds are all publish-only (FeedConfig::publish_only), is not concerned.

#include <cstdint>
#include <optional>
#include <string>

#include "quorix/feed/config.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

// Why grants of this store cannot be honoured now, or nothing when they
// can: for the first feed read here (by name) whose last confirmation is older than
// its max staleness, "revocations from feed NAME last confirmed 94 s ago;
// the limit is 60 s", or "revocations from feed NAME were never confirmed"
// when there was none. A store whose feed records or states cannot be read
// is stale too (the reason names what failed): never "unknown" read as
// "not revoked". So is a feed whose last catch-up stopped before a row whose
// revocation this store could not keep (FeedState::unkept), whatever its
// age: a revocation lost would leave the grant it revokes honoured.
std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now_ms);
std::optional<std::string> staleness(const identity::IdentityStore& store);  // now

// The same for one feed and its state: why its confirmation is too old (or
// absent, or dated too far ahead of this clock), or nothing (always nothing
// for a publish-only feed).
std::optional<std::string> feed_staleness(const FeedConfig& feed, const FeedState& state, std::int64_t now_ms);

// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_ms();

}  // namespace quorix::feed
