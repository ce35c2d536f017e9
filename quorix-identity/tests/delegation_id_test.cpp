#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"

namespace {

using namespace std::chrono_literals;
using quorix::identity::Delegation;
using quorix::identity::DelegationId;
using quorix::identity::DelegationPermission;
using quorix::identity::DelegationScope;
using quorix::identity::Identity;
using quorix::identity::IdentityId;
using quorix::identity::SecretKey;
using quorix::identity::UtcInstant;
namespace codec = quorix::identity::codec;

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 filled(std::uint8_t first) {
    Bytes32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + 7 * i);
    return b;
}

UtcInstant at(std::chrono::sys_days day, std::chrono::nanoseconds offset) { return UtcInstant(day) + offset; }

// The identifier computed here from its definition: BLAKE3 over the domain
// text, both identifiers and the second as a little-endian two's complement
// 64-bit integer.
DelegationId expected_id(const Bytes32& delegator, const Bytes32& delegate, std::int64_t seconds) {
    const std::string_view domain = "quorix:delegation:v1";
    std::vector<std::uint8_t> input(domain.begin(), domain.end());
    input.insert(input.end(), delegator.begin(), delegator.end());
    input.insert(input.end(), delegate.begin(), delegate.end());
    std::uint64_t bits = 0;
    std::memcpy(&bits, &seconds, sizeof bits);
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>((bits >> (8 * i)) & 0xff));
    EXPECT_EQ(input.size(), 92u);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input.data(), input.size());
    Bytes32 out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return DelegationId(out);
}

TEST(DelegationId, DerivationMatchesIndependentComputation) {
    using std::chrono::sys_days;
    using namespace std::chrono;
    struct Case {
        UtcInstant issued;
        std::int64_t seconds;  // whole seconds since the epoch, floored
    };
    const std::vector<Case> cases{
        {UtcInstant{}, 0},
        {UtcInstant{} + 999'999'999ns, 0},
        {UtcInstant{} - 1ns, -1},
        {UtcInstant{} - 1s, -1},
        {UtcInstant{} - 1s - 1ns, -2},
        {at(sys_days{2025y / March / 4}, 5h + 6min + 7s), 1741064767},
        {at(sys_days{2025y / March / 4}, 5h + 6min + 7s + 999'999'999ns), 1741064767},
        {at(sys_days{1900y / January / 1}, 500ms), -2208988800},
        // Across the whole range of RFC 3339 text, beyond what a count of
        // nanoseconds since 1970 holds.
        {UtcInstant::min(), -62167219200},
        {at(sys_days{0y / January / 1}, 999'999'999ns), -62167219200},
        {at(sys_days{1y / January / 1}, 59min + 59s + 1ns), -62135593201},
        {at(sys_days{1600y / February / 29}, 0ns), -11670998400},
        {at(sys_days{1677y / September / 21}, 12min + 43s + 145'224'191ns), -9223372037},
        {at(sys_days{1677y / September / 21}, 12min + 44s), -9223372036},
        {at(sys_days{2262y / April / 11}, 23h + 47min + 16s + 854'775'808ns), 9223372036},
        {at(sys_days{2262y / April / 11}, 23h + 47min + 17s), 9223372037},
        {at(sys_days{2300y / January / 1}, 0ns), 10413792000},
        {UtcInstant::max(), 253402300799},
    };
    const Bytes32 a = filled(1);
    const Bytes32 b = filled(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(DelegationId::from_delegation_data(IdentityId(a), IdentityId(b), c.issued),
                  expected_id(a, b, c.seconds));
    }
}

