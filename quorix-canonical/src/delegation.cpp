#include "quorix/canonical/delegation.hpp"

#include <array>
#include <utility>

#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/proof.hpp"
#include "delegation_internal.hpp"
#include "stop_internal.hpp"

namespace quorix::canonical {

namespace {

// Document members.
constexpr std::string_view kContext = "@context";
constexpr std::string_view kType = "@type";
constexpr std::string_view kId = "@id";
constexpr std::string_view kDelegator = "delegator";
constexpr std::string_view kDelegatorKey = "delegatorKey";
constexpr std::string_view kDelegatorName = "delegatorName";
constexpr std::string_view kDelegate = "delegate";
constexpr std::string_view kDelegateKey = "delegateKey";
constexpr std::string_view kDelegateName = "delegateName";
constexpr std::string_view kSoftwareAgent = "softwareAgent";
constexpr std::string_view kScope = "scope";
constexpr std::string_view kIssued = "issued";
constexpr std::string_view kExpires = "expires";
constexpr std::string_view kDelegation = "delegation";
constexpr std::string_view kRevokedAt = "revokedAt";
constexpr std::string_view kReason = "reason";

CanonicalError proof_error(std::string text) { return CanonicalError::proof(std::move(text)); }

CanonicalError verification_error(std::string text) { return CanonicalError::verification(std::move(text)); }

// attest_value, refusing a body with a text that is not well-formed UTF-8.
CanonicalResult<Json> attest_checked(Json body, const identity::Identity& issuer, const identity::KeyPair& key_pair) {
    if (auto checked = check_canonical_text(body); !checked) return std::unexpected(std::move(checked.error()));
    return attest_value(std::move(body), issuer, key_pair);
}

void put(Json::object_t& object, std::string_view key, Json value) {
    object.insert_or_assign(std::string(key), std::move(value));
}

// The member's text when it is a JSON string; otherwise nothing.
std::optional<std::string> optional_string_field(const Json::object_t& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->second.is_string()) {
        return std::nullopt;
    }
    return it->second.get_ref<const Json::string_t&>();
}

Json scope_to_json(const identity::DelegationScope& scope) {
    // Building the JSON form of a scope has no failing path; should the
    // writer ever throw, the process stops rather than mint a document
    // without its scope.
    try {
        return scope.to_json();
    } catch (...) {
        detail::stop("scope serialization is infallible");
    }
}

CanonicalResult<identity::PublicKey> read_did_key(const std::string& text, const char* prefix,
                                                  detail::DidKeyMemo* memo = nullptr) {
    auto key = memo != nullptr ? memo->read(text) : identity::PublicKey::from_did_key(text);
    if (!key) {
        return std::unexpected(proof_error(prefix + key.error().message()));
    }
    return *key;
}

// Steps after the structure has been read: the delegator and its key must be
// the verifying key's, the delegate DID must be its key's, and the
// identifier must recompute. `key_read_from_delegator_key` says that
// verifying_key was itself read from the delegation's delegatorKey, so that
// reading it again could only give the same key.
CanonicalResult<identity::Delegation> check_relations(identity::Delegation delegation,
                                                      const identity::PublicKey& verifying_key,
                                                      bool key_read_from_delegator_key,
                                                      detail::DidKeyMemo* memo = nullptr) {
    auto delegator_id = identity::IdentityId::from_did(delegation.delegator);
    if (!delegator_id) {
        return std::unexpected(verification_error("delegator DID is malformed: " + delegator_id.error().message()));
    }
    if (!delegator_id->matches_public_key(verifying_key)) {
        return std::unexpected(verification_error("delegator DID does not match the verifying key"));
    }
    if (!key_read_from_delegator_key) {
        auto delegator_key = delegator_public_key(delegation);
        if (!delegator_key) {
            return std::unexpected(std::move(delegator_key.error()));
        }
        if (!(*delegator_key == verifying_key)) {
            return std::unexpected(verification_error("delegatorKey does not match the verifying key"));
        }
    }
    auto delegate_key = read_did_key(delegation.delegate_key, "malformed delegateKey: ", memo);
    if (!delegate_key) {
        return std::unexpected(std::move(delegate_key.error()));
    }
    auto delegate_id = identity::IdentityId::from_did(delegation.delegate);
    if (!delegate_id) {
        return std::unexpected(verification_error("delegate DID is malformed: " + delegate_id.error().message()));
    }
    if (!delegate_id->matches_public_key(*delegate_key)) {
        return std::unexpected(verification_error("delegateKey does not match the delegate DID"));
    }
    if (!delegation.id_matches(*delegator_id, *delegate_id)) {
        return std::unexpected(
            verification_error("delegation @id does not match its delegator, delegate and issue time"));
    }
    return delegation;
}

}  // namespace

