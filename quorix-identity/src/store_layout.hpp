#pragma once

// The names of the store's files and directories, below its root.

#include <cstddef>
#include <optional>
#include <string_view>

#include "utf8.hpp"

namespace quorix::identity::detail {

inline constexpr std::string_view kConfigFile = "config.toml";
// In an identity directory.
inline constexpr std::string_view kIdentityFile = "identity.toml";
inline constexpr std::string_view kSecretFile = "secret.key";
// Certificates ("<id>.json") and revocation markers ("<id>.revocation.json").
inline constexpr std::string_view kDelegationsDir = "delegations";
inline constexpr std::string_view kJsonSuffix = ".json";
inline constexpr std::string_view kRevocationSuffix = ".revocation.json";
// In the root: which delegate each certificate file names, as the store's
// writers recorded it (a lookup's speed-up, see store_delegate_journal.hpp).
inline constexpr std::string_view kDelegateJournalFile = "delegations.journal";
// What lookups once kept there instead; never read, removed by writers.
inline constexpr std::string_view kOldDelegateIndexFile = "delegations.index";

// For a name of the delegations directory that is a certificate's (UTF-8,
// ending in ".json", not a revocation marker), the length of the
// identifier it is listed under: the name without its ".json" suffixes.
inline std::optional<std::size_t> certificate_id_length(std::string_view name) {
    if (!name.ends_with(kJsonSuffix) || name.ends_with(kRevocationSuffix) || !is_valid_utf8(name)) {
        return std::nullopt;
    }
    while (name.ends_with(kJsonSuffix)) name.remove_suffix(kJsonSuffix.size());
    return name.size();
}

}  // namespace quorix::identity::detail
