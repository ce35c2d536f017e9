#include <openssl/bn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/signing.hpp"
#include "test_support.hpp"

using namespace quorix::identity;
using Bytes = std::vector<std::uint8_t>;
using Kind = IdentityError::Kind;

namespace {

using quorix_test::array_from_hex;
using quorix_test::from_hex;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A 32-byte encoding whose y coordinate is the small number given.
std::array<std::uint8_t, 32> small_y(std::uint8_t y, bool sign = false) {
    std::array<std::uint8_t, 32> b{};
    b[0] = y;
    if (sign) b[31] = 0x80;
    return b;
}

constexpr const char* kDecompress = "signature error: Cannot decompress Edwards point";
constexpr const char* kEquation = "signature error: Verification equation was not satisfied";
constexpr const char* kHighBit = "signature error: Cannot use scalar with high-bit set";

void expect_error(const IdentityError& e, Kind kind, const std::string& text) {
    EXPECT_EQ(e.kind(), kind) << kind_name(e.kind());
    EXPECT_EQ(e.text(), text);
}

// ---------------------------------------------------------------- RFC 8032

struct Rfc8032Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, TEST 1 to 3.
const Rfc8032Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        const auto seed = array_from_hex<32>(v.seed);
        const SecretKey secret = SecretKey::from_seed(seed);
        EXPECT_EQ(secret.as_bytes(), seed);
        EXPECT_EQ(secret.public_key().as_bytes(), array_from_hex<32>(v.public_key));

        const Bytes message = from_hex(v.message);
        const Signature signature = secret.sign(message);
        EXPECT_EQ(signature.as_bytes(), array_from_hex<64>(v.signature));

        auto public_key = PublicKey::from_bytes(from_hex(v.public_key));
        ASSERT_TRUE(public_key.has_value()) << public_key.error().message();
        EXPECT_EQ(*public_key, secret.public_key());
        auto parsed = Signature::from_slice(from_hex(v.signature));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(public_key->verify(message, *parsed).has_value());
        EXPECT_TRUE(parsed->verify(message, *public_key).has_value());
    }
}

// S + L, little-endian, for a canonical S below L.
std::array<std::uint8_t, 32> add_group_order(const std::uint8_t* s) {
    static const auto order = array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    std::array<std::uint8_t, 32> out{};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        carry += unsigned{s[i]} + order[i];
        out[i] = static_cast<std::uint8_t>(carry & 0xFF);
        carry >>= 8;
    }
    EXPECT_EQ(carry, 0u);
    return out;
}

Signature with_scalar(const Signature& sig, const std::array<std::uint8_t, 32>& s) {
    auto bytes = sig.as_bytes();
    std::copy(s.begin(), s.end(), bytes.begin() + 32);
    return Signature(bytes);
}

TEST(Ed25519, ScalarAtOrAboveGroupOrderIsRejected) {
    const KeyPair pair = KeyPair::generate();
    const Bytes message = bytes_of("grant");
    const Signature good = pair.secret().sign(message);
    ASSERT_TRUE(pair.public_key().verify(message, good).has_value());

    // S + L is the same scalar mod L, so only the range check can refuse it.
    auto r1 = pair.public_key().verify(message, with_scalar(good, add_group_order(good.as_bytes().data() + 32)));
    ASSERT_FALSE(r1.has_value());
    expect_error(r1.error(), Kind::VerificationFailed, kHighBit);
    EXPECT_EQ(r1.error().message(), std::string("Verification failed: ") + kHighBit);

    const std::array<std::uint8_t, 32> zero{};
    auto r2 = pair.public_key().verify(message, with_scalar(good, add_group_order(zero.data())));  // S = L
    ASSERT_FALSE(r2.has_value());
    expect_error(r2.error(), Kind::VerificationFailed, kHighBit);

    auto l_minus_1 = add_group_order(zero.data());
    l_minus_1[0] -= 1;  // L - 1 is canonical: only the equation fails
    auto r3 = pair.public_key().verify(message, with_scalar(good, l_minus_1));
    ASSERT_FALSE(r3.has_value());
    expect_error(r3.error(), Kind::VerificationFailed, kEquation);
}

