// The two Ed25519 verifications behind PublicKey::verify judge the same
// cases: libsodium's, asked first, and the ordinary OpenSSL verification
// that decides whatever libsodium rejects. The combination must accept
// exactly what the ordinary verification accepts, with its error texts, on
// constructed edge cases (small-order and mixed-order keys and R values,
// non-canonical encodings, scalars at or above the group order), RFC 8032's
// vectors and thousands of random and mutated signatures. Signing through
// libsodium must give OpenSSL's bytes. Reading a did:key and verifying in
// one step must answer as the two steps do.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../src/ed25519.hpp"
#include "quorix/identity/codec.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/signing.hpp"
#include "test_support.hpp"

using namespace quorix::identity;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

using quorix_test::array_from_hex;
using quorix_test::from_hex;

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

const Scalar kGroupOrder = array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// The eight points of order dividing 8, canonically encoded: the identity,
// the point of order 2, the two of order 4 and the four of order 8.
const std::array<Point, 8> kSmallOrder = {
    array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000"),
    array_from_hex<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    array_from_hex<32>("0000000000000000000000000000000000000000000000000000000000000000"),
    array_from_hex<32>("0000000000000000000000000000000000000000000000000000000000000080"),
    array_from_hex<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    array_from_hex<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
    array_from_hex<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    array_from_hex<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
};

// Encodings the canonical ones do not use: y + p for the y below 19 (the
// only y whose y + p still fits in 255 bits), each with either sign bit,
// and the identity and the point of order 2 with the sign bit set (x = 0).
std::vector<Point> odd_encodings() {
    std::vector<Point> out;
    for (unsigned y = 0; y < 19; ++y) {
        Point p;
        p.fill(0xFF);
        p[0] = static_cast<std::uint8_t>(0xED + y);
        p[31] = 0x7F;
        out.push_back(p);
        p[31] = 0xFF;
        out.push_back(p);
    }
    Point identity_signed = kSmallOrder[0];
    identity_signed[31] |= 0x80;
    out.push_back(identity_signed);
    Point two_signed = kSmallOrder[1];
    two_signed[31] |= 0x80;
    out.push_back(two_signed);
    return out;
}

Scalar reduce64(std::span<const std::uint8_t, 64> wide) {
    std::array<std::uint8_t, 64> copy{};
    std::copy(wide.begin(), wide.end(), copy.begin());
    Scalar out{};
    crypto_core_ed25519_scalar_reduce(out.data(), copy.data());
    return out;
}

// h = SHA-512(R || A || M) mod L, as both verifications compute it.
Scalar challenge(const Point& r, const Point& a, std::span<const std::uint8_t> message) {
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r.data(), r.size());
    crypto_hash_sha512_update(&state, a.data(), a.size());
    crypto_hash_sha512_update(&state, message.data(), message.size());
    std::array<std::uint8_t, 64> digest{};
    crypto_hash_sha512_final(&state, digest.data());
    return reduce64(digest);
}

Point base_times(const Scalar& s) {
    Point out{};
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()), 0);
    return out;
}

Scalar random_scalar(std::mt19937_64& rng) {
    std::array<std::uint8_t, 64> wide{};
    for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
    return reduce64(wide);
}

Scalar mul_add(const Scalar& h, const Scalar& a, const Scalar& r) {  // r + h a mod L
    Scalar ha{}, out{};
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
    crypto_core_ed25519_scalar_add(out.data(), ha.data(), r.data());
    return out;
}

Sig join(const Point& r, const Scalar& s) {
    Sig out{};
    std::copy(r.begin(), r.end(), out.begin());
    std::copy(s.begin(), s.end(), out.begin() + 32);
    return out;
}

// S + L (no longer canonical, same value mod L).
Scalar plus_order(const Scalar& s) {
    Scalar out{};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        carry += unsigned{s[i]} + kGroupOrder[i];
        out[i] = static_cast<std::uint8_t>(carry & 0xFF);
        carry >>= 8;
    }
    return out;
}

struct Tally {
    std::size_t cases = 0;
    std::size_t accepted = 0;
    std::size_t sodium_accepted = 0;
    std::size_t decided_by_fallback = 0;  // libsodium rejected, the ordinary verification accepted
    std::size_t keys_not_points = 0;
};

// The did:key text of 32 key bytes, whether or not they are a curve point.
std::string did_key_of(const Point& key) {
    Bytes payload{0xED, 0x01};
    payload.insert(payload.end(), key.begin(), key.end());
    return "did:key:z" + codec::base58_encode(payload);
}

