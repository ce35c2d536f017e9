// Publishing a few documents to every feed of a store, one connection per
// feed.

#include "quorix/feed/publish.hpp"

namespace quorix::feed {

FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const ConnectOptions& options) {
    auto feeds = list_feeds(store);
    if (!feeds) {
        return std::unexpected(feeds.error());
    }
    std::vector<FeedPublication> done;
    for (const auto& feed : *feeds) {
        FeedPublication publication{feed.name, 0, 0, std::nullopt};
        auto engine = connect_postgres(feed.url, options);
        if (!engine) {
            publication.error = engine.error();
        } else {
            for (const auto& document : documents) {
                auto added = (*engine)->publish(document);
                if (!added) {
                    publication.error = added.error();
                    break;
                }
                ++(*added ? publication.added : publication.already);
            }
        }
        done.push_back(std::move(publication));
    }
    return done;
}

}  // namespace quorix::feed
