#include "quorix/identity/keypair.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/signing.hpp"
#include "curve_point.hpp"
#include "ed25519.hpp"

namespace quorix::identity {

namespace {

constexpr const char* kCannotDecompress = "signature error: Cannot decompress Edwards point";
constexpr std::uint8_t kEd25519PubCodec[2] = {0xED, 0x01};
constexpr std::string_view kDidKeyPrefix = "did:key:";

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "quorix: %s\n", what);
    std::abort();
}

}  // namespace

// ---------------------------------------------------------------- PublicKey

IdentityResult<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kLength) return std::unexpected(IdentityError::invalid_key(kCannotDecompress));
    std::array<std::uint8_t, kLength> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    if (!detail::is_curve_point(raw)) return std::unexpected(IdentityError::invalid_key(kCannotDecompress));
    return PublicKey(raw);
}

IdentityResult<PublicKey> PublicKey::from_base32(std::string_view text) {
    auto decoded = codec::base32_decode(text);
    if (!decoded) return std::unexpected(IdentityError::invalid_key("Invalid base32: " + decoded.error().message()));
    if (decoded->size() != kLength)
        return std::unexpected(IdentityError::invalid_key("Expected 32 bytes, got " + std::to_string(decoded->size())));
    return from_bytes(*decoded);
}

namespace {

// The 32 key bytes of a did:key text, before any test of what they encode.
IdentityResult<std::array<std::uint8_t, PublicKey::kLength>> did_key_bytes(std::string_view text) {
    if (!text.starts_with(kDidKeyPrefix))
        return std::unexpected(IdentityError::invalid_key("not a did:key: identifier: " + std::string(text)));
    std::string_view rest = text.substr(kDidKeyPrefix.size());
    if (!rest.starts_with('z'))
        return std::unexpected(IdentityError::invalid_key("did:key must use base58btc multibase ('z')"));
    auto decoded = codec::base58_decode(rest.substr(1));
    if (!decoded) return std::unexpected(IdentityError::invalid_key("did:key is not valid base58btc"));
    const auto& bytes = *decoded;
    if (bytes.size() < 2 || bytes[0] != kEd25519PubCodec[0] || bytes[1] != kEd25519PubCodec[1])
        return std::unexpected(IdentityError::invalid_key("did:key is not an ed25519-pub key"));
    if (bytes.size() - 2 != PublicKey::kLength)
        return std::unexpected(IdentityError::invalid_key("did:key payload must be a 32-byte key"));
    std::array<std::uint8_t, PublicKey::kLength> raw{};
    std::copy(bytes.begin() + 2, bytes.end(), raw.begin());
    return raw;
}

}  // namespace

IdentityResult<PublicKey> PublicKey::from_did_key(std::string_view text) {
    auto raw = did_key_bytes(text);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return from_bytes(*raw);
}

IdentityResult<PublicKey> PublicKey::from_did_key_verifying(std::string_view text,
                                                            std::span<const std::uint8_t> message,
                                                            const Signature& signature) {
    auto raw = did_key_bytes(text);
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto verified = detail::verify(*raw, message, signature.as_bytes());
    if (verified) return PublicKey(*raw);  // it verified, so it is a curve point
    if (!detail::is_curve_point(*raw)) return std::unexpected(IdentityError::invalid_key(kCannotDecompress));
    return std::unexpected(std::move(verified.error()));
}

std::string PublicKey::to_base32() const { return codec::base32_encode(bytes_); }

std::string PublicKey::to_did_key() const {
    std::array<std::uint8_t, 2 + kLength> payload{};
    payload[0] = kEd25519PubCodec[0];
    payload[1] = kEd25519PubCodec[1];
    std::copy(bytes_.begin(), bytes_.end(), payload.begin() + 2);
    return std::string(kDidKeyPrefix) + "z" + codec::base58_encode(payload);
}

// ---------------------------------------------------------------- SecretKey

struct SecretKey::Material {
    std::array<std::uint8_t, kLength> seed;
    std::array<std::uint8_t, PublicKey::kLength> public_key;
};

namespace {

const std::array<std::uint8_t, SecretKey::kLength> kNoSeed{};

// Fills `sk` (seed then public key, libsodium's 64-byte secret key) from the
// seed, which must not overlap it, and gives the public key.
std::array<std::uint8_t, PublicKey::kLength> derive(const std::uint8_t* seed, std::uint8_t* sk) {
    std::array<std::uint8_t, PublicKey::kLength> pub{};
    if (crypto_sign_seed_keypair(pub.data(), sk, seed) != 0) fatal("cannot derive an Ed25519 public key");
    return pub;
}

}  // namespace

SecretKey SecretKey::generate() {
    // The random seed is drawn into guarded memory of its own, never onto
    // the stack.
    detail::ensure_sodium();
    auto* staging = static_cast<std::uint8_t*>(sodium_malloc(kLength));
    if (staging == nullptr) fatal("cannot allocate memory for a secret key");
    randombytes_buf(staging, kLength);
    SecretKey key = from_seed(std::span<const std::uint8_t, kLength>(staging, kLength));
    sodium_memzero(staging, kLength);
    sodium_free(staging);
    return key;
}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, kLength> seed) {
    detail::ensure_sodium();
    static_assert(sizeof(Material) == 64 && std::is_standard_layout_v<Material>);
    // sodium_malloc places the block between inaccessible guard pages, locks
    // it in memory where the limits allow and marks it MADV_DONTDUMP.
    void* block = sodium_malloc(sizeof(Material));
    if (block == nullptr) fatal("cannot allocate memory for a secret key");
    auto* material = new (block) Material{};
    const auto pub = derive(seed.data(), reinterpret_cast<std::uint8_t*>(material));
    return SecretKey(material, PublicKey(pub));
}

SecretKey SecretKey::clone() const {
    if (material_ == nullptr) fatal("cannot copy a secret key that was moved from or destroyed");
    return from_seed(material_->seed);
}

SecretKey::SecretKey(SecretKey&& other) noexcept : material_(other.material_), public_(other.public_) {
    other.material_ = nullptr;
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    if (this != &other) {
        release();
        material_ = other.material_;
        public_ = other.public_;
        other.material_ = nullptr;
    }
    return *this;
}

SecretKey::~SecretKey() { release(); }

void SecretKey::release() noexcept {
    if (material_ == nullptr) return;
    sodium_memzero(material_, sizeof(Material));
    sodium_free(material_);  // wipes the block once more before unmapping it
    material_ = nullptr;
}

const std::array<std::uint8_t, SecretKey::kLength>& SecretKey::as_bytes() const noexcept {
    return material_ != nullptr ? material_->seed : kNoSeed;
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
    if (material_ == nullptr) fatal("cannot sign with a secret key that was moved from or destroyed");
    std::array<std::uint8_t, Signature::kLength> sig{};
    if (crypto_sign_detached(sig.data(), nullptr, detail::message_data(message), message.size(),
                             reinterpret_cast<const std::uint8_t*>(material_)) != 0)
        fatal("Ed25519 signing failed");
    return Signature(sig);
}

// ---------------------------------------------------------------- KeyPair

KeyPair KeyPair::generate() { return KeyPair(SecretKey::generate()); }

}  // namespace quorix::identity
