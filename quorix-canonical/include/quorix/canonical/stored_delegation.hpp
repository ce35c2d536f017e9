#pragma once

// Certificates as the store keeps them, and the selection of a delegate's
// active grant. Part of the delegation module; included by delegation.hpp.

#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/error.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::canonical {

// The storage text of a certificate: the JSON writer's indented form (two
// blanks per level, keys sorted, UTF-8, no trailing line break), checked to
// be admitted when it is read back.
Result<std::string> encode_for_storage(const Json& document);

// A certificate found in the store, addressed to the delegate asked about and
// verified against the delegator key it names.
struct StoredDelegation {
    std::string stored_id;           // file name without ".json"
    identity::Delegation delegation; // as returned by self-contained verification
    Json document;                   // exactly as admitted from the stored text
    bool locally_revoked = false;    // a revocation marker exists for stored_id

    // Neither locally revoked nor expired.
    bool is_usable() const;
};

// Every stored certificate that is admitted, parses, names `delegate` and
// verifies, newest issue instant first (ties keep ascending stored name).
// Only a failure to list the store is an error; any other faulty entry is
// skipped.
Result<std::vector<StoredDelegation>> load_for_delegate(const identity::IdentityStore& store,
                                                        const identity::Identity& delegate);

// The first usable entry of load_for_delegate, or nothing; the error of
// load_for_delegate when the store cannot be listed. The selection is local:
// it proves nothing about who issued the grant. A caller that must know
// verifies `document` against the expected issuer's key.
Result<std::optional<StoredDelegation>> find_active_for_delegate(const identity::IdentityStore& store,
                                                                 const identity::Identity& delegate);

// find_active_for_delegate, with a store that cannot be listed read as
// holding no active grant.
std::optional<StoredDelegation> active_for_delegate(const identity::IdentityStore& store,
                                                    const identity::Identity& delegate);

// A revocation marker as the store keeps it: its text, what it says and its
// admitted document.
struct StoredRevocation {
    std::string text;
    DelegationRevocation revocation;
    Json document;  // exactly as admitted from `text`
};

// The marker stored under `name` when it can be read, is admitted and
// verifies against the issuer's key as a revocation of `delegation`; nothing
// otherwise (no marker, an unreadable one, or one about something else).
std::optional<StoredRevocation> read_stored_revocation(const identity::IdentityStore& store, const std::string& name,
                                                       const identity::PublicKey& issuer_key,
                                                       const identity::DelegationId& delegation);

}  // namespace quorix::canonical
