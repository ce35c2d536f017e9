#pragma once

// A node is a JSON object that carries (or is to carry) an issuer, a content
// hash and a Data Integrity proof. This module names those members and holds
// the proof record.

#include <optional>
#include <string>
#include <string_view>

#include "quorix/identity/json.hpp"

namespace quorix::canonical {

// Members that the proof step adds to a node.
inline constexpr std::string_view kAttributedToMember = "attributedTo";
inline constexpr std::string_view kContentHashMember = "contentHash";
inline constexpr std::string_view kProofMember = "proof";

// Members of the proof object. The type member carries the at sign.
inline constexpr std::string_view kProofTypeMember = "@type";
inline constexpr std::string_view kCryptosuiteMember = "cryptosuite";
inline constexpr std::string_view kVerificationMethodMember = "verificationMethod";
inline constexpr std::string_view kProofPurposeMember = "proofPurpose";
inline constexpr std::string_view kProofValueMember = "proofValue";

// The values the proof step writes and requires.
inline constexpr std::string_view kDataIntegrityProof = "DataIntegrityProof";
inline constexpr std::string_view kCryptosuite = "eddsa-jcs-2022";
inline constexpr std::string_view kAssertionMethod = "assertionMethod";

// The proof object of a node: exactly five string members.
struct Proof {
    std::string proof_type;           // "@type"
    std::string cryptosuite;          // "cryptosuite"
    std::string verification_method;  // "verificationMethod"
    std::string proof_purpose;        // "proofPurpose"
    std::string proof_value;          // "proofValue"

    // The proof object. Cannot fail; should the JSON writer ever throw, the
    // process stops with "proof serialization is infallible".
    Json to_json() const;
    // Nothing unless the value is an object with exactly the five members,
    // each a string. Values are not checked here.
    static std::optional<Proof> from_json(const Json& value);

    friend bool operator==(const Proof&, const Proof&) = default;
};

}  // namespace quorix::canonical
