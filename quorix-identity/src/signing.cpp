#include "quorix/identity/signing.hpp"

#include <algorithm>

#include "ed25519.hpp"

namespace quorix::identity {

IdentityResult<Signature> Signature::from_slice(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kLength) return std::unexpected(IdentityError::invalid_signature());
    std::array<std::uint8_t, kLength> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return Signature(raw);
}

IdentityResult<void> Signature::verify(std::span<const std::uint8_t> message, const PublicKey& key) const {
    return key.verify(message, *this);
}

IdentityResult<void> PublicKey::verify(std::span<const std::uint8_t> message, const Signature& signature) const {
    return detail::verify(bytes_, message, signature.as_bytes());
}

}  // namespace quorix::identity
