#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "quorix/canonical/did.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/node.hpp"
#include "quorix/canonical/proof.hpp"
#include "quorix/identity/codec.hpp"
#include "support.hpp"

namespace quorix::canonical {
namespace {

using test::error_of;
using test::Party;

Json sample() {
    return Json::parse(R"({
        "@type": "Thing",
        "name": "alpha",
        "count": 3,
        "scope": {"permissions": ["read"], "projects": ["core/*"]}
    })");
}

// The hash of a document's content, worked out here without the views.
std::string hash_without_proof_and_hash(Json document) {
    document.erase("proof");
    document.erase("contentHash");
    return content_hash(document);
}

class ProofTest : public ::testing::Test {
protected:
    Party signer{"signer"};
    Party other{"other"};
    Json node = attest_value(sample(), signer.identity, signer.key_pair);
};

TEST_F(ProofTest, AttestedNodeVerifiesWithTheSignersKey) {
    ASSERT_TRUE(verify_value(node, signer.public_key()).has_value())
        << verify_value(node, signer.public_key()).error().message();

    const std::string did = did_for_public_key(signer.public_key());
    EXPECT_EQ(node["attributedTo"], did);
    ASSERT_TRUE(node["contentHash"].is_string());
    EXPECT_EQ(node["contentHash"].get<std::string>().size(), 71u);
    EXPECT_EQ(node["contentHash"], hash_without_proof_and_hash(node));

    const Json& proof = node["proof"];
    ASSERT_TRUE(proof.is_object());
    EXPECT_EQ(proof.size(), 5u);
    EXPECT_EQ(proof["@type"], "DataIntegrityProof");
    EXPECT_EQ(proof["cryptosuite"], "eddsa-jcs-2022");
    EXPECT_EQ(proof["verificationMethod"], did + "#key-1");
    EXPECT_EQ(proof["proofPurpose"], "assertionMethod");
    const std::string value = proof["proofValue"].get<std::string>();
    EXPECT_EQ(value.front(), 'z');

    const auto parsed = Proof::from_json(proof);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->to_json(), proof);

    // The original members are all still there, unchanged.
    const Json original = sample();
    for (const auto& [key, member] : original.items()) {
        EXPECT_EQ(node[key], member) << key;
    }
}

TEST_F(ProofTest, AttestingIsDeterministicAndReplacesEarlierProofs) {
    EXPECT_EQ(attest_value(sample(), signer.identity, signer.key_pair), node);
    // Attesting an already attested node (with its proof and hash) gives the
    // same result.
    EXPECT_EQ(attest_value(node, signer.identity, signer.key_pair), node);
    Json stale = sample();
    stale["contentHash"] = "blake3:0";
    stale["proof"] = "not a proof";
    EXPECT_EQ(attest_value(stale, signer.identity, signer.key_pair), node);
}

TEST_F(ProofTest, SignatureIsPlainEd25519OverTheCanonicalSigningView) {
    const std::string message = canonicalize(signing_view(node));
    const auto signature = decode_proof_value(node["proof"]["proofValue"].get<std::string>());
    ASSERT_TRUE(signature.has_value());

    const auto& key = signer.public_key().as_bytes();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    ASSERT_NE(pkey, nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    const auto& sig = signature->as_bytes();
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    // The signing view covers the content hash but not the proof.
    EXPECT_NE(message.find("\"contentHash\""), std::string::npos);
    EXPECT_EQ(message.find("\"proof\""), std::string::npos);
}

TEST_F(ProofTest, ViewsDropTheirMembersAndLeaveTheNodeAlone) {
    const Json before = node;
    Json expected_signing = node;
    expected_signing.erase("proof");
    Json expected_hashing = expected_signing;
    expected_hashing.erase("contentHash");
    EXPECT_EQ(signing_view(node), expected_signing);
    EXPECT_EQ(hashing_view(node), expected_hashing);
    EXPECT_EQ(node, before);
    EXPECT_EQ(signing_view(Json::array({1, 2})), Json::array({1, 2}));
    EXPECT_EQ(hashing_view(Json("proof")), Json("proof"));
}

TEST_F(ProofTest, AttributedToRules) {
    struct Case {
        const char* label;
        Json attributed;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"someone else's DID", Json("did:quorix:SOMEONEELSE"), true},
        {"any non-empty text", Json("x"), true},
        {"empty string", Json(""), false},
        {"number", Json(7), false},
        {"null", Json(nullptr), false},
    };
    for (const Case& c : cases) {
        Json value = sample();
        value["attributedTo"] = c.attributed;
        const Json attested = attest_value(value, signer.identity, signer.key_pair);
        EXPECT_EQ(attested["attributedTo"], c.kept ? c.attributed : Json(did_for_public_key(signer.public_key())))
            << c.label;
        EXPECT_TRUE(verify_value(attested, signer.public_key()).has_value()) << c.label;
    }
}

