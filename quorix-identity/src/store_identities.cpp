// Identity persistence: identity directories with their "identity.toml" and
// "secret.key", created, renamed and deleted under the store's lock, and
// looked up by name or identifier.

#include "quorix/identity/store.hpp"

#include <sys/stat.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/names.hpp"
#include "secret_protection.hpp"
#include "store_errors.hpp"
#include "store_files.hpp"
#include "store_layout.hpp"
#include "store_lock.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"
#include "toml_records.hpp"
#include "utf8.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

using detail::build_directory;
using detail::check_trusted_directory;
using detail::file_error;
using detail::FileDescriptor;
using detail::in_file;
using detail::kIdentityFile;
using detail::kNoEncryption;
using detail::kSecretFile;
using detail::lock_store;
using detail::make_directories;
using detail::Mode;
using detail::protect;
using detail::read_record_file;
using detail::remove_directory;
using detail::remove_stale_temporaries;
using detail::unprotect;
using detail::wipe;
using detail::write_file_replacing;

namespace {

// Alphanumeric in Unicode's sense: the Alphabetic property (letters, letter
// numbers, combining vowel signs, ...) or a numeric general category (Nd,
// Nl, No), so "x²", "Ⅻ" and "हिन्दी" are kept whole.
bool is_alphanumeric(std::int32_t cp) noexcept {
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string directory_component(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t start = pos;
        const std::int32_t cp = detail::next_code_point(name, pos);
        if (cp >= 0 && (is_alphanumeric(cp) || cp == '-' || cp == '_')) {
            out.append(name.substr(start, pos - start));
        } else {
            out.push_back('-');
        }
    }
    return out;
}

// InvalidKey when the secret's public key is not the identity's: a secret
// key is only ever stored or given out beside its own public key.
IdentityResult<void> refuse_foreign_secret(const Identity& identity, const SecretKey& secret) {
    if (secret.public_key() == identity.public_key) return {};
    return std::unexpected(
        IdentityError::invalid_key("the secret key does not belong to the identity " + identity.name));
}

// Writes "secret.key" (mode 0600) into dir, protected by the password when
// there is one.
IdentityResult<void> write_secret_file(const fs::path& dir, const SecretKey& secret,
                                       std::optional<std::string_view> password) {
    StoredSecretKey record;
    if (password) {
        auto sealed = protect(secret, *password);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        record = *sealed;
    } else {
        record.data = codec::base64_encode(secret.as_bytes());
        record.encryption = std::string(kNoEncryption);
    }
    auto text = detail::write_secret_key(record);
    if (!text) return std::unexpected(std::move(text.error()));
    auto written = write_file_replacing(dir / kSecretFile, *text, Mode::OwnerOnly);
    wipe(*text);
    return written;
}

}  // namespace

fs::path IdentityStore::identity_dir(const Identity& identity) const {
    return root_ / (directory_component(identity.name) + "-" + identity.id.short_id());
}

namespace {

// The text of an identity record, refused when it is larger than the store
// reads back (kMaxStoredRecordSize): the error names the record's longest
// text field, which is what made it too large.
IdentityResult<std::string> identity_record_text(const StoredIdentity& record) {
    auto text = detail::write_identity(record);
    if (!text || text->size() <= kMaxStoredRecordSize) return text;
    const std::pair<std::string_view, std::size_t> fields[] = {
        {"name", record.name.size()},
        {"email", record.email.value_or("").size()},
        {"usage", record.usage.size()},
        {"metadata.description", record.metadata.description.value_or("").size()},
        {"metadata.url", record.metadata.url.value_or("").size()},
    };
    const auto& longest = *std::max_element(std::begin(fields), std::end(fields),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
    return std::unexpected(IdentityError::serialization(
        "the identity record would be " + std::to_string(text->size()) + " bytes, more than the " +
        std::to_string(kMaxStoredRecordSize) + " the store reads back; its field `" + std::string(longest.first) +
        "` holds " + std::to_string(longest.second) + " bytes"));
}

}  // namespace

IdentityResult<void> IdentityStore::save(const Identity& identity) const {
    return save_identity(identity, nullptr, {});
}

IdentityResult<void> IdentityStore::save_identity(const Identity& identity, const SecretKey* secret,
                                                  std::optional<std::string_view> password) const {
    if (secret != nullptr) {
        if (auto owned = refuse_foreign_secret(identity, *secret); !owned) return owned;
    }
    // A record that cannot be written leaves no directory behind either.
    if (auto text = identity_record_text(StoredIdentity::from_identity(identity, secret != nullptr)); !text) {
        return std::unexpected(std::move(text.error()));
    }
    const fs::path dir = identity_dir(identity);
    if (auto made = make_directories(dir); !made) return made;
    return write_identity_files(dir, identity, secret, password);
}

IdentityResult<void> IdentityStore::write_identity_files(const fs::path& dir, const Identity& identity,
                                                         const SecretKey* secret,
                                                         std::optional<std::string_view> password) const {
    auto text = identity_record_text(StoredIdentity::from_identity(identity, secret != nullptr));
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = write_file_replacing(dir / kIdentityFile, *text, Mode::Default); !written) return written;
    if (secret != nullptr) return write_secret_file(dir, *secret, password);
    return {};
}

