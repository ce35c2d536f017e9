#include "store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "store_errors.hpp"
#include "store_files.hpp"

namespace quorix::identity::detail {

namespace fs = std::filesystem;

namespace {

// The store's lock file, held exclusively by identity creation.
constexpr std::string_view kLockFile = ".lock";

}  // namespace

IdentityResult<int> lock_store(const fs::path& root, std::optional<std::chrono::milliseconds> wait) {
    return lock_file(root / kLockFile, wait);
}

IdentityResult<int> lock_file(const fs::path& path, std::optional<std::chrono::milliseconds> wait) {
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

}  // namespace quorix::identity::detail
