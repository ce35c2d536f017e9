#include "quorix/identity/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include <unicode/uchar.h>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/names.hpp"
#include "toml_records.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "config.toml";
constexpr std::string_view kIdentityFile = "identity.toml";
constexpr std::string_view kSecretFile = "secret.key";
constexpr std::string_view kDelegationsDir = "delegations";
constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kRevocationSuffix = ".revocation.json";

IdentityError io_error(int err) { return IdentityError::io(std::error_code(err, std::generic_category())); }

// ---------------------------------------------------------------------------
// File helpers

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports the error of close itself.
    int close() noexcept {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string random_hex(std::size_t bytes) {
    std::array<unsigned char, 16> raw{};
    bytes = std::min(bytes, raw.size());
    if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
        std::random_device device;
        for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<unsigned char>(device());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(kHex[raw[i] >> 4]);
        out.push_back(kHex[raw[i] & 0x0F]);
    }
    return out;
}

// An operating-system or store failure naming the file it concerns.
IdentityError file_error(int err, const fs::path& path) {
    return IdentityError::io(std::error_code(err, std::generic_category()), path.string());
}

IdentityError file_error(StoreFileFault fault, const fs::path& path) {
    return IdentityError::io(make_error_code(fault), path.string());
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> fsync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(file_error(errno, dir));
    FileDescriptor guard(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) {
        return std::unexpected(file_error(errno, dir));
    }
    return {};
}

// A hidden temporary name beside target: ".tmp-<name>-<pid>-<16 hex digits>".
// It never ends in ".json" (so no listing takes it for a certificate), and
// the pid tells later writers which process made it.
fs::path temporary_name(const fs::path& target) {
    std::string stem = target.filename().native();
    if (stem.size() > 64) stem.resize(64);  // keep the temporary name within NAME_MAX
    return target.parent_path() / (".tmp-" + stem + "-" + std::to_string(::getpid()) + "-" + random_hex(8));
}

// The writer's pid of a temporary name made by temporary_name; nothing for
// any other name.
std::optional<::pid_t> temporary_owner(std::string_view name) {
    if (!name.starts_with(".tmp-")) return std::nullopt;
    const std::size_t random_dash = name.rfind('-');
    if (random_dash == std::string_view::npos || name.size() - random_dash - 1 != 16) return std::nullopt;
    for (const char c : name.substr(random_dash + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    const std::string_view before = name.substr(0, random_dash);
    const std::size_t pid_dash = before.rfind('-');
    if (pid_dash == std::string_view::npos || pid_dash < 4) return std::nullopt;
    const std::string_view digits = before.substr(pid_dash + 1);
    ::pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || pid <= 0) return std::nullopt;
    return pid;
}

// How long a temporary file must have been left untouched before a writer
// whose pid does not answer counts as gone. The pid alone does not tell:
// a writer in another PID namespace (a container sharing the store) has a
// pid that means nothing here, yet is alive. Every write finishes within
// seconds, so a temporary untouched this long is a leftover.
constexpr std::chrono::minutes kStaleAfter{10};

// Whether a temporary entry was last modified longer than kStaleAfter ago.
bool untouched_for_long(const struct ::stat& st) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - modified > kStaleAfter;
}

// Removes the temporary files (and temporary identity directories) in dir
// that were left behind: their writer's pid does not answer here, and they
// have not been touched for kStaleAfter. Best effort: anything that cannot
// be examined or removed stays.
void remove_stale_temporaries(const fs::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> candidates;
    while (const ::dirent* entry = ::readdir(listing)) {
        const auto owner = temporary_owner(entry->d_name);
        if (!owner || *owner == ::getpid()) continue;
        if (::kill(*owner, 0) != 0 && errno == ESRCH) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& name : candidates) {
        const fs::path path = dir / name;
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !untouched_for_long(st)) continue;
        std::error_code ec;
        if (S_ISDIR(st.st_mode)) {
            fs::remove_all(path, ec);  // does not follow symbolic links
        } else {
            ::unlink(path.c_str());
        }
    }
}

