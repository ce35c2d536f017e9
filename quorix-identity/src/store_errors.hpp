#pragma once

// The store's errors: operating-system and store-file failures, and record
// parse errors, each naming the file it concerns.

#include <filesystem>

#include "quorix/identity/error.hpp"

namespace quorix::identity::detail {

// An operating-system failure (errno value err) naming no file.
IdentityError io_error(int err);

// An operating-system or store failure naming the file it concerns.
IdentityError file_error(int err, const std::filesystem::path& path);
IdentityError file_error(StoreFileFault fault, const std::filesystem::path& path);

// A record's parse error (Serialization), naming the file it was read from;
// any other error as it is.
IdentityError in_file(IdentityError error, const std::filesystem::path& path);

}  // namespace quorix::identity::detail