IdentityResult<void> IdentityStore::save_secret_key(const Identity& identity, const SecretKey& secret,
                                                    std::optional<std::string_view> password) const {
    if (auto owned = refuse_foreign_secret(identity, secret); !owned) return owned;
    const fs::path dir = identity_dir(identity);
    if (auto made = make_directories(dir); !made) return made;
    return write_secret_file(dir, secret, password);
}

namespace {

// AlreadyExists when an identity called name is stored; the store's error
// when it cannot be searched.
IdentityResult<void> refuse_taken_name(const IdentityStore& store, std::string_view name) {
    auto existing = store.load_by_name(name);
    if (existing) return std::unexpected(IdentityError::already_exists(std::string(name)));
    if (!existing.error().is(IdentityError::Kind::NotFound)) return std::unexpected(std::move(existing.error()));
    return {};
}

// ConfusableName when another stored identity, other than the one called
// ignored, has a name that looks like name; the store's error when it cannot
// be listed.
IdentityResult<void> refuse_confusable_name(const IdentityStore& store, std::string_view name, NameCheck names,
                                            std::string_view ignored = {}) {
    if (names == NameCheck::AllowConfusable) return {};
    auto all = store.list_identities();
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<std::string> others;
    others.reserve(all->size());
    for (auto& who : *all) {
        if (who.name != ignored) others.push_back(std::move(who.name));
    }
    auto similar = find_confusable_name(name, others);
    if (!similar) return std::unexpected(std::move(similar.error()));
    if (*similar) {
        std::string text(1, '\'');  // not "'" + ...: g++ 12 sees a false -Wrestrict there
        text.append(name);
        return std::unexpected(IdentityError::confusable_name(
            std::move(text) + "' can be confused with the identity '" + **similar + "'"));
    }
    return {};
}

// The files an identity directory may hold.
bool is_identity_file(std::string_view name) { return name == kIdentityFile || name == kSecretFile; }

}  // namespace

IdentityResult<void> IdentityStore::create_whole(const Identity& identity, const SecretKey* secret,
                                                 std::optional<std::string_view> password, NameCheck names) const {
    if (auto usable = check_identity_name(identity.name); !usable) return usable;
    auto locked = lock_store(root_, lock_wait_);
    if (!locked) return std::unexpected(std::move(locked.error()));
    FileDescriptor lock(*locked);

    if (auto usable = check_new_name(identity.name, names); !usable) return usable;
    return build_directory(identity_dir(identity),
                           [&](const fs::path& dir) { return write_identity_files(dir, identity, secret, password); });
}

IdentityResult<void> IdentityStore::check_new_name(std::string_view name, NameCheck names) const {
    if (auto usable = check_identity_name(name); !usable) return usable;
    if (auto untaken = refuse_taken_name(*this, name); !untaken) return untaken;
    return refuse_confusable_name(*this, name, names);
}

IdentityResult<void> IdentityStore::create_identity(const Identity& identity, const SecretKey& secret,
                                                    std::optional<std::string_view> password, NameCheck names) const {
    if (auto owned = refuse_foreign_secret(identity, secret); !owned) return owned;
    return create_whole(identity, &secret, password, names);
}

