#pragma once

// Safe reading and writing of store files: reads that never block and never
// read more than a bound, writes that go out whole, directories created
// with modes no one else can write through.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "quorix/identity/error.hpp"

namespace quorix::identity::detail {

// Owns a file descriptor and closes it when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports the error of close itself.
    int close() noexcept;

private:
    int fd_;
};

// Writes all of bytes to fd, resuming after interruptions; Io (errno) when
// a write fails.
IdentityResult<void> write_all(int fd, std::string_view bytes);

// Flushes a directory (the current one when dir is empty), so that the
// names created or renamed in it last; a file system that cannot flush a
// directory (EINVAL) counts as done. Io naming dir otherwise.
IdentityResult<void> fsync_directory(const std::filesystem::path& dir);

// mkdir -p with mode 0755 for every directory it creates (less when the
// umask says so; never group- or other-writable).
IdentityResult<void> make_directories(const std::filesystem::path& dir);

// Reads a store file without ever blocking and without reading more than
// limit bytes: the path is opened non-blocking (following symbolic links),
// and only a regular file of at most limit bytes is read. Anything else is
// an Io error naming the file: the open's own error (ENOENT, ELOOP, ...),
// NotRegularFile, WritableByOthers or ForeignOwner (see distrust), or
// TooLarge (also for a file that grows past the limit while it is read).
// The buffer is wiped when reading fails.
IdentityResult<std::string> read_store_file(const std::filesystem::path& path, std::size_t limit, ::uid_t owner);
// The same for the file `name` relative to the open directory dir_fd
// (AT_FDCWD: the working directory); errors name dir / name (or name when
// dir is empty).
IdentityResult<std::string> read_store_file_at(int dir_fd, const char* name, const std::filesystem::path& dir,
                                               std::size_t limit, ::uid_t owner);

// Whether read_store_file_at would read the file: opens and examines it
// the same way without reading it, giving the error it would give
// otherwise.
IdentityResult<void> check_store_file_at(int dir_fd, const char* name, const std::filesystem::path& dir,
                                         std::size_t limit, ::uid_t owner);

// A TOML record of the store: bounded (kMaxStoredRecordSize unless told),
// and UTF-8 text before it is TOML (Io NotUtf8 naming the file otherwise).
IdentityResult<std::string> read_record_file(const std::filesystem::path& path, ::uid_t owner);
IdentityResult<std::string> read_record_file(const std::filesystem::path& path, ::uid_t owner, std::size_t limit);

}  // namespace quorix::identity::detail
