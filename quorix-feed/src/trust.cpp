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

FeedResult<TrustedIssuer> add_trusted_issuer(const identity::IdentityStore& store, std::string_view who,
                                             const std::vector<std::string>& checkpoint_signers) {
    auto issuer = issuer_named(store, who);
    if (!issuer) return issuer;
    std::vector<TrustedIssuer> signers;
    for (const auto& signer : checkpoint_signers) {
        auto named = issuer_named(store, signer);
        if (!named) return named;
        if (named->did_key == issuer->did_key) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             named->label + " is the issuer itself: its own key signs its checkpoints already");
        }
        signers.push_back(std::move(*named));
    }
    auto lock = store.lock_side_records(kFeedsDir);
    if (!lock) return std::unexpected(store_failure("cannot lock the feed records", lock.error()));
    auto issuers = read_trusted(store);
    if (!issuers) return std::unexpected(std::move(issuers.error()));
    for (const auto& trusted : *issuers) {
        const bool signs = std::find(trusted.checkpoint_signers.begin(), trusted.checkpoint_signers.end(),
                                     issuer->did_key) != trusted.checkpoint_signers.end();
        if (signs) {
            return feed_fail(FeedError::Kind::InvalidArgument,
                             issuer->label + " signs checkpoints of " + trusted.label +
                                 " and cannot be a trusted issuer too: a checkpoint signer's key grants nothing");
        }
        for (const auto& signer : signers) {
            if (signer.did_key == trusted.did_key) {
                return feed_fail(FeedError::Kind::InvalidArgument,
                                 signer.label + " is a trusted issuer (as " + trusted.label +
                                     ") and cannot sign another issuer's checkpoints");
            }
        }
    }
    auto same = std::find_if(issuers->begin(), issuers->end(),
                             [&](const TrustedIssuer& t) { return t.did_key == issuer->did_key; });
    const bool known = same != issuers->end();
    if (!known) same = issuers->insert(issuers->end(), *issuer);
    std::size_t added = 0;
    for (const auto& signer : signers) {
        auto& kept = same->checkpoint_signers;
        if (std::find(kept.begin(), kept.end(), signer.did_key) == kept.end()) {
            kept.push_back(signer.did_key);
            ++added;
        }
    }
    if (known && added == 0) {
        return feed_fail(FeedError::Kind::Exists, issuer->identity + " is a trusted issuer already (as " + same->label +
                                                      ")" + (signers.empty() ? "" : ", with these checkpoint signers"));
    }
    TrustedIssuer result = *same;
    if (auto written = write_trusted(store, *issuers); !written) return std::unexpected(std::move(written.error()));
    return result;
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
