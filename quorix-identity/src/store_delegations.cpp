// Certificate and revocation files: "<id>.json" and "<id>.revocation.json"
// in the store's "delegations" directory.

#include "quorix/identity/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "store_errors.hpp"
#include "store_files.hpp"
#include "store_layout.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"
#include "utf8.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

using detail::check_trusted_directory;
using detail::file_error;
using detail::io_error;
using detail::kDelegationsDir;
using detail::kJsonSuffix;
using detail::kRevocationSuffix;
using detail::make_directories;
using detail::Mode;
using detail::read_store_file;
using detail::Replace;
using detail::write_file_replacing;

namespace {

// An identifier that names files of its own in the delegations directory:
// one file-name component with a suffix. Such names may begin with "."
// (listings report them), as no temporary name ends in ".json".
bool valid_identifier(std::string_view id) noexcept {
    return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

enum class Document { Certificate, Revocation };

// An identifier the store saves under: a valid one whose revocation
// marker's name fits as well as the certificate's. New certificates also
// keep clear of hidden names, where the store's own temporary files are;
// a certificate listed under such a name can still be revoked.
Result<void> check_identifier_for_saving(std::string_view id, const fs::path& marker, Document document) {
    if (!valid_identifier(id) || (document == Document::Certificate && id.front() == '.')) {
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

Result<void> save_document(const IdentityStore& store, ::uid_t owner, std::string_view id, Document document,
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
Result<void> check_delegations_trusted(const IdentityStore& store, ::uid_t owner) {
    if (auto trusted = check_trusted_directory(store.root(), owner); !trusted) return trusted;
    return check_trusted_directory(store.delegations_dir(), owner);
}

Result<std::string> read_document(const IdentityStore& store, ::uid_t owner, std::string_view id,
                                  const fs::path& file) {
    if (!valid_identifier(id)) return std::unexpected(io_error(EINVAL));  // an unusable identifier
    if (auto trusted = check_delegations_trusted(store, owner); !trusted) return std::unexpected(trusted.error());
    return read_store_file(file, kMaxStoredDocumentSize, owner);
}

}  // namespace

Result<void> IdentityStore::save_delegation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Certificate, bytes, Replace::Always);
}

Result<void> IdentityStore::save_revocation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Revocation, bytes, Replace::Always);
}

Result<void> IdentityStore::save_new_delegation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Certificate, bytes, Replace::Never);
}

Result<void> IdentityStore::save_new_revocation(std::string_view id, std::string_view bytes) const {
    return save_document(*this, owner_, id, Document::Revocation, bytes, Replace::Never);
}

Result<std::vector<std::pair<std::string, std::string>>> IdentityStore::list_delegations() const {
    std::vector<std::pair<std::string, std::string>> listed;
    const fs::path dir = delegations_dir();
    struct ::stat st {};
    // Nothing there, or a link that leads nowhere or in a loop: no certificates.
    if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ELOOP)) return listed;
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string file_name = it->path().filename().native();
        if (!detail::is_valid_utf8(file_name)) continue;
        if (!file_name.ends_with(kJsonSuffix) || file_name.ends_with(kRevocationSuffix)) continue;
        std::string_view id = file_name;
        while (id.ends_with(kJsonSuffix)) id.remove_suffix(kJsonSuffix.size());
        // Certificates that others could have written are not trusted,
        // and skipped like any other that cannot be used.
        auto content = read_store_file(it->path(), kMaxStoredDocumentSize, owner_);
        if (!content || !detail::is_valid_utf8(*content)) continue;
        listed.emplace_back(std::string(id), std::move(*content));
    }
    if (ec) return std::unexpected(IdentityError::io(ec, dir.string()));
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return listed;
}

Result<std::string> IdentityStore::read_delegation(std::string_view id) const {
    return read_document(*this, owner_, id, delegation_path(id));
}

Result<std::string> IdentityStore::read_revocation(std::string_view id) const {
    return read_document(*this, owner_, id, revocation_path(id));
}

Result<bool> IdentityStore::has_revocation_marker(std::string_view id) const {
    if (!valid_identifier(id)) return std::unexpected(io_error(EINVAL));  // an unusable identifier
    // In a directory that others could change, a marker's absence tells
    // nothing: they could have removed it.
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());
    // Present when the name exists at all, whatever a link there points to,
    // and whatever its modes or owner: a marker only ever revokes.
    const fs::path path = revocation_path(id);
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(file_error(errno, path));
}

bool IdentityStore::is_revoked_locally(std::string_view id) const {
    // A marker that cannot be examined counts as present.
    const auto marker = has_revocation_marker(id);
    return !marker || *marker;
}

}  // namespace quorix::identity
