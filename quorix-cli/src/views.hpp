#pragma once

// JSON and readable views of identities, scopes and delegations, and short
// forms of the libraries' errors for messages.

#include <string>
#include <string_view>
#include <vector>

#include "quorix/canonical/error.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"

namespace quorix::cli {

// Short forms for messages.
std::string describe(const identity::IdentityError& error);
std::string describe(const canonical::CanonicalError& error);
// The same, for an error about these input bytes (admission then says when
// they begin with a byte order mark).
std::string describe(const canonical::CanonicalError& error, std::string_view input);
// What a filing operation could not do, and why, in the words above.
std::string describe(const canonical::FilingError& error);

// The admission fault as one JSON object (kind, offset, reason and the
// kind's details), and as text: "Syntax at offset 3: expected a JSON
// value". Given the input, a byte order mark at its start is named.
Json admission_json(const canonical::AdmissionError& error);
std::string admission_text(const canonical::AdmissionError& error, std::string_view input = {});

// JSON and readable descriptions shared by several commands.
Json identity_json(const identity::Identity& who);
std::string identity_type_text(identity::IdentityType type);
Json scope_json(const identity::DelegationScope& scope);
// Items separated by ", ".
std::string join(const std::vector<std::string>& items);

std::string scope_text(const identity::DelegationScope& scope);
Json delegation_json(const identity::Delegation& delegation);
std::string expiry_text(const identity::Delegation& delegation);

// Who issued a grant: the name of the stored identity holding the
// certificate's delegator key, else that did:key followed by "(not a known
// identity)"; a certificate's own issuer name is only its signer's claim.
// Brief, for one-line listings: "unknown " and the first 10 characters of
// the key after "did:key:".
std::string issuer_text(const canonical::KnownIdentities& known, const identity::Delegation& delegation,
                        bool brief = false);

}  // namespace quorix::cli
