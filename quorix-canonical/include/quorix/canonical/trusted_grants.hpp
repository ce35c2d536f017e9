#pragma once

// Which grants a store's own answers count. A store whose trust list
// (quorix/identity/trusted_issuers.hpp) names issuers counts only their
// grants: the active grant, a check, and the grant a request presents are
// chosen among them, and a certificate of anyone else is refused on import
// unless asked for. A store without trusted issuers counts every issuer.
// The front-ends (the command, the Python package) call these and nothing
// else for the rule.

#include <optional>
#include <vector>

#include "quorix/canonical/error.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::canonical {

// The delegate's active grant among the grants this store counts, and of
// `issuer` alone when one is given (nothing when the store does not count
// that issuer). The error of find_active_for_delegate, or an Identity
// error (the store's, naming the file) when the trust list cannot be read:
// a list that cannot be read answers nothing.
CanonicalResult<std::optional<StoredDelegation>> find_counted_active(const identity::IdentityStore& store,
                                                                     const identity::Identity& delegate,
                                                                     const identity::PublicKey* issuer = nullptr);

// Whether this store counts the grants of the issuer of `delegation` (a
// verified certificate): true without trusted issuers, or when its
// delegator key is one of them. The error of identity::counted_issuers.
identity::IdentityResult<bool> counts_issuer(const identity::IdentityStore& store,
                                             const identity::Delegation& delegation);

// The same question for many grants, the trust list read once.
class CountedIssuers {
public:
    // The error of identity::counted_issuers.
    static identity::IdentityResult<CountedIssuers> of(const identity::IdentityStore& store);
    bool counts(const identity::Delegation& delegation) const;
    // Whether the grants signed by `issuer` count.
    bool counts(const identity::PublicKey& issuer) const;

private:
    friend CanonicalResult<std::optional<StoredDelegation>> find_counted_active(const identity::IdentityStore&,
                                                                                const identity::Identity&,
                                                                                const CountedIssuers&,
                                                                                const identity::PublicKey*);
    std::optional<std::vector<identity::PublicKey>> keys_;  // nothing: every issuer
};

// find_counted_active with the trust list as `counted` read it, for a caller
// that asks more than once and must answer from one reading of the list.
CanonicalResult<std::optional<StoredDelegation>> find_counted_active(const identity::IdentityStore& store,
                                                                     const identity::Identity& delegate,
                                                                     const CountedIssuers& counted,
                                                                     const identity::PublicKey* issuer = nullptr);

}  // namespace quorix::canonical
