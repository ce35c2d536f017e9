#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quorix/identity/error.hpp"
#include "quorix/identity/keypair.hpp"

namespace quorix::identity {

// An Ed25519 signature: R (32 bytes) followed by little-endian S (32 bytes).
class Signature {
public:
    static constexpr std::size_t kLength = 64;

    explicit Signature(const std::array<std::uint8_t, kLength>& bytes) : bytes_(bytes) {}
    // InvalidSignature unless there are exactly 64 bytes.
    static IdentityResult<Signature> from_slice(std::span<const std::uint8_t> bytes);

    const std::array<std::uint8_t, kLength>& as_bytes() const noexcept { return bytes_; }
    // Same as key.verify(message, *this).
    IdentityResult<void> verify(std::span<const std::uint8_t> message, const PublicKey& key) const;

    friend bool operator==(const Signature&, const Signature&) = default;

private:
    std::array<std::uint8_t, kLength> bytes_{};
};

// Borrows the secret key of one key pair for signing; never copies it and
// must not outlive the key pair. A temporary key pair cannot be borrowed: it
// would be gone before the first signature.
class Signer {
public:
    explicit Signer(const KeyPair& pair) noexcept : secret_(pair.secret()) {}
    explicit Signer(const KeyPair&& pair) = delete;
    // The borrowed key's signature; the process stops if that key was moved
    // from (see SecretKey::sign).
    Signature sign(std::span<const std::uint8_t> message) const { return secret_.sign(message); }

private:
    const SecretKey& secret_;
};

}  // namespace quorix::identity