// ---------------------------------------------------------------------------
// Certificates

namespace {

// The certificate of a delegation before it is attested.
Json certificate_body(const identity::Delegation& delegation) {
    Json::object_t object;
    put(object, kContext, std::string(kContextUrl));
    put(object, kType, std::string(kAgentDelegationType));
    put(object, kId, delegation.id.to_urn());
    put(object, kDelegator, delegation.delegator);
    put(object, kDelegatorKey, delegation.delegator_key);
    put(object, kDelegatorName, delegation.delegator_name);
    put(object, kDelegate, delegation.delegate);
    put(object, kDelegateKey, delegation.delegate_key);
    put(object, kDelegateName, delegation.delegate_name);
    if (delegation.software_agent) {
        put(object, kSoftwareAgent, *delegation.software_agent);
    }
    put(object, kScope, scope_to_json(delegation.scope));
    put(object, kIssued, rfc3339(delegation.issued));
    if (delegation.expires) {
        put(object, kExpires, rfc3339(*delegation.expires));
    }
    return Json(std::move(object));
}

}  // namespace

Json mint(const identity::Identity& issuer, const identity::KeyPair& key_pair, const identity::Delegation& delegation) {
    return attest_value(certificate_body(delegation), issuer, key_pair);
}

CanonicalResult<Json> mint_checked(const identity::Identity& issuer, const identity::KeyPair& key_pair,
                                   const identity::Delegation& delegation) {
    return attest_checked(certificate_body(delegation), issuer, key_pair);
}

CanonicalResult<identity::Delegation> parse(const Json& document) {
    if (auto typed = expect_type(document, kAgentDelegationType); !typed) {
        return std::unexpected(std::move(typed.error()));
    }
    auto object_ptr = as_object(document);
    if (!object_ptr) {
        return std::unexpected(std::move(object_ptr.error()));
    }
    const Json::object_t& object = **object_ptr;

    auto id_text = string_field(object, kId);
    if (!id_text) {
        return std::unexpected(std::move(id_text.error()));
    }
    const std::optional<identity::DelegationId> id = identity::DelegationId::from_base32(*id_text);
    if (!id) {
        return std::unexpected(proof_error("malformed delegation @id: " + *id_text));
    }

    const auto scope_member = object.find(kScope);
    if (scope_member == object.end()) {
        return std::unexpected(proof_error("delegation carries no scope"));
    }
    auto scope = identity::DelegationScope::from_json(scope_member->second);
    if (!scope) {
        return std::unexpected(proof_error("malformed delegation scope: " + scope.error().text()));
    }

    // In this order; the first missing one decides the error.
    constexpr std::array<std::string_view, 6> keys{kDelegator, kDelegatorKey, kDelegatorName,
                                                   kDelegate,  kDelegateKey,  kDelegateName};
    std::array<std::string, keys.size()> texts;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto text = string_field(object, keys[i]);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        texts[i] = std::move(*text);
    }

    std::optional<std::string> software_agent = optional_string_field(object, kSoftwareAgent);

    auto issued = timestamp_field(object, kIssued);
    if (!issued) {
        return std::unexpected(std::move(issued.error()));
    }
    auto expires = optional_timestamp_field(object, kExpires);
    if (!expires) {
        return std::unexpected(std::move(expires.error()));
    }

    return identity::Delegation{
        .id = *id,
        .delegator = std::move(texts[0]),
        .delegator_name = std::move(texts[2]),
        .delegator_key = std::move(texts[1]),
        .delegate = std::move(texts[3]),
        .delegate_key = std::move(texts[4]),
        .delegate_name = std::move(texts[5]),
        .software_agent = std::move(software_agent),
        .scope = std::move(*scope),
        .issued = *issued,
        .expires = *expires,
    };
}

