#include "ed25519.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorix::identity::detail {

namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Whether the little-endian scalar S (bytes 32..63 of a signature) is below L.
bool is_canonical_scalar(const std::uint8_t* s) noexcept {
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
    }
    return false;  // equal to L
}

IdentityError equation_failed() {
    return IdentityError::verification_failed("signature error: Verification equation was not satisfied");
}

}  // namespace

const std::uint8_t* message_data(std::span<const std::uint8_t> message) noexcept {
    static const std::uint8_t kEmpty = 0;
    return message.empty() ? &kEmpty : message.data();
}

void ensure_sodium() noexcept {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        std::fprintf(stderr, "quorix: libsodium could not be initialised\n");
        std::abort();
    }
}

IdentityResult<void> verify_ordinary(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t, 64> signature) {
    if (!is_canonical_scalar(signature.data() + 32))
        return std::unexpected(
            IdentityError::verification_failed("signature error: Cannot use scalar with high-bit set"));

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return std::unexpected(equation_failed());
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message_data(message), message.size()) != 1)
        return std::unexpected(equation_failed());
    return {};
}

bool sodium_accepts(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) noexcept {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message_data(message), message.size(), key.data()) == 0;
}

IdentityResult<void> verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t, 64> signature) {
    if (sodium_accepts(key, message, signature)) return {};
    return verify_ordinary(key, message, signature);
}

}  // namespace quorix::identity::detail
