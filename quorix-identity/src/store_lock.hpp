#pragma once

// The store's lock: ".lock" in the root, held exclusively by the writers
// that create, add, rename and delete identities.

#include <chrono>
#include <filesystem>
#include <optional>

#include "quorix/identity/error.hpp"

namespace quorix::identity::detail {

// Opens (creating it 0600 when missing) and locks the store's lock file,
// waiting at most `wait` for another holder to let go (without bound when
// there is none); the lock lasts as long as the descriptor. Only the owner
// can open the file for writing, and an older one that others could open
// is made owner-only, so that no other user can hold the lock. Io
// (LockHeld) naming the lock file when the wait ends first.
IdentityResult<int> lock_store(const std::filesystem::path& root, std::optional<std::chrono::milliseconds> wait);

// The same for any lock file at `path` (the delegations' write lock).
IdentityResult<int> lock_file(const std::filesystem::path& path, std::optional<std::chrono::milliseconds> wait);

}  // namespace quorix::identity::detail
