#pragma once

// Atomic writes: a file or a directory is built under a hidden temporary
// name beside its target and renamed into place, so that readers see it
// whole or not at all. Temporary files and directories left behind by
// writers that are gone are removed by later writers.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quorix/identity/error.hpp"
#include "store_errors.hpp"
#include "store_files.hpp"

namespace quorix::identity::detail {

// Bytes in lowercase hex.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// `bytes` (at most 16) random bytes in lowercase hex.
std::string random_hex(std::size_t bytes);

// A hidden temporary name beside target: ".tmp-<name>-<pid>-<16 hex digits>".
// It never ends in ".json" (so no listing takes it for a certificate), and
// the pid tells later writers which process made it. Its writer holds no
// lock on it (the delegate index's file, what is made where there are no
// locks, and every temporary of older versions of this program): it counts
// as left behind by the age rule (see claim_left_behind).
std::filesystem::path temporary_name(const std::filesystem::path& target);

// The name of a temporary whose writer holds a lock on it:
// temporary_name's with kLockedSuffix at the end.
inline constexpr std::string_view kLockedSuffix = "-locked";
std::filesystem::path locked_temporary_name(const std::filesystem::path& target);

// The writer of a name made as "<prefix>...-<pid>-<16 hex digits>", with
// kLockedSuffix or without (temporary_name's and locked_temporary_name's,
// or a write batch's marker); nothing for any other name.
struct WriterName {
    ::pid_t pid = 0;
    bool locked = false;  // of the locked form: its writer held a lock on it
};
std::optional<WriterName> writer_name(std::string_view name, std::string_view prefix);

// Whether an entry was last modified longer than `how_long` ago.
bool untouched_for(const struct ::stat& st, std::chrono::minutes how_long);

// A file of the locked form created beside target (O_EXCL, `mode` less the
// umask) and locked (flock, exclusively) before anything is written into
// it: while `fd` (or a duplicate of it) stays open, no later writer takes
// it for left behind, in this PID namespace or any other, and once it is
// closed, by exit or SIGKILL, the next one removes it. Where the file
// system has no such locks, the file has temporary_name's form and is
// judged by age (`locked` false). Io naming target on failure.
struct WriterTemporary {
    std::filesystem::path path;
    int fd = -1;  // open for writing; the caller closes it
    bool locked = false;
};
IdentityResult<WriterTemporary> create_writer_temporary(const std::filesystem::path& target, ::mode_t mode);

// What a writer leaves behind: temporaries (".tmp-"), or the marker of a
// write batch (".batch-"), which differ only in the age rule of the names
// their writer held no lock on.
enum class Leftover { Temporary, BatchMarker };

// The verdict of claim_left_behind: whether the entry's writer is gone,
// and a descriptor that holds the entry's lock (when one was taken) until
// the verdict is destroyed, so that the entry is removed while no one else
// can take it up.
class LeftBehind {
public:
    LeftBehind() = default;
    LeftBehind(bool gone, int lock_fd) noexcept : gone_(gone), lock_fd_(lock_fd) {}
    LeftBehind(LeftBehind&& other) noexcept : gone_(other.gone_), lock_fd_(std::exchange(other.lock_fd_, -1)) {}
    LeftBehind& operator=(LeftBehind&&) = delete;
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;
    ~LeftBehind();
    bool gone() const noexcept { return gone_; }

private:
    bool gone_ = false;
    int lock_fd_ = -1;
};

// Whether the writer of the entry `name` of the open directory dir_fd, a
// leftover of kind `kind`, is gone. Exact where its writer held a lock: an
// entry whose lock another open file holds is never gone (a writer alive in
// this PID namespace or any other; its pid means nothing then), and one of
// the locked form whose lock this takes and that holds bytes (a directory:
// an entry) is gone at once (its writer locked it before writing the first
// byte, and has let go). Every other entry whose lock this takes, or that cannot be locked
// (a link; a file system without locks), is judged as it was before writers
// locked: a temporary is gone when its pid does not answer here and it has
// not been touched for ten minutes (every write takes seconds), a batch's
// marker when its pid does not answer or it is ten minutes old. An entry
// named for this process is never gone (another thread's writer; some file
// systems give locks per process). Names of neither form are not leftovers.
LeftBehind claim_left_behind(int dir_fd, const char* name, Leftover kind);

// Removes the temporary files (and temporary identity directories) in dir
// whose writer is gone (claim_left_behind). Best effort: anything that
// cannot be examined or removed stays.
void remove_stale_temporaries(const std::filesystem::path& dir);

// A write batch open on this thread (IdentityStore::begin_write_batch).
// While one is open, writes go into place as always but leave flushing to
// the batch: the directories they flushed are recorded instead, and a
// directory's left-behind temporaries are swept on its first write only.
struct WriteBatchState {
    WriteBatchState() = default;
    WriteBatchState(const WriteBatchState&) = delete;
    WriteBatchState& operator=(const WriteBatchState&) = delete;
    ~WriteBatchState() {
        if (marker_lock >= 0) ::close(marker_lock);
    }
    std::filesystem::path marker;              // the batch's marker file
    int marker_lock = -1;                      // holds the marker's lock while the batch is open
    std::set<std::filesystem::path> to_flush;  // directories written in
    std::set<std::filesystem::path> swept;     // directories swept already
};
WriteBatchState* current_write_batch() noexcept;
void set_current_write_batch(WriteBatchState* batch) noexcept;

enum class Replace { Always, Never };
enum class Mode { Default, OwnerOnly };

// Writes bytes to a hidden temporary file beside target
// (create_writer_temporary, locked until it is renamed), flushes it,
// renames it over target and flushes the directory. On failure
// the temporary file is removed and target is left as it was. With
// Replace::Never an existing target is kept and EEXIST reported. Files are
// created 0644 (0600 for Mode::OwnerOnly), never more whatever the umask.
// Temporary files that writers left behind are removed first while the
// directory is small (see store_writes.cpp; a large one is swept as the
// delegate journal is rewritten). Within a
// write batch the flushes are the batch's (see WriteBatchState).
IdentityResult<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes, Mode mode,
                                          Replace replace = Replace::Always);

