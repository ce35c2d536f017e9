#include "curve_point.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

namespace quorix::identity::detail {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

// An element of GF(2^255 - 19) as five limbs of 51 bits (limbs may exceed
// 51 bits between operations; `carry` brings them back).
struct Fe {
    std::uint64_t v[5];
};

Fe fe_from_bytes(const std::array<std::uint8_t, 32>& bytes) {
    std::uint64_t w[4];
    std::memcpy(w, bytes.data(), 32);  // little-endian host (x86-64, aarch64)
    Fe h;
    h.v[0] = w[0] & kMask;
    h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask;
    h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask;
    h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask;
    h.v[4] = (w[3] >> 12) & kMask;  // drops bit 255, the sign of x
    return h;
}

Fe fe_small(std::uint64_t n) { return Fe{{n, 0, 0, 0, 0}}; }

void carry(Fe& h) {
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask;
}

Fe fe_add(const Fe& a, const Fe& b) {
    Fe h;
    for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
    carry(h);
    return h;
}

// a - b, computed as a + 4p - b so that no limb goes negative (the inputs
// are carried, so every limb is below 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
    constexpr std::uint64_t kFourP0 = 0x1FFFFFFFFFFFB4ULL;  // 4 (2^51 - 19)
    constexpr std::uint64_t kFourPi = 0x1FFFFFFFFFFFFCULL;  // 4 (2^51 - 1)
    Fe h;
    h.v[0] = a.v[0] + kFourP0 - b.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + kFourPi - b.v[i];
    carry(h);
    return h;
}

// Folds the five 102-bit column sums into limbs of about 51 bits.
inline Fe fe_reduce(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
    Fe h;
    t1 += static_cast<std::uint64_t>(t0 >> 51);
    h.v[0] = static_cast<std::uint64_t>(t0) & kMask;
    t2 += static_cast<std::uint64_t>(t1 >> 51);
    h.v[1] = static_cast<std::uint64_t>(t1) & kMask;
    t3 += static_cast<std::uint64_t>(t2 >> 51);
    h.v[2] = static_cast<std::uint64_t>(t2) & kMask;
    t4 += static_cast<std::uint64_t>(t3 >> 51);
    h.v[3] = static_cast<std::uint64_t>(t3) & kMask;
    h.v[4] = static_cast<std::uint64_t>(t4) & kMask;
    h.v[0] += 19 * static_cast<std::uint64_t>(t4 >> 51);
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= kMask;
    return h;
}

inline Fe fe_mul(const Fe& a, const Fe& b) {
    const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
    const u128 t0 =
        (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
    const u128 t1 =
        (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 + (u128)a.v[4] * b2;
    const u128 t2 =
        (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
    const u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] +
                    (u128)a.v[4] * b4;
    const u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
                    (u128)a.v[4] * b.v[0];
    return fe_reduce(t0, t1, t2, t3, t4);
}

// a^2 with the symmetric products counted once.
inline Fe fe_sq(const Fe& a) {
    const std::uint64_t a0_2 = a.v[0] * 2, a1_2 = a.v[1] * 2;
    const std::uint64_t a3_19 = a.v[3] * 19, a4_19 = a.v[4] * 19;
    const u128 t0 = (u128)a.v[0] * a.v[0] + (u128)(a.v[1] * 2) * a4_19 + (u128)(a.v[2] * 2) * a3_19;
    const u128 t1 = (u128)a0_2 * a.v[1] + (u128)(a.v[2] * 2) * a4_19 + (u128)a.v[3] * a3_19;
    const u128 t2 = (u128)a0_2 * a.v[2] + (u128)a.v[1] * a.v[1] + (u128)(a.v[3] * 2) * a4_19;
    const u128 t3 = (u128)a0_2 * a.v[3] + (u128)a1_2 * a.v[2] + (u128)a.v[4] * a4_19;
    const u128 t4 = (u128)a0_2 * a.v[4] + (u128)a1_2 * a.v[3] + (u128)a.v[2] * a.v[2];
    return fe_reduce(t0, t1, t2, t3, t4);
}

Fe fe_sq_n(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

// The unique representative below p, as limbs of at most 51 bits.
Fe fe_canonical(Fe h) {
    carry(h);
    carry(h);
    carry(h);  // now below 2^255
    std::uint64_t q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;  // 1 exactly when h >= p
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask;
    }
    h.v[4] &= kMask;  // subtracts 2^255 when q was 1
    return h;
}

// Unsigned integers as N 64-bit words, least significant first.
template <std::size_t N>
using Words = std::array<std::uint64_t, N>;

Words<4> to_words(const Fe& z) {
    const Fe c = fe_canonical(z);
    return Words<4>{c.v[0] | (c.v[1] << 51), (c.v[1] >> 13) | (c.v[2] << 38), (c.v[2] >> 26) | (c.v[3] << 25),
                    (c.v[3] >> 39) | (c.v[4] << 12)};
}

// The binary Jacobi symbol algorithm's state: a and n, n odd, and the sign
// turns so far in bit 1 of `flips`.
template <std::size_t N>
struct JacobiState {
    Words<N> a;
    Words<N> n;
    std::uint64_t flips;
};

// Divides a non-zero a by two until it is odd; each halving turns the sign
// when n is 3 or 5 mod 8.
template <std::size_t N>
void make_odd(JacobiState<N>& s) {
    unsigned zeros = 0;
    if (s.a[0] == 0) {
        // Rare: whole words of zeros.
        std::size_t words = 0;
        while (s.a[words] == 0) ++words;
        for (std::size_t i = 0; i < N; ++i) s.a[i] = i + words < N ? s.a[i + words] : 0;
        zeros = static_cast<unsigned>(words * 64);
    }
    const unsigned bits = static_cast<unsigned>(__builtin_ctzll(s.a[0]));
    if (bits != 0) {
        for (std::size_t i = 0; i + 1 < N; ++i) s.a[i] = (s.a[i] >> bits) | (s.a[i + 1] << (64 - bits));
        s.a[N - 1] >>= bits;
    }
    zeros += bits;
    s.flips ^= (s.n[0] ^ (s.n[0] >> 1)) & 2 & (0 - static_cast<std::uint64_t>(zeros & 1));
}

// Runs the algorithm while a and n need N words; returns the symbol when it
// ends, or nothing when both fit in half as many words (a odd, non-zero).
template <std::size_t N>
std::optional<int> jacobi_steps(JacobiState<N>& s) {
    for (;;) {
        if constexpr (N > 1) {
            std::uint64_t upper = 0;
            for (std::size_t i = N / 2; i < N; ++i) upper |= s.a[i] | s.n[i];
            if (upper == 0) return std::nullopt;
        }
        // Both odd: d = a - n; when a < n, exchange them and take n - a
        // instead (the sign turns when both are 3 mod 4: reciprocity).
        Words<N> d;
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const u128 diff = static_cast<u128>(s.a[i]) - s.n[i] - borrow;
            d[i] = static_cast<std::uint64_t>(diff);
            borrow = static_cast<std::uint64_t>(diff >> 64) & 1;
        }
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < N; ++i) any |= d[i];
        if (any == 0) {
            // a = n is the gcd of the starting values, z and the prime p,
            // so 1: the symbol is the sign.
            return (s.flips & 2) != 0 ? -1 : 1;
        }
        const std::uint64_t swap = 0 - borrow;  // all ones when a < n
        s.flips ^= s.a[0] & s.n[0] & 2 & swap;
        std::uint64_t carry = borrow;  // -d = ~d + 1
        for (std::size_t i = 0; i < N; ++i) {
            s.n[i] = (s.a[i] & swap) | (s.n[i] & ~swap);
            const u128 sum = static_cast<u128>(d[i] ^ swap) + carry;
            s.a[i] = static_cast<std::uint64_t>(sum);
            carry = static_cast<std::uint64_t>(sum >> 64);
        }
        make_odd(s);
    }
}