// mkdir -p with mode 0755 for every directory it creates (less when the
// umask says so; never group- or other-writable).
Result<void> make_directories(const fs::path& dir) {
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(IdentityError::io(std::make_error_code(std::errc::not_a_directory), dir.string()));
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = make_directories(parent); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(file_error(err, dir));
    }
    return {};
}

enum class Replace { Always, Never };
enum class Mode { Default, OwnerOnly };

// Writes bytes to a hidden temporary file beside target (temporary_name),
// flushes it, renames it over target and flushes the directory. On failure
// the temporary file is removed and target is left as it was. With
// Replace::Never an existing target is kept and EEXIST reported. Files are
// created 0644 (0600 for Mode::OwnerOnly), never more whatever the umask.
// Temporary files that writers left behind are removed first.
Result<void> write_file_replacing(const fs::path& target, std::string_view bytes, Mode mode,
                                  Replace replace = Replace::Always) {
    const fs::path dir = target.parent_path();
    // Failures name the file being written.
    auto io_error = [&](int err) {
        return file_error(err, target);
    };
    const ::mode_t create_mode = mode == Mode::OwnerOnly ? 0600 : 0644;
    remove_stale_temporaries(dir.empty() ? fs::path(".") : dir);

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temporary_name(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(io_error(errno));
    }
    if (fd < 0) return std::unexpected(io_error(EEXIST));

    FileDescriptor file(fd);
    auto fail = [&](int err) -> Result<void> {
        file.close();
        ::unlink(temp.c_str());
        return std::unexpected(io_error(err));
    };
    if (mode == Mode::OwnerOnly && ::fchmod(fd, 0600) != 0) return fail(errno);
    if (auto written = write_all(fd, bytes); !written) return fail(written.error().io_error().value());
    if (::fsync(fd) != 0) return fail(errno);
    if (file.close() != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io_error(err));
    }

    int rc = 0;
    if (replace == Replace::Never) {
        rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // The file system cannot refuse to replace: a hard link can.
            rc = ::link(temp.c_str(), target.c_str());
            if (rc == 0) ::unlink(temp.c_str());
        }
    } else {
        rc = ::rename(temp.c_str(), target.c_str());
    }
    if (rc != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io_error(err));
    }
    return fsync_directory(dir);
}

// A record's parse error, naming the file it was read from.
IdentityError in_file(IdentityError error, const fs::path& path) {
    if (!error.is(IdentityError::Kind::Serialization)) return error;
    std::string text = error.text();
    text.append(": ");
    text.append(path.string());
    return IdentityError::serialization(std::move(text));
}

// Moves text into a larger buffer, wiping the old one (the text may be secret).
void grow_wiping(std::string& text, std::size_t size) {
    std::string larger;
    larger.resize(size);
    std::copy(text.begin(), text.end(), larger.begin());
    OPENSSL_cleanse(text.data(), text.size());
    text.swap(larger);
}

// Why a store file or directory, by its status, is not trusted: others
// than the store's owner could have written it. Like ssh, anything group-
// or other-writable, or owned by a user other than the store's owner (the
// owner of its root directory) and root.
std::optional<StoreFileFault> distrust(const struct ::stat& st, ::uid_t owner) noexcept {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return StoreFileFault::WritableByOthers;
    if (st.st_uid != owner && st.st_uid != 0) return StoreFileFault::ForeignOwner;
    return std::nullopt;
}

// Refuses a directory of the store that is not trusted (distrust), naming
// it. One that cannot be examined passes: reading it fails on its own.
Result<void> check_trusted_directory(const fs::path& dir, ::uid_t owner) {
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {};
    if (const auto fault = distrust(st, owner)) return std::unexpected(file_error(*fault, dir));
    return {};
}