TEST_F(ProofTest, NonObjectsPassThroughAttestAndFailVerify) {
    for (const Json& value : {Json::array({1, "a"}), Json("text"), Json(5), Json(nullptr)}) {
        EXPECT_EQ(attest_value(value, signer.identity, signer.key_pair), value);
        EXPECT_EQ(error_of(verify_value(value, signer.public_key())),
                  CanonicalError::proof("value is not a JSON object"));
    }
}

TEST_F(ProofTest, ChangedContentFailsWithHashMismatch) {
    struct Case {
        const char* label;
        std::function<void(Json&)> edit;
    };
    const std::vector<Case> cases = {
        {"string changed", [](Json& j) { j["name"] = "beta"; }},
        {"number changed", [](Json& j) { j["count"] = 4; }},
        {"scope widened", [](Json& j) { j["scope"]["permissions"].push_back("admin"); }},
        {"member added", [](Json& j) { j["created"] = "2025-01-01T00:00:00Z"; }},
        {"member removed", [](Json& j) { j.erase("name"); }},
        {"type changed", [](Json& j) { j["@type"] = "Other"; }},
        {"attributedTo changed", [](Json& j) { j["attributedTo"] = "did:quorix:X"; }},
        {"attributedTo removed", [](Json& j) { j.erase("attributedTo"); }},
    };
    const std::string stored = node["contentHash"].get<std::string>();
    for (const Case& c : cases) {
        Json changed = node;
        c.edit(changed);
        EXPECT_EQ(error_of(verify_value(changed, signer.public_key())),
                  CanonicalError::hash_mismatch(stored, hash_without_proof_and_hash(changed)))
            << c.label;
    }
}

TEST_F(ProofTest, ReplacedContentHashIsReportedAsExpected) {
    const std::string actual = node["contentHash"].get<std::string>();
    std::string upper = actual;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    for (const std::string& replacement : {std::string("blake3:") + std::string(64, '0'), upper, std::string()}) {
        Json changed = node;
        changed["contentHash"] = replacement;
        EXPECT_EQ(error_of(verify_value(changed, signer.public_key())),
                  CanonicalError::hash_mismatch(replacement, actual));
    }
}

TEST_F(ProofTest, MissingContentHash) {
    for (const Json& replacement : {Json(), Json(1), Json::array()}) {
        Json changed = node;
        if (replacement.is_null()) {
            changed.erase("contentHash");
        } else {
            changed["contentHash"] = replacement;
        }
        EXPECT_EQ(error_of(verify_value(changed, signer.public_key())),
                  CanonicalError::proof("node carries no contentHash"));
    }
}

TEST_F(ProofTest, UnreadableProofObject) {
    struct Case {
        const char* label;
        std::function<void(Json&)> edit;
    };
    const std::vector<Case> cases = {
        {"no proof", [](Json& j) { j.erase("proof"); }},
        {"proof is a string", [](Json& j) { j["proof"] = "z123"; }},
        {"proof is an array", [](Json& j) { j["proof"] = Json::array(); }},
        {"extra member", [](Json& j) { j["proof"]["created"] = "2025-01-01T00:00:00Z"; }},
        {"type without at sign",
         [](Json& j) {
             j["proof"]["type"] = j["proof"]["@type"];
             j["proof"].erase("@type");
         }},
        {"purpose is a number", [](Json& j) { j["proof"]["proofPurpose"] = 1; }},
        {"value is null", [](Json& j) { j["proof"]["proofValue"] = nullptr; }},
        {"member missing", [](Json& j) { j["proof"].erase("cryptosuite"); }},
    };
    for (const Case& c : cases) {
        Json changed = node;
        c.edit(changed);
        EXPECT_EQ(error_of(verify_value(changed, signer.public_key())), CanonicalError::proof("node carries no proof"))
            << c.label;
    }
}

