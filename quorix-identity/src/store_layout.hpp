#pragma once

// The names of the store's files and directories, below its root.

#include <string_view>

namespace quorix::identity::detail {

inline constexpr std::string_view kConfigFile = "config.toml";
// In an identity directory.
inline constexpr std::string_view kIdentityFile = "identity.toml";
inline constexpr std::string_view kSecretFile = "secret.key";
// Certificates ("<id>.json") and revocation markers ("<id>.revocation.json").
inline constexpr std::string_view kDelegationsDir = "delegations";
inline constexpr std::string_view kJsonSuffix = ".json";
inline constexpr std::string_view kRevocationSuffix = ".revocation.json";
// In the root: which delegate each certificate file names, a lookup's cache.
inline constexpr std::string_view kDelegateIndexFile = "delegations.index";

}  // namespace quorix::identity::detail
