// Publishing a few documents to every feed of a store, one connection per
// feed, each feed's outbox first, and what a feed does not take kept in it.

#include "quorix/feed/freshness.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/feed/publish.hpp"

namespace quorix::feed {

namespace {

// Keeps documents[from...] for the feed; the first failure to keep one is
// the publication's `not_kept`.
void keep_rest(const identity::IdentityStore& store, const std::vector<PublishedDocument>& documents, std::size_t from,
               std::int64_t now_ms, FeedPublication& publication) {
    if (!worth_keeping(*publication.error)) {
        publication.not_kept = *publication.error;
        return;
    }
    for (std::size_t i = from; i < documents.size(); ++i) {
        if (auto kept = keep_in_outbox(store, publication.feed, documents[i], now_ms); !kept) {
            if (!publication.not_kept) publication.not_kept = kept.error();
            continue;
        }
        ++publication.kept;
    }
}

}  // namespace

FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const ConnectOptions& options) {
    return publish_to_feeds(
        store, documents, [&](const FeedConfig& feed) { return connect_postgres(feed.url, options); }, now_ms());
}

FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const FeedConnector& connect, std::int64_t now_ms) {
    auto feeds = list_feeds(store);
    if (!feeds) {
        return std::unexpected(feeds.error());
    }
    std::vector<FeedPublication> done;
    for (const auto& feed : *feeds) {
        FeedPublication publication{feed.name, 0, 0, std::nullopt, 0, 0, std::nullopt};
        auto engine = connect(feed);
        if (!engine) {
            publication.error = engine.error();
            keep_rest(store, documents, 0, now_ms, publication);
            done.push_back(std::move(publication));
            continue;
        }
        // What waited comes first: a document is never published before one
        // kept earlier.
        auto delivered = deliver_outbox(store, feed.name, **engine);
        if (!delivered || delivered->error) {
            publication.error = delivered ? *delivered->error : delivered.error();
            keep_rest(store, documents, 0, now_ms, publication);
            done.push_back(std::move(publication));
            continue;
        }
        publication.delivered = delivered->published + delivered->already;
        for (std::size_t i = 0; i < documents.size(); ++i) {
            auto added = (*engine)->publish(documents[i]);
            if (!added) {
                publication.error = added.error();
                keep_rest(store, documents, i, now_ms, publication);
                break;
            }
            ++(*added ? publication.added : publication.already);
        }
        done.push_back(std::move(publication));
    }
    return done;
}

}  // namespace quorix::feed