CanonicalResult<identity::Delegation> verify(const Json& document, const identity::PublicKey& verifying_key) {
    if (auto typed = expect_type(document, kAgentDelegationType); !typed) {
        return std::unexpected(std::move(typed.error()));
    }
    if (auto proved = verify_value(document, verifying_key); !proved) {
        return std::unexpected(std::move(proved.error()));
    }
    auto delegation = parse(document);
    if (!delegation) {
        return std::unexpected(std::move(delegation.error()));
    }
    return check_relations(std::move(*delegation), verifying_key, false);
}

CanonicalResult<identity::Delegation> verify_self_contained(const Json& document) {
    auto delegation = parse(document);
    if (!delegation) {
        return std::unexpected(std::move(delegation.error()));
    }
    return detail::verify_self_contained_parsed(document, std::move(*delegation));
}

identity::IdentityResult<identity::PublicKey> detail::DidKeyMemo::read(const std::string& text) {
    for (const auto& entry : entries_) {
        if (entry && entry->text == text) {
            return entry->key;
        }
    }
    auto key = identity::PublicKey::from_did_key(text);
    if (key) {
        entries_[next_].emplace(Entry{text, *key});
        next_ = (next_ + 1) % 2;
    }
    return key;
}

CanonicalResult<identity::Delegation> detail::verify_self_contained_parsed(const Json& document,
                                                                           identity::Delegation delegation,
                                                                           DidKeyMemo* memo) {
    if (memo == nullptr) {
        // The key's curve-point test is left to the signature, which only a
        // curve point verifies. Should the proof fail, a key that does not
        // read is the first error; otherwise the proof's error is the one
        // reading the key first would have met too.
        auto key = verify_value_with_did_key(document, delegation.delegator_key);
        if (key) {
            return check_relations(std::move(delegation), *key, true);
        }
        if (auto read = read_did_key(delegation.delegator_key, "malformed delegatorKey: "); !read) {
            return std::unexpected(std::move(read.error()));
        }
        return std::unexpected(std::move(key.error()));
    }
    auto key = read_did_key(delegation.delegator_key, "malformed delegatorKey: ", memo);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    // The same steps as verify(document, *key). Its type check and its parse
    // would repeat what succeeded before on the same document, so the parsed
    // record is reused and only the proof and the relations remain; among
    // those, the delegatorKey is not read a second time.
    if (auto proved = verify_value(document, *key); !proved) {
        return std::unexpected(std::move(proved.error()));
    }
    return check_relations(std::move(delegation), *key, true, memo);
}

CanonicalResult<identity::PublicKey> delegator_public_key(const identity::Delegation& delegation) {
    return read_did_key(delegation.delegator_key, "malformed delegatorKey: ");
}

CanonicalResult<identity::PublicKey> delegate_public_key(const identity::Delegation& delegation) {
    return read_did_key(delegation.delegate_key, "malformed delegateKey: ");
}

// ---------------------------------------------------------------------------
// Field readers

CanonicalResult<const Json::object_t*> as_object(const Json& document) {
    if (!document.is_object()) {
        return std::unexpected(proof_error("document is not a JSON object"));
    }
    return &document.get_ref<const Json::object_t&>();
}

CanonicalResult<void> expect_type(const Json& document, std::string_view expected) {
    auto object = as_object(document);
    if (!object) {
        return std::unexpected(std::move(object.error()));
    }
    const auto it = (*object)->find(kType);
    if (it == (*object)->end() || !it->second.is_string()) {
        return std::unexpected(proof_error("document has no @type (expected " + std::string(expected) + ")"));
    }
    const auto& found = it->second.get_ref<const Json::string_t&>();
    if (found != expected) {
        return std::unexpected(proof_error("expected a " + std::string(expected) + " document, got " + found));
    }
    return {};
}