TEST(Ed25519, SigningIsDeterministicAndBindsMessageAndKey) {
    const KeyPair pair = KeyPair::generate();
    const KeyPair other = KeyPair::generate();
    ASSERT_NE(pair.public_key(), other.public_key());
    const Bytes message = bytes_of("delegate read access to project alpha");

    const Signature first = pair.secret().sign(message);
    const Signature second = Signer(pair).sign(message);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(pair.public_key().verify(message, first).has_value());

    auto wrong_key = other.public_key().verify(message, first);
    ASSERT_FALSE(wrong_key.has_value());
    expect_error(wrong_key.error(), Kind::VerificationFailed, kEquation);
    EXPECT_EQ(wrong_key.error().message(),
              "Verification failed: signature error: Verification equation was not satisfied");

    for (std::size_t i : {std::size_t{0}, message.size() / 2, message.size() - 1}) {
        Bytes changed = message;
        changed[i] ^= 0x01;
        auto r = first.verify(changed, pair.public_key());
        ASSERT_FALSE(r.has_value()) << i;
        expect_error(r.error(), Kind::VerificationFailed, kEquation);
    }

    auto flipped = first.as_bytes();
    flipped[0] ^= 0x01;  // R
    auto r = pair.public_key().verify(message, Signature(flipped));
    ASSERT_FALSE(r.has_value());
    expect_error(r.error(), Kind::VerificationFailed, kEquation);

    EXPECT_FALSE(pair.public_key().verify(Bytes{}, first).has_value());
}

TEST(Ed25519, EmptyMessage) {
    const KeyPair pair = KeyPair::generate();
    const Signature sig = pair.secret().sign({});
    EXPECT_TRUE(pair.public_key().verify({}, sig).has_value());
    EXPECT_FALSE(pair.public_key().verify(Bytes{0}, sig).has_value());
}

// ---------------------------------------------------------------- from_bytes

TEST(PublicKeyFromBytes, AcceptsPointsAndRejectsOthers) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 32> bytes;
        bool valid;
    };
    std::array<std::uint8_t, 32> p_plus_1{};  // y = p + 1, non-canonical encoding of y = 1
    std::array<std::uint8_t, 32> p_plus_2{};  // y = p + 2, non-canonical encoding of y = 2
    p_plus_1.fill(0xFF);
    p_plus_1[0] = 0xEE;
    p_plus_1[31] = 0x7F;
    p_plus_2 = p_plus_1;
    p_plus_2[0] = 0xEF;
    const std::vector<Case> cases = {
        {"y=0", small_y(0), true},
        {"y=1 (neutral element)", small_y(1), true},
        {"y=1 with sign bit", small_y(1, true), true},
        {"y=2", small_y(2), false},
        {"y=2 with sign bit", small_y(2, true), false},
        {"y=p+1", p_plus_1, true},
        {"y=p+2", p_plus_2, false},
        {"RFC 8032 TEST 1 key", array_from_hex<32>(kVectors[0].public_key), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = PublicKey::from_bytes(c.bytes);
        EXPECT_EQ(key.has_value(), c.valid);
        if (key) {
            EXPECT_EQ(key->as_bytes(), c.bytes);
        } else {
            expect_error(key.error(), Kind::InvalidKey, kDecompress);
            EXPECT_EQ(key.error().message(), std::string("Invalid key format: ") + kDecompress);
        }
    }
}

TEST(PublicKeyFromBytes, WrongLengthIsRejected) {
    for (std::size_t n : {0u, 31u, 33u, 64u}) {
        auto key = PublicKey::from_bytes(Bytes(n, 0));
        ASSERT_FALSE(key.has_value()) << n;
        expect_error(key.error(), Kind::InvalidKey, kDecompress);
    }
}

