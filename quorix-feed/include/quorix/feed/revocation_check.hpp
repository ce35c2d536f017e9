#pragma once

// The revocation check of a request verifier for a store that may follow
// feeds: the store's revocation markers, and, once the store has a feed,
// its freshness for the grant's issuer (staleness(store, now, issuer): a
// grant whose issuer's chain is broken or stale is refused, with the
// reason, and so is every grant while the store as a whole is stale).

#include <optional>
#include <string>

#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/request/verification.hpp"

namespace quorix::feed {

class FreshStoreRevocations final : public request::RevocationCheck {
public:
    explicit FreshStoreRevocations(const identity::IdentityStore& store) : store_(store), markers_(store) {}
    std::optional<std::string> refusal(const request::VerifiedGrant& grant, identity::UtcInstant now) const override;

private:
    const identity::IdentityStore& store_;
    request::StoreRevocations markers_;
};

}  // namespace quorix::feed
