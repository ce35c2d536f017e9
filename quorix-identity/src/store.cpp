// Opening a store: its root, and its "config.toml".

#include "quorix/identity/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "store_errors.hpp"
#include "store_files.hpp"
#include "store_layout.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"
#include "toml_records.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

using detail::check_trusted_directory;
using detail::file_error;
using detail::in_file;
using detail::kConfigFile;
using detail::kDelegationsDir;
using detail::make_directories;
using detail::Mode;
using detail::read_record_file;
using detail::Replace;
using detail::write_file_replacing;

namespace {

// Whether the directory has no entries at all; Io naming it when it
// cannot be read.
IdentityResult<bool> is_empty_directory(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(IdentityError::io(ec, dir.string()));
    return it == fs::directory_iterator();
}

}  // namespace

IdentityResult<IdentityStore> IdentityStore::open(const fs::path& root) { return open_root(root, true); }

IdentityResult<IdentityStore> IdentityStore::open_existing(const fs::path& root) {
    struct ::stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::unexpected(file_error(errno, root));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(file_error(ENOTDIR, root));
    return open_root(root, false);
}

IdentityResult<IdentityStore> IdentityStore::create(const fs::path& root, StoreCreation where) {
    struct ::stat st {};
    if (where == StoreCreation::InEmptyDirectory && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::lstat((root / kConfigFile).c_str(), &st) != 0 && errno == ENOENT) {
        auto empty = is_empty_directory(root);
        if (!empty) return std::unexpected(std::move(empty.error()));
        if (!*empty) return std::unexpected(file_error(StoreFileFault::NotAStore, root));
    }
    return open_root(root, true);
}

IdentityResult<IdentityStore> IdentityStore::open_root(const fs::path& root, bool write_config) {
    struct ::stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (!write_config) return std::unexpected(file_error(errno, root));
        if (auto made = make_directories(root); !made) return std::unexpected(std::move(made.error()));
        if (::stat(root.c_str(), &st) != 0) return std::unexpected(file_error(errno, root));
    }
    // The store belongs to the owner of its root; nothing is read from or
    // written into a store that others could have changed.
    const ::uid_t owner = st.st_uid;
    if (auto trusted = check_trusted_directory(root, owner); !trusted)
        return std::unexpected(std::move(trusted.error()));
    if (auto trusted = check_trusted_directory(root / kDelegationsDir, owner); !trusted) {
        return std::unexpected(std::move(trusted.error()));
    }
    const fs::path config_path = root / kConfigFile;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::lstat(config_path.c_str(), &st) == 0) {
            auto text = read_record_file(config_path, owner);
            if (!text) {
                // A symbolic link that leads nowhere: the store has no
                // configuration. The link is neither followed to create a
                // file elsewhere nor replaced.
                if (S_ISLNK(st.st_mode) && text.error().io_error() == std::errc::no_such_file_or_directory) {
                    return IdentityStore(root, StoreConfig::create(), owner);
                }
                return std::unexpected(std::move(text.error()));
            }
            auto config = detail::read_config(*text);
            if (!config) return std::unexpected(in_file(std::move(config.error()), config_path));
            return IdentityStore(root, std::move(*config), owner);
        }
        if (errno != ENOENT) return std::unexpected(file_error(errno, config_path));
        if (!write_config) return std::unexpected(file_error(StoreFileFault::NotAStore, root));
        StoreConfig config = StoreConfig::create();
        auto text = detail::write_config(config);
        if (!text) return std::unexpected(std::move(text.error()));
        auto written = write_file_replacing(config_path, *text, Mode::Default, Replace::Never);
        if (written) return IdentityStore(root, std::move(config), owner);
        // Another process created the file meanwhile: read theirs.
        if (written.error().io_error() != std::errc::file_exists) return std::unexpected(std::move(written.error()));
    }
    return std::unexpected(file_error(EEXIST, config_path));
}

}  // namespace quorix::identity