// Makes a fresh hidden directory beside target, 0755 (less the umask), of
// the locked form and locked (flock, through `fd`) before anything is put
// into it, as create_writer_temporary makes a file: `fd` (-1 when not
// `locked`) is a descriptor of the directory, which the caller closes once
// the directory is renamed into place or removed. Io naming what failed.
IdentityResult<WriterTemporary> create_writer_directory(const std::filesystem::path& target);

// Renames a finished directory into place without replacing anything there.
IdentityResult<void> rename_directory_into_place(const std::filesystem::path& temp,
                                                 const std::filesystem::path& target);

// Takes a directory out of sight at once (hidden names are never read) and
// then removes it. The rename is the commit: once hidden the directory
// counts as gone (flushing the parent afterwards is best effort), and a
// leftover is removed by a later writer once it counts as left behind. Fails
// only when dir is still in place.
IdentityResult<void> remove_directory(const std::filesystem::path& dir);

// Builds a new directory at target whole or not at all: `fill` writes its
// files into a hidden temporary directory beside it, which is then renamed
// into place. The rename is the commit: flushing the parent afterwards is
// best effort, and a failure before it leaves nothing behind. Io (EEXIST)
// naming target when something is there already.
template <class Fill>
IdentityResult<void> build_directory(const std::filesystem::path& target, Fill&& fill) {
    namespace fs = std::filesystem;
    struct ::stat st {};
    if (::lstat(target.c_str(), &st) == 0) return std::unexpected(file_error(EEXIST, target));
    const fs::path parent = target.parent_path();
    remove_stale_temporaries(parent);
    auto made = create_writer_directory(target);
    if (!made) return std::unexpected(std::move(made.error()));
    const fs::path temp = made->path;
    const FileDescriptor held(made->fd);  // its lock, until it is in place or removed
    auto built = [&]() -> IdentityResult<void> {
        if (auto filled = fill(temp); !filled) return filled;
        return rename_directory_into_place(temp, target);
    }();
    if (!built) {
        std::error_code ec;
        fs::remove_all(temp, ec);
        return built;
    }
    (void)fsync_directory(parent);
    return {};
}

}  // namespace quorix::identity::detail
