#pragma once

// TOML text of the store's three records. Writing uses a small emitter with a
// fixed key order; reading uses toml++ (kept out of the public headers).
// Internal to the library; the store tests include it directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorix/identity/error.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::identity::detail {

// Serialization when a text is not well-formed UTF-8 (TOML cannot hold it).
IdentityResult<std::string> write_config(const StoreConfig& config);
IdentityResult<std::string> write_identity(const StoredIdentity& record);
IdentityResult<std::string> write_secret_key(const StoredSecretKey& record);

// Serialization carrying toml++'s description for text that is not TOML, or
// a short description of a missing key, a value of the wrong type or a bad
// timestamp.
IdentityResult<StoreConfig> read_config(std::string_view text);
IdentityResult<StoredIdentity> read_identity(std::string_view text);
IdentityResult<StoredSecretKey> read_secret_key(std::string_view text);

// A TOML basic string, quotes included.
std::string toml_basic_string(std::string_view text);
// A key: bare when made only of A-Z a-z 0-9 "-" "_" (and not empty),
// otherwise a basic string.
std::string toml_key(std::string_view key);

}  // namespace quorix::identity::detail
