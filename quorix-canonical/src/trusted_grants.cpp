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
    auto counted = CountedIssuers::of(store);
    if (!counted) return std::unexpected(CanonicalError::identity(std::move(counted.error())));
    return find_counted_active(store, delegate, *counted, issuer);
}

CanonicalResult<std::optional<StoredDelegation>> find_counted_active(const identity::IdentityStore& store,
                                                                     const identity::Identity& delegate,
                                                                     const CountedIssuers& counted,
                                                                     const identity::PublicKey* issuer) {
    if (!counted.keys_) {
        return issuer != nullptr ? find_active_for_delegate(store, delegate, *issuer)
                                 : find_active_for_delegate(store, delegate);
    }
    if (issuer != nullptr) {
        if (!counted.counts(*issuer)) return std::optional<StoredDelegation>();
        return find_active_for_delegate(store, delegate, std::vector<identity::PublicKey>{*issuer});
    }
    return find_active_for_delegate(store, delegate, *counted.keys_);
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
    return key && counts(*key);
}

bool CountedIssuers::counts(const identity::PublicKey& issuer) const {
    return !keys_ || std::find(keys_->begin(), keys_->end(), issuer) != keys_->end();
}

identity::IdentityResult<bool> counts_issuer(const identity::IdentityStore& store,
                                             const identity::Delegation& delegation) {
    auto counted = CountedIssuers::of(store);
    if (!counted) return std::unexpected(std::move(counted.error()));
    return counted->counts(delegation);
}

}  // namespace quorix::canonical
