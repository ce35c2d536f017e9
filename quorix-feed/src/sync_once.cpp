// One catch-up of a store's feeds, for the command's --once and Python's
// feed_sync.

#include "quorix/feed/sync.hpp"

namespace quorix::feed {

FeedResult<std::vector<FeedCatchUp>> sync_feeds(
    const identity::IdentityStore& store, const std::optional<std::string>& name,
    const std::function<void(const std::string& feed, const RowOutcome&)>& on_row, const ConnectOptions& connect) {
    auto feeds = select_feeds(store, name);
    if (!feeds) return std::unexpected(std::move(feeds.error()));
    std::vector<FeedCatchUp> reports;
    for (const auto& feed : *feeds) {
        auto engine = connect_postgres(feed.url, connect);
        if (!engine) {
            return feed_fail(engine.error().kind(), "feed " + feed.name + ": " + engine.error().message());
        }
        CatchUpOptions options;
        if (on_row) {
            options.on_row = [&](const RowOutcome& row) { on_row(feed.name, row); };
        }
        auto report = catch_up(store, feed, **engine, options);
        if (!report) {
            return feed_fail(report.error().kind(), "feed " + feed.name + ": " + report.error().message());
        }
        reports.push_back(FeedCatchUp{feed.name, *report});
    }
    return reports;
}

}  // namespace quorix::feed
