#pragma once

// A failed property in a fuzz target: report it and abort, so that libFuzzer
// records the input as a crash.

#include <cstdio>
#include <cstdlib>

#define QUORIX_FUZZ_CHECK(cond, what)                                                               \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", (what), __FILE__, __LINE__); \
            std::abort();                                                                           \
        }                                                                                           \
    } while (false)
