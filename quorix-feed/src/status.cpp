// The status of a store's feeds: records, states, freshness, outbox.

#include "quorix/feed/status.hpp"

#include <algorithm>
#include <utility>

#include "quorix/feed/freshness.hpp"

namespace quorix::feed {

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
    StoreFeedStatus status;
    status.unreadable = std::move(outbox->unreadable);
    for (auto& feed : *feeds) {
        auto state = load_state(store, feed.name);
        if (!state) return std::unexpected(std::move(state.error()));
        FeedStatus item{std::move(feed), std::move(*state), std::nullopt, {}};
        item.stale = feed_staleness(item.feed, item.state, now_ms);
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
