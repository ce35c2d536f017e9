#pragma once

// What the other commands ask of the store's feeds: whether grants may be
// honoured now (fail-closed freshness), and publishing what they stored.

#include <optional>
#include <string>
#include <vector>

#include "output.hpp"
#include "quorix/feed/chain_publish.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::cli {

// Why grants of the store cannot be honoured now (a feed not confirmed
// recently enough); nothing for a store without a feed or with fresh ones.
// With an issuer: why that issuer's grants cannot be (its chain on a
// chained feed broken or stale, or the store stale as a whole). The
// every-grant form: why none can, whoever issued it.
std::optional<std::string> feed_staleness(const identity::IdentityStore& store);
std::optional<std::string> feed_staleness(const identity::IdentityStore& store, const identity::IdentityId& issuer);
std::optional<std::string> feed_staleness_of_every_grant(const identity::IdentityStore& store);

// Usage failure when --publish is asked of a store that has no feed.
Outcome<void> check_can_publish(const identity::IdentityStore& store);

// A stored certificate, or the revocation filed for it, as published.
Outcome<feed::PublishedDocument> certificate_to_publish(const identity::IdentityStore& store,
                                                        const std::string& stored_id);
Outcome<feed::PublishedDocument> revocation_to_publish(const identity::IdentityStore& store,
                                                       const std::string& stored_id);

// Publishes the documents to every feed of the store, and records in
// result["published"] what went where. Each feed that cannot take them is
// one failure line: "<done_here>, not published to NAME: why"; the first
// is returned (exit 3), after the others were printed. A document whose
// issuer `signer` gives a key for becomes an entry of its chain on each
// feed (quorix/feed/chain_publish.hpp); without one, it is published
// unchained.
std::optional<Failure> publish_to_feeds(const identity::IdentityStore& store,
                                        const std::vector<feed::PublishedDocument>& documents,
                                        const std::string& done_here, Json& result, const feed::SignerFor& signer = {});

// The key of an identity of the store when it is asked for (its password
// from --password-file, or a prompt on a terminal, as load_key_pair takes
// it), once per identity; nothing when it cannot be loaded, the reason kept
// for the command's report.
feed::SignerFor key_loader(const identity::IdentityStore& store, const std::optional<std::string>& password_file,
                           std::vector<std::string>* refusals = nullptr);

}  // namespace quorix::cli
