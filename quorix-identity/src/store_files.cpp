#include "store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "quorix/identity/store.hpp"
#include "store_errors.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"
#include "utf8.hpp"

namespace quorix::identity::detail {

namespace fs = std::filesystem;

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() noexcept {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

IdentityResult<void> write_all(int fd, std::string_view bytes) {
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

IdentityResult<void> fsync_directory(const fs::path& dir) {
    if (WriteBatchState* batch = current_write_batch()) {
        batch->to_flush.insert(dir.empty() ? fs::path(".") : dir);
        return {};
    }
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(file_error(errno, dir));
    FileDescriptor guard(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) {
        return std::unexpected(file_error(errno, dir));
    }
    return {};
}

IdentityResult<void> make_directories(const fs::path& dir) {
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

namespace {

// Moves text into a larger buffer, wiping the old one (the text may be secret).
void grow_wiping(std::string& text, std::size_t size) {
    std::string larger;
    larger.resize(size);
    std::copy(text.begin(), text.end(), larger.begin());
    OPENSSL_cleanse(text.data(), text.size());
    text.swap(larger);
}

// Opens a store file without blocking and examines it: a regular file of
// at most limit bytes that the owner trusts. The open descriptor and the
// file's status, or the error naming the file.
IdentityResult<std::pair<int, struct ::stat>> open_store_file_at(int dir_fd, const char* name, const fs::path& dir,
                                                                 std::size_t limit, ::uid_t owner) {
    // The path errors name is made only for an error: lookups read many
    // files that all read. errno is taken before it is made, which may
    // allocate.
    const auto path = [&] { return dir.empty() ? fs::path(name) : dir / name; };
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
    return std::pair<int, struct ::stat>{file.release(), st};
}

}  // namespace

IdentityResult<void> check_store_file_at(int dir_fd, const char* name, const fs::path& dir, std::size_t limit,
                                         ::uid_t owner) {
    auto opened = open_store_file_at(dir_fd, name, dir, limit, owner);
    if (!opened) return std::unexpected(std::move(opened.error()));
    ::close(opened->first);
    return {};
}

IdentityResult<std::string> read_store_file_at(int dir_fd, const char* name, const fs::path& dir, std::size_t limit,
                                               ::uid_t owner) {
    const auto path = [&] { return dir.empty() ? fs::path(name) : dir / name; };
    auto opened = open_store_file_at(dir_fd, name, dir, limit, owner);
    if (!opened) return std::unexpected(std::move(opened.error()));
    FileDescriptor file(opened->first);
    const int fd = file.get();
    const struct ::stat& st = opened->second;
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

IdentityResult<std::string> read_store_file(const fs::path& path, std::size_t limit, ::uid_t owner) {
    return read_store_file_at(AT_FDCWD, path.c_str(), {}, limit, owner);
}

IdentityResult<std::string> read_record_file(const fs::path& path, ::uid_t owner) {
    return read_record_file(path, owner, kMaxStoredRecordSize);
}

IdentityResult<std::string> read_record_file(const fs::path& path, ::uid_t owner, std::size_t limit) {
    auto text = read_store_file(path, limit, owner);
    if (text && !detail::is_valid_utf8(*text)) {
        OPENSSL_cleanse(text->data(), text->size());
        return std::unexpected(file_error(StoreFileFault::NotUtf8, path));
    }
    return text;
}

}  // namespace quorix::identity::detail
