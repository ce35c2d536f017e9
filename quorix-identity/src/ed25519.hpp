#pragma once

// The two Ed25519 verifications behind PublicKey::verify, on raw bytes.
//
// libsodium's verification is the fast one, but it is stricter than the
// ordinary RFC 8032 verification that decides what this system accepts: it
// also rejects small-order keys and R values and non-canonical key
// encodings. Every signature it accepts, the ordinary verification accepts
// too (both check the same cofactorless equation over the same hashed
// bytes), so PublicKey::verify asks libsodium first and lets the ordinary
// verification, OpenSSL's, decide whatever libsodium rejects.

#include <cstdint>
#include <span>

#include "quorix/identity/error.hpp"

namespace quorix::identity::detail {

// Makes libsodium ready (once per process); stops the process if it cannot.
void ensure_sodium() noexcept;

// The message's bytes, never a null pointer: neither library may be handed
// one for an empty message.
const std::uint8_t* message_data(std::span<const std::uint8_t> message) noexcept;

// The ordinary verification with OpenSSL alone: S must be below the group
// order ("Cannot use scalar with high-bit set"), then the key is decoded
// and the equation checked ("Verification equation was not satisfied").
IdentityResult<void> verify_ordinary(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t, 64> signature);

// Whether libsodium's verification accepts the signature.
bool sodium_accepts(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept;

// libsodium first, the ordinary verification when it rejects: accepts
// exactly what verify_ordinary accepts, with its error texts.
IdentityResult<void> verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t, 64> signature);

}  // namespace quorix::identity::detail
