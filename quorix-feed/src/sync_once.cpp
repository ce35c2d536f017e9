// One catch-up of a store's feeds, for the command's --once and Python's
// feed_sync.

#include "quorix/feed/outbox.hpp"
#include "quorix/feed/sync.hpp"

namespace quorix::feed {

FeedResult<std::vector<FeedCatchUp>> sync_feeds(
    const identity::IdentityStore& store, const std::optional<std::string>& name,
    const std::function<void(const std::string& feed, const RowOutcome&)>& on_row, const ConnectOptions& connect) {
    auto feeds = select_feeds(store, name);
    if (!feeds) return std::unexpected(std::move(feeds.error()));
    std::vector<FeedCatchUp> reports;
    for (const auto& feed : *feeds) {
        const auto failed = [&](const FeedError& error) {
            return feed_fail(error.kind(), "feed " + feed.name + ": " + error.message());
        };
        FeedCatchUp done{feed.name, {}, feed.publish_only, {}};
        auto waiting = read_outbox(store, feed.name);
        if (!waiting) return failed(waiting.error());
        if (feed.publish_only && waiting->entries.empty()) {
            reports.push_back(std::move(done));
            continue;
        }
        auto engine = connect_postgres(feed.url, connect);
        if (!engine) return failed(engine.error());
        if (!waiting->entries.empty()) {
            auto delivered = deliver_outbox(store, std::move(*waiting), **engine);
            if (!delivered) return failed(delivered.error());
            done.outbox = std::move(*delivered);
        }
        if (!feed.publish_only) {
            CatchUpOptions options;
            if (on_row) {
                options.on_row = [&](const RowOutcome& row) { on_row(feed.name, row); };
            }
            auto report = catch_up(store, feed, **engine, options);
            if (!report) return failed(report.error());
            done.report = std::move(*report);
        }
        reports.push_back(std::move(done));
    }
    return reports;
}

}  // namespace quorix::feed
