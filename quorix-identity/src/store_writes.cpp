#include "store_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorix::identity::detail {

namespace fs = std::filesystem;

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::array<std::uint8_t, 16> raw{};
    bytes = std::min(bytes, raw.size());
    if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
        std::random_device device;
        for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<std::uint8_t>(device());
    }
    return lower_hex(std::span(raw).first(bytes));
}

fs::path temporary_name(const fs::path& target) {
    std::string stem = target.filename().native();
    if (stem.size() > 64) stem.resize(64);  // keep the temporary name within NAME_MAX
    return target.parent_path() / (".tmp-" + stem + "-" + std::to_string(::getpid()) + "-" + random_hex(8));
}

std::optional<::pid_t> writer_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::size_t random_dash = name.rfind('-');
    if (random_dash == std::string_view::npos || name.size() - random_dash - 1 != 16) return std::nullopt;
    for (const char c : name.substr(random_dash + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    const std::string_view before = name.substr(0, random_dash);
    const std::size_t pid_dash = before.rfind('-');
    if (pid_dash == std::string_view::npos || pid_dash + 1 < prefix.size()) return std::nullopt;
    const std::string_view digits = before.substr(pid_dash + 1);
    ::pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || pid <= 0) return std::nullopt;
    return pid;
}

bool untouched_for(const struct ::stat& st, std::chrono::minutes how_long) {
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - modified > how_long;
}

namespace {

// How long a temporary file must have been left untouched before a writer
// whose pid does not answer counts as gone. The pid alone does not tell:
// a writer in another PID namespace (a container sharing the store) has a
// pid that means nothing here, yet is alive. Every write finishes within
// seconds, so a temporary untouched this long is a leftover.
constexpr std::chrono::minutes kStaleAfter{10};

thread_local WriteBatchState* open_batch = nullptr;

// A directory listed this large (its stat's size) is no longer swept on
// every write: the listing would make each write cost as much as the
// directory holds. It is swept when the delegate journal is rewritten,
// which happens once per as many writes as the journal has entries.
constexpr ::off_t kSweptOnEveryWrite = 64 * 1024;

bool cheap_to_sweep(const fs::path& dir) {
    struct ::stat st {};
    return ::stat(dir.c_str(), &st) == 0 && st.st_size <= kSweptOnEveryWrite;
}

}  // namespace

WriteBatchState* current_write_batch() noexcept { return open_batch; }
void set_current_write_batch(WriteBatchState* batch) noexcept { open_batch = batch; }

void remove_stale_temporaries(const fs::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> candidates;
    while (const ::dirent* entry = ::readdir(listing)) {
        const auto owner = writer_pid(entry->d_name, ".tmp-");
        if (!owner || *owner == ::getpid()) continue;
        if (::kill(*owner, 0) != 0 && errno == ESRCH) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& name : candidates) {
        const fs::path path = dir / name;
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !untouched_for(st, kStaleAfter)) continue;
        std::error_code ec;
        if (S_ISDIR(st.st_mode)) {
            fs::remove_all(path, ec);  // does not follow symbolic links
        } else {
            ::unlink(path.c_str());
        }
    }
}

IdentityResult<void> write_file_replacing(const fs::path& target, std::string_view bytes, Mode mode, Replace replace) {
    const fs::path dir = target.parent_path();
    // Failures name the file being written.
    auto io_error = [&](int err) { return file_error(err, target); };
    const ::mode_t create_mode = mode == Mode::OwnerOnly ? 0600 : 0644;
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    WriteBatchState* batch = current_write_batch();
    if ((batch == nullptr || batch->swept.insert(where).second) && cheap_to_sweep(where)) {
        remove_stale_temporaries(where);
    }

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temporary_name(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(io_error(errno));
    }
    if (fd < 0) return std::unexpected(io_error(EEXIST));

    FileDescriptor file(fd);
    auto fail = [&](int err) -> IdentityResult<void> {
        file.close();
        ::unlink(temp.c_str());
        return std::unexpected(io_error(err));
    };
    if (mode == Mode::OwnerOnly && ::fchmod(fd, 0600) != 0) return fail(errno);
    if (auto written = write_all(fd, bytes); !written) return fail(written.error().io_error().value());
    if (batch == nullptr && ::fsync(fd) != 0) return fail(errno);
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

IdentityResult<fs::path> make_temporary_directory(const fs::path& target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path temp = temporary_name(target);
        if (::mkdir(temp.c_str(), 0755) == 0) return temp;
        if (errno != EEXIST) return std::unexpected(file_error(errno, temp));
    }
    return std::unexpected(file_error(EEXIST, target.parent_path()));
}

IdentityResult<void> rename_directory_into_place(const fs::path& temp, const fs::path& target) {
    int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // No RENAME_NOREPLACE here: rename will not replace a directory
        // that holds files, and callers found target missing under the lock.
        rc = ::rename(temp.c_str(), target.c_str());
    }
    if (rc != 0) return std::unexpected(file_error(errno, target));
    return {};
}

IdentityResult<void> remove_directory(const fs::path& dir) {
    const fs::path hidden = temporary_name(dir);
    if (::rename(dir.c_str(), hidden.c_str()) != 0) return std::unexpected(file_error(errno, dir));
    (void)fsync_directory(dir.parent_path());
    std::error_code ec;
    fs::remove_all(hidden, ec);  // best effort; does not follow symbolic links
    return {};
}

}  // namespace quorix::identity::detail
