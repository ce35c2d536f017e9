#pragma once

// Publishing the documents of a store to its feeds. Publishing is
// idempotent: a document already in the feed is not added twice.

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

// One document to one feed: connects, publishes. True when newly added.
FeedResult<bool> publish_to(const FeedConfig& feed, const PublishedDocument& document,
                            const ConnectOptions& options = {});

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

}  // namespace quorix::feed
