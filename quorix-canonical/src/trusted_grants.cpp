// The trust rule of a store's own answers, over the lookup.

#include "quorix/canonical/trusted_grants.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/identity/trusted_issuers.hpp"

namespace quorix::canonical {

CanonicalResult<std::optional<StoredDelegation>> find_counted_active(const identity::IdentityStore& store,
                                                                     const identity::Identity& delegate,
                                                                     const identity::PublicKey* issuer) {
    auto counted = identity::counted_issuers(store);
    if (!counted) return std::unexpected(CanonicalError::identity(std::move(counted.error())));
    if (!*counted) {
        return issuer != nullptr ? find_active_for_delegate(store, delegate, *issuer)
                                 : find_active_for_delegate(store, delegate);
    }
    std::vector<identity::PublicKey> keys = std::move(**counted);
    if (issuer != nullptr) {
        const bool trusted = std::find(keys.begin(), keys.end(), *issuer) != keys.end();
        keys.clear();
        if (!trusted) return std::optional<StoredDelegation>();
        keys.push_back(*issuer);
    }
    return find_active_for_delegate(store, delegate, keys);
}

identity::IdentityResult<CountedIssuers> CountedIssuers::of(const identity::IdentityStore& store) {
    auto counted = identity::counted_issuers(store);
    if (!counted) return std::unexpected(std::move(counted.error()));
    CountedIssuers out;
    out.keys_ = std::move(*counted);
    return out;
}

bool CountedIssuers::counts(const identity::Delegation& delegation) const {
    if (!keys_) return true;
    auto key = delegator_public_key(delegation);
    return key && std::find(keys_->begin(), keys_->end(), *key) != keys_->end();
}

identity::IdentityResult<bool> counts_issuer(const identity::IdentityStore& store,
                                             const identity::Delegation& delegation) {
    auto counted = CountedIssuers::of(store);
    if (!counted) return std::unexpected(std::move(counted.error()));
    return counted->counts(delegation);
}

}  // namespace quorix::canonical