TEST_F(ProofTest, UnexpectedMetadata) {
    struct Case {
        const char* member;
        const char* value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"proofPurpose", "authentication",
         "unexpected proof metadata: type='DataIntegrityProof' cryptosuite='eddsa-jcs-2022' "
         "proofPurpose='authentication'"},
        {"proofPurpose", "AssertionMethod",
         "unexpected proof metadata: type='DataIntegrityProof' cryptosuite='eddsa-jcs-2022' "
         "proofPurpose='AssertionMethod'"},
        {"@type", "Ed25519Signature2020",
         "unexpected proof metadata: type='Ed25519Signature2020' cryptosuite='eddsa-jcs-2022' "
         "proofPurpose='assertionMethod'"},
        {"cryptosuite", "eddsa-rdfc-2022",
         "unexpected proof metadata: type='DataIntegrityProof' cryptosuite='eddsa-rdfc-2022' "
         "proofPurpose='assertionMethod'"},
    };
    for (const Case& c : cases) {
        Json changed = node;
        changed["proof"][c.member] = c.value;
        EXPECT_EQ(error_of(verify_value(changed, signer.public_key())), CanonicalError::verification(c.message))
            << c.member << "=" << c.value;
    }
}

// "z" and the rest, appended: g++ 12 at -O3 takes "z" + std::string for an
// overlapping copy (-Wrestrict).
std::string z_then(std::string_view rest) {
    std::string out = "z";
    out.append(rest);
    return out;
}

TEST_F(ProofTest, BadProofValues) {
    struct Case {
        std::string value;
        CanonicalError error;
    };
    const std::vector<Case> cases = {
        {"uABCDEFGH", CanonicalError::proof("unsupported multibase prefix in proofValue: uABC\u2026")},
        {"Zab", CanonicalError::proof("unsupported multibase prefix in proofValue: Zab\u2026")},
        {"", CanonicalError::proof("unsupported multibase prefix in proofValue: \u2026")},
        // Characters, not bytes: a two-byte and a four-byte first character.
        {"\u00e9z12345", CanonicalError::proof("unsupported multibase prefix in proofValue: \u00e9z12\u2026")},
        {"\U0001F600abcd", CanonicalError::proof("unsupported multibase prefix in proofValue: \U0001F600abc\u2026")},
        {"z", CanonicalError::proof("Signature verification failed")},
        {"z1111", CanonicalError::proof("Signature verification failed")},
        {"z1110",
         CanonicalError::proof("bad base58btc proofValue: provided string contained invalid character '0' at byte 3")},
        {"z11\u00e9",
         CanonicalError::proof(
             "bad base58btc proofValue: provided string contained non-ascii character starting at byte 2")},
        // Far longer than any signature.
        {z_then(std::string(100000, '2')), CanonicalError::proof("Signature verification failed")},
        {z_then(std::string(100000, 'z') + "0"),
         CanonicalError::proof(
             "bad base58btc proofValue: provided string contained invalid character '0' at byte 100000")},
        {z_then(std::string(5000, '1') + "\u00e9"),
         CanonicalError::proof(
             "bad base58btc proofValue: provided string contained non-ascii character starting at byte 5000")},
        {z_then(std::string(200, '9') + "I" + std::string(10, 'l')),
         CanonicalError::proof(
             "bad base58btc proofValue: provided string contained invalid character 'I' at byte 200")},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value.substr(0, 16);
        EXPECT_EQ(error_of(decode_proof_value(c.value)), c.error) << shown;
        Json changed = node;
        changed["proof"]["proofValue"] = c.value;
        EXPECT_EQ(error_of(verify_value(changed, signer.public_key())), c.error) << shown;
    }
}

