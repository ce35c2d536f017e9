#pragma once

// What the Python package asks of a store's feeds, without Python objects
// (run with the interpreter lock released).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations.hpp"
#include "quorix/feed/config.hpp"
#include "quorix/feed/publish.hpp"
#include "quorix/feed/status.hpp"
#include "quorix/feed/sync.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::python {

// One complete catch-up of the named feed, or of every feed (as
// `quorix feed follow --once`). NotFoundError for an unknown feed,
// StoreError when the database or the store fails.
Outcome<std::vector<feed::FeedCatchUp>> feed_sync(const identity::IdentityStore& store,
                                                  const std::optional<std::string>& name);

// Publishes the stored certificate `grant_id` (or, with `revocation`, the
// revocation filed for it) to every feed of the store: as the next entry of
// its issuer's chain on each feed when the store holds the issuer's key and
// it opens (unprotected, or with `password`), unchained otherwise.
// InvalidArgument for a store without feeds; the per-feed outcome otherwise
// (a feed that failed carries its error).
Outcome<std::vector<feed::FeedPublication>> publish(const identity::IdentityStore& store, const std::string& grant_id,
                                                    bool revocation,
                                                    std::optional<std::string_view> password = std::nullopt);

// Records a feed (as `quorix feed add`): InvalidArgument for a bad name, a
// URL holding a secret or a bound below 1 s, AlreadyExists for a name
// taken.
Outcome<void> add_feed(const identity::IdentityStore& store, const feed::FeedConfig& config);

// The status of the named feed or of every feed, with what waits in the
// outbox (as `quorix feed status`).
Outcome<feed::StoreFeedStatus> feed_status(const identity::IdentityStore& store,
                                           const std::optional<std::string>& name);

// Why grants of the store cannot be honoured now, or nothing.
std::optional<std::string> staleness(const identity::IdentityStore& store);
// Why grants of `issuer` cannot be (its chain on a feed broken or stale, or
// the store stale as a whole), or nothing.
std::optional<std::string> staleness(const identity::IdentityStore& store, const identity::IdentityId& issuer);
// Why no grant of the store can be, whoever issued it, or nothing.
std::optional<std::string> staleness_of_every_grant(const identity::IdentityStore& store);

}  // namespace quorix::python
