#include "quorix/identity/identity.hpp"

#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorix/identity/codec.hpp"

namespace {

using namespace std::chrono_literals;
using quorix::identity::Identity;
using quorix::identity::IdentityError;
using quorix::identity::IdentityId;
using quorix::identity::IdentityMetadata;
using quorix::identity::IdentityType;
using quorix::identity::IdentityUsage;
using quorix::identity::KeyPair;
using quorix::identity::PublicKey;
using quorix::identity::utc_now;
namespace codec = quorix::identity::codec;
using Kind = IdentityError::Kind;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::array<std::uint8_t, 32> blake3_of(std::span<const std::uint8_t> bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
}

PublicKey fresh_key() { return KeyPair::generate().public_key(); }

TEST(IdentityId, IsTheBlake3HashOfTheKeyBytes) {
    const PublicKey a = fresh_key();
    const PublicKey b = fresh_key();
    ASSERT_NE(a, b);
    const IdentityId id_a = IdentityId::from_public_key(a);
    EXPECT_EQ(id_a.as_bytes(), blake3_of(a.as_bytes()));
    EXPECT_EQ(IdentityId::from_public_key(a), id_a);
    EXPECT_NE(IdentityId::from_public_key(b), id_a);
    EXPECT_EQ(IdentityId::from_public_key(b).as_bytes(), blake3_of(b.as_bytes()));
}

TEST(IdentityId, TextFormsRoundTrip) {
    for (int i = 0; i < 16; ++i) {
        const IdentityId id = IdentityId::from_public_key(fresh_key());
        const std::string text = id.to_base32();
        ASSERT_EQ(text.size(), 52u);
        EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return kAlphabet.find(c) != std::string_view::npos; }))
            << text;
        EXPECT_TRUE(text.back() == 'A' || text.back() == 'Q') << text;
        EXPECT_EQ(text, codec::base32_encode(id.as_bytes()));

        auto back = IdentityId::from_base32(text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, id);

        EXPECT_EQ(id.short_id(), text.substr(0, 8));

        const std::string did = id.to_did();
        EXPECT_EQ(did, "did:quorix:" + text);
        EXPECT_EQ(did.size(), 63u);
        auto from_did = IdentityId::from_did(did);
        ASSERT_TRUE(from_did.has_value()) << from_did.error().message();
        EXPECT_EQ(*from_did, id);
    }
}

struct BadText {
    std::string text;
    Kind kind;
    std::string message;
};

std::string base32_of_bytes(std::size_t count) { return codec::base32_encode(std::vector<std::uint8_t>(count, 0x5A)); }

void expect_failures(const std::vector<BadText>& cases, bool as_did) {
    for (const auto& c : cases) {
        auto result = as_did ? IdentityId::from_did(c.text) : IdentityId::from_base32(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().kind(), c.kind) << c.text;
        EXPECT_EQ(result.error().message(), c.message) << c.text;
    }
}

TEST(IdentityId, FromBase32Failures) {
    const std::string good = IdentityId::from_public_key(fresh_key()).to_base32();
    std::string lower = good;
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    const std::string bad32 = "Invalid base32 encoding";
    std::vector<BadText> cases = {
        {"", Kind::InvalidKey, "Invalid key format: Expected 32 bytes, got 0"},
        {base32_of_bytes(35), Kind::InvalidKey, "Invalid key format: Expected 32 bytes, got 35"},
        {base32_of_bytes(31), Kind::InvalidKey, "Invalid key format: Expected 32 bytes, got 31"},
        {base32_of_bytes(33), Kind::InvalidKey, "Invalid key format: Expected 32 bytes, got 33"},
        {lower, Kind::InvalidBase32, bad32},
        {good + "=", Kind::InvalidBase32, bad32},
        {good.substr(0, 51), Kind::InvalidBase32, bad32},  // 51 characters encode no byte count
        {"A", Kind::InvalidBase32, bad32},
        {good.substr(0, 10) + "1" + good.substr(11), Kind::InvalidBase32, bad32},
        {good.substr(0, 10) + "\xc3\x89" + good.substr(12), Kind::InvalidBase32, bad32},
        {"did:quorix:" + good, Kind::InvalidBase32, bad32},
    };
    // The last character carries one data bit and four zero bits: only "A"
    // and "Q" are possible there.
    for (char c : kAlphabet) {
        if (c == 'A' || c == 'Q') continue;
        cases.push_back({good.substr(0, 51) + c, Kind::InvalidBase32, bad32});
    }
    expect_failures(cases, false);
}

