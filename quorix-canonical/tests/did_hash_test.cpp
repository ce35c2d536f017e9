#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <blake3.h>

#include "quorix/canonical/did.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"

namespace quorix::canonical {
namespace {

using identity::IdentityId;
using identity::KeyPair;

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string blake3_hex(const std::string& text) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, text.data(), text.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    std::string hex;
    for (const std::uint8_t byte : digest) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

TEST(DidTest, ProductDidIsPrefixedIdentityId) {
    const KeyPair pair = KeyPair::generate();
    const std::string did = did_for_public_key(pair.public_key());
    EXPECT_EQ(did, "did:quorix:" + IdentityId::from_public_key(pair.public_key()).to_base32());
    EXPECT_EQ(did.size(), 63u);
    EXPECT_EQ(did_key_for_public_key(pair.public_key()), pair.public_key().to_did_key());
    EXPECT_EQ(did_key_for_public_key(pair.public_key()).size(), 56u);
}

TEST(DidTest, MatchesOnlyTheKeysOwnDidsAsExactText) {
    const KeyPair pair = KeyPair::generate();
    const KeyPair other = KeyPair::generate();
    const std::string product = did_for_public_key(pair.public_key());
    const std::string did_key = did_key_for_public_key(pair.public_key());

    struct Case {
        const char* label;
        std::string did;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"product DID", product, true},
        {"did:key text", did_key, true},
        {"product DID of another key", did_for_public_key(other.public_key()), false},
        {"did:key of another key", did_key_for_public_key(other.public_key()), false},
        {"product DID with fragment", product + "#key-1", false},
        {"did:key with fragment", did_key + "#key-1", false},
        {"product DID upper-cased", upper(product), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(did_matches_public_key(c.did, pair.public_key()), c.matches) << c.label;
    }
}

TEST(DidTest, VerificationMethodRoundTrip) {
    const KeyPair pair = KeyPair::generate();
    const std::string did = did_for_public_key(pair.public_key());
    const std::string method = verification_method(did);
    EXPECT_EQ(method, did + "#key-1");
    EXPECT_EQ(method.size(), 69u);
    EXPECT_EQ(did_from_verification_method(method), did);
}

TEST(DidTest, DidFromVerificationMethodSplitsAtFirstHash) {
    EXPECT_EQ(did_from_verification_method("did:example:abc"), "did:example:abc");
    EXPECT_EQ(did_from_verification_method("did:example:abc#one#two"), "did:example:abc");
    EXPECT_EQ(did_from_verification_method("#key-1"), "");
    EXPECT_EQ(did_from_verification_method(""), "");
    EXPECT_EQ(verification_method(""), "#key-1");
}

TEST(ContentHashTest, HashesTheCanonicalText) {
    // Members out of order, a number written with a fraction, white space,
    // an escape and a non-ASCII character.
    const Json document =
        Json::parse(R"({ "zeta": [true, null, 1.0], "alpha": { "b": "x\ny", "a": "\u00e9" }, "n": -7 })");
    const std::string canonical = "{\"alpha\":{\"a\":\"\xC3\xA9\",\"b\":\"x\\ny\"},\"n\":-7,\"zeta\":[true,null,1]}";
    EXPECT_EQ(content_hash(document), "blake3:" + blake3_hex(canonical));
}

TEST(ContentHashTest, IgnoresMemberOrderAndNumberSpelling) {
    const Json a = Json::parse(R"({"a": 1, "b": {"x": [1, 2], "y": "t"}})");
    const Json b = Json::parse(R"({"b": {"y": "t", "x": [1.0, 2.0]}, "a": 1.0})");
    EXPECT_EQ(content_hash(a), content_hash(b));
}

TEST(ContentHashTest, AnyChangeChangesTheHash) {
    const Json base = Json::parse(R"({"name": "alpha", "count": 3, "tags": ["a", "b"], "inner": {"k": "v"}})");
    const std::string base_hash = content_hash(base);

    struct Case {
        const char* label;
        std::function<void(Json&)> edit;
    };
    const std::vector<Case> cases = {
        {"string value", [](Json& j) { j["name"] = "alphb"; }},
        {"number", [](Json& j) { j["count"] = 4; }},
        {"member name",
         [](Json& j) {
             j["Name"] = j["name"];
             j.erase("name");
         }},
        {"nested member name",
         [](Json& j) {
             j["inner"] = {{"K", "v"}};
         }},
        {"array element", [](Json& j) { j["tags"][1] = "c"; }},
        {"array order",
         [](Json& j) {
             j["tags"] = {"b", "a"};
         }},
        {"added member", [](Json& j) { j["extra"] = nullptr; }},
        {"removed member", [](Json& j) { j.erase("count"); }},
        {"number as string", [](Json& j) { j["count"] = "3"; }},
    };
    for (const Case& c : cases) {
        Json changed = base;
        c.edit(changed);
        EXPECT_NE(content_hash(changed), base_hash) << c.label;
    }
}

TEST(ContentHashTest, IsPrefixedLowerCaseHex) {
    for (const Json& value : {Json::parse(R"({"a": 1})"), Json("text"), Json(nullptr), Json::array()}) {
        const std::string hash = content_hash(value);
        ASSERT_EQ(hash.size(), 71u);
        EXPECT_EQ(hash.substr(0, 7), "blake3:");
        for (const char c : hash.substr(7)) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hash;
        }
    }
}

}  // namespace
}  // namespace quorix::canonical
