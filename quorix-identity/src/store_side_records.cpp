// Records of tools built on the store, in directories of their own under
// the root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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

// The directories of a side record, from the one under the root down to the
// one that holds it.
std::vector<fs::path> side_dirs(const fs::path& root, std::string_view dir, std::optional<std::string_view> sub) {
    std::vector<fs::path> dirs{root / fs::path(std::string(dir))};
    if (sub) dirs.push_back(dirs.back() / fs::path(std::string(*sub)));
    return dirs;
}

IdentityResult<void> check_sub(std::optional<std::string_view> sub) {
    if (sub && !usable_component(*sub)) return std::unexpected(io_error(EINVAL));
    return {};
}

// Whether every directory is there (false at the first missing one), each
// one believed.
IdentityResult<bool> directories_present(const fs::path& root, ::uid_t owner, const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs) {
        auto present = directory_present(dir);
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) return false;
    }
    if (auto trusted = check_trusted_directory(root, owner); !trusted) return std::unexpected(trusted.error());
    for (const auto& dir : dirs) {
        if (auto trusted = check_trusted_directory(dir, owner); !trusted) return std::unexpected(trusted.error());
    }
    return true;
}

IdentityResult<std::optional<std::string>> read_side(const fs::path& root, ::uid_t owner,
                                                     const std::vector<fs::path>& dirs, std::string_view name,
                                                     std::size_t limit = kMaxStoredRecordSize) {
    auto present = directories_present(root, owner, dirs);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::optional<std::string>{};
    const fs::path file = dirs.back() / fs::path(std::string(name));
    // A link is refused before anything is opened: a record is the file
    // itself, never what a link there leads to.
    struct ::stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(file_error(errno, file));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(StoreFileFault::NotRegularFile, file));
    auto text = detail::read_record_file(file, owner, limit);
    if (!text) {
        if (text.error().io_error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
        return std::unexpected(std::move(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

IdentityResult<void> write_side(const fs::path& root, ::uid_t owner, const std::vector<fs::path>& dirs,
                                std::string_view name, std::string_view bytes) {
    if (auto trusted = check_trusted_directory(root, owner); !trusted) return trusted;
    for (const auto& dir : dirs) {
        if (auto made = detail::make_directories(dir); !made) return made;
        if (auto trusted = check_trusted_directory(dir, owner); !trusted) return trusted;
    }
    return detail::write_file_replacing(dirs.back() / fs::path(std::string(name)), bytes, detail::Mode::Default);
}

IdentityResult<bool> remove_side(const fs::path& root, ::uid_t owner, const std::vector<fs::path>& dirs,
                                 std::string_view name) {
    auto present = directories_present(root, owner, dirs);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return false;
    const fs::path file = dirs.back() / fs::path(std::string(name));
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(file_error(errno, file));
    }
    if (auto flushed = detail::fsync_directory(dirs.back()); !flushed) return std::unexpected(flushed.error());
    return true;
}

IdentityResult<std::vector<std::string>> list_side(const fs::path& root, ::uid_t owner,
                                                   const std::vector<fs::path>& dirs) {
    std::vector<std::string> names;
    auto present = directories_present(root, owner, dirs);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return names;
    const fs::path& where = dirs.back();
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

}  // namespace

fs::path IdentityStore::side_records_dir(std::string_view dir) const { return root_ / fs::path(std::string(dir)); }

IdentityResult<std::optional<std::string>> IdentityStore::read_side_record(std::string_view dir,
                                                                           std::string_view name) const {
    if (auto usable = check_names(dir, name); !usable) return std::unexpected(usable.error());
    return read_side(root_, owner_, side_dirs(root_, dir, std::nullopt), name);
}

IdentityResult<std::optional<std::string>> IdentityStore::read_large_side_record(std::string_view dir,
                                                                                 std::string_view name,
                                                                                 std::size_t limit) const {
    if (auto usable = check_names(dir, name); !usable) return std::unexpected(usable.error());
    return read_side(root_, owner_, side_dirs(root_, dir, std::nullopt), name, limit);
}

IdentityResult<std::optional<std::string>> IdentityStore::read_side_record(std::string_view dir, std::string_view sub,
                                                                           std::string_view name) const {
    if (auto usable = check_names(dir, name); !usable) return std::unexpected(usable.error());
    if (auto usable = check_sub(sub); !usable) return std::unexpected(usable.error());
    return read_side(root_, owner_, side_dirs(root_, dir, sub), name);
}

IdentityResult<void> IdentityStore::write_side_record(std::string_view dir, std::string_view name,
                                                      std::string_view bytes) const {
    if (auto usable = check_names(dir, name); !usable) return usable;
    return write_side(root_, owner_, side_dirs(root_, dir, std::nullopt), name, bytes);
}

IdentityResult<void> IdentityStore::write_side_record(std::string_view dir, std::string_view sub, std::string_view name,
                                                      std::string_view bytes) const {
    if (auto usable = check_names(dir, name); !usable) return usable;
    if (auto usable = check_sub(sub); !usable) return usable;
    return write_side(root_, owner_, side_dirs(root_, dir, sub), name, bytes);
}

IdentityResult<bool> IdentityStore::remove_side_record(std::string_view dir, std::string_view name) const {
    if (auto usable = check_names(dir, name); !usable) return std::unexpected(usable.error());
    return remove_side(root_, owner_, side_dirs(root_, dir, std::nullopt), name);
}

IdentityResult<bool> IdentityStore::remove_side_record(std::string_view dir, std::string_view sub,
                                                       std::string_view name) const {
    if (auto usable = check_names(dir, name); !usable) return std::unexpected(usable.error());
    if (auto usable = check_sub(sub); !usable) return std::unexpected(usable.error());
    return remove_side(root_, owner_, side_dirs(root_, dir, sub), name);
}

IdentityResult<std::vector<std::string>> IdentityStore::list_side_records(std::string_view dir) const {
    if (auto usable = check_names(dir, std::nullopt); !usable) return std::unexpected(usable.error());
    return list_side(root_, owner_, side_dirs(root_, dir, std::nullopt));
}

IdentityResult<std::vector<std::string>> IdentityStore::list_side_records(std::string_view dir,
                                                                          std::string_view sub) const {
    if (auto usable = check_names(dir, std::nullopt); !usable) return std::unexpected(usable.error());
    if (auto usable = check_sub(sub); !usable) return std::unexpected(usable.error());
    return list_side(root_, owner_, side_dirs(root_, dir, sub));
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