// Reads a store file without ever blocking and without reading more than
// limit bytes: the path is opened non-blocking (following symbolic links),
// and only a regular file of at most limit bytes is read. Anything else is
// an Io error naming the file: the open's own error (ENOENT, ELOOP, ...),
// NotRegularFile, WritableByOthers or ForeignOwner (see distrust), or
// TooLarge (also for a file that grows past the limit while it is read).
// The buffer is wiped when reading fails.
//
// The file is `name` relative to the open directory dir_fd (AT_FDCWD: the
// working directory). `path` gives the path errors name; it is made only
// for an error, as lookups read many files that all read.
template <class PathOf>
Result<std::string> read_store_file_at(int dir_fd, const char* name, PathOf&& path, std::size_t limit,
                                       ::uid_t owner) {
    // errno is taken before the path is made, which may allocate.
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(file_error(err, path()));
    }
    FileDescriptor file(fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        return std::unexpected(file_error(err, path()));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(StoreFileFault::NotRegularFile, path()));
    if (const auto fault = distrust(st, owner)) return std::unexpected(file_error(*fault, path()));
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
        return std::unexpected(file_error(StoreFileFault::TooLarge, path()));
    }
    std::string content;
    // One byte more than the file's size, so that the end is seen in one go.
    content.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (used > limit) {
                OPENSSL_cleanse(content.data(), content.size());
                return std::unexpected(file_error(StoreFileFault::TooLarge, path()));
            }
            grow_wiping(content, std::min(limit + 1, content.size() * 2));
        }
        const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            OPENSSL_cleanse(content.data(), content.size());
            return std::unexpected(file_error(err, path()));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // A regular file gives less than asked only at its end: reaching
        // the size fstat gave with room to spare needs no further read.
        if (used == static_cast<std::size_t>(st.st_size) && used < content.size()) break;
    }
    content.resize(used);
    return content;
}

Result<std::string> read_store_file(const fs::path& path, std::size_t limit, ::uid_t owner) {
    return read_store_file_at(AT_FDCWD, path.c_str(), [&] { return path; }, limit, owner);
}

// A TOML record of the store: bounded, and UTF-8 text before it is TOML.
Result<std::string> read_record_file(const fs::path& path, ::uid_t owner) {
    auto text = read_store_file(path, kMaxStoredRecordSize, owner);
    if (text && !detail::is_valid_utf8(*text)) {
        OPENSSL_cleanse(text->data(), text->size());
        return std::unexpected(file_error(StoreFileFault::NotUtf8, path));
    }
    return text;
}