// Both paths judge the case; the combination must agree with the ordinary
// verification in outcome and error, and so must PublicKey::verify when
// the key bytes make a PublicKey.
void judge(const std::string& name, const Point& key, std::span<const std::uint8_t> message, const Sig& sig,
           Tally& tally) {
    SCOPED_TRACE(name + " key=" + hex(key) + " sig=" + hex(sig) + " message=" + hex(message));
    const auto ordinary = detail::verify_ordinary(key, message, sig);
    const bool sodium = detail::sodium_accepts(key, message, sig);
    const auto combined = detail::verify(key, message, sig);

    ++tally.cases;
    if (ordinary) ++tally.accepted;
    if (sodium) ++tally.sodium_accepted;
    if (!sodium && ordinary) ++tally.decided_by_fallback;

    // What makes the combination exact: libsodium never accepts what the
    // ordinary verification rejects.
    if (sodium) {
        EXPECT_TRUE(ordinary.has_value()) << "libsodium accepted a signature the ordinary verification rejects";
    }
    ASSERT_EQ(combined.has_value(), ordinary.has_value());
    if (!ordinary) {
        EXPECT_EQ(combined.error().kind(), ordinary.error().kind());
        EXPECT_EQ(combined.error().text(), ordinary.error().text());
    }
    if (auto pk = PublicKey::from_bytes(key)) {
        const auto through_key = pk->verify(message, Signature(sig));
        ASSERT_EQ(through_key.has_value(), ordinary.has_value());
        if (!ordinary) {
            EXPECT_EQ(through_key.error().text(), ordinary.error().text());
        }
    } else {
        ++tally.keys_not_points;
    }
    // Reading a did:key and verifying with it in one step answers as reading
    // it and then verifying.
    const std::string did_key = did_key_of(key);
    const auto read = PublicKey::from_did_key(did_key);
    const auto one_step = PublicKey::from_did_key_verifying(did_key, message, Signature(sig));
    if (!read) {
        ASSERT_FALSE(one_step.has_value());
        EXPECT_EQ(one_step.error().text(), read.error().text());
        return;
    }
    const auto two_steps = read->verify(message, Signature(sig));
    ASSERT_EQ(one_step.has_value(), two_steps.has_value());
    if (one_step) {
        EXPECT_EQ(*one_step, *read);
    } else {
        EXPECT_EQ(one_step.error().text(), two_steps.error().text());
    }
}

const Bytes kMessages[] = {Bytes{}, Bytes{'g', 'r', 'a', 'n', 't'}, Bytes(100, 0x5A)};

// ------------------------------------------------------------ edge cases

TEST(Ed25519Paths, SmallOrderAndOddlyEncodedKeysAndR) {
    std::mt19937_64 rng(8032);
    const Scalar s = random_scalar(rng);
    const Point sb = base_times(s);  // with S = s and R = [s]B, the identity key verifies every message

    std::vector<Point> points(kSmallOrder.begin(), kSmallOrder.end());
    for (const auto& p : odd_encodings()) points.push_back(p);
    std::vector<Point> rs = points;
    rs.push_back(sb);
    const Scalar zero{};
    const Scalar scalars[] = {zero, s, plus_order(s)};

    Tally tally;
    for (const auto& key : points)
        for (const auto& r : rs)
            for (const auto& scalar : scalars) judge("small-order key", key, kMessages[1], join(r, scalar), tally);
    // Enough messages for small-order keys of every order to hit h = 0 mod
    // their order at least once.
    for (const auto& key : kSmallOrder)
        for (unsigned i = 0; i < 32; ++i) {
            const std::string message = "message " + std::to_string(i);
            const Bytes m(message.begin(), message.end());
            judge("small-order key, R = identity", key, m, join(kSmallOrder[0], zero), tally);
            judge("small-order key, R = [s]B", key, m, join(sb, s), tally);
        }
    EXPECT_GT(tally.decided_by_fallback, 100u) << "the small-order cases the ordinary verification accepts";
    EXPECT_EQ(tally.sodium_accepted, 0u) << "libsodium rejects every small-order or non-canonical key";
}

