#pragma once

// Certificates as the store keeps them, and the selection of a delegate's
// active grant. Part of the delegation module; included by delegation.hpp.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/error.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::canonical {

// The storage text of a certificate: the JSON writer's indented form (two
// blanks per level, keys sorted, UTF-8, no trailing line break), checked to
// be admitted when it is read back.
CanonicalResult<std::string> encode_for_storage(const Json& document);

// A certificate found in the store, addressed to the delegate asked about and
// verified against the delegator key it names.
struct StoredDelegation {
    std::string stored_id;            // file name without ".json"
    identity::Delegation delegation;  // as returned by self-contained verification
    Json document;                    // exactly as admitted from the stored text
    bool locally_revoked = false;     // a revocation marker exists for stored_id

    // Neither locally revoked nor expired.
    bool is_usable() const;
};

// Every stored certificate that is admitted, parses, names `delegate` and
// verifies, newest issue instant first (ties keep ascending stored name).
// Only a failure to list the store is an error; any other faulty entry is
// skipped.
CanonicalResult<std::vector<StoredDelegation>> load_for_delegate(const identity::IdentityStore& store,
                                                                 const identity::Identity& delegate);

// The first usable entry of load_for_delegate, or nothing; the error of
// load_for_delegate when the store cannot be listed. The selection is local:
// it proves nothing about who issued the grant. A caller that must know
// verifies `document` against the expected issuer's key.
// Its cost does not grow with the delegate's history: every stored file is
// read once, a file that cannot name the delegate is not admitted, and the
// delegate's certificates are loaded and verified newest first only until
// the answer is found.
CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                          const identity::Identity& delegate);

// The first usable entry of load_for_delegate whose delegator key is
// `issuer_key`: that issuer's active grant, however recently another issuer
// granted the delegate something; the error of load_for_delegate. Found
// as above; other issuers' certificates are not verified.
CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                          const identity::Identity& delegate,
                                                                          const identity::PublicKey& issuer_key);

// The first usable entry of load_for_delegate whose delegator key is one
// of `issuer_keys` (with none, nothing); found as above.
CanonicalResult<std::optional<StoredDelegation>> find_active_for_delegate(
    const identity::IdentityStore& store, const identity::Identity& delegate,
    const std::vector<identity::PublicKey>& issuer_keys);

// find_active_for_delegate, with a store that cannot be listed read as
// holding no active grant.
std::optional<StoredDelegation> active_for_delegate(const identity::IdentityStore& store,
                                                    const identity::Identity& delegate);

// Who the keys of certificates are, as this store knows them. A certificate
// writes its issuer's and delegate's names itself, and anyone can sign one
// that calls its issuer "alice": only the stored identity holding a key
// tells whose it is.
class KnownIdentities {
public:
    // The store's identities, read once; the error of list_identities.
    static identity::IdentityResult<KnownIdentities> of(const identity::IdentityStore& store);

    // The name of the stored identity holding `key`, or nothing.
    std::optional<std::string> name_of(const identity::PublicKey& key) const;
    // The name of the stored identity holding the delegator key, or nothing
    // (for a delegator key that does not parse too).
    std::optional<std::string> issuer_of(const identity::Delegation& delegation) const;

private:
    std::map<std::string, std::string> names_;  // did:key text to name
};

}  // namespace quorix::canonical

// Filing: issuing, revoking, importing, exporting and pruning.
#include "quorix/canonical/filing.hpp"  // IWYU pragma: export