IdentityResult<void> IdentityStore::add_public_identity(const Identity& identity, NameCheck names) const {
    return create_whole(identity, nullptr, std::nullopt, names);
}

IdentityResult<Identity> IdentityStore::rename_identity(std::string_view old_name, std::string_view new_name,
                                                        NameCheck names) const {
    if (auto usable = check_identity_name(new_name); !usable) return std::unexpected(std::move(usable.error()));
    auto locked = lock_store(root_, lock_wait_);
    if (!locked) return std::unexpected(std::move(locked.error()));
    FileDescriptor lock(*locked);

    auto found = find_by_name(old_name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto untaken = refuse_taken_name(*this, new_name); !untaken) return std::unexpected(std::move(untaken.error()));
    if (auto distinct = refuse_confusable_name(*this, new_name, names, old_name); !distinct) {
        return std::unexpected(std::move(distinct.error()));
    }
    StoredIdentity record = found->record;
    record.name = std::string(new_name);
    auto renamed = record.to_identity();
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    auto text = identity_record_text(record);
    if (!text) return std::unexpected(std::move(text.error()));

    const fs::path target = identity_dir(*renamed);
    if (target == found->dir) {
        // The same directory name: only the record changes, in one step.
        if (auto written = write_file_replacing(target / kIdentityFile, *text, Mode::Default); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return std::move(*renamed);
    }
    // Only what the store itself keeps in an identity directory is carried
    // over; anything else there is refused rather than left behind.
    {
        std::error_code ec;
        fs::directory_iterator it(found->dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (name.starts_with('.') || is_identity_file(name)) continue;
            return std::unexpected(file_error(ENOTEMPTY, it->path()));
        }
        if (ec) return std::unexpected(IdentityError::io(ec, found->dir.string()));
    }

    // The renamed identity is built whole and put in place; only then does
    // the old directory go. A crash in between leaves both names, never
    // neither.
    auto built = build_directory(target, [&](const fs::path& dir) -> IdentityResult<void> {
        if (auto written = write_file_replacing(dir / kIdentityFile, *text, Mode::Default); !written) return written;
        const fs::path secret_file = found->dir / kSecretFile;
        struct ::stat st {};
        if (::lstat(secret_file.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(file_error(errno, secret_file));
        }
        auto secret = read_record_file(secret_file, owner_);
        if (!secret) return std::unexpected(std::move(secret.error()));
        auto written = write_file_replacing(dir / kSecretFile, *secret, Mode::OwnerOnly);
        wipe(*secret);
        return written;
    });
    if (!built) return std::unexpected(std::move(built.error()));
    if (auto removed = remove_directory(found->dir); !removed) {
        // Undo, so that the identity keeps exactly one name.
        (void)remove_directory(target);
        return std::unexpected(std::move(removed.error()));
    }
    return std::move(*renamed);
}

IdentityResult<Identity> IdentityStore::delete_identity(std::string_view name) const {
    auto locked = lock_store(root_, lock_wait_);
    if (!locked) return std::unexpected(std::move(locked.error()));
    FileDescriptor lock(*locked);

    auto found = find_by_name(name);
    if (!found) return std::unexpected(std::move(found.error()));
    auto identity = found->record.to_identity();
    if (!identity) return std::unexpected(std::move(identity.error()));
    remove_stale_temporaries(root_);
    if (auto removed = remove_directory(found->dir); !removed) return std::unexpected(std::move(removed.error()));
    return std::move(*identity);
}

IdentityResult<SecretKey> IdentityStore::load_secret_key(const Identity& identity,
                                                         std::optional<std::string_view> password) const {
    const fs::path dir = identity_dir(identity);
    if (auto trusted = check_trusted_directory(dir, owner_); !trusted)
        return std::unexpected(std::move(trusted.error()));
    const fs::path file = dir / kSecretFile;
    auto text = read_record_file(file, owner_);
    if (!text) {
        if (text.error().io_error() == std::errc::no_such_file_or_directory) {
            return std::unexpected(IdentityError::no_secret_key(identity.name));
        }
        return std::unexpected(std::move(text.error()));
    }
    auto record = detail::read_secret_key(*text);
    wipe(*text);
    if (!record) return std::unexpected(in_file(std::move(record.error()), file));
    auto secret = unprotect(*record, password);
    if (!secret) return std::unexpected(in_file(std::move(secret.error()), file));
    if (auto owned = refuse_foreign_secret(identity, *secret); !owned) return std::unexpected(std::move(owned.error()));
    return secret;
}

namespace {

// Visits the "identity.toml" record of every subdirectory of the root, in
// listing order, until `visit` returns true. A record that cannot be read
// ends the walk with its error.
template <class Visit>
IdentityResult<void> walk_identity_records(const fs::path& root, ::uid_t owner, Visit&& visit) {
    if (auto trusted = check_trusted_directory(root, owner); !trusted) return trusted;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        // Hidden entries: the store's lock file and identities still being
        // created under a temporary name.
        if (entry.path().filename().native().starts_with('.')) continue;
        std::error_code status_ec;
        const bool is_dir = entry.is_directory(status_ec);  // follows symbolic links
        if (status_ec && status_ec != std::errc::no_such_file_or_directory &&
            status_ec != std::errc::too_many_symbolic_link_levels) {
            return std::unexpected(IdentityError::io(status_ec, entry.path().string()));
        }
        if (!is_dir) continue;
        const fs::path file = entry.path() / kIdentityFile;
        auto text = read_record_file(file, owner);
        if (!text) {
            // No record here: nothing at that name, a link that leads
            // nowhere or in a loop, or something that is not a file.
            const std::error_code& why = text.error().io_error();
            if (why == std::errc::no_such_file_or_directory || why == std::errc::too_many_symbolic_link_levels ||
                why == std::errc::not_a_directory || why == make_error_code(StoreFileFault::NotRegularFile)) {
                continue;
            }
            return std::unexpected(std::move(text.error()));
        }
        // A record is only as trusted as the directory it is in.
        if (auto trusted = check_trusted_directory(entry.path(), owner); !trusted) return trusted;
        auto record = detail::read_identity(*text);
        if (!record) return std::unexpected(in_file(std::move(record.error()), file));
        if (visit(*record, entry.path())) return {};
    }
    if (ec) return std::unexpected(IdentityError::io(ec, root.string()));
    return {};
}

}  // namespace

IdentityResult<Identity> IdentityStore::load_by_name(std::string_view name) const {
    auto found = find_by_name(name);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->record.to_identity();
}

IdentityResult<Identity> IdentityStore::load_by_id(const IdentityId& id) const {
    std::optional<IdentityResult<Identity>> found;
    auto walked = walk_identity_records(root_, owner_, [&](const StoredIdentity& record, const fs::path&) {
        auto identity = record.to_identity();
        if (identity && identity->id != id) return false;
        found = std::move(identity);
        return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (found) return std::move(*found);
    return std::unexpected(IdentityError::not_found(id.to_did()));
}

IdentityResult<IdentityStore::FoundIdentity> IdentityStore::find_by_name(std::string_view name) const {
    std::optional<FoundIdentity> found;
    SimilarNames similar(name);
    auto walked = walk_identity_records(root_, owner_, [&](const StoredIdentity& record, const fs::path& dir) {
        if (record.name != name) {
            similar.consider(record.name);
            return false;
        }
        found = FoundIdentity{record, dir};
        return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (found) return std::move(*found);
    return std::unexpected(IdentityError::not_found(std::string(name), similar.names()));
}

IdentityResult<std::vector<Identity>> IdentityStore::list_identities() const {
    std::vector<Identity> all;
    std::optional<IdentityError> failed;
    auto walked = walk_identity_records(root_, owner_, [&](const StoredIdentity& record, const fs::path&) {
        auto identity = record.to_identity();
        if (!identity) {
            failed = std::move(identity.error());
            return true;
        }
        all.push_back(std::move(*identity));
        return false;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (failed) return std::unexpected(std::move(*failed));
    std::stable_sort(all.begin(), all.end(), [](const Identity& a, const Identity& b) { return a.name < b.name; });
    return all;
}

}  // namespace quorix::identity
