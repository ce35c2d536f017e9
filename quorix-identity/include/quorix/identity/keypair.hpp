#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorix/identity/error.hpp"

namespace quorix::identity {

class Signature;

// An Ed25519 public key. Always a valid curve point: made only from 32 bytes
// that decompress (from_bytes and the text readers) or from a secret key.
class PublicKey {
public:
    static constexpr std::size_t kLength = 32;

    // InvalidKey "signature error: Cannot decompress Edwards point" when the
    // bytes are not the encoding of a curve point.
    static IdentityResult<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);
    // Base32 text (52 characters). Errors: "Invalid base32: <kind> at <pos>",
    // "Expected 32 bytes, got N", then those of from_bytes.
    static IdentityResult<PublicKey> from_base32(std::string_view text);
    // "did:key:z6Mk..." text (56 characters), with the error texts of did:key.
    static IdentityResult<PublicKey> from_did_key(std::string_view text);
    // from_did_key(text) and then verify(message, signature) with its key, in
    // one step that answers the same: the key, or the first error of the
    // two. Faster, as only a curve point verifies a signature: the point
    // test is made only when the verification fails, to word its error.
    static IdentityResult<PublicKey> from_did_key_verifying(std::string_view text,
                                                            std::span<const std::uint8_t> message,
                                                            const Signature& signature);

    const std::array<std::uint8_t, kLength>& as_bytes() const noexcept { return bytes_; }
    std::string to_base32() const;
    std::string to_did_key() const;

    // Ordinary (non-strict) RFC 8032 verification. VerificationFailed with
    // "signature error: Verification equation was not satisfied" or
    // "signature error: Cannot use scalar with high-bit set".
    IdentityResult<void> verify(std::span<const std::uint8_t> message, const Signature& signature) const;

    friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept { return a.bytes_ == b.bytes_; }

private:
    friend class SecretKey;
    explicit PublicKey(const std::array<std::uint8_t, kLength>& bytes) : bytes_(bytes) {}
    std::array<std::uint8_t, kLength> bytes_{};
};

// An Ed25519 secret key: the 32-byte RFC 8032 seed and the public key derived
// from it. Never copied implicitly; the seed is wiped when the key is
// destroyed or moved from. The seed lives in memory of its own, between
// inaccessible guard pages, locked against swapping where allowed and left
// out of core dumps; a moved-from key reads as 32 zero bytes, and neither
// signs nor clones: those stop the process rather than use a seed everyone
// knows.
class SecretKey {
public:
    static constexpr std::size_t kLength = 32;

    // 32 bytes of operating-system randomness; the process stops if the
    // random source fails.
    static SecretKey generate();
    // Takes a seed (for example one read back from the store).
    static SecretKey from_seed(std::span<const std::uint8_t, kLength> seed);

    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();

    // An explicit copy, for the rare caller that must keep two. The process
    // stops with a message when this key was moved from.
    SecretKey clone() const;

    const std::array<std::uint8_t, kLength>& as_bytes() const noexcept;
    const PublicKey& public_key() const noexcept { return public_; }
    // Deterministic pure Ed25519 signing; cannot fail for a key that holds
    // its seed. The process stops with a message when this key was moved
    // from: no signature is ever made under a publicly known key.
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    // The seed followed by the public key: libsodium's 64-byte secret key.
    struct Material;

    SecretKey(Material* material, const PublicKey& pub) noexcept : material_(material), public_(pub) {}
    void release() noexcept;

    Material* material_ = nullptr;
    PublicKey public_;
};

// A secret key and its public key. Move-only; wipes its secret when destroyed.
class KeyPair {
public:
    static KeyPair generate();
    explicit KeyPair(SecretKey secret) : public_(secret.public_key()), secret_(std::move(secret)) {}

    const PublicKey& public_key() const noexcept { return public_; }
    const SecretKey& secret() const noexcept { return secret_; }

private:
    PublicKey public_;
    SecretKey secret_;
};

}  // namespace quorix::identity
