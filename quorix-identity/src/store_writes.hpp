#pragma once

// Atomic writes: a file or a directory is built under a hidden temporary
// name beside its target and renamed into place, so that readers see it
// whole or not at all. Temporary files and directories left behind by
// writers that are gone are removed by later writers.

#include <sys/stat.h>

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
// the pid tells later writers which process made it.
std::filesystem::path temporary_name(const std::filesystem::path& target);

// The writer's pid in a name made as "<prefix>...-<pid>-<16 hex digits>"
// (temporary_name's, or a write batch's marker); nothing for any other name.
std::optional<::pid_t> writer_pid(std::string_view name, std::string_view prefix);

// Whether an entry was last modified longer than `how_long` ago.
bool untouched_for(const struct ::stat& st, std::chrono::minutes how_long);

// Removes the temporary files (and temporary identity directories) in dir
// that were left behind: their writer's pid does not answer here, and they
// have not been touched for ten minutes. Best effort: anything that cannot
// be examined or removed stays.
void remove_stale_temporaries(const std::filesystem::path& dir);

// A write batch open on this thread (IdentityStore::begin_write_batch).
// While one is open, writes go into place as always but leave flushing to
// the batch: the directories they flushed are recorded instead, and a
// directory's left-behind temporaries are swept on its first write only.
struct WriteBatchState {
    std::filesystem::path marker;              // the batch's marker file
    std::set<std::filesystem::path> to_flush;  // directories written in
    std::set<std::filesystem::path> swept;     // directories swept already
};
WriteBatchState* current_write_batch() noexcept;
void set_current_write_batch(WriteBatchState* batch) noexcept;

enum class Replace { Always, Never };
enum class Mode { Default, OwnerOnly };

// Writes bytes to a hidden temporary file beside target (temporary_name),
// flushes it, renames it over target and flushes the directory. On failure
// the temporary file is removed and target is left as it was. With
// Replace::Never an existing target is kept and EEXIST reported. Files are
// created 0644 (0600 for Mode::OwnerOnly), never more whatever the umask.
// Temporary files that writers left behind are removed first while the
// directory is small (see store_writes.cpp; a large one is swept as the
// delegate journal is rewritten). Within a
// write batch the flushes are the batch's (see WriteBatchState).
IdentityResult<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes, Mode mode,
                                          Replace replace = Replace::Always);

// Makes a fresh hidden directory beside target (temporary_name), 0755.
IdentityResult<std::filesystem::path> make_temporary_directory(const std::filesystem::path& target);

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
    auto temp = make_temporary_directory(target);
    if (!temp) return std::unexpected(std::move(temp.error()));
    auto built = [&]() -> IdentityResult<void> {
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

}  // namespace quorix::identity::detail