template <std::size_t N>
JacobiState<N / 2> narrow(const JacobiState<N>& s) {
    JacobiState<N / 2> out{{}, {}, s.flips};
    std::copy_n(s.a.begin(), N / 2, out.a.begin());
    std::copy_n(s.n.begin(), N / 2, out.n.begin());
    return out;
}

// The Legendre symbol of z mod p, as the Jacobi symbol (z/p) by the binary
// algorithm: halve a while even, subtract the smaller odd number from the
// larger, on four words and then on two and one as the numbers shrink. Its
// time depends on z, which is fine for the public keys it is used on; it
// takes about half the time of the exponent z^((p - 1) / 2).
int legendre(const Fe& z) {
    JacobiState<4> wide{to_words(z), {0xFFFFFFFFFFFFFFEDULL, ~0ULL, ~0ULL, 0x7FFFFFFFFFFFFFFFULL}, 0};  // n = p
    if ((wide.a[0] | wide.a[1] | wide.a[2] | wide.a[3]) == 0) return 0;
    make_odd(wide);
    if (auto symbol = jacobi_steps(wide)) return *symbol;
    auto half = narrow(wide);
    if (auto symbol = jacobi_steps(half)) return *symbol;
    auto last = narrow(half);
    return *jacobi_steps(last);
}

// z^(p - 2) = z^(2^255 - 21), the inverse of a non-zero z.
Fe fe_invert(const Fe& z) {
    const Fe z2 = fe_sq(z);
    const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
    const Fe z11 = fe_mul(z9, z2);
    const Fe z_5 = fe_mul(fe_sq(z11), z9);
    const Fe z_10 = fe_mul(fe_sq_n(z_5, 5), z_5);
    const Fe z_20 = fe_mul(fe_sq_n(z_10, 10), z_10);
    const Fe z_40 = fe_mul(fe_sq_n(z_20, 20), z_20);
    const Fe z_50 = fe_mul(fe_sq_n(z_40, 10), z_10);
    const Fe z_100 = fe_mul(fe_sq_n(z_50, 50), z_50);
    const Fe z_200 = fe_mul(fe_sq_n(z_100, 100), z_100);
    const Fe z_250 = fe_mul(fe_sq_n(z_200, 50), z_50);
    return fe_mul(fe_sq_n(z_250, 5), z11);  // (2^250 - 1) 2^5 + 11 = 2^255 - 21
}

// d = -121665 / 121666, computed once.
const Fe& curve_d() {
    static const Fe d = fe_mul(fe_sub(fe_small(0), fe_small(121665)), fe_invert(fe_small(121666)));
    return d;
}

}  // namespace

bool is_curve_point(const std::array<std::uint8_t, 32>& bytes) noexcept {
    const Fe one = fe_small(1);
    const Fe y = fe_from_bytes(bytes);
    const Fe y2 = fe_sq(y);
    const Fe u = fe_sub(y2, one);
    const Fe v = fe_add(fe_mul(curve_d(), y2), one);
    return legendre(fe_mul(u, v)) != -1;
}

int legendre_symbol(const std::array<std::uint8_t, 32>& bytes) noexcept { return legendre(fe_from_bytes(bytes)); }

}  // namespace quorix::identity::detail
