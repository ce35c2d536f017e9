// The scanning allocator as a library for LD_PRELOAD, to watch a program
// that is not a test of ours (the Python interpreter running the package).
// QUORIX_HEAP_WATCH_HEX names the bytes to watch for (hexadecimal, watched
// from the start); at exit one line "freed N live M" is written to the file
// QUORIX_HEAP_WATCH_REPORT.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "heap_watch.hpp"

namespace {

namespace heap = quorix_test::heap;

char needle[256];

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

__attribute__((constructor)) void start_watching() {
    const char* hex = std::getenv("QUORIX_HEAP_WATCH_HEX");
    if (hex == nullptr) return;
    std::size_t length = 0;
    for (; hex[0] != '\0' && hex[1] != '\0' && length < sizeof needle; hex += 2) {
        const int high = hex_digit(hex[0]);
        const int low = hex_digit(hex[1]);
        if (high < 0 || low < 0) std::abort();
        needle[length++] = static_cast<char>(high * 16 + low);
    }
    if (length == 0) std::abort();
    heap::watch({std::string_view(needle, length)});
}

__attribute__((destructor)) void report() {
    const char* path = std::getenv("QUORIX_HEAP_WATCH_REPORT");
    if (path == nullptr) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "freed %zu live %zu\n", heap::freed_hits(), heap::live_hits());
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
}

}  // namespace
