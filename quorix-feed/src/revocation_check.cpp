// A request verifier's revocation check that fails closed while the
// store's feeds are stale.

#include "quorix/feed/revocation_check.hpp"

#include "quorix/feed/freshness.hpp"

namespace quorix::feed {

std::optional<std::string> FreshStoreRevocations::refusal(const request::VerifiedGrant& grant,
                                                          identity::UtcInstant now) const {
    if (auto stale = staleness(store_)) {
        return stale;
    }
    return markers_.refusal(grant, now);
}

}  // namespace quorix::feed
