// Publishing a few documents to every feed of a store without any key:
// unchained, as chain_publish.cpp publishes what it cannot sign.

#include "quorix/feed/chain_publish.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/feed/publish.hpp"

namespace quorix::feed {

FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const ConnectOptions& options) {
    return publish_to_feeds(store, documents, SignerFor{}, options);
}

FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const FeedConnector& connect, std::int64_t now_ms) {
    return publish_to_feeds(store, documents, SignerFor{}, connect, now_ms);
}

}  // namespace quorix::feed
