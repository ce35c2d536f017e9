#include "quorix/identity/identity.hpp"

#include "quorix/identity/detail/blake3.hpp"

#include <utility>

#include "quorix/identity/codec.hpp"

namespace quorix::identity {

namespace {

constexpr std::string_view kDidPrefix = "did:quorix:";

}  // namespace

// ---- IdentityId ------------------------------------------------------------

IdentityId IdentityId::from_public_key(const PublicKey& key) {
    const auto& bytes = key.as_bytes();
    blake3_hasher hasher;
    quorix::identity::detail::blake3_hasher_init_once(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, kLength> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return IdentityId(digest);
}

IdentityResult<IdentityId> IdentityId::from_base32(std::string_view text) {
    auto decoded = codec::base32_decode(text);
    if (!decoded) return std::unexpected(IdentityError::invalid_base32());
    if (decoded->size() != kLength) {
        return std::unexpected(IdentityError::invalid_key("Expected 32 bytes, got " + std::to_string(decoded->size())));
    }
    std::array<std::uint8_t, kLength> bytes{};
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    return IdentityId(bytes);
}

IdentityResult<IdentityId> IdentityId::from_did(std::string_view text) {
    if (!text.starts_with(kDidPrefix)) {
        return std::unexpected(IdentityError::invalid_key("not a did:quorix: identifier: " + std::string(text)));
    }
    return from_base32(text.substr(kDidPrefix.size()));
}

std::string IdentityId::to_base32() const { return codec::base32_encode(bytes_); }

std::string IdentityId::short_id() const { return to_base32().substr(0, 8); }

std::string IdentityId::to_did() const { return std::string(kDidPrefix) + to_base32(); }

bool IdentityId::matches_public_key(const PublicKey& key) const { return from_public_key(key) == *this; }

// ---- IdentityType, IdentityMetadata, Identity ------------------------------

const char* to_string(IdentityType type) noexcept {
    switch (type) {
        case IdentityType::User: return "User";
        case IdentityType::Agent: return "Agent";
        case IdentityType::Delegated: return "Delegated";
    }
    return "User";
}

IdentityMetadata IdentityMetadata::create() { return IdentityMetadata{}; }

Identity Identity::create(std::string name, const PublicKey& key) {
    return Identity{
        .id = IdentityId::from_public_key(key),
        .name = std::move(name),
        .email = std::nullopt,
        .public_key = key,
        .identity_type = IdentityType::User,
        .usage = IdentityUsage::personal(),
        .metadata = IdentityMetadata::create(),
        .delegated_by = std::nullopt,
    };
}

IdentityBuilder Identity::builder(std::string name) { return IdentityBuilder(std::move(name)); }

// ---- IdentityBuilder -------------------------------------------------------

IdentityBuilder&& IdentityBuilder::identity_type(IdentityType type) && {
    type_ = type;
    return std::move(*this);
}

IdentityBuilder&& IdentityBuilder::public_key(PublicKey key) && {
    public_key_ = key;
    return std::move(*this);
}

IdentityBuilder&& IdentityBuilder::key_pair(KeyPair pair) && {
    // Only the public half is kept; the secret is wiped when `pair` goes.
    key_pair_public_ = pair.public_key();
    return std::move(*this);
}

IdentityBuilder&& IdentityBuilder::email(std::string email) && {
    email_ = std::move(email);
    return std::move(*this);
}

IdentityBuilder&& IdentityBuilder::description(std::string description) && {
    description_ = std::move(description);
    return std::move(*this);
}

IdentityBuilder&& IdentityBuilder::usage(IdentityUsage usage) && {
    usage_ = std::move(usage);
    return std::move(*this);
}

IdentityBuilder&& IdentityBuilder::expires_at(UtcInstant when) && {
    expires_at_ = when;
    return std::move(*this);
}

IdentityBuilder&& IdentityBuilder::delegated_by(IdentityId id) && {
    delegated_by_ = id;
    type_ = IdentityType::Delegated;
    return std::move(*this);
}

IdentityResult<Identity> IdentityBuilder::build() && {
    // A key pair's public key wins over a separately given public key; with
    // neither, a fresh key pair is made and its secret dropped at once.
    PublicKey key = key_pair_public_ ? *key_pair_public_
                    : public_key_    ? *public_key_
                                     : KeyPair::generate().public_key();

    IdentityMetadata metadata = IdentityMetadata::create();
    metadata.description = std::move(description_);
    metadata.expires_at = expires_at_;

    return Identity{
        .id = IdentityId::from_public_key(key),
        .name = std::move(name_),
        .email = std::move(email_),
        .public_key = key,
        .identity_type = type_,
        .usage = std::move(usage_),
        .metadata = std::move(metadata),
        .delegated_by = delegated_by_,
    };
}

}  // namespace quorix::identity
