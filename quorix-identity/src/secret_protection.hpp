#pragma once

// The protection of a stored secret key ("secret.key") by a password, and
// the wiping of texts that held secret material.

#include <optional>
#include <string>
#include <string_view>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/error.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::identity::detail {

// The encryption name of a secret key stored without a password.
inline constexpr std::string_view kNoEncryption = "none";

// The record of secret sealed with the password: scrypt derives a 32-byte
// key from the password, and ChaCha20-Poly1305 seals the seed under a fresh
// salt and nonce, with the encryption name as associated data.
// Serialization when the protection fails.
IdentityResult<StoredSecretKey> protect(const SecretKey& secret, std::string_view password);

// The secret key of a record: read as it is when unprotected, opened with
// the password otherwise. Serialization for a malformed record or an
// unsupported encryption, PasswordRequired without a password for a
// protected record, InvalidPassword for a wrong password or a tampered
// record.
IdentityResult<SecretKey> unprotect(const StoredSecretKey& record, std::optional<std::string_view> password);

// Erases a text that held secret material.
void wipe(std::string& text) noexcept;
void wipe(codec::Bytes& bytes) noexcept;

}  // namespace quorix::identity::detail
