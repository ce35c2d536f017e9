#pragma once

// Internal: the libraries' only way to start a BLAKE3 hash.

#include <blake3.h>

#include <cstdint>

namespace quorix::identity::detail {

// BLAKE3's C code chooses its SIMD routines on first use and records the
// choice in an unsynchronised static, so two threads hashing for the first
// time at once race on it. Making that first use once, under a function-local
// static, orders it before every later use on any thread.
inline void blake3_hasher_init_once(blake3_hasher* hasher) {
    static const bool features_known = [] {
        blake3_hasher probe;
        ::blake3_hasher_init(&probe);
        std::uint8_t digest[BLAKE3_OUT_LEN];
        ::blake3_hasher_finalize(&probe, digest, sizeof digest);
        return true;
    }();
    (void)features_known;
    ::blake3_hasher_init(hasher);
}

}  // namespace quorix::identity::detail
