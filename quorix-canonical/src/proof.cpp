#include "quorix/canonical/proof.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

#include "quorix/canonical/did.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/node.hpp"
#include "quorix/identity/codec.hpp"
#include "delegation_internal.hpp"
#include "views_internal.hpp"

namespace quorix::canonical {

namespace {

constexpr std::string_view kMultibaseBase58btc = "z";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kShownPrefixCharacters = 4;

// base58btc digits (Bitcoin alphabet).
constexpr std::string_view kBase58Digits = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// No base58btc text longer than this decodes to 64 bytes: at most 64 leading
// "1" digits (zero bytes), and 89 further digits already exceed 64 bytes.
constexpr std::size_t kMaxSignatureDigits = 160;

// A copy of an object without the named members, built member by member so
// that the dropped members are never copied.
Json object_without(const Json& value, std::initializer_list<std::string_view> dropped) {
    if (!value.is_object()) {
        return value;
    }
    Json::object_t out;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        bool drop = false;
        for (const std::string_view name : dropped) {
            drop = drop || key == name;
        }
        if (!drop) {
            out.emplace_hint(out.end(), key, member);
        }
    }
    return Json(std::move(out));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first `count` characters (code points) of UTF-8 text; a character is
// never cut in the middle of its bytes.
std::string_view leading_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const bool continuation = (byte & 0xC0U) == 0x80U;
        if (!continuation) {
            if (seen == count) {
                return text.substr(0, i);
            }
            ++seen;
        }
    }
    return text;
}

const std::string* string_member(const Json::object_t& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->second.is_string()) {
        return nullptr;
    }
    return it->second.get_ptr<const Json::string_t*>();
}

void erase_member(Json::object_t& object, std::string_view key) {
    if (const auto it = object.find(key); it != object.end()) {
        object.erase(it);
    }
}

}  // namespace

Json signing_view(const Json& value) { return object_without(value, {kProofMember}); }

Json hashing_view(const Json& value) { return object_without(value, {kProofMember, kContentHashMember}); }

Json attest_value(Json value, const identity::Identity& identity, const identity::KeyPair& key_pair) {
    if (!value.is_object()) {
        return value;
    }
    auto& object = value.get_ref<Json::object_t&>();
    const std::string did = did_for_public_key(identity.public_key);

    const auto attributed = object.find(kAttributedToMember);
    if (attributed == object.end() || !attributed->second.is_string() ||
        attributed->second.get_ref<const Json::string_t&>().empty()) {
        object.insert_or_assign(std::string(kAttributedToMember), did);
    }

    // Both members are replaced below, so dropping them here turns the value
    // itself into its hashing view without copying it.
    erase_member(object, kProofMember);
    erase_member(object, kContentHashMember);
    object.insert_or_assign(std::string(kContentHashMember), content_hash(value));

    // Now the value is its own signing view.
    const std::string message = canonicalize(value);
    const identity::Signature signature = identity::Signer(key_pair).sign(bytes_of(message));

    const Proof proof{
        .proof_type = std::string(kDataIntegrityProof),
        .cryptosuite = std::string(kCryptosuite),
        .verification_method = verification_method(did),
        .proof_purpose = std::string(kAssertionMethod),
        .proof_value = encode_proof_value(signature),
    };
    // Proof::to_json has no failing path.
    object.insert_or_assign(std::string(kProofMember), proof.to_json());
    return value;
}

