#pragma once

// Publishing the documents of a store to its feeds. Publishing is
// idempotent: a document already in the feed is not added twice. What a
// feed cannot take now is kept in the store's outbox (outbox.hpp), and
// every later publishing to that feed delivers it first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

// The stored certificate `stored_id` (as export_certificate gives it), or
// its revocation (as export_revocation gives it), as a feed row.
FeedResult<PublishedDocument> certificate_document(const identity::IdentityStore& store, const std::string& stored_id);
FeedResult<PublishedDocument> revocation_document(const identity::IdentityStore& store, const std::string& stored_id);

struct PushReport {
    std::size_t certificates = 0;  // newly added
    std::size_t revocations = 0;   // newly added
    std::size_t already = 0;       // in the feed already
    std::vector<std::string> skipped;  // stored files that cannot be exported, with the reason
    OutboxDelivery outbox;             // push_to_feed: what waited in the outbox first
};

// Publishes every stored certificate and revocation of the store to `feed`
// through `engine`: certificates first, then revocations, so that a reader
// never meets the revocation of a certificate before the certificate.
FeedResult<PushReport> push(const identity::IdentityStore& store, FeedEngine& engine);

// What `quorix feed push` does for one feed: delivers what waits for it in
// the outbox (deliver_outbox), then pushes. A kept document the feed does
// not take ends it there, as the error of the feed (Connection or Database);
// report.outbox then says how many still wait.
FeedResult<PushReport> push_to_feed(const identity::IdentityStore& store, const FeedConfig& feed, FeedEngine& engine);

// What publishing to each feed of a store did: how many of the documents
// were new there, or why the feed could not take them (documents before
// the failing one may be in it), and what of them was kept in the outbox.
struct FeedPublication {
    std::string feed;
    std::size_t added = 0;
    std::size_t already = 0;
    std::optional<FeedError> error;
    std::size_t delivered = 0;  // documents of the outbox published first
    std::size_t kept = 0;       // documents kept in the outbox, the feed not taking them now
    // Why the documents the feed did not take are not kept (a document the
    // feed can never carry, or a store that cannot write its outbox).
    std::optional<FeedError> not_kept;
    // With chains (chain_publish.hpp): documents that became entries, the
    // store's entries the feed lacked and got first, and why the checkpoint
    // after them could not be published.
    std::size_t chained = 0;
    std::size_t restored = 0;
    std::optional<FeedError> checkpoint_error = {};
};

// Publishes the documents, in order, to every feed of the store (a feed
// that fails does not keep the others from getting them), each feed's
// outbox first: after what waits there, in order. What a feed does not
// take (for a reason a later attempt may mend, worth_keeping) is kept in
// the outbox for it, the documents after it too. Store when the feeds cannot be listed; an empty list for a store
// without feeds.
FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const ConnectOptions& options = {});
// The same through `connect` (a test's engine, say), at `now_ms`.
using FeedConnector = std::function<FeedResult<std::unique_ptr<FeedEngine>>(const FeedConfig&)>;
FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const FeedConnector& connect, std::int64_t now_ms);

}  // namespace quorix::feed