// Erases a text that held secret material.
void wipe(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe(codec::Bytes& bytes) noexcept {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// ---------------------------------------------------------------------------
// Names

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

const char* type_text(IdentityType type) noexcept {
    switch (type) {
        case IdentityType::User: return "user";
        case IdentityType::Agent: return "agent";
        case IdentityType::Delegated: return "delegated";
    }
    return "user";
}

// ---------------------------------------------------------------------------
// Secret-key protection: scrypt derives a 32-byte key from the password, and
// ChaCha20-Poly1305 seals the seed, with the encryption name as associated
// data. The scrypt parameters are part of that name.

constexpr std::string_view kNoEncryption = "none";
constexpr std::string_view kScryptPrefix = "scrypt-n";
constexpr std::string_view kCipherSuffix = "+chacha20-poly1305";
constexpr int kLogN = 15;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kDerivedKeyLength = 32;

struct ScryptParams {
    int log_n;
    std::uint32_t r;
    std::uint32_t p;
};

std::string encryption_name(const ScryptParams& params) {
    return std::string(kScryptPrefix) + std::to_string(params.log_n) + "-r" + std::to_string(params.r) + "-p" +
           std::to_string(params.p) + std::string(kCipherSuffix);
}

// Reads a decimal number without sign or leading zeros at the front of text.
std::optional<std::uint32_t> take_number(std::string_view& text) {
    std::size_t len = 0;
    while (len < text.size() && text[len] >= '0' && text[len] <= '9') ++len;
    if (len == 0 || len > 4 || (len > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + len, value);
    text.remove_prefix(len);
    return value;
}

bool take_literal(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// Parameters beyond these bounds are refused rather than attempted: at most
// 256 MiB of scrypt memory and a bounded amount of work.
std::optional<ScryptParams> parse_encryption_name(std::string_view name) {
    if (!take_literal(name, kScryptPrefix)) return std::nullopt;
    const auto log_n = take_number(name);
    if (!log_n || !take_literal(name, "-r")) return std::nullopt;
    const auto r = take_number(name);
    if (!r || !take_literal(name, "-p")) return std::nullopt;
    const auto p = take_number(name);
    if (!p || name != kCipherSuffix) return std::nullopt;
    if (*log_n < 10 || *log_n > 20 || *r < 1 || *r > 32 || *p < 1 || *p > 16) return std::nullopt;
    const std::uint64_t memory = 128ull * *r * (1ull << *log_n);
    if (memory > (256ull << 20)) return std::nullopt;
    return ScryptParams{static_cast<int>(*log_n), *r, *p};
}

// Wipes the derived key when it goes out of scope.
struct DerivedKey {
    std::array<unsigned char, kDerivedKeyLength> bytes{};
    ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool derive_key(std::string_view password, std::span<const unsigned char> salt, const ScryptParams& params,
                DerivedKey& out) {
    static const char kEmpty = 0;
    const std::uint64_t n = 1ull << params.log_n;
    const std::uint64_t max_memory = 128ull * params.r * (n + 2) + 128ull * params.r * params.p + 65536;
    return EVP_PBE_scrypt(password.empty() ? &kEmpty : password.data(), password.size(), salt.data(), salt.size(),
                          n, params.r, params.p, max_memory, out.bytes.data(), out.bytes.size()) == 1;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

IdentityError protection_failed() {
    return IdentityError::serialization("the secret key could not be protected with the password");
}

Result<StoredSecretKey> protect(const SecretKey& secret, std::string_view password) {
    const ScryptParams params{kLogN, kScryptR, kScryptP};
    const std::string name = encryption_name(params);
    std::array<unsigned char, kSaltLength> salt{};
    std::array<unsigned char, kNonceLength> nonce{};
    if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(nonce.data(), nonce.size()) != 1) {
        return std::unexpected(protection_failed());
    }
    DerivedKey key;
    if (!derive_key(password, salt, params, key)) return std::unexpected(protection_failed());

    const auto& seed = secret.as_bytes();
    std::array<unsigned char, SecretKey::kLength + kTagLength> sealed{};
    CipherContext cipher;
    int len = 0;
    int final_len = 0;
    const bool ok =
        cipher.ctx != nullptr &&
        EVP_EncryptInit_ex(cipher.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, sealed.data(), &len, seed.data(), static_cast<int>(seed.size())) == 1 &&
        len == static_cast<int>(seed.size()) &&
        EVP_EncryptFinal_ex(cipher.ctx, sealed.data() + len, &final_len) == 1 && final_len == 0 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                            sealed.data() + seed.size()) == 1;
    if (!ok) return std::unexpected(protection_failed());

    StoredSecretKey record;
    record.data = codec::base64_encode(sealed);
    record.encryption = name;
    record.salt = codec::base64_encode(salt);
    record.nonce = codec::base64_encode(nonce);
    return record;
}

Result<codec::Bytes> decode_field(std::string_view field, std::string_view text, std::size_t expected_length) {
    auto bytes = codec::base64_decode(text);
    if (!bytes) {
        return std::unexpected(
            IdentityError::serialization("invalid base64 in `" + std::string(field) + "`: " + bytes.error()));
    }
    if (bytes->size() != expected_length) {
        const std::size_t got = bytes->size();
        wipe(*bytes);
        return std::unexpected(IdentityError::serialization("`" + std::string(field) + "` must hold " +
                                                            std::to_string(expected_length) + " bytes, got " +
                                                            std::to_string(got)));
    }
    return std::move(*bytes);
}

Result<SecretKey> unprotect(const StoredSecretKey& record, std::optional<std::string_view> password) {
    if (record.encryption == kNoEncryption) {
        auto seed = decode_field("data", record.data, SecretKey::kLength);
        if (!seed) return std::unexpected(std::move(seed.error()));
        SecretKey key = SecretKey::from_seed(std::span<const std::uint8_t, SecretKey::kLength>(seed->data(), SecretKey::kLength));
        wipe(*seed);
        return key;
    }
    const auto params = parse_encryption_name(record.encryption);
    if (!params) return std::unexpected(IdentityError::serialization("unsupported encryption: " + record.encryption));
    if (!record.salt) return std::unexpected(IdentityError::serialization("missing field `salt`"));
    if (!record.nonce) return std::unexpected(IdentityError::serialization("missing field `nonce`"));
    auto salt = decode_field("salt", *record.salt, kSaltLength);
    if (!salt) return std::unexpected(std::move(salt.error()));
    auto nonce = decode_field("nonce", *record.nonce, kNonceLength);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto sealed = decode_field("data", record.data, SecretKey::kLength + kTagLength);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (!password) return std::unexpected(IdentityError::password_required());

    DerivedKey key;
    if (!derive_key(*password, *salt, *params, key)) {
        return std::unexpected(IdentityError::serialization("the key derivation of the secret key failed"));
    }
    std::array<unsigned char, SecretKey::kLength> seed{};
    CipherContext cipher;
    int len = 0;
    int final_len = 0;
    const bool ok =
        cipher.ctx != nullptr &&
        EVP_DecryptInit_ex(cipher.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) == 1 &&
        EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), nonce->data()) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(record.encryption.data()),
                          static_cast<int>(record.encryption.size())) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, seed.data(), &len, sealed->data(), static_cast<int>(SecretKey::kLength)) == 1 &&
        len == static_cast<int>(SecretKey::kLength) &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                            sealed->data() + SecretKey::kLength) == 1 &&
        EVP_DecryptFinal_ex(cipher.ctx, seed.data() + len, &final_len) == 1;
    if (!ok) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return std::unexpected(IdentityError::invalid_password());
    }
    SecretKey secret = SecretKey::from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return secret;
}