TEST_F(ProofTest, ProofValueRoundTrip) {
    const auto signature = decode_proof_value(node["proof"]["proofValue"].get<std::string>());
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(encode_proof_value(*signature), node["proof"]["proofValue"]);
    const std::string text = encode_proof_value(*signature);
    EXPECT_EQ(text, z_then(identity::codec::base58_encode(signature->as_bytes())));
}

TEST_F(ProofTest, AnotherKeyFailsAtTheSignature) {
    EXPECT_EQ(
        error_of(verify_value(node, other.public_key())),
        CanonicalError::verification("Verification failed: signature error: Verification equation was not satisfied"));
}

TEST_F(ProofTest, VerificationMethodMustNameTheKey) {
    struct Case {
        std::string method;
        bool ok;
    };
    const std::vector<Case> cases = {
        {signer.public_key().to_did_key(), true},
        {signer.public_key().to_did_key() + "#key-1", true},
        {did_for_public_key(signer.public_key()), true},
        {did_for_public_key(signer.public_key()) + "#other#key-1", true},
        {did_for_public_key(other.public_key()) + "#key-1", false},
        {other.public_key().to_did_key(), false},
        {"", false},
    };
    for (const Case& c : cases) {
        Json changed = node;
        changed["proof"]["verificationMethod"] = c.method;
        const auto result = verify_value(changed, signer.public_key());
        if (c.ok) {
            EXPECT_TRUE(result.has_value()) << c.method;
        } else {
            EXPECT_EQ(error_of(result),
                      CanonicalError::verification("verificationMethod DID does not match the public key"))
                << c.method;
        }
    }
}

TEST_F(ProofTest, IdentityAndKeyPairThatDisagreeVerifyWithNeitherKey) {
    const Json mixed = attest_value(sample(), signer.identity, other.key_pair);
    EXPECT_EQ(error_of(verify_value(mixed, signer.public_key())).kind(), CanonicalError::Kind::Verification);
    EXPECT_EQ(error_of(verify_value(mixed, signer.public_key())).text().rfind("Verification failed: ", 0), 0u);
    EXPECT_EQ(error_of(verify_value(mixed, other.public_key())),
              CanonicalError::verification("verificationMethod DID does not match the public key"));
}

TEST_F(ProofTest, StoredTextLayoutDoesNotMatter) {
    const auto read_back = admit_document(node.dump(4));
    ASSERT_TRUE(read_back.has_value());
    EXPECT_TRUE(verify_value(*read_back, signer.public_key()).has_value());

    // Members written in another order, and a number with a fraction.
    Json reordered = Json::parse(node.dump());
    std::string text = "{\"scope\":" + reordered["scope"].dump() + ",";
    reordered.erase("scope");
    reordered["count"] = 3.0;
    text += reordered.dump().substr(1);
    const auto admitted = admit_document(text);
    ASSERT_TRUE(admitted.has_value());
    EXPECT_TRUE(verify_value(*admitted, signer.public_key()).has_value());
}

// Caps the address space a little above what the process uses, then turns
// the proof (whose members are larger than the headroom) into JSON.
[[maybe_unused]] void to_json_with_little_memory(const Proof& proof) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto page = static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlim_t cap = static_cast<rlim_t>(pages) * page + (rlim_t{16} << 20);
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) == 0) (void)proof.to_json();
}

// Turning a Proof into JSON has no failing path but allocation. Out of
// memory, the process stops with the fixed message instead of throwing out
// of the library.
TEST(ProofRecord, SerializationStopsInsteadOfThrowing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    const Proof proof{"DataIntegrityProof", "eddsa-jcs-2022", "did:quorix:X#key-1", "assertionMethod",
                      std::string(std::size_t{64} << 20, 'z')};
    EXPECT_DEATH(to_json_with_little_memory(proof), "proof serialization is infallible");
#endif
}

}  // namespace
}  // namespace quorix::canonical
