/*
 * Moves whole byte strings between the command line and files, standard input or standard output,
 * and reports trouble as a Failure with kExitStore. Input from a path is opened, checked not to be
 * a directory and then read by the loop that also serves standard input, so both obey the same
 * size bound. Descriptors opened here belong to a small guard that closes them on each return
 * path; standard input is read without one and stays open. Errors from the system calls are turned
 * into text at once, while errno still belongs to them.
 */
#include "files.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "quorix/canonical/jcs.hpp"

namespace quorix::cli {

namespace {

// Reads `fd` to its end, at most limit bytes. What was read is wiped on a
// failure (the file may hold a password).
Outcome<std::string> read_to_end(int fd, std::size_t limit, const std::string& name) {
    std::string content;
    // One byte above the limit is allowed for, which tells a full input from a larger one. With
    // limit 100, a file of 100 bytes is followed by a read of 0 and returned, while a file of 101
    // reaches size 101 and is refused.
    content.reserve(std::min<std::size_t>(limit + 1, 64 * 1024));
    auto failed = [&](std::string message) {
        if (!content.empty()) {
            OPENSSL_cleanse(content.data(), content.size());
        }
        return fail(kExitStore, std::move(message));
    };
    while (true) {
        if (content.size() > limit) {
            return failed("cannot read " + name + ": larger than " + size_text(limit));
        }
        if (content.size() == content.capacity()) {
            content.reserve(std::min(limit + 1, content.capacity() * 2));
        }
        const std::size_t old = content.size();
        // A string may have more capacity than was reserved, so the room is also bounded by limit
        // + 1.
        const std::size_t room = std::min(content.capacity(), limit + 1) - old;
        content.resize(old + room);
        const ssize_t n = ::read(fd, content.data() + old, room);
        if (n < 0) {
            const int error = errno;
            // Drops the zero bytes added for the read; a retry after EINTR would otherwise keep
            // them as content.
            content.resize(old);
            if (error == EINTR) {
                continue;
            }
            return failed("cannot read " + name + ": " + std::strerror(error));
        }
        content.resize(old + static_cast<std::size_t>(n));
        if (n == 0) {
            return content;
        }
    }
}

// Owns one descriptor; copying is deleted so that it is closed once. A negative value, from a
// failed open, is accepted and left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::size_t document_limit() { return canonical::kMaxDocumentSize; }

// Uses a larger unit only when it divides evenly, so no size is rounded: 1536 stays "1536 bytes",
// and 1049600 becomes "1025 KiB".
std::string size_text(std::size_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

Outcome<std::string> read_input(const std::string& path, std::size_t limit) {
    if (path == "-") {
        return read_to_end(STDIN_FILENO, limit, "standard input");
    }
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return fail(kExitStore, "cannot read " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(kExitStore, "cannot read " + path + ": " + std::strerror(errno));
    }
    // Opening a directory for reading succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) {
        return fail(kExitStore, "cannot read " + path + ": Is a directory");
    }
    return read_to_end(fd.get(), limit, path);
}

bool name_present(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    // Errors such as EACCES leave the question open and count as present.
    return errno != ENOENT;
}

Outcome<void> write_output(const std::optional<std::string>& path, std::string_view bytes) {
    if (!path || *path == "-") {
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::cout.flush();
        if (!std::cout) {
            return fail(kExitStore, "cannot write standard output");
        }
        return {};
    }
    const Descriptor fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.get() < 0) {
        return fail(kExitStore, "cannot write " + *path + ": " + std::strerror(errno));
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(kExitStore, "cannot write " + *path + ": " + std::strerror(errno));
        }
        // A write may take fewer bytes than offered; the loop goes on with the rest.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // EINVAL means the target, such as a pipe, cannot be synced, which is no failed write.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        return fail(kExitStore, "cannot write " + *path + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace quorix::cli