TEST(PublicKeyFromBytes, AcceptsEveryKeyDerivedByOpenSsl) {
    for (int i = 0; i < 64; ++i) {
        const SecretKey secret = SecretKey::generate();
        auto key = PublicKey::from_bytes(secret.public_key().as_bytes());
        ASSERT_TRUE(key.has_value()) << secret.public_key().to_base32();
        EXPECT_EQ(*key, secret.public_key());
    }
}

// Independent decision by the RFC 8032 recipe: x^2 = (y^2 - 1) / (d y^2 + 1)
// must have a square root mod p.
bool has_x_coordinate(const std::array<std::uint8_t, 32>& bytes) {
    std::array<std::uint8_t, 32> y_bytes = bytes;
    y_bytes[31] &= 0x7F;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), &BN_free); };
    auto p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), root = bn(), t = bn();
    BN_set_word(p.get(), 1);
    BN_lshift(p.get(), p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_set_word(t.get(), 121666);
    BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
    BN_set_word(d.get(), 121665);
    BN_sub(d.get(), p.get(), d.get());
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_lebin2bn(y_bytes.data(), 32, y.get());
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
    BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
    if (BN_is_zero(x2.get())) return true;
    return BN_mod_sqrt(root.get(), x2.get(), p.get(), ctx.get()) != nullptr;
}

TEST(PublicKeyFromBytes, AgreesWithSquareRootRecipeOnRandomBytes) {
    std::mt19937_64 rng(20261215);
    int valid = 0;
    int invalid = 0;
    for (int i = 0; i < 300; ++i) {
        std::array<std::uint8_t, 32> bytes{};
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const bool expected = has_x_coordinate(bytes);
        EXPECT_EQ(PublicKey::from_bytes(bytes).has_value(), expected) << codec::base32_encode(bytes);
        (expected ? valid : invalid) += 1;
    }
    // About half of all y values lie on the curve; both outcomes must occur.
    EXPECT_GT(valid, 50);
    EXPECT_GT(invalid, 50);
}

// ---------------------------------------------------------------- base32 text

TEST(PublicKeyBase32, RoundTrip) {
    const KeyPair pair = KeyPair::generate();
    const std::string text = pair.public_key().to_base32();
    EXPECT_EQ(text.size(), 52u);
    EXPECT_TRUE(
        std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }));
    auto back = PublicKey::from_base32(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, pair.public_key());
}

TEST(PublicKeyBase32, LowerCaseFailsAtFirstLetter) {
    const std::string text = KeyPair::generate().public_key().to_base32();
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const auto first_letter =
        std::find_if(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) - text.begin();
    auto r = PublicKey::from_base32(lower);
    ASSERT_FALSE(r.has_value());
    expect_error(r.error(), Kind::InvalidKey, "Invalid base32: invalid symbol at " + std::to_string(first_letter));
}

TEST(PublicKeyBase32, Errors) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::string(56, 'A'), "Expected 32 bytes, got 35"},
        {"", "Expected 32 bytes, got 0"},
        {std::string(48, 'A'), "Expected 32 bytes, got 30"},
        {"A", "Invalid base32: invalid length at 0"},
        {std::string(49, 'A'), "Invalid base32: invalid length at 48"},
        {std::string(51, 'A') + "B", "Invalid base32: non-zero trailing bits at 51"},
        {std::string(51, 'A') + "=", "Invalid base32: invalid symbol at 51"},
        {codec::base32_encode(small_y(2)), kDecompress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = PublicKey::from_base32(c.text);
        ASSERT_FALSE(r.has_value());
        expect_error(r.error(), Kind::InvalidKey, c.error);
    }
}

// ---------------------------------------------------------------- did:key

std::string did_key_of(const Bytes& payload) { return "did:key:z" + codec::base58_encode(payload); }

Bytes ed25519_payload(std::size_t key_bytes, std::uint8_t fill = 0x11) {
    Bytes b(2 + key_bytes, fill);
    b[0] = 0xED;
    b[1] = 0x01;
    return b;
}