TEST(Ed25519Paths, SmallOrderRWithAnOrdinaryKey) {
    std::mt19937_64 rng(25519);
    Tally tally;
    std::vector<Point> rs(kSmallOrder.begin(), kSmallOrder.end());
    for (const auto& p : odd_encodings()) rs.push_back(p);
    for (int k = 0; k < 4; ++k) {
        const Scalar a = random_scalar(rng);
        const Point key = base_times(a);
        for (const auto& r : rs)
            for (const auto& m : kMessages) {
                // [S]B - [h]A = [S - h a]B: the identity when S = h a.
                const Scalar h = challenge(r, key, m);
                const Scalar zero{};
                const Scalar s = mul_add(h, a, zero);
                judge("small-order R", key, m, join(r, s), tally);
                judge("small-order R, S + L", key, m, join(r, plus_order(s)), tally);
            }
    }
    // The canonical identity as R is accepted by the ordinary verification.
    EXPECT_GE(tally.decided_by_fallback, 4u * 3u);
}

TEST(Ed25519Paths, MixedOrderKeysAndR) {
    std::mt19937_64 rng(1122);
    Tally tally;
    for (std::size_t t = 1; t < kSmallOrder.size(); ++t) {
        const Point& torsion = kSmallOrder[t];
        const Scalar a = random_scalar(rng);
        Point key{};
        ASSERT_EQ(crypto_core_ed25519_add(key.data(), base_times(a).data(), torsion.data()), 0);
        for (unsigned i = 0; i < 24; ++i) {
            const std::string text = "mixed " + std::to_string(i);
            const Bytes m(text.begin(), text.end());
            const Scalar r = random_scalar(rng);
            // An ordinary signature by a: it verifies when [h]T is the identity.
            const Point rb = base_times(r);
            judge("mixed-order key", key, m, join(rb, mul_add(challenge(rb, key, m), a, r)), tally);
            // R = [r]B - T: it verifies when [h]T = T.
            Point mixed_r{};
            ASSERT_EQ(crypto_core_ed25519_sub(mixed_r.data(), rb.data(), torsion.data()), 0);
            judge("mixed-order key and R", key, m, join(mixed_r, mul_add(challenge(mixed_r, key, m), a, r)), tally);
        }
    }
    EXPECT_GT(tally.accepted, 20u);
    EXPECT_GT(tally.sodium_accepted, 0u);
}

TEST(Ed25519Paths, ScalarsAtOrAboveTheGroupOrder) {
    Tally tally;
    const SecretKey secret =
        SecretKey::from_seed(array_from_hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
    const Point key = secret.public_key().as_bytes();
    for (const auto& m : kMessages) {
        const Sig good = secret.sign(m).as_bytes();
        Scalar s{};
        std::copy(good.begin() + 32, good.end(), s.begin());
        Point r{};
        std::copy(good.begin(), good.begin() + 32, r.begin());
        Scalar high = s;
        high[31] |= 0x80;
        Scalar l_minus_1 = kGroupOrder;
        l_minus_1[0] -= 1;
        Scalar all_ones;
        all_ones.fill(0xFF);
        for (const Scalar& scalar : {s, plus_order(s), kGroupOrder, high, l_minus_1, all_ones})
            judge("scalar range", key, m, join(r, scalar), tally);
    }
    EXPECT_EQ(tally.accepted, 3u);
    const auto rejected = detail::verify(key, kMessages[1], join({}, kGroupOrder));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().text(), "signature error: Cannot use scalar with high-bit set");
}

// ------------------------------------------------------------ RFC 8032

struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad"
     "9bef1177331a704"},
};

TEST(Ed25519Paths, Rfc8032Vectors) {
    Tally tally;
    for (const auto& v : kRfc8032) {
        const SecretKey secret = SecretKey::from_seed(array_from_hex<32>(v.seed));
        EXPECT_EQ(hex(secret.public_key().as_bytes()), v.public_key);
        const Bytes m = from_hex(v.message);
        EXPECT_EQ(hex(secret.sign(m).as_bytes()), v.signature);
        const Point key = array_from_hex<32>(v.public_key);
        const Sig sig = array_from_hex<64>(v.signature);
        judge("RFC 8032", key, m, sig, tally);
        Bytes other = m;
        other.push_back(0);
        judge("RFC 8032, message extended", key, other, sig, tally);
    }
    EXPECT_EQ(tally.accepted, 4u);
    EXPECT_EQ(tally.sodium_accepted, 4u);
}

// ------------------------------------------------------------ random and mutated

