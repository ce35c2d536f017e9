#pragma once

// What `quorix feed status` and Python's Store.feed_status() show: per feed
// its record, what its follower last confirmed, whether it holds the
// store's grants back now (per trusted issuer on a chained feed), and what
// waits for it in the outbox.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorix/feed/config.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

// One trusted issuer's chain on a chained feed, as this host holds it.
struct IssuerStatus {
    std::string issuer;  // did:quorix
    std::string label;   // as the trust list names it
    // What this host applied and checkpointed of it (FeedState::chains);
    // nothing when no entry or checkpoint of it was seen yet.
    std::optional<IssuerChain> chain;
    // How old its newest counted checkpoint is (negative: dated ahead of
    // this clock); nothing without one.
    std::optional<std::int64_t> checkpoint_age_ms;
    // Why its grants are not honoured here now, in full ("issuer alice
    // (did:quorix:...) on feed main: ..."); nothing when they are.
    std::optional<std::string> stale;
};

struct FeedStatus {
    FeedConfig feed;
    FeedState state;
    // Why this feed keeps some of the store's grants from being honoured
    // now (feed_staleness: for any trusted issuer); nothing when it is
    // fresh, or publish-only.
    std::optional<std::string> stale;
    std::vector<OutboxEntry> waiting;  // kept in the outbox for it, oldest first
    // On a chained feed (state.chained), every trusted issuer, in the
    // trust list's order; empty on an unchained feed, whose completeness
    // rests on the database until the first checkpoint.
    std::vector<IssuerStatus> issuers;
};

struct StoreFeedStatus {
    std::vector<FeedStatus> feeds;
    // Kept for a feed that is no longer recorded (only when every feed is
    // asked for): published once a feed of that name is added again.
    std::vector<OutboxEntry> waiting_without_feed;
    std::vector<std::string> unreadable;  // outbox records that cannot be read, with the reason

    // Whether all is well: no feed stale (nor any issuer's chain broken or
    // stale on it), nothing waiting to be published,
    // no record of the outbox that cannot be read.
    bool all_well() const;
};

// The status of the feed named, or of every feed of the store (NotFound
// for an unknown name), at `now_ms`. Store when a record cannot be read.
FeedResult<StoreFeedStatus> feed_status(const identity::IdentityStore& store, const std::optional<std::string>& name,
                                        std::int64_t now_ms);

}  // namespace quorix::feed
