// The issuers whose certificates a follower may import, and whose grants
// the store's answers count: "feeds/trusted-issuers.toml", kept by the
// identity library (quorix/identity/trusted_issuers.hpp), changed here.

#include <algorithm>
#include <string>
#include <utility>

#include "quorix/feed/config.hpp"
#include "records_internal.hpp"

namespace quorix::feed {

using namespace detail;

namespace {

constexpr std::string_view kDidKeyPrefix = "did:key:";

// The list as the identity library reads it, its errors in this library's
// words (a list that is no such list is named as such, with its file).
FeedResult<std::vector<TrustedIssuer>> read_trusted(const identity::IdentityStore& store) {
    auto issuers = identity::read_trusted_issuers(store);
    if (!issuers) {
        if (issuers.error().is(identity::IdentityError::Kind::Serialization)) {
            return feed_fail(FeedError::Kind::Store, issuers.error().text());
        }
        return std::unexpected(store_failure("cannot read " + record_path(store, kTrustedFile), issuers.error()));
    }
    return std::move(*issuers);
}

FeedResult<void> write_trusted(const identity::IdentityStore& store, const std::vector<TrustedIssuer>& issuers) {
    if (auto written = identity::write_trusted_issuers(store, issuers); !written) {
        return std::unexpected(store_failure("cannot write " + record_path(store, kTrustedFile), written.error()));
    }
    return {};
}

// The issuer `who` names: a did:key text, or the name of an identity of
// the store.
FeedResult<TrustedIssuer> issuer_named(const identity::IdentityStore& store, std::string_view who) {
    TrustedIssuer issuer;
    if (who.starts_with(kDidKeyPrefix)) {
        auto key = identity::PublicKey::from_did_key(who);
        if (!key) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             quote(who) + " is not a usable did:key: " + key.error().message());
        }
        issuer.did_key = key->to_did_key();
        issuer.label = issuer.did_key;
        issuer.identity = identity::IdentityId::from_public_key(*key).to_did();
        return issuer;
    }
    auto known = store.load_by_name(who);
    if (!known) {
        if (known.error().is(identity::IdentityError::Kind::NotFound)) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             quote(who) + " is neither an identity of this store nor a did:key");
        }
        return std::unexpected(store_failure("cannot read the identities of the store", known.error()));
    }
    issuer.label = known->name;
    issuer.did_key = known->public_key.to_did_key();
    issuer.identity = known->id.to_did();
    return issuer;
}

}  // namespace

FeedResult<TrustedIssuer> add_trusted_issuer(const identity::IdentityStore& store, std::string_view who) {
    auto issuer = issuer_named(store, who);
    if (!issuer) return issuer;
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto issuers = read_trusted(store);
    if (!issuers) return std::unexpected(std::move(issuers.error()));
    const auto same = std::find_if(issuers->begin(), issuers->end(),
                                   [&](const TrustedIssuer& t) { return t.did_key == issuer->did_key; });
    if (same != issuers->end()) {
        return feed_fail(FeedError::Kind::Exists,
                         issuer->identity + " is a trusted issuer already (as " + same->label + ")");
    }
    issuers->push_back(*issuer);
    if (auto written = write_trusted(store, *issuers); !written) return std::unexpected(std::move(written.error()));
    return issuer;
}

FeedResult<TrustedIssuer> remove_trusted_issuer(const identity::IdentityStore& store, std::string_view who) {
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto issuers = read_trusted(store);
    if (!issuers) return std::unexpected(std::move(issuers.error()));
    // A did:key is compared as the key it reads as.
    std::string key_text(who);
    if (who.starts_with(kDidKeyPrefix)) {
        if (auto key = identity::PublicKey::from_did_key(who)) key_text = key->to_did_key();
    }
    const auto found = std::find_if(issuers->begin(), issuers->end(), [&](const TrustedIssuer& t) {
        return t.label == who || t.did_key == key_text || t.identity == who;
    });
    if (found == issuers->end()) {
        return feed_fail(FeedError::Kind::NotFound, quote(who) + " is not a trusted issuer");
    }
    TrustedIssuer removed = *found;
    issuers->erase(found);
    if (auto written = write_trusted(store, *issuers); !written) return std::unexpected(std::move(written.error()));
    return removed;
}

FeedResult<std::vector<TrustedIssuer>> list_trusted_issuers(const identity::IdentityStore& store) {
    return read_trusted(store);
}

}  // namespace quorix::feed
