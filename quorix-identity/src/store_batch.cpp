// Write batches: many writes to the delegations directory flushed to disk
// together, and the repair of a batch that a crash of the machine cut short.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "quorix/identity/store.hpp"
#include "store_errors.hpp"
#include "store_files.hpp"
#include "store_layout.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

using detail::WriteBatchState;

namespace {

constexpr std::string_view kBatchPrefix = ".batch-";

// Whether a file holds what only an interrupted write leaves: nothing, or
// a NUL byte (which no document has). Read without blocking and at most
// kMaxStoredDocumentSize bytes; anything that cannot be read is left be.
bool cut_short(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    detail::FileDescriptor file(fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size == 0) return true;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxStoredDocumentSize) return false;
    char buffer[8192];
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        const ::ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (std::memchr(buffer, '\0', static_cast<std::size_t>(got)) != nullptr) return true;
        left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(got));
    }
    return false;
}

// Removes the documents of `dir` changed at or after `since` that an
// interrupted write left cut short; whether any was removed. Revocations
// (markers, and those kept in pending/) stay whatever they hold: a marker
// revokes by its presence alone, an empty one too, and a revocation that
// cannot be read is a doubt, which denies.
bool remove_cut_short(const fs::path& dir, const struct ::timespec& since) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return false;
    bool removed = false;
    while (const ::dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(detail::kJsonSuffix) || name.ends_with(detail::kRevocationSuffix)) continue;
        struct ::stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const bool changed_since = st.st_ctim.tv_sec > since.tv_sec ||
                                   (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec >= since.tv_nsec);
        if (changed_since && cut_short(::dirfd(listing), entry->d_name) &&
            ::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) {
            removed = true;
        }
    }
    ::closedir(listing);
    return removed;
}

// Repairs what the batches that are over left in `dir` and `pending`, and
// removes their markers.
IdentityResult<void> repair_batches(const fs::path& dir, const fs::path& pending) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return std::unexpected(detail::file_error(errno, dir));
    std::vector<std::string> markers;
    while (const ::dirent* entry = ::readdir(listing)) {
        if (detail::writer_name(entry->d_name, kBatchPrefix)) markers.emplace_back(entry->d_name);
    }
    // A batch is over when its writer is gone, judged as a temporary's
    // writer is; the verdict holds the marker's lock until it is removed.
    struct Over {
        std::string name;
        struct ::stat st;
        detail::LeftBehind verdict;
    };
    std::vector<Over> over;
    for (auto& name : markers) {
        struct ::stat st {};
        if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        auto verdict = detail::claim_left_behind(::dirfd(listing), name.c_str(), detail::Leftover::BatchMarker);
        if (verdict.gone()) over.push_back(Over{std::move(name), st, std::move(verdict)});
    }
    ::closedir(listing);
    if (over.empty()) return {};
    for (const auto& [name, st, verdict] : over) {
        // Time stamps may be coarser than the clock: a second's margin.
        struct ::timespec since = st.st_mtim;
        since.tv_sec -= 1;
        (void)remove_cut_short(dir, since);
        if (remove_cut_short(pending, since)) {
            if (auto flushed = detail::fsync_directory(pending); !flushed) return flushed;
        }
        if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(detail::file_error(errno, dir / name));
        }
    }
    return detail::fsync_directory(dir);
}

// The delegations directories this process looked at for batches cut
// short. Files are cut short only by a crash of the machine, after which
// every process is a new one: one look per process and directory is
// enough, and a batch need not read the whole directory.
class LookedAt {
public:
    // The directory by its path and its inode (a path can name a new
    // directory, an inode number be given again).
    using Key = std::tuple<::dev_t, ::ino_t, std::string>;
    static std::optional<Key> key(const fs::path& dir) {
        struct ::stat st {};
        if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
        return Key{st.st_dev, st.st_ino, dir.lexically_normal().string()};
    }
    bool contains(const std::optional<Key>& key) {
        const std::lock_guard hold(mutex_);
        return key && looked_.contains(*key);
    }
    void add(const std::optional<Key>& key) {
        const std::lock_guard hold(mutex_);
        if (key) looked_.insert(*key);
    }

private:
    std::mutex mutex_;
    std::set<Key> looked_;
};

