#pragma once

// Whether 32 bytes encode a point of edwards25519, decided with a small
// field arithmetic of its own (five 51-bit limbs) and a binary Legendre
// symbol rather than general big-number code: it runs once per key read,
// for every certificate a lookup verifies.

#include <array>
#include <cstdint>

namespace quorix::identity::detail {

// True when the y coordinate (the bytes with the sign bit cleared, reduced
// mod p = 2^255 - 19 if not canonical) has an x with x^2 = (y^2 - 1) /
// (d y^2 + 1), that is when (y^2 - 1)(d y^2 + 1) is zero or a square mod p.
// The sign bit plays no part, as in ordinary RFC 8032 decoding.
bool is_curve_point(const std::array<std::uint8_t, 32>& bytes) noexcept;

// The Legendre symbol of the 32-byte little-endian value mod p (the top bit
// is cleared first): 0, 1 or -1. Exposed for tests.
int legendre_symbol(const std::array<std::uint8_t, 32>& bytes) noexcept;

}  // namespace quorix::identity::detail
