#pragma once

// Small helpers shared by the identity tests.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorix/identity/store.hpp"

namespace quorix_test {

// The pid of a process that has exited and been reaped.
inline pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A fresh directory under the system's temporary location, removed with its
// contents when the object is destroyed.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quorix-test-") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole content of a file (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The names of the entries of `dir` that start with `prefix`, sorted.
inline std::vector<std::string> entries_with_prefix(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().native().starts_with(prefix)) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Writes `bytes` as the whole content of the file at `path`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets an entry's modification time `seconds` from now (a symbolic link's own).
inline void set_mtime(const std::filesystem::path& path, long seconds) {
    struct ::timespec times[2] = {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The store at `root`; a store that does not open ends the test binary.
inline quorix::identity::IdentityStore open_store(const std::filesystem::path& root) {
    auto store = quorix::identity::IdentityStore::open(root);
    if (!store) {
        ADD_FAILURE() << store.error().message();
        std::abort();
    }
    return std::move(*store);
}

// Bytes from hexadecimal text, two digits a byte.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    const std::vector<std::uint8_t> b = from_hex(hex);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}

// Waits until the file system's clock has moved past the last change of
// `dir` (a directory or a file): anything changed after this returns has a
// later change time (a lookup keeps a delegate index of a directory, and a
// journal entry of a file is not racily clean, only then).
inline void wait_past_last_change(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir.parent_path() / ".clock-probe";
    for (;;) {
        ::unlink(probe.c_str());
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << probe;
        struct ::stat made {};
        struct ::stat changed {};
        ASSERT_EQ(::fstat(fd, &made), 0);
        ::close(fd);
        ASSERT_EQ(::stat(dir.c_str(), &changed), 0) << dir;
        if (made.st_ctim.tv_sec != changed.st_ctim.tv_sec ? made.st_ctim.tv_sec > changed.st_ctim.tv_sec
                                                          : made.st_ctim.tv_nsec > changed.st_ctim.tv_nsec) {
            break;
        }
        ::usleep(500);
    }
    ::unlink(probe.c_str());
}

}  // namespace quorix_test