TEST(PublicKeyDidKey, RoundTrip) {
    for (int i = 0; i < 8; ++i) {
        const KeyPair pair = KeyPair::generate();
        const std::string text = pair.public_key().to_did_key();
        EXPECT_EQ(text.size(), 56u);
        EXPECT_EQ(text.substr(0, 12), "did:key:z6Mk");
        auto back = PublicKey::from_did_key(text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, pair.public_key());
    }
}

TEST(PublicKeyDidKey, Rfc8032Test1Key) {
    auto key = PublicKey::from_bytes(from_hex(kVectors[0].public_key));
    ASSERT_TRUE(key.has_value());
    const std::string text = key->to_did_key();
    auto payload = codec::base58_decode(std::string_view(text).substr(9));
    ASSERT_TRUE(payload.has_value());
    Bytes expected = {0xED, 0x01};
    const Bytes raw = from_hex(kVectors[0].public_key);
    expected.insert(expected.end(), raw.begin(), raw.end());
    EXPECT_EQ(*payload, expected);
}

TEST(PublicKeyDidKey, Errors) {
    const std::string good = KeyPair::generate().public_key().to_did_key();
    std::string with_zero = good;
    with_zero[20] = '0';
    Bytes other_codec = ed25519_payload(32);
    other_codec[0] = 0xEC;
    Bytes y2 = {0xED, 0x01};
    const auto y2_bytes = small_y(2);
    y2.insert(y2.end(), y2_bytes.begin(), y2_bytes.end());

    const std::string did_quorix = "did:quorix:" + std::string(52, 'A');
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {did_quorix, "not a did:key: identifier: " + did_quorix},
        {"", "not a did:key: identifier: "},
        {"DID:KEY:" + good.substr(8), "not a did:key: identifier: DID:KEY:" + good.substr(8)},
        {"did:key", "not a did:key: identifier: did:key"},
        {"did:key:", "did:key must use base58btc multibase ('z')"},
        {"did:key:" + good.substr(9), "did:key must use base58btc multibase ('z')"},
        {"did:key:Z" + good.substr(9), "did:key must use base58btc multibase ('z')"},
        {with_zero, "did:key is not valid base58btc"},
        {good + "#key-1", "did:key is not valid base58btc"},
        {good + " ", "did:key is not valid base58btc"},
        {"did:key:z", "did:key is not an ed25519-pub key"},
        {did_key_of({0xED}), "did:key is not an ed25519-pub key"},
        {did_key_of(other_codec), "did:key is not an ed25519-pub key"},
        {did_key_of(ed25519_payload(0)), "did:key payload must be a 32-byte key"},
        {did_key_of(ed25519_payload(31)), "did:key payload must be a 32-byte key"},
        {did_key_of(ed25519_payload(33)), "did:key payload must be a 32-byte key"},
        {did_key_of(y2), kDecompress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = PublicKey::from_did_key(c.text);
        ASSERT_FALSE(r.has_value());
        expect_error(r.error(), Kind::InvalidKey, c.error);
        EXPECT_EQ(r.error().message(), "Invalid key format: " + c.error);
    }
}

// ---------------------------------------------------------------- Signature

TEST(SignatureFromSlice, ExactlySixtyFourBytes) {
    for (std::size_t n : {0u, 32u, 63u, 65u, 128u}) {
        auto r = Signature::from_slice(Bytes(n, 7));
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().kind(), Kind::InvalidSignature);
        EXPECT_EQ(r.error().message(), "Signature verification failed");
    }
    Bytes bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    auto r = Signature::from_slice(bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r->as_bytes().begin()));
}

// ---------------------------------------------------------------- SecretKey

