#pragma once

// The one way this library ends the process: for steps that have no failing
// path, should one fail all the same (an allocation, a writer that throws).

#include <cstdio>
#include <cstdlib>

namespace quorix::canonical::detail {

[[noreturn]] inline void stop(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace quorix::canonical::detail
