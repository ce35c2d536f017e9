// The status of a store's feeds: records, states, freshness, outbox.

#include "quorix/feed/status.hpp"

#include <algorithm>
#include <utility>

#include "quorix/feed/freshness.hpp"

namespace quorix::feed {

// Builds a picture of the store's feeds from its own records, with no engine involved: each
// selected feed's state, staleness, issuers and waiting outbox entries. feed_status loads the
// feeds, the outbox and the trusted issuers first, makes one item per feed, and deals out the
// outbox entries last, when every item exists to receive them. The first load that fails ends the
// call with its error. all_well judges the result by the feed-level staleness, the waiting entries
// and the unreadable ones; the staleness of single issuers is not consulted.
bool StoreFeedStatus::all_well() const {
    const bool feeds_well =
        std::all_of(feeds.begin(), feeds.end(), [](const FeedStatus& f) { return !f.stale && f.waiting.empty(); });
    return feeds_well && waiting_without_feed.empty() && unreadable.empty();
}

FeedResult<StoreFeedStatus> feed_status(const identity::IdentityStore& store, const std::optional<std::string>& name,
                                        std::int64_t now_ms) {
    auto feeds = select_feeds(store, name);
    if (!feeds) return std::unexpected(std::move(feeds.error()));
    auto outbox = read_outbox(store, name);
    if (!outbox) return std::unexpected(std::move(outbox.error()));
    auto trusted = list_trusted_issuers(store);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    StoreFeedStatus status;
    status.unreadable = std::move(outbox->unreadable);
    for (auto& feed : *feeds) {
        auto state = load_state(store, feed.name);
        if (!state) return std::unexpected(std::move(state.error()));
        // The feed and its state are moved into the item, so everything below must read item.feed
        // and item.state.
        FeedStatus item{std::move(feed), std::move(*state), std::nullopt, {}, {}};
        // No issuer is given here, so the answer is for the feed as a whole; the loop below asks
        // again for each issuer.
        item.stale = feed_staleness(item.feed, item.state, now_ms, *trusted, std::nullopt);
        // For an unchained or publish-only feed the issuer list stays empty.
        if (item.state.chained && !item.feed.publish_only) {
            for (const auto& trust : *trusted) {
                IssuerStatus issuer{trust.identity, trust.label, std::nullopt, std::nullopt, std::nullopt};
                for (const auto& chain : item.state.chains) {
                    if (chain.issuer == trust.identity) issuer.chain = chain;
                }
                if (issuer.chain && issuer.chain->checkpoint_time_ms) {
                    // With now_ms at 50000 and a checkpoint at 20000 the age is 30000; it is
                    // negative when the checkpoint's time is ahead of now_ms.
                    issuer.checkpoint_age_ms = now_ms - *issuer.chain->checkpoint_time_ms;
                }
                if (auto id = identity::IdentityId::from_did(trust.identity)) {
                    issuer.stale = feed_staleness(item.feed, item.state, now_ms, *trusted, *id);
                } else {
                    // An identifier that does not read marks this one issuer stale instead of
                    // failing the whole call.
                    issuer.stale = "issuer " + trust.label + ": its identifier " + trust.identity + " does not read";
                }
                item.issuers.push_back(std::move(issuer));
            }
        }
        status.feeds.push_back(std::move(item));
    }
    for (auto& entry : outbox->entries) {
        auto owner = std::find_if(status.feeds.begin(), status.feeds.end(),
                                  [&](const FeedStatus& f) { return f.feed.name == entry.feed; });
        if (owner != status.feeds.end()) {
            owner->waiting.push_back(std::move(entry));
        } else {
            status.waiting_without_feed.push_back(std::move(entry));
        }
    }
    return status;
}

}  // namespace quorix::feed
