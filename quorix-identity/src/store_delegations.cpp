// Certificate and revocation files: "<id>.json" and "<id>.revocation.json"
// in the store's "delegations" directory.

#include "quorix/identity/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
using detail::fsync_directory;
using detail::io_error;
using detail::kDelegationsDir;
using detail::kJsonSuffix;
using detail::kRevocationSuffix;
using detail::lock_file;
using detail::make_directories;
using detail::Mode;
using detail::read_store_file;
using detail::read_store_file_at;
using detail::Replace;
using detail::write_file_replacing;

namespace {

// An identifier that names files of its own in the delegations directory:
// one file-name component with a suffix. Such names may begin with "."
// (listings report them), as no temporary name ends in ".json", and may be
// empty: the file ".json" lists as "", and ".revocation.json" is its marker.
bool valid_identifier(std::string_view id) noexcept {
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

enum class Document { Certificate, Revocation };

// An identifier the store saves under: a valid one whose revocation
// marker's name fits as well as the certificate's. New certificates also
// keep clear of hidden names (the empty identifier's ".json" among them),
// where the store's own temporary files are; a certificate listed under
// such a name can still be revoked.
IdentityResult<void> check_identifier_for_saving(std::string_view id, const fs::path& marker, Document document) {
    if (!valid_identifier(id) || (document == Document::Certificate && (id.empty() || id.front() == '.'))) {
        return std::unexpected(io_error(EINVAL));
    }
    if (id.size() > kMaxStoredIdLength) return std::unexpected(file_error(ENAMETOOLONG, marker));
    return {};
}

}  // namespace

fs::path IdentityStore::delegations_dir() const { return root_ / kDelegationsDir; }

fs::path IdentityStore::delegation_path(std::string_view id) const {
    return delegations_dir() / (std::string(id) + std::string(kJsonSuffix));
}

fs::path IdentityStore::revocation_path(std::string_view id) const {
    return delegations_dir() / (std::string(id) + std::string(kRevocationSuffix));
}

namespace {

IdentityResult<void> save_document(const IdentityStore& store, ::uid_t owner, std::string_view id, Document document,
                                   std::string_view bytes, Replace replace) {
    const fs::path marker = store.revocation_path(id);
    if (auto usable = check_identifier_for_saving(id, marker, document); !usable) return usable;
    if (auto trusted = check_trusted_directory(store.root(), owner); !trusted) return trusted;
    if (auto made = make_directories(store.delegations_dir()); !made) return made;
    if (auto trusted = check_trusted_directory(store.delegations_dir(), owner); !trusted) return trusted;
    const fs::path file = document == Document::Certificate ? store.delegation_path(id) : marker;
    return write_file_replacing(file, bytes, Mode::Default, replace);
}

// Refuses the root or the delegations directory when not trusted.
IdentityResult<void> check_delegations_trusted(const IdentityStore& store, ::uid_t owner) {
    if (auto trusted = check_trusted_directory(store.root(), owner); !trusted) return trusted;
    return check_trusted_directory(store.delegations_dir(), owner);
}

IdentityResult<std::string> read_document(const IdentityStore& store, ::uid_t owner, std::string_view id,
                                          const fs::path& file) {
    if (!valid_identifier(id)) return std::unexpected(io_error(EINVAL));  // an unusable identifier
    if (auto trusted = check_delegations_trusted(store, owner); !trusted) return std::unexpected(trusted.error());
    return read_store_file(file, kMaxStoredDocumentSize, owner);
}

}  // namespace

IdentityResult<void> IdentityStore::save_delegation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Certificate, bytes, Replace::Always);
}

IdentityResult<void> IdentityStore::save_revocation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Revocation, bytes, Replace::Always);
}

IdentityResult<void> IdentityStore::save_new_delegation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Certificate, bytes, Replace::Never);
}

IdentityResult<void> IdentityStore::save_new_revocation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Revocation, bytes, Replace::Never);
}

