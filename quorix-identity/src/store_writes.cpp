#include "store_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

fs::path locked_temporary_name(const fs::path& target) {
    return fs::path(temporary_name(target).native() + std::string(kLockedSuffix));
}

std::optional<WriterName> writer_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    WriterName writer;
    if (name.ends_with(kLockedSuffix)) {
        name.remove_suffix(kLockedSuffix.size());
        writer.locked = true;
    }
    const std::size_t random_dash = name.rfind('-');
    if (random_dash == std::string_view::npos || name.size() - random_dash - 1 != 16) return std::nullopt;
    for (const char c : name.substr(random_dash + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    const std::string_view before = name.substr(0, random_dash);
    const std::size_t pid_dash = before.rfind('-');
    if (pid_dash == std::string_view::npos || pid_dash + 1 < prefix.size()) return std::nullopt;
    const std::string_view digits = before.substr(pid_dash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), writer.pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || writer.pid <= 0) {
        return std::nullopt;
    }
    return writer;
}

bool untouched_for(const struct ::stat& st, std::chrono::minutes how_long) {
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - modified > how_long;
}

namespace {

// How long an entry whose writer held no lock must have been left
// untouched before it counts as left behind. The pid alone does not tell:
// a writer in another PID namespace (a container sharing the store) has a
// pid that means nothing here, yet is alive. Every write finishes within
// seconds, so a temporary untouched this long is a leftover.
constexpr std::chrono::minutes kStaleAfter{10};

thread_local WriteBatchState* open_batch = nullptr;

// Whether the open file holds bytes, or the open directory an entry.
bool holds_something(int fd, const struct ::stat& st) {
    if (S_ISREG(st.st_mode)) return st.st_size > 0;
    if (!S_ISDIR(st.st_mode)) return false;
    const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return false;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return false;
    }
    bool any = false;
    while (const ::dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    ::closedir(dir);
    return any;
}

// The rule for entries whose writer held no lock (see claim_left_behind).
bool gone_by_age(const WriterName& writer, const struct ::stat& st, Leftover kind) {
    const bool silent = ::kill(writer.pid, 0) != 0 && errno == ESRCH;
    const bool old = untouched_for(st, kStaleAfter);
    return kind == Leftover::Temporary ? silent && old : silent || old;
}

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

IdentityResult<WriterTemporary> create_writer_temporary(const fs::path& target, ::mode_t mode) {
    bool lockable = true;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temp = lockable ? locked_temporary_name(target) : temporary_name(target);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(file_error(errno, target));
        }
        if (!lockable) return WriterTemporary{temp, fd, false};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return WriterTemporary{temp, fd, true};
        // Taken in the instant before this lock by another open file (a
        // later writer judging it, as it holds nothing yet): a fresh name.
        // A file system without locks: a temporary judged by age.
        const int err = errno;
        ::unlink(temp.c_str());
        ::close(fd);
        if (err != EWOULDBLOCK && err != EINTR) lockable = false;
    }
    return std::unexpected(file_error(EEXIST, target));
}

LeftBehind::~LeftBehind() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

LeftBehind claim_left_behind(int dir_fd, const char* name, Leftover kind) {
    const auto writer = writer_name(name, kind == Leftover::Temporary ? ".tmp-" : ".batch-");
    if (!writer || writer->pid == ::getpid()) return {};
    struct ::stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // Only files and directories are opened (a device could act on being
    // opened); anything else, or what does not open, holds no lock: by age.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return LeftBehind(gone_by_age(*writer, st, kind), -1);
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return LeftBehind(errno != ENOENT && gone_by_age(*writer, st, kind), -1);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by another open file: its writer is alive. A file system
        // without locks: by age.
        const int err = errno;
        const bool gone = err != EWOULDBLOCK && ::fstat(fd, &st) == 0 && gone_by_age(*writer, st, kind);
        ::close(fd);
        return LeftBehind(gone, -1);
    }
    LeftBehind claimed(true, fd);
    if (::fstat(fd, &st) != 0) return {};
    // Holding bytes (a directory: entries), an entry of the locked form was
    // locked by its writer before the first of them, and this lock says the
    // writer has let go. One that holds nothing may be in the instant
    // between its creation and its writer's lock.
    if (writer->locked && holds_something(fd, st)) return claimed;
    if (gone_by_age(*writer, st, kind)) return claimed;
    return {};
}

void remove_stale_temporaries(const fs::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> candidates;
    while (const ::dirent* entry = ::readdir(listing)) {
        if (writer_name(entry->d_name, ".tmp-")) candidates.emplace_back(entry->d_name);
    }
    const int dir_fd = ::dirfd(listing);
    for (const auto& name : candidates) {
        const LeftBehind verdict = claim_left_behind(dir_fd, name.c_str(), Leftover::Temporary);
        if (!verdict.gone()) continue;
        struct ::stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            std::error_code ec;
            fs::remove_all(dir / name, ec);  // does not follow symbolic links
        } else {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
    }
    ::closedir(listing);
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

    auto made = create_writer_temporary(target, create_mode);
    if (!made) return std::unexpected(std::move(made.error()));
    const fs::path temp = made->path;
    FileDescriptor file(made->fd);
    auto fail = [&](int err) -> IdentityResult<void> {
        file.close();
        ::unlink(temp.c_str());
        return std::unexpected(io_error(err));
    };
    // The lock lasts until the temporary is renamed away or removed: past
    // the close that reports the errors of writing.
    FileDescriptor held(made->locked ? ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0) : -1);
    if (made->locked && held.get() < 0) return fail(errno);
    const int fd = file.get();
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

IdentityResult<WriterTemporary> create_writer_directory(const fs::path& target) {
    bool lockable = true;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temp = lockable ? locked_temporary_name(target) : temporary_name(target);
        if (::mkdir(temp.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(file_error(errno, temp));
        }
        if (!lockable) return WriterTemporary{temp, -1, false};
        const int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return WriterTemporary{temp, fd, true};
        // As for a file (create_writer_temporary); a directory that does
        // not open is made again under a name judged by age.
        const int err = fd >= 0 ? errno : EBADF;
        ::rmdir(temp.c_str());
        if (fd >= 0) ::close(fd);
        if (err != EWOULDBLOCK && err != EINTR) lockable = false;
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
    // Locked before it takes its hidden name, as a directory being built
    // is, so that a remover killed halfway leaves it to the next writer.
    FileDescriptor held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool locked = held.get() >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0;
    const fs::path hidden = locked ? locked_temporary_name(dir) : temporary_name(dir);
    if (::rename(dir.c_str(), hidden.c_str()) != 0) return std::unexpected(file_error(errno, dir));
    (void)fsync_directory(dir.parent_path());
    std::error_code ec;
    fs::remove_all(hidden, ec);  // best effort; does not follow symbolic links
    return {};
}

}  // namespace quorix::identity::detail
