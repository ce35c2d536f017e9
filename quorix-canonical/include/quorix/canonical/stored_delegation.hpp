#pragma once

// Certificates as the store keeps them, and the selection of a delegate's
// active grant. Part of the delegation module; included by delegation.hpp.

#include <expected>
#include <functional>
#include <optional>
#include <string>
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

// How many more seconds store_new_grant tries after the first.
inline constexpr int kMaxGrantAttempts = 120;

// Why store_new_grant stored nothing, and at which step.
struct GrantStoreError {
    enum class Step {
        Refused,    // make() gave no delegation; the caller knows why
        Verify,     // the minted certificate does not verify against the issuer's key
        Encode,     // its storage text cannot be made
        Save,       // the store refused it, and not because the name is taken, or
                    // cannot tell whether a revocation marker holds the name
        Exhausted,  // the identifiers of kMaxGrantAttempts + 1 seconds are all taken
    };
    Step step = Step::Refused;
    std::optional<CanonicalError> error;                 // Verify and Encode
    std::optional<identity::IdentityError> store_error;  // Save

    // Exhausted: "cannot issue the grant: the identifiers of the last 121
    // seconds are all taken in the store".
    static std::string exhausted_message();
};

// Mints the delegation make() gives for the current second with the
// issuer's key, verifies it against the issuer's public key and saves it as
// a new stored certificate under its identifier. The identifier hashes the
// issue second, so a second grant of the same pair within one second would
// take the name of the first, or of one revoked in that second; a taken name
// is never replaced. make() is then asked again in the next second, at most
// kMaxGrantAttempts more times.
std::expected<StoredDelegation, GrantStoreError> store_new_grant(
    const identity::IdentityStore& store, const identity::Identity& issuer, const identity::KeyPair& key_pair,
    const std::function<std::optional<identity::Delegation>()>& make);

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