TEST(DelegationId, OneNanosecondBeforeEpochHashesAllOnes) {
    const Bytes32 a = filled(3);
    const Bytes32 b = filled(4);
    std::vector<std::uint8_t> input;
    for (char c : std::string_view("quorix:delegation:v1")) input.push_back(static_cast<std::uint8_t>(c));
    input.insert(input.end(), a.begin(), a.end());
    input.insert(input.end(), b.begin(), b.end());
    input.insert(input.end(), 8, 0xff);
    ASSERT_EQ(input.size(), 92u);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input.data(), input.size());
    Bytes32 out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());

    EXPECT_EQ(DelegationId::from_delegation_data(IdentityId(a), IdentityId(b), UtcInstant{} - 1ns).as_bytes(), out);
}

TEST(DelegationId, CoversPairOrderAndSecondOnly) {
    const IdentityId a(filled(10));
    const IdentityId b(filled(20));
    const UtcInstant t = UtcInstant{} + 1'700'000'000s + 250ms;
    const DelegationId id = DelegationId::from_delegation_data(a, b, t);

    EXPECT_EQ(DelegationId::from_delegation_data(a, b, t + 700ms), id);  // same second
    EXPECT_NE(DelegationId::from_delegation_data(a, b, t + 750ms), id);  // next second
    EXPECT_NE(DelegationId::from_delegation_data(a, b, t - 1s), id);
    EXPECT_NE(DelegationId::from_delegation_data(b, a, t), id);  // swapped
    EXPECT_NE(DelegationId::from_delegation_data(a, a, t), id);
}

DelegationId sample_id(std::uint8_t seed) {
    return DelegationId::from_delegation_data(IdentityId(filled(seed)), IdentityId(filled(seed + 1)),
                                              UtcInstant{} + std::chrono::seconds(seed) * 1000);
}

