// Whether a store's feeds were confirmed recently enough for its grants to
// be honoured.

#include "quorix/feed/freshness.hpp"

#include <chrono>
#include <string>

#include "quorix/feed/config.hpp"

namespace quorix::feed {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> feed_staleness(const FeedConfig& feed, const FeedState& state, std::int64_t now) {
    if (feed.publish_only) return std::nullopt;
    if (!state.unkept.empty()) {
        return "revocations from feed " + feed.name + " are not all kept in this store (" + state.unkept +
               "); no grant is honoured until they are";
    }
    if (!state.confirmed_at_ms) return "revocations from feed " + feed.name + " were never confirmed";
    const std::int64_t limit_ms = static_cast<std::int64_t>(feed.max_staleness.count()) * 1000;
    const std::int64_t age_ms = now - *state.confirmed_at_ms;
    if (age_ms > limit_ms) {
        return "revocations from feed " + feed.name + " last confirmed " + std::to_string(age_ms / 1000) +
               " s ago; the limit is " + std::to_string(feed.max_staleness.count()) + " s";
    }
    // A confirmation dated ahead of this clock by more than the limit tells
    // nothing about now (a clock set back, or a state written by hand).
    if (-age_ms > limit_ms) {
        return "revocations from feed " + feed.name + " were last confirmed " + std::to_string(-age_ms / 1000) +
               " s ahead of this machine's clock; the limit is " + std::to_string(feed.max_staleness.count()) + " s";
    }
    return std::nullopt;
}

std::optional<std::string> staleness(const identity::IdentityStore& store, std::int64_t now) {
    // A store without "feeds/" costs one failed look-up here.
    auto feeds = list_feeds(store);
    if (!feeds) return "revocations from the store's feeds cannot be confirmed: " + feeds.error().message();
    for (const auto& feed : *feeds) {
        if (feed.publish_only) continue;  // never read here: nothing to confirm
        auto state = load_state(store, feed.name);
        if (!state) {
            return "revocations from feed " + feed.name + " cannot be confirmed: " + state.error().message();
        }
        if (auto stale = feed_staleness(feed, *state, now)) return stale;
    }
    return std::nullopt;
}

std::optional<std::string> staleness(const identity::IdentityStore& store) { return staleness(store, now_ms()); }

}  // namespace quorix::feed
