#pragma once

// Whether the store trusts a file or directory: nothing that others than
// the store's owner could have written is read or written into.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "quorix/identity/error.hpp"

namespace quorix::identity::detail {

// Why a store file or directory, by its status, is not trusted: others
// than the store's owner could have written it. Like ssh, anything group-
// or other-writable, or owned by a user other than the store's owner (the
// owner of its root directory) and root.
std::optional<StoreFileFault> distrust(const struct ::stat& st, ::uid_t owner) noexcept;

// Refuses a directory of the store that is not trusted (distrust), naming
// it. One that cannot be examined passes: reading it fails on its own.
IdentityResult<void> check_trusted_directory(const std::filesystem::path& dir, ::uid_t owner);

}  // namespace quorix::identity::detail