DelegationListing::DelegationListing(DelegationListing&& other) noexcept
    : dir_(std::move(other.dir_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      owner_(other.owner_),
      files_(std::move(other.files_)) {}

DelegationListing& DelegationListing::operator=(DelegationListing&& other) noexcept {
    if (this != &other) {
        if (dir_fd_ >= 0) ::close(dir_fd_);
        dir_ = std::move(other.dir_);
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        owner_ = other.owner_;
        files_ = std::move(other.files_);
    }
    return *this;
}

DelegationListing::~DelegationListing() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::optional<std::string> DelegationListing::read(std::size_t index) const {
    if (index >= files_.size()) return std::nullopt;
    const std::string& name = files_[index].name;
    // Certificates that others could have written are not trusted, and
    // skipped like any other that cannot be used.
    auto content = dir_fd_ >= 0 ? read_store_file_at(dir_fd_, name.c_str(), dir_, kMaxStoredDocumentSize, owner_)
                                : read_store_file(dir_ / name, kMaxStoredDocumentSize, owner_);
    if (!content) return std::nullopt;
    return std::move(*content);
}

bool DelegationListing::comes_before(std::size_t a, std::size_t b) const noexcept {
    const std::string_view first = files_[a].id();
    const std::string_view second = files_[b].id();
    return first != second ? first < second : a < b;
}

std::optional<IdentityError> DelegationListing::refusal(std::size_t index) const {
    if (index >= files_.size()) return std::nullopt;
    const std::string& name = files_[index].name;
    auto usable =
        dir_fd_ >= 0 ? detail::check_store_file_at(dir_fd_, name.c_str(), dir_, kMaxStoredDocumentSize, owner_)
                     : detail::check_store_file_at(AT_FDCWD, (dir_ / name).c_str(), {}, kMaxStoredDocumentSize, owner_);
    if (usable) return std::nullopt;
    return std::move(usable.error());
}

IdentityResult<DelegationListing> IdentityStore::list_delegation_files() const {
    auto listing = list_delegation_files_as_listed();
    if (listing) order_listing(*listing);
    return listing;
}

std::vector<std::size_t> IdentityStore::order_listing(DelegationListing& listing) {
    // By identifier, and equal ones in the order listed: the sort runs over
    // small keys, and the files are moved once into their places.
    auto& files = listing.files_;
    std::vector<std::pair<std::string_view, std::size_t>> order;
    order.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) order.emplace_back(files[i].id(), i);
    std::sort(order.begin(), order.end());
    std::vector<DelegationListing::File> sorted;
    sorted.reserve(files.size());
    std::vector<std::size_t> was;
    was.reserve(files.size());
    for (const auto& [id, at] : order) {
        sorted.push_back(std::move(files[at]));
        was.push_back(at);
    }
    files = std::move(sorted);
    return was;
}

IdentityResult<DelegationListing> IdentityStore::list_delegation_files_as_listed() const {
    std::vector<DelegationListing::File> files;
    const fs::path dir = delegations_dir();
    struct ::stat st {};
    // Nothing there, or a link that leads nowhere or in a loop: no certificates.
    const bool stated = ::stat(dir.c_str(), &st) == 0;
    if (!stated && (errno == ENOENT || errno == ELOOP)) return DelegationListing(dir, -1, owner_, std::move(files));
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());

    // Files are opened relative to the directory, without walking the
    // path again for each; should it not open, by their whole paths.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::unexpected(detail::file_error(errno, dir));
    const int listed_fd = ::dup(dir_fd);
    DIR* listing = listed_fd < 0 ? nullptr : ::fdopendir(listed_fd);
    if (listing == nullptr) {
        const int err = errno;
        if (listed_fd >= 0) ::close(listed_fd);
        ::close(dir_fd);
        return std::unexpected(detail::file_error(err, dir));
    }
    for (;;) {
        errno = 0;
        const ::dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        std::string_view file_name = entry->d_name;
        const auto id_length = detail::certificate_id_length(file_name);
        if (!id_length) continue;
        // The type the directory gives; a file system that gives none is
        // asked, and a failure counts as not regular.
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct ::stat entry_st {};
            regular =
                ::fstatat(dir_fd, entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry_st.st_mode);
        }
        files.push_back(DelegationListing::File{std::string(file_name), *id_length, regular});
    }
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) {
        ::close(dir_fd);
        return std::unexpected(detail::file_error(read_error, dir));
    }
    return DelegationListing(dir, dir_fd, owner_, std::move(files));
}

IdentityResult<std::vector<std::pair<std::string, std::string>>> IdentityStore::list_delegations() const {
    auto files = list_delegation_files();
    if (!files) return std::unexpected(std::move(files.error()));
    std::vector<std::pair<std::string, std::string>> listed;
    for (std::size_t i = 0; i < files->files().size(); ++i) {
        auto content = files->read(i);
        if (!content || !detail::is_valid_utf8(*content)) continue;
        listed.emplace_back(std::string(files->files()[i].id()), std::move(*content));
    }
    return listed;
}

IdentityResult<std::string> IdentityStore::read_delegation(std::string_view id) const {
    return read_document(*this, owner_, id, delegation_path(id));
}

IdentityResult<std::string> IdentityStore::read_revocation(std::string_view id) const {
    return read_document(*this, owner_, id, revocation_path(id));
}

IdentityResult<bool> IdentityStore::has_revocation_marker(std::string_view id) const {
    if (!valid_identifier(id)) return std::unexpected(io_error(EINVAL));  // an unusable identifier
    // In a directory that others could change, a marker's absence tells
    // nothing: they could have removed it.
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());
    // Present when the name exists at all, whatever a link there points to,
    // and whatever its modes or owner: a marker only ever revokes.
    const fs::path path = revocation_path(id);
    // A name longer than a file name may be cannot exist: no file system
    // here holds one longer than NAME_MAX, and one may allow less.
    const std::size_t name_length = id.size() + kRevocationSuffix.size();
    if (name_length > NAME_MAX) return false;
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    const int err = errno;
    if (err == ENAMETOOLONG) {
        errno = 0;
        const long limit = ::pathconf(delegations_dir().c_str(), _PC_NAME_MAX);
        if (limit > 0 && name_length > static_cast<std::size_t>(limit)) return false;
    }
    return std::unexpected(file_error(err, path));
}