TEST(IdentityId, FromDidFailures) {
    const PublicKey key = fresh_key();
    const std::string base32 = IdentityId::from_public_key(key).to_base32();
    std::string upper_did = "DID:QUORIX:" + base32;
    std::string lower_body = base32;
    std::ranges::transform(lower_body, lower_body.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    const std::string did_key = key.to_did_key();
    const std::string prefix_fault = "Invalid key format: not a did:quorix: identifier: ";
    expect_failures(
        {
            {upper_did, Kind::InvalidKey, prefix_fault + upper_did},
            {did_key, Kind::InvalidKey, prefix_fault + did_key},
            {"", Kind::InvalidKey, prefix_fault},
            {"did:quorix", Kind::InvalidKey, prefix_fault + "did:quorix"},
            {" did:quorix:" + base32, Kind::InvalidKey, prefix_fault + " did:quorix:" + base32},
            {base32, Kind::InvalidKey, prefix_fault + base32},
            {"did:quorix:", Kind::InvalidKey, "Invalid key format: Expected 32 bytes, got 0"},
            {"did:quorix:" + base32_of_bytes(35), Kind::InvalidKey, "Invalid key format: Expected 32 bytes, got 35"},
            {"did:quorix:" + lower_body, Kind::InvalidBase32, "Invalid base32 encoding"},
        },
        true);
}

TEST(IdentityId, MatchesOnlyItsOwnKey) {
    const PublicKey own = fresh_key();
    const IdentityId id = IdentityId::from_public_key(own);
    EXPECT_TRUE(id.matches_public_key(own));
    EXPECT_FALSE(id.matches_public_key(fresh_key()));
}

TEST(IdentityType, Names) {
    EXPECT_STREQ(to_string(IdentityType::User), "User");
    EXPECT_STREQ(to_string(IdentityType::Agent), "Agent");
    EXPECT_STREQ(to_string(IdentityType::Delegated), "Delegated");
}

TEST(IdentityMetadata, CreateReadsTheClockAndSetsNothingElse) {
    const auto before = utc_now();
    const IdentityMetadata metadata = IdentityMetadata::create();
    const auto after = utc_now();
    EXPECT_LE(before, metadata.created_at);
    EXPECT_LE(metadata.created_at, after);
    EXPECT_FALSE(metadata.modified_at.has_value());
    EXPECT_FALSE(metadata.expires_at.has_value());
    EXPECT_FALSE(metadata.description.has_value());
    EXPECT_FALSE(metadata.url.has_value());
    EXPECT_FALSE(metadata.is_default);
}

// The default value is create()'s: the clock at construction, not 1970.
TEST(IdentityMetadata, DefaultValueIsCreate) {
    const auto before = utc_now();
    const IdentityMetadata defaulted{};
    const IdentityMetadata declared;
    const auto after = utc_now();
    for (const IdentityMetadata* metadata : {&defaulted, &declared}) {
        EXPECT_LE(before, metadata->created_at);
        EXPECT_LE(metadata->created_at, after);
        IdentityMetadata created = IdentityMetadata::create();
        created.created_at = metadata->created_at;
        EXPECT_EQ(*metadata, created);
    }
}

TEST(Identity, CreateGivesAPlainUser) {
    const PublicKey key = fresh_key();
    const auto before = utc_now();
    const Identity identity = Identity::create("alice", key);
    const auto after = utc_now();
    EXPECT_EQ(identity.id, IdentityId::from_public_key(key));
    EXPECT_EQ(identity.name, "alice");
    EXPECT_EQ(identity.public_key, key);
    EXPECT_FALSE(identity.email.has_value());
    EXPECT_EQ(identity.identity_type, IdentityType::User);
    EXPECT_EQ(identity.usage, IdentityUsage::personal());
    EXPECT_FALSE(identity.delegated_by.has_value());
    EXPECT_LE(before, identity.metadata.created_at);
    EXPECT_LE(identity.metadata.created_at, after);
    EXPECT_FALSE(identity.metadata.expires_at.has_value());
    EXPECT_FALSE(identity.metadata.description.has_value());
}

TEST(IdentityBuilder, CarriesEveryValue) {
    const PublicKey key = fresh_key();
    const IdentityId boss = IdentityId::from_public_key(fresh_key());
    const auto expiry = utc_now() + 24h;
    const auto before = utc_now();
    auto built = Identity::builder("agent-7")
                     .public_key(key)
                     .email("ops@example.org")
                     .description("nightly runner")
                     .usage(IdentityUsage::bot())
                     .expires_at(expiry)
                     .delegated_by(boss)
                     .build();
    const auto after = utc_now();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(built->name, "agent-7");
    EXPECT_EQ(built->public_key, key);
    EXPECT_EQ(built->id, IdentityId::from_public_key(key));
    EXPECT_EQ(built->email, "ops@example.org");
    EXPECT_EQ(built->metadata.description, "nightly runner");
    EXPECT_EQ(built->metadata.expires_at, expiry);
    EXPECT_FALSE(built->metadata.modified_at.has_value());
    EXPECT_FALSE(built->metadata.url.has_value());
    EXPECT_FALSE(built->metadata.is_default);
    EXPECT_LE(before, built->metadata.created_at);
    EXPECT_LE(built->metadata.created_at, after);
    EXPECT_EQ(built->usage, IdentityUsage::bot());
    EXPECT_EQ(built->identity_type, IdentityType::Delegated);
    EXPECT_EQ(built->delegated_by, boss);
}

TEST(IdentityBuilder, DefaultsMatchCreate) {
    const PublicKey key = fresh_key();
    auto built = Identity::builder("plain").public_key(key).build();
    ASSERT_TRUE(built.has_value());
    Identity expected = Identity::create("plain", key);
    expected.metadata.created_at = built->metadata.created_at;
    EXPECT_EQ(*built, expected);
}

TEST(IdentityBuilder, LastTypeCallWins) {
    const PublicKey key = fresh_key();
    const IdentityId boss = IdentityId::from_public_key(fresh_key());

    auto delegated =
        Identity::builder("a").identity_type(IdentityType::Agent).public_key(key).delegated_by(boss).build();
    ASSERT_TRUE(delegated.has_value());
    EXPECT_EQ(delegated->identity_type, IdentityType::Delegated);
    EXPECT_EQ(delegated->delegated_by, boss);
    EXPECT_EQ(delegated->id, IdentityId::from_public_key(key));

    auto agent = Identity::builder("b").delegated_by(boss).public_key(key).identity_type(IdentityType::Agent).build();
    ASSERT_TRUE(agent.has_value());
    EXPECT_EQ(agent->identity_type, IdentityType::Agent);
    EXPECT_EQ(agent->delegated_by, boss);

    auto bare = Identity::builder("c").public_key(key).identity_type(IdentityType::Delegated).build();
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->identity_type, IdentityType::Delegated);
    EXPECT_FALSE(bare->delegated_by.has_value());
}