CanonicalResult<std::string> string_field(const Json::object_t& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->second.is_string()) {
        return std::unexpected(proof_error("document is missing '" + std::string(key) + "'"));
    }
    return it->second.get_ref<const Json::string_t&>();
}

CanonicalResult<identity::UtcInstant> timestamp_field(const Json::object_t& object, std::string_view key) {
    auto text = string_field(object, key);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto instant = identity::parse_rfc3339(*text);
    if (!instant) {
        // Appended piece by piece: g++ 12 at -O3 mistakes "'" + std::string
        // for an overlapping copy (-Wrestrict).
        std::string message = "'";
        message.append(key).append("' is not a valid RFC 3339 time: ").append(instant.error().text());
        return std::unexpected(proof_error(std::move(message)));
    }
    return *instant;
}

CanonicalResult<std::optional<identity::UtcInstant>> optional_timestamp_field(const Json::object_t& object,
                                                                              std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->second.is_null()) {
        return std::optional<identity::UtcInstant>();
    }
    auto instant = timestamp_field(object, key);
    if (!instant) {
        return std::unexpected(std::move(instant.error()));
    }
    return std::optional<identity::UtcInstant>(*instant);
}

std::string rfc3339(identity::UtcInstant instant) { return identity::format_rfc3339_seconds(instant); }

// ---------------------------------------------------------------------------
// Revocations

namespace {

Json revocation_body(const identity::Identity& issuer, const identity::DelegationId& delegation_id,
                     std::optional<std::string> reason) {
    Json::object_t object;
    put(object, kContext, std::string(kContextUrl));
    put(object, kType, std::string(kDelegationRevocationType));
    put(object, kDelegation, delegation_id.to_urn());
    put(object, kDelegator, issuer.id.to_did());
    put(object, kRevokedAt, rfc3339(identity::utc_now()));
    if (reason) {
        put(object, kReason, std::move(*reason));
    }
    return Json(std::move(object));
}

}  // namespace

Json mint_revocation(const identity::Identity& issuer, const identity::KeyPair& key_pair,
                     const identity::DelegationId& delegation_id, std::optional<std::string> reason) {
    return attest_value(revocation_body(issuer, delegation_id, std::move(reason)), issuer, key_pair);
}

CanonicalResult<Json> mint_revocation_checked(const identity::Identity& issuer, const identity::KeyPair& key_pair,
                                              const identity::DelegationId& delegation_id,
                                              std::optional<std::string> reason) {
    return attest_checked(revocation_body(issuer, delegation_id, std::move(reason)), issuer, key_pair);
}

CanonicalResult<DelegationRevocation> verify_revocation(const Json& document,
                                                        const identity::PublicKey& verifying_key) {
    if (auto typed = expect_type(document, kDelegationRevocationType); !typed) {
        return std::unexpected(std::move(typed.error()));
    }
    if (auto proved = verify_value(document, verifying_key); !proved) {
        return std::unexpected(std::move(proved.error()));
    }
    auto object_ptr = as_object(document);
    if (!object_ptr) {
        return std::unexpected(std::move(object_ptr.error()));
    }
    const Json::object_t& object = **object_ptr;

    auto delegator = string_field(object, kDelegator);
    if (!delegator) {
        return std::unexpected(std::move(delegator.error()));
    }
    auto delegator_id = identity::IdentityId::from_did(*delegator);
    if (!delegator_id) {
        return std::unexpected(verification_error("delegator DID is malformed: " + delegator_id.error().message()));
    }
    if (!delegator_id->matches_public_key(verifying_key)) {
        return std::unexpected(verification_error("revocation delegator DID does not match the verifying key"));
    }
    auto delegation = string_field(object, kDelegation);
    if (!delegation) {
        return std::unexpected(std::move(delegation.error()));
    }
    auto revoked_at = timestamp_field(object, kRevokedAt);
    if (!revoked_at) {
        return std::unexpected(std::move(revoked_at.error()));
    }
    return DelegationRevocation{
        .delegation = std::move(*delegation),
        .delegator = std::move(*delegator),
        .revoked_at = *revoked_at,
        .reason = optional_string_field(object, kReason),
    };
}

}  // namespace quorix::canonical
