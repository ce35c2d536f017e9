#pragma once

// The rule by which the store decides that a file or directory could have
// been written by others than its owner, for programs that keep files of
// their own beside or outside a store (a replay cache, for one) and must
// refuse them as the store refuses its records.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "quorix/identity/error.hpp"

namespace quorix::identity {

// Why a file or directory, by its status, is not trusted by `owner`:
// WritableByOthers when it is group- or other-writable, ForeignOwner when
// it is owned by a user other than `owner` and root; nothing when `owner`
// (or root) alone could have written it. The store applies this with its
// owner (the owner of its root directory) to everything it reads.
std::optional<StoreFileFault> distrusted_by(const struct ::stat& st, ::uid_t owner) noexcept;

}  // namespace quorix::identity