// Today's signer: OpenSSL's Ed25519 over the raw seed.
Sig openssl_sign(const std::array<std::uint8_t, 32>& seed, std::span<const std::uint8_t> message, Point& public_key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Sig sig{};
    std::size_t len = sig.size();
    std::size_t key_len = public_key.size();
    static const std::uint8_t kEmpty = 0;
    EXPECT_TRUE(
        key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &kEmpty : message.data(), message.size()) == 1 &&
        EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &key_len) == 1);
    return sig;
}

TEST(Ed25519Paths, RandomAndMutatedSignatures) {
    std::mt19937_64 rng(0x5EED);
    Tally tally;
    std::vector<Point> keys;
    constexpr int kRounds = 3000;
    for (int i = 0; i < kRounds; ++i) {
        std::array<std::uint8_t, 32> seed{};
        for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
        Bytes m(rng() % 160);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        const SecretKey secret = SecretKey::from_seed(seed);
        const Sig good = secret.sign(m).as_bytes();
        if (i % 10 == 0) {
            // libsodium signs byte for byte as OpenSSL did.
            Point openssl_key{};
            ASSERT_EQ(hex(openssl_sign(seed, m, openssl_key)), hex(good));
            ASSERT_EQ(hex(openssl_key), hex(secret.public_key().as_bytes()));
        }
        Point key = secret.public_key().as_bytes();
        keys.push_back(key);
        Sig sig = good;
        const auto flip = [&](std::uint8_t* bytes, std::size_t n) {
            const std::size_t bit = rng() % (n * 8);
            bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        };
        switch (i % 10) {
            case 0:
            case 1: break;  // as signed
            case 2:
                if (!m.empty()) flip(m.data(), m.size());
                else m.push_back(1);
                break;
            case 3: flip(sig.data(), 32); break;             // R
            case 4: flip(sig.data() + 32, 32); break;        // S
            case 5: flip(key.data(), key.size()); break;     // the key (often not a point any more)
            case 6: key = keys[rng() % keys.size()]; break;  // another key (sometimes the same)
            case 7: {                                        // S + L
                Scalar s{};
                std::copy(sig.begin() + 32, sig.end(), s.begin());
                const Scalar big = plus_order(s);
                std::copy(big.begin(), big.end(), sig.begin() + 32);
                break;
            }
            case 8:
                for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
                break;
            case 9: key = kSmallOrder[rng() % kSmallOrder.size()]; break;
        }
        judge("random round " + std::to_string(i), key, m, sig, tally);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(tally.cases, static_cast<std::size_t>(kRounds));
    EXPECT_GT(tally.keys_not_points, 50u) << "flipped key bits that leave the curve";
    EXPECT_GE(tally.accepted, static_cast<std::size_t>(kRounds) / 5);
    EXPECT_LT(tally.accepted, static_cast<std::size_t>(kRounds) / 2);
}

// ------------------------------------------------------------ secret key memory

// The VmFlags of the /proc/self/smaps mapping that holds `address`.
std::string vm_flags_of(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
            inside = from <= where && where < to;
            continue;
        }
        if (inside && line.starts_with("VmFlags:")) return line.substr(8);
    }
    return {};
}

TEST(SecretKeyMemory, SeedPageIsLeftOutOfCoreDumps) {
    if (!std::ifstream("/proc/self/smaps")) GTEST_SKIP() << "no /proc/self/smaps on this platform";
    const KeyPair pair = KeyPair::generate();
    const SecretKey copy = pair.secret().clone();
    for (const SecretKey* key : {&pair.secret(), &copy}) {
        const std::string flags = vm_flags_of(key->as_bytes().data());
        ASSERT_FALSE(flags.empty()) << "no mapping found for the seed";
        EXPECT_NE((" " + flags + " ").find(" dd "), std::string::npos) << "VmFlags:" << flags;
    }
    // A moved key keeps its memory; the moved-from one reads as zeros.
    SecretKey moved = pair.secret().clone();
    const auto* before = moved.as_bytes().data();
    SecretKey target(std::move(moved));
    EXPECT_EQ(target.as_bytes().data(), before);
    EXPECT_EQ(moved.as_bytes(), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.sign(kMessages[1]), pair.secret().sign(kMessages[1]));

    // Ordinary heap memory is not marked, so the flag above is the key's own.
    const auto heap = std::make_unique<std::array<std::uint8_t, 32>>();
    const std::string heap_flags = vm_flags_of(heap->data());
    ASSERT_FALSE(heap_flags.empty());
    EXPECT_EQ((" " + heap_flags + " ").find(" dd "), std::string::npos) << "VmFlags:" << heap_flags;
}

}  // namespace
