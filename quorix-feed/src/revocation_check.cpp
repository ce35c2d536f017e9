// A request verifier's revocation check that fails closed while the
// store's feeds are stale for the grant's issuer.

#include "quorix/feed/revocation_check.hpp"

#include "quorix/feed/freshness.hpp"

namespace quorix::feed {

std::optional<std::string> FreshStoreRevocations::refusal(const request::VerifiedGrant& grant,
                                                          identity::UtcInstant now) const {
    // The verified grant's delegator: only its chain, and what holds back
    // every grant, decide here.
    auto issuer = identity::IdentityId::from_did(grant.delegation.delegator);
    if (!issuer) return "the grant's delegator " + grant.delegation.delegator + " is no did:quorix";
    if (auto stale = staleness(store_, feed::now_ms(), *issuer)) {
        return stale;
    }
    return markers_.refusal(grant, now);
}

}  // namespace quorix::feed
