#pragma once

// Delegation certificates ("AgentDelegation") and revocations
// ("DelegationRevocation"): the signed JSON-LD documents of delegations, the
// field readers they share and the timestamp writer.

#include <optional>
#include <string>
#include <string_view>

#include "quorix/canonical/error.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::canonical {

// The JSON-LD context written as "@context" into every document.
inline constexpr std::string_view kContextUrl =
    "https://quorix.example.org/ns/ctx.jsonld";  // the one place the host is named

inline constexpr std::string_view kAgentDelegationType = "AgentDelegation";
inline constexpr std::string_view kDelegationRevocationType = "DelegationRevocation";

// ---------------------------------------------------------------------------
// Certificates

// The signed certificate of a delegation. Checks nothing: neither that the
// issuer is the delegator nor that the identifier belongs to the record.
// Cannot fail: every text of the delegation (names, software agent, scope
// servers, workspaces, projects, views and description) must be well-formed
// UTF-8, or the process stops in canonicalize. Text from outside goes
// through mint_checked.
Json mint(const identity::Identity& issuer, const identity::KeyPair& key_pair, const identity::Delegation& delegation);

// mint, refusing a delegation with a text that is not well-formed UTF-8 with
// the Proof error of check_canonical_text (its pointer names the member).
CanonicalResult<Json> mint_checked(const identity::Identity& issuer, const identity::KeyPair& key_pair,
                                   const identity::Delegation& delegation);

// Reads a certificate back into a delegation, checking structure only.
CanonicalResult<identity::Delegation> parse(const Json& document);

// Checks the proof against `verifying_key`, then the structure, then that the
// DIDs, keys and identifier belong together and to `verifying_key`.
CanonicalResult<identity::Delegation> verify(const Json& document, const identity::PublicKey& verifying_key);

// verify() against the delegator key the document itself names: proves the
// document intact and consistent, not that its delegator is trusted.
CanonicalResult<identity::Delegation> verify_self_contained(const Json& document);

// The delegation's did:key texts as keys ("malformed delegatorKey: ..." /
// "malformed delegateKey: ...").
CanonicalResult<identity::PublicKey> delegator_public_key(const identity::Delegation& delegation);
CanonicalResult<identity::PublicKey> delegate_public_key(const identity::Delegation& delegation);

// ---------------------------------------------------------------------------
// Field readers; every failure is a Proof error.

CanonicalResult<const Json::object_t*> as_object(const Json& document);
CanonicalResult<void> expect_type(const Json& document, std::string_view expected);
CanonicalResult<std::string> string_field(const Json::object_t& object, std::string_view key);
// Any RFC 3339 offset and fraction, converted to UTC.
CanonicalResult<identity::UtcInstant> timestamp_field(const Json::object_t& object, std::string_view key);
// Absent or null gives nothing; anything else goes through timestamp_field.
CanonicalResult<std::optional<identity::UtcInstant>> optional_timestamp_field(const Json::object_t& object,
                                                                              std::string_view key);

// "2025-03-04T05:06:07Z": UTC, whole seconds (truncated), "Z".
std::string rfc3339(identity::UtcInstant instant);

// ---------------------------------------------------------------------------
// Revocations

struct DelegationRevocation {
    std::string delegation;  // the "delegation" text as written
    std::string delegator;   // the revoking identity's DID
    identity::UtcInstant revoked_at;
    std::optional<std::string> reason;

    friend bool operator==(const DelegationRevocation&, const DelegationRevocation&) = default;
};

// A signed revocation of `delegation_id`, dated now (whole seconds). Checks
// neither that the issuer delegated it nor that it exists. Cannot fail: the
// reason must be well-formed UTF-8, or the process stops in canonicalize.
// A reason from outside goes through mint_revocation_checked.
Json mint_revocation(const identity::Identity& issuer, const identity::KeyPair& key_pair,
                     const identity::DelegationId& delegation_id, std::optional<std::string> reason);

// mint_revocation, refusing a reason that is not well-formed UTF-8 with the
// Proof error of check_canonical_text.
CanonicalResult<Json> mint_revocation_checked(const identity::Identity& issuer, const identity::KeyPair& key_pair,
                                              const identity::DelegationId& delegation_id,
                                              std::optional<std::string> reason);

// Checks the proof against `verifying_key` and that the revocation's delegator
// DID is that key's.
CanonicalResult<DelegationRevocation> verify_revocation(const Json& document, const identity::PublicKey& verifying_key);

}  // namespace quorix::canonical

// Storage text, stored certificates and active-grant selection.
#include "quorix/canonical/stored_delegation.hpp"  // IWYU pragma: export