TEST(SecretKey, MovedFromKeyIsWiped) {
    const auto seed = array_from_hex<32>(kVectors[1].seed);
    SecretKey original = SecretKey::from_seed(seed);
    const PublicKey public_key = original.public_key();

    SecretKey moved(std::move(original));
    EXPECT_EQ(moved.as_bytes(), seed);
    EXPECT_EQ(moved.public_key(), public_key);
    const std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(original.as_bytes(), zero);  // NOLINT(bugprone-use-after-move)

    SecretKey target = SecretKey::generate();
    target = std::move(moved);
    EXPECT_EQ(target.as_bytes(), seed);
    EXPECT_EQ(target.public_key(), public_key);
    EXPECT_EQ(moved.as_bytes(), zero);  // NOLINT(bugprone-use-after-move)
}

TEST(SecretKey, CloneAndKeyPair) {
    const SecretKey secret = SecretKey::from_seed(array_from_hex<32>(kVectors[2].seed));
    const SecretKey copy = secret.clone();
    EXPECT_EQ(copy.as_bytes(), secret.as_bytes());
    EXPECT_EQ(copy.public_key(), secret.public_key());

    const KeyPair pair(secret.clone());
    EXPECT_EQ(pair.public_key(), secret.public_key());
    EXPECT_EQ(pair.secret().as_bytes(), secret.as_bytes());

    const KeyPair a = KeyPair::generate();
    const KeyPair b = KeyPair::generate();
    EXPECT_EQ(a.public_key(), a.secret().public_key());
    EXPECT_EQ(SecretKey::from_seed(a.secret().as_bytes()).public_key(), a.public_key());
    EXPECT_NE(a.secret().as_bytes(), b.secret().as_bytes());
}

// A signer borrows a key pair that outlives it: never a temporary one.
template <class Pair>
concept SignerAccepts = requires(Pair&& pair) {
    Signer(std::forward<Pair>(pair));
};
static_assert(SignerAccepts<KeyPair&>);
static_assert(SignerAccepts<const KeyPair&>);
static_assert(!SignerAccepts<KeyPair>);
static_assert(!SignerAccepts<KeyPair&&>);
static_assert(!SignerAccepts<const KeyPair&&>);
static_assert(!std::is_constructible_v<Signer, KeyPair>);

// A key whose seed is gone (moved from, or destroyed under a signer that
// outlived its key pair) must not sign or clone with the all-zero seed,
// whose secret everyone knows: the process stops instead.
TEST(SecretKeyDeathTest, KeyWithoutItsSeedNeitherSignsNorClones) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes message = bytes_of("delegate read access to project alpha");
    constexpr const char* kNoSign = "cannot sign with a secret key that was moved from or destroyed";
    constexpr const char* kNoClone = "cannot copy a secret key that was moved from or destroyed";
    struct Case {
        const char* name;
        std::function<void()> use;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"sign after move",
         [&] {
             SecretKey key = SecretKey::generate();
             SecretKey taken(std::move(key));
             (void)key.sign(message);  // NOLINT(bugprone-use-after-move)
         },
         kNoSign},
        {"sign after move assignment",
         [&] {
             SecretKey key = SecretKey::generate();
             SecretKey taken = SecretKey::generate();
             taken = std::move(key);
             (void)key.sign(message);  // NOLINT(bugprone-use-after-move)
         },
         kNoSign},
        {"clone after move",
         [&] {
             SecretKey key = SecretKey::generate();
             SecretKey taken(std::move(key));
             (void)key.clone();  // NOLINT(bugprone-use-after-move)
         },
         kNoClone},
        {"signer of a moved-from key pair",
         [&] {
             KeyPair pair = KeyPair::generate();
             const Signer signer(pair);
             KeyPair taken(std::move(pair));
             (void)signer.sign(message);
         },
         kNoSign},
        {"signer of a destroyed key pair",
         [&] {
             alignas(KeyPair) unsigned char storage[sizeof(KeyPair)];
             auto* pair = new (storage) KeyPair(KeyPair::generate());
             const Signer signer(*pair);
             pair->~KeyPair();
             (void)signer.sign(message);
         },
         kNoSign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.use(), c.message);
    }
}

}  // namespace