// InvalidKey when the secret's public key is not the identity's: a secret
// key is only ever stored or given out beside its own public key.
Result<void> refuse_foreign_secret(const Identity& identity, const SecretKey& secret) {
    if (secret.public_key() == identity.public_key) return {};
    return std::unexpected(
        IdentityError::invalid_key("the secret key does not belong to the identity " + identity.name));
}

// Writes "secret.key" (mode 0600) into dir, protected by the password when
// there is one.
Result<void> write_secret_file(const fs::path& dir, const SecretKey& secret,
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

// ---------------------------------------------------------------------------
// Records

StoreConfig StoreConfig::create() { return StoreConfig{}; }

std::uint32_t default_version() { return 1; }

StoredSecretKey::~StoredSecretKey() { OPENSSL_cleanse(data.data(), data.size()); }

StoredIdentity StoredIdentity::from_identity(const Identity& identity, bool has_secret_key) {
    StoredIdentity record;
    record.id = identity.id.to_base32();
    record.name = identity.name;
    record.email = identity.email;
    record.public_key = identity.public_key.to_base32();
    record.identity_type = type_text(identity.identity_type);
    record.usage = identity.usage.to_string();
    record.metadata = identity.metadata;
    if (identity.delegated_by) record.delegated_by = identity.delegated_by->to_base32();
    record.has_secret_key = has_secret_key;
    return record;
}

Result<Identity> StoredIdentity::to_identity() const {
    auto key = PublicKey::from_base32(public_key);
    if (!key) return std::unexpected(std::move(key.error()));
    IdentityType type = IdentityType::User;
    if (identity_type == "agent") {
        type = IdentityType::Agent;
    } else if (identity_type == "delegated") {
        type = IdentityType::Delegated;
    }
    std::optional<IdentityId> delegator;
    if (delegated_by) {
        if (auto decoded = IdentityId::from_base32(*delegated_by)) delegator = *decoded;
    }
    return Identity{
        IdentityId::from_public_key(*key), name, email, *key, type, IdentityUsage::parse(usage), metadata, delegator,
    };
}

// ---------------------------------------------------------------------------
// Store

Result<IdentityStore> IdentityStore::open(const fs::path& root) {
    struct ::stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (auto made = make_directories(root); !made) return std::unexpected(std::move(made.error()));
        if (::stat(root.c_str(), &st) != 0) return std::unexpected(file_error(errno, root));
    }
    // The store belongs to the owner of its root; nothing is read from or
    // written into a store that others could have changed.
    const ::uid_t owner = st.st_uid;
    if (auto trusted = check_trusted_directory(root, owner); !trusted) return std::unexpected(std::move(trusted.error()));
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

fs::path IdentityStore::identity_dir(const Identity& identity) const {
    return root_ / (directory_component(identity.name) + "-" + identity.id.short_id());
}

namespace {

// The text of an identity record, refused when it is larger than the store
// reads back (kMaxStoredRecordSize): the error names the record's longest
// text field, which is what made it too large.
Result<std::string> identity_record_text(const StoredIdentity& record) {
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

Result<void> IdentityStore::save(const Identity& identity) const { return save_with_secret(identity, nullptr); }

Result<void> IdentityStore::save_with_secret(const Identity& identity, const SecretKey* secret,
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


Result<void> IdentityStore::write_identity_files(const fs::path& dir, const Identity& identity, const SecretKey* secret,
                                                 std::optional<std::string_view> password) const {
    auto text = identity_record_text(StoredIdentity::from_identity(identity, secret != nullptr));
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = write_file_replacing(dir / kIdentityFile, *text, Mode::Default); !written) return written;
    if (secret != nullptr) return write_secret_file(dir, *secret, password);
    return {};
}

Result<void> IdentityStore::save_secret_key(const Identity& identity, const SecretKey& secret,
                                            std::optional<std::string_view> password) const {
    if (auto owned = refuse_foreign_secret(identity, secret); !owned) return owned;
    const fs::path dir = identity_dir(identity);
    if (auto made = make_directories(dir); !made) return made;
    return write_secret_file(dir, secret, password);
}

namespace {

// The store's lock file, held exclusively by identity creation.
constexpr std::string_view kLockFile = ".lock";

// Opens (creating it 0600 when missing) and locks the store's lock file,
// waiting at most `wait` for another holder to let go (without bound when
// there is none); the lock lasts as long as the descriptor. Only the owner
// can open the file for writing, and an older one that others could open
// is made owner-only, so that no other user can hold the lock.
Result<int> lock_store(const fs::path& root, std::optional<std::chrono::milliseconds> wait) {
    const fs::path path = root / kLockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(file_error(errno, path));
    FileDescriptor file(fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(file_error(errno, path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(StoreFileFault::NotRegularFile, path));
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);

    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    for (;;) {
        if (::flock(fd, wait ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(file_error(errno, path));
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(file_error(StoreFileFault::LockHeld, path));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int locked = fd;
    (void)file.release();
    return locked;
}

}  // namespace

namespace {

// Makes a fresh hidden directory beside target (temporary_name), 0755.
Result<fs::path> make_temporary_directory(const fs::path& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path temp = temporary_name(target);
        if (::mkdir(temp.c_str(), 0755) == 0) return temp;
        if (errno != EEXIST) return std::unexpected(file_error(errno, temp));
    }
    return std::unexpected(file_error(EEXIST, target.parent_path()));
}

// Renames a finished directory into place without replacing anything there.
Result<void> rename_directory_into_place(const fs::path& temp, const fs::path& target) {
    int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // No RENAME_NOREPLACE here: rename will not replace a directory
        // that holds files, and callers found target missing under the lock.
        rc = ::rename(temp.c_str(), target.c_str());
    }
    if (rc != 0) return std::unexpected(file_error(errno, target));
    return {};
}

// Takes a directory out of sight at once (hidden names are never read) and
// then removes it. The rename is the commit: once hidden the directory
// counts as gone (flushing the parent afterwards is best effort), and a
// leftover is removed by a later writer once it counts as left behind. Fails
// only when dir is still in place.
Result<void> remove_directory(const fs::path& dir) {
    const fs::path hidden = temporary_name(dir);
    if (::rename(dir.c_str(), hidden.c_str()) != 0) return std::unexpected(file_error(errno, dir));
    (void)fsync_directory(dir.parent_path());
    std::error_code ec;
    fs::remove_all(hidden, ec);  // best effort; does not follow symbolic links
    return {};
}

// Builds a new directory at target whole or not at all: `fill` writes its
// files into a hidden temporary directory beside it, which is then renamed
// into place. The rename is the commit: flushing the parent afterwards is
// best effort, and a failure before it leaves nothing behind. Io (EEXIST)
// naming target when something is there already.
template <class Fill>
Result<void> build_directory(const fs::path& target, Fill&& fill) {
    struct ::stat st {};
    if (::lstat(target.c_str(), &st) == 0) return std::unexpected(file_error(EEXIST, target));
    const fs::path parent = target.parent_path();
    remove_stale_temporaries(parent);
    auto temp = make_temporary_directory(target);
    if (!temp) return std::unexpected(std::move(temp.error()));
    auto built = [&]() -> Result<void> {
        if (auto filled = fill(*temp); !filled) return filled;
        return rename_directory_into_place(*temp, target);
    }();
    if (!built) {
        std::error_code ec;
        fs::remove_all(*temp, ec);
        return built;
    }
    (void)fsync_directory(parent);
    return {};
}

// AlreadyExists when an identity called name is stored; the store's error
// when it cannot be searched.
Result<void> refuse_taken_name(const IdentityStore& store, std::string_view name) {
    auto existing = store.load_by_name(name);
    if (existing) return std::unexpected(IdentityError::already_exists(std::string(name)));
    if (!existing.error().is(IdentityError::Kind::NotFound)) return std::unexpected(std::move(existing.error()));
    return {};
}

// ConfusableName when another stored identity, other than the one called
// ignored, has a name that looks like name; the store's error when it cannot
// be listed.
Result<void> refuse_confusable_name(const IdentityStore& store, std::string_view name, NameCheck names,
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
        return std::unexpected(IdentityError::confusable_name("'" + std::string(name) +
                                                              "' can be confused with the identity '" + **similar + "'"));
    }
    return {};
}

// The files an identity directory may hold.
bool is_identity_file(std::string_view name) { return name == kIdentityFile || name == kSecretFile; }

}  // namespace

Result<void> IdentityStore::create_whole(const Identity& identity, const SecretKey* secret,
                                         std::optional<std::string_view> password, NameCheck names) const {
    if (auto usable = check_identity_name(identity.name); !usable) return usable;
    auto locked = lock_store(root_, lock_wait_);
    if (!locked) return std::unexpected(std::move(locked.error()));
    FileDescriptor lock(*locked);

    if (auto usable = check_new_name(identity.name, names); !usable) return usable;
    return build_directory(identity_dir(identity), [&](const fs::path& dir) {
        return write_identity_files(dir, identity, secret, password);
    });
}

Result<void> IdentityStore::check_new_name(std::string_view name, NameCheck names) const {
    if (auto usable = check_identity_name(name); !usable) return usable;
    if (auto untaken = refuse_taken_name(*this, name); !untaken) return untaken;
    return refuse_confusable_name(*this, name, names);
}

Result<void> IdentityStore::create_identity(const Identity& identity, const SecretKey& secret,
                                            std::optional<std::string_view> password, NameCheck names) const {
    if (auto owned = refuse_foreign_secret(identity, secret); !owned) return owned;
    return create_whole(identity, &secret, password, names);
}

Result<void> IdentityStore::add_public_identity(const Identity& identity, NameCheck names) const {
    return create_whole(identity, nullptr, std::nullopt, names);
}

Result<Identity> IdentityStore::rename_identity(std::string_view old_name, std::string_view new_name,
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
    auto built = build_directory(target, [&](const fs::path& dir) -> Result<void> {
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

Result<Identity> IdentityStore::delete_identity(std::string_view name) const {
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

Result<SecretKey> IdentityStore::load_secret_key(const Identity& identity,
                                                 std::optional<std::string_view> password) const {
    const fs::path dir = identity_dir(identity);
    if (auto trusted = check_trusted_directory(dir, owner_); !trusted) return std::unexpected(std::move(trusted.error()));
    const fs::path file = dir / kSecretFile;
    auto text = read_record_file(file, owner_);
    if (!text) return std::unexpected(std::move(text.error()));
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
Result<void> walk_identity_records(const fs::path& root, ::uid_t owner, Visit&& visit) {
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

Result<Identity> IdentityStore::load_by_name(std::string_view name) const {
    auto found = find_by_name(name);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->record.to_identity();
}

Result<Identity> IdentityStore::load_by_id(const IdentityId& id) const {
    std::optional<Result<Identity>> found;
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

Result<IdentityStore::FoundIdentity> IdentityStore::find_by_name(std::string_view name) const {
    std::optional<FoundIdentity> found;
    auto walked = walk_identity_records(root_, owner_, [&](const StoredIdentity& record, const fs::path& dir) {
        if (record.name != name) return false;
        found = FoundIdentity{record, dir};
        return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (found) return std::move(*found);
    return std::unexpected(IdentityError::not_found(std::string(name)));
}

Result<std::vector<Identity>> IdentityStore::list_identities() const {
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
    std::stable_sort(all.begin(), all.end(),
                     [](const Identity& a, const Identity& b) { return a.name < b.name; });
    return all;
}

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
    auto content =
        dir_fd_ >= 0
            ? read_store_file_at(dir_fd_, name.c_str(), [&] { return dir_ / name; }, kMaxStoredDocumentSize, owner_)
            : read_store_file(dir_ / name, kMaxStoredDocumentSize, owner_);
    if (!content) return std::nullopt;
    return std::move(*content);
}

Result<DelegationListing> IdentityStore::list_delegation_files() const {
    std::vector<DelegationListing::File> files;
    const fs::path dir = delegations_dir();
    struct ::stat st {};
    // Nothing there, or a link that leads nowhere or in a loop: no certificates.
    if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ELOOP)) {
        return DelegationListing(dir, -1, owner_, std::move(files));
    }
    if (auto trusted = check_delegations_trusted(*this, owner_); !trusted) return std::unexpected(trusted.error());

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string file_name = it->path().filename().native();
        if (!detail::is_valid_utf8(file_name)) continue;
        if (!file_name.ends_with(kJsonSuffix) || file_name.ends_with(kRevocationSuffix)) continue;
        std::string_view id = file_name;
        while (id.ends_with(kJsonSuffix)) id.remove_suffix(kJsonSuffix.size());
        const std::size_t id_length = id.size();
        files.push_back(DelegationListing::File{std::move(file_name), id_length});
    }
    if (ec) return std::unexpected(IdentityError::io(ec, dir.string()));
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id() < b.id(); });
    // Files are opened relative to the directory, without walking the
    // path again for each; should it not open, by their whole paths.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return DelegationListing(dir, dir_fd, owner_, std::move(files));
}

Result<std::vector<std::pair<std::string, std::string>>> IdentityStore::list_delegations() const {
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
