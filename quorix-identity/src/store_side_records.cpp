// Records of tools built on the store, in directories of their own under
// the root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "quorix/identity/store.hpp"
#include "store_errors.hpp"
#include "store_files.hpp"
#include "store_layout.hpp"
#include "store_lock.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"
#include "utf8.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

using detail::check_trusted_directory;
using detail::file_error;
using detail::io_error;

namespace {

constexpr std::string_view kSideLockFile = ".lock";

// One file-name component that is not hidden ("." and ".." are hidden too).
bool usable_component(std::string_view name) noexcept {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

IdentityResult<void> check_names(std::string_view dir, std::optional<std::string_view> name) {
    // Nor a name the store gives its own files: the identity scan reads an
    // "identity.toml" in every directory of the root.
    const bool own =
        dir == detail::kDelegationsDir || (name && (*name == detail::kIdentityFile || *name == detail::kSecretFile));
    if (!usable_component(dir) || (name && !usable_component(*name)) || own) {
        return std::unexpected(io_error(EINVAL));
    }
    return {};
}

// Whether the directory exists; an error for something there that is not
// one, or that cannot be examined.
IdentityResult<bool> directory_present(const fs::path& dir) {
    struct ::stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(file_error(errno, dir));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(file_error(ENOTDIR, dir));
    return true;
}

}  // namespace

fs::path IdentityStore::side_records_dir(std::string_view dir) const { return root_ / fs::path(std::string(dir)); }

IdentityResult<std::optional<std::string>> IdentityStore::read_side_record(std::string_view dir,
                                                                           std::string_view name) const {
    if (auto usable = check_names(dir, name); !usable) return std::unexpected(usable.error());
    const fs::path where = side_records_dir(dir);
    auto present = directory_present(where);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::optional<std::string>{};
    if (auto trusted = check_trusted_directory(root_, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto trusted = check_trusted_directory(where, owner_); !trusted) return std::unexpected(trusted.error());
    const fs::path file = where / fs::path(std::string(name));
    // A link is refused before anything is opened: a record is the file
    // itself, never what a link there leads to.
    struct ::stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(file_error(errno, file));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(StoreFileFault::NotRegularFile, file));
    auto text = detail::read_record_file(file, owner_);
    if (!text) {
        if (text.error().io_error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
        return std::unexpected(std::move(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

IdentityResult<void> IdentityStore::write_side_record(std::string_view dir, std::string_view name,
                                                      std::string_view bytes) const {
    if (auto usable = check_names(dir, name); !usable) return usable;
    const fs::path where = side_records_dir(dir);
    if (auto trusted = check_trusted_directory(root_, owner_); !trusted) return trusted;
    if (auto made = detail::make_directories(where); !made) return made;
    if (auto trusted = check_trusted_directory(where, owner_); !trusted) return trusted;
    return detail::write_file_replacing(where / fs::path(std::string(name)), bytes, detail::Mode::Default);
}

IdentityResult<bool> IdentityStore::remove_side_record(std::string_view dir, std::string_view name) const {
    if (auto usable = check_names(dir, name); !usable) return std::unexpected(usable.error());
    const fs::path where = side_records_dir(dir);
    auto present = directory_present(where);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return false;
    if (auto trusted = check_trusted_directory(root_, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto trusted = check_trusted_directory(where, owner_); !trusted) return std::unexpected(trusted.error());
    const fs::path file = where / fs::path(std::string(name));
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(file_error(errno, file));
    }
    if (auto flushed = detail::fsync_directory(where); !flushed) return std::unexpected(flushed.error());
    return true;
}

IdentityResult<std::vector<std::string>> IdentityStore::list_side_records(std::string_view dir) const {
    if (auto usable = check_names(dir, std::nullopt); !usable) return std::unexpected(usable.error());
    std::vector<std::string> names;
    const fs::path where = side_records_dir(dir);
    auto present = directory_present(where);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return names;
    if (auto trusted = check_trusted_directory(root_, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto trusted = check_trusted_directory(where, owner_); !trusted) return std::unexpected(trusted.error());
    std::error_code ec;
    fs::directory_iterator it(where, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string file_name = it->path().filename().native();
        if (file_name.starts_with('.') || !detail::is_valid_utf8(file_name)) continue;
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
        names.push_back(std::move(file_name));
    }
    if (ec) return std::unexpected(IdentityError::io(ec, where.string()));
    std::sort(names.begin(), names.end());
    return names;
}

IdentityResult<IdentityStore::WriteLock> IdentityStore::lock_side_records(std::string_view dir) const {
    if (auto usable = check_names(dir, std::nullopt); !usable) return std::unexpected(usable.error());
    const fs::path where = side_records_dir(dir);
    if (auto trusted = check_trusted_directory(root_, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto made = detail::make_directories(where); !made) return std::unexpected(made.error());
    if (auto trusted = check_trusted_directory(where, owner_); !trusted) return std::unexpected(trusted.error());
    auto locked = detail::lock_file(where / kSideLockFile, lock_wait_);
    if (!locked) return std::unexpected(std::move(locked.error()));
    return WriteLock(*locked);
}

}  // namespace quorix::identity