TEST(IdentityBuilder, KeyPairWinsOverPublicKeyInEitherOrder) {
    KeyPair pair_one = KeyPair::generate();
    KeyPair pair_two = KeyPair::generate();
    const PublicKey pair_one_key = pair_one.public_key();
    const PublicKey pair_two_key = pair_two.public_key();
    const PublicKey other = fresh_key();

    auto pair_first = Identity::builder("x").key_pair(std::move(pair_one)).public_key(other).build();
    ASSERT_TRUE(pair_first.has_value());
    EXPECT_EQ(pair_first->public_key, pair_one_key);
    EXPECT_EQ(pair_first->id, IdentityId::from_public_key(pair_one_key));

    auto key_first = Identity::builder("y").public_key(other).key_pair(std::move(pair_two)).build();
    ASSERT_TRUE(key_first.has_value());
    EXPECT_EQ(key_first->public_key, pair_two_key);
    EXPECT_EQ(key_first->id, IdentityId::from_public_key(pair_two_key));
}

TEST(IdentityBuilder, WithoutAKeyGeneratesOne) {
    auto first = Identity::builder("auto").build();
    auto second = Identity::builder("auto").build();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(first->id.matches_public_key(first->public_key));
    EXPECT_TRUE(second->id.matches_public_key(second->public_key));
    EXPECT_NE(first->id, second->id);
    EXPECT_NE(first->public_key, second->public_key);
}

}  // namespace
