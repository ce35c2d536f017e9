#include "store_trust.hpp"

#include "store_errors.hpp"

namespace quorix::identity::detail {

namespace fs = std::filesystem;

std::optional<StoreFileFault> distrust(const struct ::stat& st, ::uid_t owner) noexcept {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return StoreFileFault::WritableByOthers;
    if (st.st_uid != owner && st.st_uid != 0) return StoreFileFault::ForeignOwner;
    return std::nullopt;
}

IdentityResult<void> check_trusted_directory(const fs::path& dir, ::uid_t owner) {
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {};
    if (const auto fault = distrust(st, owner)) return std::unexpected(file_error(*fault, dir));
    return {};
}

}  // namespace quorix::identity::detail