LookedAt& looked_at() {
    static LookedAt* looked = new LookedAt();  // never destroyed: used until the process ends
    return *looked;
}

}  // namespace

IdentityStore::WriteBatch::WriteBatch(std::unique_ptr<WriteBatchState> state) noexcept : state_(std::move(state)) {}

IdentityStore::WriteBatch::WriteBatch(WriteBatch&& other) noexcept = default;

IdentityStore::WriteBatch::~WriteBatch() {
    if (state_) (void)commit();
}

IdentityResult<void> IdentityStore::WriteBatch::commit() {
    if (!state_) return {};
    const std::unique_ptr<WriteBatchState> state = std::move(state_);
    if (detail::current_write_batch() == state.get()) detail::set_current_write_batch(nullptr);
    const fs::path dir = state->marker.parent_path();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(detail::file_error(errno, dir));
    detail::FileDescriptor guard(fd);
    // One flush for every file the batch wrote, then the directories.
    if (::syncfs(fd) != 0) return std::unexpected(detail::file_error(errno, dir));
    for (const auto& written : state->to_flush) {
        if (auto flushed = detail::fsync_directory(written); !flushed) return flushed;
    }
    if (::unlink(state->marker.c_str()) != 0) return std::unexpected(detail::file_error(errno, state->marker));
    return detail::fsync_directory(dir);
}

IdentityResult<IdentityStore::WriteBatch> IdentityStore::begin_write_batch() const {
    if (detail::current_write_batch() != nullptr) {
        return std::unexpected(IdentityError::io(std::make_error_code(std::errc::device_or_resource_busy),
                                                 "a write batch is open on this thread already"));
    }
    const fs::path dir = delegations_dir();
    if (auto trusted = detail::check_trusted_directory(root_, owner_); !trusted) return std::unexpected(trusted.error());
    if (auto made = detail::make_directories(dir); !made) return std::unexpected(made.error());
    if (auto trusted = detail::check_trusted_directory(dir, owner_); !trusted) return std::unexpected(trusted.error());
    if (const auto key = LookedAt::key(dir); !looked_at().contains(key)) {
        auto lock = lock_delegations();
        if (!lock) return std::unexpected(std::move(lock.error()));
        if (auto repaired = repair_batches(dir, pending_revocations_dir()); !repaired) {
            return std::unexpected(repaired.error());
        }
        looked_at().add(key);
    }

    // The marker is locked while the batch is open (see
    // detail::create_writer_temporary) and holds a line, written once the
    // lock is held: a later batch takes a marker whose lock it can take for
    // one whose writer is gone.
    auto state = std::make_unique<WriteBatchState>();
    bool lockable = true;
    for (int attempt = 0; attempt < 16 && state->marker_lock < 0; ++attempt) {
        state->marker = dir / (std::string(kBatchPrefix) + std::to_string(::getpid()) + "-" + detail::random_hex(8) +
                               std::string(lockable ? detail::kLockedSuffix : ""));
        const int fd = ::open(state->marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(detail::file_error(errno, state->marker));
        }
        if (!lockable || ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            state->marker_lock = fd;
            break;
        }
        const int err = errno;
        ::unlink(state->marker.c_str());
        ::close(fd);
        if (err != EWOULDBLOCK && err != EINTR) lockable = false;
    }
    if (state->marker_lock < 0) return std::unexpected(detail::file_error(EEXIST, dir));
    // The marker is on disk before anything the batch writes.
    const std::string line = "write batch of process " + std::to_string(::getpid()) + "\n";
    if (auto written = detail::write_all(state->marker_lock, line); !written || ::fsync(state->marker_lock) != 0) {
        const int err = written ? errno : written.error().io_error().value();
        ::unlink(state->marker.c_str());
        return std::unexpected(detail::file_error(err, state->marker));
    }
    if (auto flushed = detail::fsync_directory(dir); !flushed) {
        ::unlink(state->marker.c_str());
        return std::unexpected(flushed.error());
    }
    detail::set_current_write_batch(state.get());
    return WriteBatch(std::move(state));
}

}  // namespace quorix::identity