TEST(DelegationId, TextForms) {
    for (std::uint8_t seed : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        const DelegationId id = sample_id(seed);
        const std::string text = id.to_base32();
        EXPECT_EQ(text, codec::base32_encode(id.as_bytes()));
        ASSERT_EQ(text.size(), 52u);
        EXPECT_TRUE(text.back() == 'A' || text.back() == 'Q') << text;
        const std::string urn = id.to_urn();
        EXPECT_EQ(urn.size(), 74u);
        EXPECT_EQ(urn, "urn:quorix:delegation:" + text);

        const auto from_bare = DelegationId::from_base32(text);
        ASSERT_TRUE(from_bare.has_value()) << text;
        EXPECT_EQ(*from_bare, id);
        EXPECT_EQ(from_bare->to_base32(), text);
        const auto from_urn = DelegationId::from_base32(urn);
        ASSERT_TRUE(from_urn.has_value()) << urn;
        EXPECT_EQ(*from_urn, id);
    }
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

TEST(DelegationId, RejectsMalformedText) {
    const std::string text = sample_id(42).to_base32();
    std::string last_b = text;
    last_b.back() = 'B';
    const std::vector<std::uint8_t> bytes31(31, 0x5a);
    const std::vector<std::uint8_t> bytes33(33, 0x5a);

    const std::vector<std::pair<std::string, std::string>> cases{
        {"lower case", lower(text)},
        {"upper-case URN prefix", "URN:QUORIX:DELEGATION:" + text},
        {"prefix twice", "urn:quorix:delegation:urn:quorix:delegation:" + text},
        {"51 characters", text.substr(0, 51)},
        {"53 characters", text + "A"},
        {"trailing =", text + "="},
        {"non-zero left-over bits", last_b},
        {"31 bytes", codec::base32_encode(bytes31)},
        {"33 bytes", codec::base32_encode(bytes33)},
        {"leading blank", " " + text},
        {"URN prefix only", "urn:quorix:delegation:"},
        {"empty", ""},
    };
    for (const auto& [label, input] : cases) {
        EXPECT_EQ(DelegationId::from_base32(input), std::nullopt) << label << ": " << input;
    }
}

// ---------------------------------------------------------------------------
// Delegation record

Identity identity_from_seed(std::string name, std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    const SecretKey secret = SecretKey::from_seed(seed);
    return Identity::create(std::move(name), secret.public_key());
}

TEST(Delegation, CreateFillsRecordFromIdentities) {
    const Identity alice = identity_from_seed("alice", 0x11);
    const Identity agent = identity_from_seed("build-agent", 0x22);
    const DelegationScope scope = DelegationScope::builder().permission(DelegationPermission::Push).build();

    const Delegation d = Delegation::create(alice, agent, scope);
    EXPECT_EQ(d.id, DelegationId::from_delegation_data(alice.id, agent.id, d.issued));
    EXPECT_EQ(d.delegator, alice.id.to_did());
    EXPECT_EQ(d.delegator_name, "alice");
    EXPECT_EQ(d.delegator_key, alice.public_key.to_did_key());
    EXPECT_EQ(d.delegate, agent.id.to_did());
    EXPECT_EQ(d.delegate_name, "build-agent");
    EXPECT_EQ(d.delegate_key, agent.public_key.to_did_key());
    EXPECT_EQ(d.software_agent, std::nullopt);
    EXPECT_EQ(d.scope, scope);
    EXPECT_EQ(d.expires, std::nullopt);
    EXPECT_TRUE(d.delegator.starts_with("did:quorix:"));
    EXPECT_TRUE(d.delegator_key.starts_with("did:key:"));
    EXPECT_NE(d.delegator, d.delegate);
    EXPECT_TRUE(d.id_matches(alice.id, agent.id));
    EXPECT_FALSE(d.id_matches(agent.id, alice.id));

    const Delegation swapped = Delegation::create(agent, alice, scope);
    EXPECT_EQ(swapped.id, DelegationId::from_delegation_data(agent.id, alice.id, swapped.issued));
    // Pinned to one instant, the two orders give two identifiers.
    EXPECT_NE(DelegationId::from_delegation_data(agent.id, alice.id, d.issued), d.id);
}

TEST(Delegation, Expiry) {
    const Identity alice = identity_from_seed("alice", 0x31);
    const Identity agent = identity_from_seed("agent", 0x32);
    Delegation d = Delegation::create(alice, agent, DelegationScope::default_scope());

    const UtcInstant now = UtcInstant{} + 1'750'000'000s + 123ns;
    EXPECT_FALSE(d.is_expired());
    EXPECT_FALSE(d.is_expired_at(now));
    EXPECT_FALSE(d.is_expired_at(UtcInstant::max()));

    d.expires = now;
    EXPECT_FALSE(d.is_expired_at(now));  // not yet at the very instant
    EXPECT_TRUE(d.is_expired_at(now + 1ns));
    EXPECT_FALSE(d.is_expired_at(now - 1ns));

    // Against the clock: far in the past or future, so the answer is certain.
    d.expires = quorix::identity::utc_now() - 24h;
    EXPECT_TRUE(d.is_expired());
    d.expires = quorix::identity::utc_now() + 24h;
    EXPECT_FALSE(d.is_expired());
    // The issue instant plays no part.
    d.issued = quorix::identity::utc_now() + 48h;
    EXPECT_FALSE(d.is_expired());
}

TEST(Delegation, IdMatchesFollowsIssueSecond) {
    const Identity alice = identity_from_seed("alice", 0x41);
    const Identity agent = identity_from_seed("agent", 0x42);
    Delegation d = Delegation::create(alice, agent, DelegationScope::full());
    ASSERT_TRUE(d.id_matches(alice.id, agent.id));

    // Dropping the sub-second part, as a certificate round trip does.
    d.issued = d.issued.floor_seconds();
    EXPECT_TRUE(d.id_matches(alice.id, agent.id));

    d.issued += 1s;
    EXPECT_FALSE(d.id_matches(alice.id, agent.id));

    d.id = DelegationId::from_delegation_data(alice.id, agent.id, d.issued);
    EXPECT_TRUE(d.id_matches(alice.id, agent.id));
    EXPECT_FALSE(d.id_matches(agent.id, alice.id));
    EXPECT_FALSE(d.id_matches(alice.id, alice.id));
}

}  // namespace
