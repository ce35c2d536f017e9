#pragma once

// Publishing the documents of a store to its feeds. Publishing is
// idempotent: a document already in the feed is not added twice.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"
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
};

// Publishes every stored certificate and revocation of the store to `feed`
// through `engine`: certificates first, then revocations, so that a reader
// never meets the revocation of a certificate before the certificate.
FeedResult<PushReport> push(const identity::IdentityStore& store, FeedEngine& engine);

// What publishing to each feed of a store did: how many of the documents
// were new there, or why the feed could not take them (documents before
// the failing one may be in it).
struct FeedPublication {
    std::string feed;
    std::size_t added = 0;
    std::size_t already = 0;
    std::optional<FeedError> error;
};

// Publishes the documents, in order, to every feed of the store (a feed
// that fails does not keep the others from getting them). Store when the
// feeds cannot be listed; an empty list for a store without feeds.
FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const ConnectOptions& options = {});

}  // namespace quorix::feed
