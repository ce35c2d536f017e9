// The store's records: the values kept in "config.toml", "identity.toml"
// and "secret.key", and their conversion from and to identities.

#include "quorix/identity/store.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace quorix::identity {

namespace {

const char* type_text(IdentityType type) noexcept {
    switch (type) {
        case IdentityType::User: return "user";
        case IdentityType::Agent: return "agent";
        case IdentityType::Delegated: return "delegated";
    }
    return "user";
}

}  // namespace

StoreConfig StoreConfig::create() { return StoreConfig{}; }

std::uint32_t default_version() { return 1; }

StoredSecretKey::~StoredSecretKey() { OPENSSL_cleanse(data.data(), data.size()); }

StoredIdentity StoredIdentity::from_identity(const Identity& identity, bool has_secret_key) {
    StoredIdentity record;
    record.id = identity.id.to_base32();
    record.name = identity.name;
    record.email = identity.email;
    record.public_key = identity.public_key.to_base32();
    record.identity_type = type_text(identity.identity_type);
    record.usage = identity.usage.to_string();
    record.metadata = identity.metadata;
    if (identity.delegated_by) record.delegated_by = identity.delegated_by->to_base32();
    record.has_secret_key = has_secret_key;
    return record;
}

IdentityResult<Identity> StoredIdentity::to_identity() const {
    auto key = PublicKey::from_base32(public_key);
    if (!key) return std::unexpected(std::move(key.error()));
    IdentityType type = IdentityType::User;
    if (identity_type == "agent") {
        type = IdentityType::Agent;
    } else if (identity_type == "delegated") {
        type = IdentityType::Delegated;
    }
    std::optional<IdentityId> delegator;
    if (delegated_by) {
        if (auto decoded = IdentityId::from_base32(*delegated_by)) delegator = *decoded;
    }
    return Identity{
        IdentityId::from_public_key(*key), name, email, *key, type, IdentityUsage::parse(usage), metadata, delegator,
    };
}

}  // namespace quorix::identity