namespace {

// The steps of verify_value, with the signature checked by
// `check_signature(message, signature)`, which gives the key it verified
// with or the verification's error.
template <class CheckSignature>
CanonicalResult<identity::PublicKey> verify_value_steps(const Json& value, CheckSignature&& check_signature) {
    if (!value.is_object()) {
        return std::unexpected(CanonicalError::proof("value is not a JSON object"));
    }
    const auto& object = value.get_ref<const Json::object_t&>();

    const std::string* stored_hash = string_member(object, kContentHashMember);
    if (stored_hash == nullptr) {
        return std::unexpected(CanonicalError::proof("node carries no contentHash"));
    }

    // Both views are written straight from the object, without copying it:
    // the hashing view's text first, and the signing view's text (the same
    // members plus "contentHash") spliced from it once it is needed.
    const detail::HashingText hashing = detail::hashing_text(object);
    std::string actual = detail::content_hash_of_text(hashing.text);
    if (actual != *stored_hash) {
        return std::unexpected(CanonicalError::hash_mismatch(*stored_hash, std::move(actual)));
    }

    const auto proof_member = object.find(kProofMember);
    std::optional<Proof> proof;
    if (proof_member != object.end()) {
        proof = Proof::from_json(proof_member->second);
    }
    if (!proof) {
        return std::unexpected(CanonicalError::proof("node carries no proof"));
    }

    if (proof->proof_type != kDataIntegrityProof || proof->cryptosuite != kCryptosuite ||
        proof->proof_purpose != kAssertionMethod) {
        return std::unexpected(CanonicalError::verification("unexpected proof metadata: type='" + proof->proof_type +
                                                            "' cryptosuite='" + proof->cryptosuite +
                                                            "' proofPurpose='" + proof->proof_purpose + "'"));
    }

    auto signature = decode_proof_value(proof->proof_value);
    if (!signature) {
        return std::unexpected(std::move(signature.error()));
    }

    const std::string message = detail::signing_text(hashing, *stored_hash);
    identity::IdentityResult<identity::PublicKey> key = check_signature(bytes_of(message), *signature);
    if (!key) {
        return std::unexpected(CanonicalError::verification(key.error().message()));
    }

    if (!did_matches_public_key(did_from_verification_method(proof->verification_method), *key)) {
        return std::unexpected(CanonicalError::verification("verificationMethod DID does not match the public key"));
    }
    return *key;
}

}  // namespace

CanonicalResult<void> verify_value(const Json& value, const identity::PublicKey& key) {
    auto verified =
        verify_value_steps(value,
                           [&](std::span<const std::uint8_t> message,
                               const identity::Signature& signature) -> identity::IdentityResult<identity::PublicKey> {
                               if (auto checked = signature.verify(message, key); !checked)
                                   return std::unexpected(std::move(checked.error()));
                               return key;
                           });
    if (!verified) return std::unexpected(std::move(verified.error()));
    return {};
}

CanonicalResult<identity::PublicKey> detail::verify_value_with_did_key(const Json& value, std::string_view did_key) {
    return verify_value_steps(value, [&](std::span<const std::uint8_t> message, const identity::Signature& signature) {
        return identity::PublicKey::from_did_key_verifying(did_key, message, signature);
    });
}

std::string encode_proof_value(const identity::Signature& signature) {
    std::string out(kMultibaseBase58btc);
    out += identity::codec::base58_encode(signature.as_bytes());
    return out;
}

CanonicalResult<identity::Signature> decode_proof_value(std::string_view text) {
    if (!text.starts_with(kMultibaseBase58btc)) {
        std::string message = "unsupported multibase prefix in proofValue: ";
        message += leading_characters(text, kShownPrefixCharacters);
        message += kEllipsis;
        return std::unexpected(CanonicalError::proof(std::move(message)));
    }
    const std::string_view digits = text.substr(kMultibaseBase58btc.size());
    if (digits.size() > kMaxSignatureDigits) {
        // Too long to be a signature whatever it holds, and decoding is
        // quadratic in the length: only the first character outside the
        // alphabet, if any, changes the outcome. The codec still words that
        // error: a run of "1" digits before the character decodes in linear
        // time and puts it at the same byte index.
        const std::size_t bad = digits.find_first_not_of(kBase58Digits);
        if (bad == std::string_view::npos) {
            return std::unexpected(CanonicalError::proof(identity::IdentityError::invalid_signature().message()));
        }
        std::string probe(bad, kBase58Digits.front());
        probe.push_back(digits[bad]);
        if (auto probed = identity::codec::base58_decode(probe); !probed) {
            return std::unexpected(CanonicalError::proof("bad base58btc proofValue: " + probed.error()));
        }
        return std::unexpected(CanonicalError::proof(identity::IdentityError::invalid_signature().message()));
    }
    auto bytes = identity::codec::base58_decode(digits);
    if (!bytes) {
        return std::unexpected(CanonicalError::proof("bad base58btc proofValue: " + bytes.error()));
    }
    auto signature = identity::Signature::from_slice(*bytes);
    if (!signature) {
        return std::unexpected(CanonicalError::proof(signature.error().message()));
    }
    return *signature;
}

}  // namespace quorix::canonical
