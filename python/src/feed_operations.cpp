// Feed operations of the Python package: the feed library's, with its
// errors mapped to the package's exception classes.

#include "feed_operations.hpp"

#include "quorix/canonical/filing.hpp"
#include "quorix/feed/chain_publish.hpp"
#include "quorix/feed/freshness.hpp"

namespace quorix::python {

namespace qf = quorix::feed;
namespace id = quorix::identity;
namespace qc = quorix::canonical;

namespace {

std::unexpected<Failure> from(const qf::FeedError& error) {
    using Kind = qf::FeedError::Kind;
    switch (error.kind()) {
        case Kind::InvalidArgument: return failure(ErrorClass::InvalidArgument, error.message());
        case Kind::NotFound: return failure(ErrorClass::NotFoundError, error.message());
        case Kind::Exists: return failure(ErrorClass::AlreadyExistsError, error.message());
        default: return failure(ErrorClass::StoreError, error.message());
    }
}

}  // namespace

Outcome<std::vector<qf::FeedCatchUp>> feed_sync(const id::IdentityStore& store,
                                                const std::optional<std::string>& name) {
    auto done = qf::sync_feeds(store, name);
    if (!done) {
        return from(done.error());
    }
    return std::move(*done);
}

Outcome<std::vector<qf::FeedPublication>> publish(const id::IdentityStore& store, const std::string& grant_id,
                                                  bool revocation, std::optional<std::string_view> password) {
    auto feeds = qf::list_feeds(store);
    if (!feeds) {
        return from(feeds.error());
    }
    if (feeds->empty()) {
        return failure(ErrorClass::InvalidArgument, "this store has no feed to publish to");
    }
    auto named = qc::stored_name_for(store, grant_id);
    if (!named) {
        return failure(
            named.error().is(qc::FilingError::Kind::Ambiguous) ? ErrorClass::InvalidArgument : ErrorClass::StoreError,
            named.error().message());
    }
    const std::string stored_id = std::move(*named);
    auto document = revocation ? qf::revocation_document(store, stored_id) : qf::certificate_document(store, stored_id);
    if (!document) {
        return from(document.error());
    }
    // The issuer's key when it opens: the document becomes an entry of its
    // chain; without it, it is published unchained.
    std::optional<id::KeyPair> key;
    bool tried = false;
    const qf::SignerFor signer = [&](const id::Identity& who) -> const id::KeyPair* {
        if (!tried) {
            tried = true;
            auto secret = store.load_secret_key(who, password);
            if (secret && secret->public_key() == who.public_key) key.emplace(std::move(*secret));
        }
        return key ? &*key : nullptr;
    };
    auto done = qf::publish_to_feeds(store, {*document}, signer);
    if (!done) {
        return from(done.error());
    }
    return std::move(*done);
}

Outcome<void> add_feed(const id::IdentityStore& store, const qf::FeedConfig& config) {
    if (auto added = qf::add_feed(store, config); !added) {
        return from(added.error());
    }
    return {};
}

Outcome<qf::StoreFeedStatus> feed_status(const id::IdentityStore& store, const std::optional<std::string>& name) {
    auto status = qf::feed_status(store, name, qf::now_ms());
    if (!status) {
        return from(status.error());
    }
    return std::move(*status);
}

std::optional<std::string> staleness(const id::IdentityStore& store) { return qf::staleness(store); }

std::optional<std::string> staleness(const id::IdentityStore& store, const id::IdentityId& issuer) {
    return qf::staleness(store, qf::now_ms(), issuer);
}

std::optional<std::string> staleness_of_every_grant(const id::IdentityStore& store) {
    return qf::staleness_of_every_grant(store, qf::now_ms());
}

}  // namespace quorix::python
