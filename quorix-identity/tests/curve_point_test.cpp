// The edwards25519 point test and the Legendre symbol behind it, checked
// against OpenSSL's general big-number arithmetic.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "../src/curve_point.hpp"
#include "quorix/identity/keypair.hpp"

namespace {

using Bytes = std::array<std::uint8_t, 32>;
using quorix::identity::detail::is_curve_point;
using quorix::identity::detail::legendre_symbol;

struct Bn {
    BIGNUM* p = BN_new();
    ~Bn() { BN_free(p); }
};
struct Ctx {
    BN_CTX* p = BN_CTX_new();
    ~Ctx() { BN_CTX_free(p); }
};

void field_prime(BIGNUM* p) { ASSERT_TRUE(BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19)); }

BIGNUM* from_le(const Bytes& bytes, BIGNUM* out) {
    Bytes y = bytes;
    y[31] &= 0x7F;
    return BN_lebin2bn(y.data(), 32, out);
}

Bytes to_le(const BIGNUM* n) {
    Bytes out{};
    EXPECT_EQ(BN_bn2lebinpad(n, out.data(), 32), 32);
    return out;
}

// The reference: Kronecker symbol of the value (top bit cleared) mod p.
int reference_legendre(const Bytes& bytes) {
    Bn p, x;
    Ctx ctx;
    field_prime(p.p);
    from_le(bytes, x.p);
    BN_nnmod(x.p, x.p, p.p, ctx.p);
    return BN_kronecker(x.p, p.p, ctx.p);
}

// The reference point test: (y^2 - 1)(d y^2 + 1) is not a non-residue.
bool reference_is_point(const Bytes& bytes) {
    Bn p, d, num, den, y, y2, u, v, one;
    Ctx ctx;
    field_prime(p.p);
    BN_set_word(num.p, 121665);
    BN_sub(num.p, p.p, num.p);
    BN_set_word(den.p, 121666);
    BN_mod_inverse(den.p, den.p, p.p, ctx.p);
    BN_mod_mul(d.p, num.p, den.p, p.p, ctx.p);
    from_le(bytes, y.p);
    BN_one(one.p);
    BN_nnmod(y.p, y.p, p.p, ctx.p);
    BN_mod_sqr(y2.p, y.p, p.p, ctx.p);
    BN_mod_sub(u.p, y2.p, one.p, p.p, ctx.p);
    BN_mod_mul(v.p, d.p, y2.p, p.p, ctx.p);
    BN_mod_add(v.p, v.p, one.p, p.p, ctx.p);
    BN_mod_mul(u.p, u.p, v.p, p.p, ctx.p);
    return BN_kronecker(u.p, p.p, ctx.p) != -1;
}

Bytes random_bytes() {
    Bytes b{};
    EXPECT_EQ(RAND_bytes(b.data(), 32), 1);
    return b;
}

// p + k for small k (k may be negative), little-endian.
Bytes prime_plus(long k) {
    Bn p;
    field_prime(p.p);
    if (k >= 0) BN_add_word(p.p, static_cast<BN_ULONG>(k));
    else BN_sub_word(p.p, static_cast<BN_ULONG>(-k));
    return to_le(p.p);
}

Bytes small(std::uint8_t n) {
    Bytes b{};
    b[0] = n;
    return b;
}

TEST(LegendreSymbol, EdgeValues) {
    struct Case {
        const char* what;
        Bytes value;
        int expected;
    };
    const Case cases[] = {
        {"zero", small(0), 0},
        {"one", small(1), 1},
        {"two (a non-residue mod p)", small(2), -1},
        {"four", small(4), 1},
        {"p - 1 (-1 is a residue, p = 1 mod 4)", prime_plus(-1), 1},
        {"p (reads as zero)", prime_plus(0), 0},
        {"p + 1 (reads as one)", prime_plus(1), 1},
        {"p + 2 (reads as two)", prime_plus(2), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(legendre_symbol(c.value), c.expected) << c.what;
        EXPECT_EQ(reference_legendre(c.value), c.expected) << c.what;
    }
}

TEST(LegendreSymbol, AgreesWithBigNumbersOnRandomValues) {
    int residues = 0;
    for (int i = 0; i < 2000; ++i) {
        const Bytes b = random_bytes();
        const int expected = reference_legendre(b);
        ASSERT_EQ(legendre_symbol(b), expected) << i;
        residues += expected == 1;
    }
    // About half of all values are residues; both answers are exercised.
    EXPECT_GT(residues, 800);
    EXPECT_LT(residues, 1200);
}

// Values whose halvings and subtractions take every path of a binary
// algorithm: powers of two (whole zero words to skip), all-ones runs, and
// the field prime less a power of two.
TEST(LegendreSymbol, AgreesWithBigNumbersOnStructuredValues) {
    std::vector<Bytes> values;
    for (int k = 0; k < 255; ++k) {
        Bn v, p;
        field_prime(p.p);
        ASSERT_TRUE(BN_set_word(v.p, 1) && BN_lshift(v.p, v.p, k));
        values.push_back(to_le(v.p));  // 2^k
        ASSERT_TRUE(BN_sub_word(v.p, 1));
        values.push_back(to_le(v.p));  // 2^k - 1
        ASSERT_TRUE(BN_add_word(v.p, 1) && BN_sub(v.p, p.p, v.p));
        values.push_back(to_le(v.p));  // p - 2^k
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(legendre_symbol(values[i]), reference_legendre(values[i])) << i;
    }
}

TEST(CurvePoint, AgreesWithBigNumbersOnRandomBytes) {
    int points = 0;
    for (int i = 0; i < 2000; ++i) {
        const Bytes b = random_bytes();
        const bool expected = reference_is_point(b);
        ASSERT_EQ(is_curve_point(b), expected) << i;
        points += expected;
    }
    EXPECT_GT(points, 800);
    EXPECT_LT(points, 1200);
}

TEST(CurvePoint, GeneratedKeysAreAlwaysPoints) {
    for (int i = 0; i < 200; ++i) {
        const auto key = quorix::identity::KeyPair::generate();
        Bytes b = key.public_key().as_bytes();
        EXPECT_TRUE(is_curve_point(b));
        b[31] ^= 0x80;  // the sign bit does not matter
        EXPECT_TRUE(is_curve_point(b));
    }
}

TEST(CurvePoint, EdgeEncodings) {
    struct Case {
        const char* what;
        Bytes value;
    };
    Bytes all_ones{};
    all_ones.fill(0xFF);
    const Case cases[] = {
        {"y = 0", small(0)},
        {"y = 1 (the neutral element)", small(1)},
        {"y = p - 1", prime_plus(-1)},
        {"y = p (non-canonical zero)", prime_plus(0)},
        {"y = p + 1 (non-canonical one)", prime_plus(1)},
        {"all bits set", all_ones},
        {"y = 2", small(2)},
        {"y = 3", small(3)},
    };
    for (const auto& c : cases) EXPECT_EQ(is_curve_point(c.value), reference_is_point(c.value)) << c.what;
    EXPECT_TRUE(is_curve_point(small(1)));
    EXPECT_TRUE(is_curve_point(prime_plus(1)));
}

}  // namespace