bool IdentityStore::is_revoked_locally(std::string_view id) const {
    // A marker that cannot be examined counts as present.
    const auto marker = has_revocation_marker(id);
    return !marker || *marker;
}

namespace {

constexpr std::string_view kPendingDir = "pending";
constexpr std::string_view kWriteLockFile = ".write.lock";

// Unlinks a file of the delegations directory and flushes the directory.
IdentityResult<void> remove_store_file(const IdentityStore& store, ::uid_t owner, std::string_view id,
                                       const fs::path& file) {
    if (!valid_identifier(id)) return std::unexpected(io_error(EINVAL));  // an unusable identifier
    if (auto trusted = check_delegations_trusted(store, owner); !trusted) return trusted;
    if (::unlink(file.c_str()) != 0) return std::unexpected(file_error(errno, file));
    return fsync_directory(file.parent_path());
}

}  // namespace

IdentityResult<void> IdentityStore::remove_delegation(std::string_view id) const {
    return remove_store_file(*this, owner_, id, delegation_path(id));
}

IdentityResult<void> IdentityStore::remove_revocation(std::string_view id) const {
    return remove_store_file(*this, owner_, id, revocation_path(id));
}

fs::path IdentityStore::pending_revocations_dir() const { return delegations_dir() / kPendingDir; }

fs::path IdentityStore::pending_revocation_path(std::string_view name) const {
    return pending_revocations_dir() / (std::string(name) + std::string(kRevocationSuffix));
}

IdentityResult<void> IdentityStore::save_new_pending_revocation(std::string_view name, std::string_view bytes) const {
    const fs::path file = pending_revocation_path(name);
    if (auto usable = check_identifier_for_saving(name, file, Document::Certificate); !usable) return usable;
    if (auto trusted = check_trusted_directory(root_, owner_); !trusted) return trusted;
    if (auto made = make_directories(pending_revocations_dir()); !made) return made;
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return trusted;
    if (auto trusted = check_trusted_directory(pending_revocations_dir(), owner_); !trusted) return trusted;
    return write_file_replacing(file, bytes, Mode::Default, Replace::Never);
}

IdentityResult<std::string> IdentityStore::read_pending_revocation(std::string_view name) const {
    if (!valid_identifier(name)) return std::unexpected(io_error(EINVAL));  // an unusable identifier
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto trusted = check_trusted_directory(pending_revocations_dir(), owner_); !trusted) {
        return std::unexpected(trusted.error());
    }
    return read_store_file(pending_revocation_path(name), kMaxStoredDocumentSize, owner_);
}

IdentityResult<std::vector<std::string>> IdentityStore::list_pending_revocations() const {
    std::vector<std::string> names;
    auto scanned = scan_pending_revocations([&names](std::string_view name) { names.emplace_back(name); });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    std::sort(names.begin(), names.end());
    return names;
}

IdentityResult<std::size_t> IdentityStore::scan_pending_revocations(
    const std::function<void(std::string_view)>& each) const {
    std::size_t count = 0;
    const fs::path dir = pending_revocations_dir();
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) return count;
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto trusted = check_trusted_directory(dir, owner_); !trusted) return std::unexpected(trusted.error());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file_name = it->path().filename().native();
        if (!detail::is_valid_utf8(file_name) || !file_name.ends_with(kRevocationSuffix)) continue;
        each(std::string_view(file_name).substr(0, file_name.size() - kRevocationSuffix.size()));
        ++count;
    }
    if (ec) return std::unexpected(IdentityError::io(ec, dir.string()));
    return count;
}

IdentityResult<void> IdentityStore::remove_pending_revocation(std::string_view name) const {
    if (!valid_identifier(name)) return std::unexpected(io_error(EINVAL));  // an unusable identifier
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return trusted;
    const fs::path file = pending_revocation_path(name);
    if (::unlink(file.c_str()) != 0) return std::unexpected(file_error(errno, file));
    return fsync_directory(file.parent_path());
}

IdentityStore::WriteLock::~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

IdentityResult<IdentityStore::WriteLock> IdentityStore::lock_delegations() const {
    if (auto trusted = check_trusted_directory(root_, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto made = make_directories(delegations_dir()); !made) return std::unexpected(made.error());
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());
    auto locked = lock_file(delegations_dir() / kWriteLockFile, lock_wait_);
    if (!locked) return std::unexpected(std::move(locked.error()));
    return WriteLock(*locked);
}

}  // namespace quorix::identity
