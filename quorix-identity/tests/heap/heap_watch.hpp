#pragma once

// A replacement allocator for tests of secret handling: it replaces malloc,
// free and their relatives (operator new and delete reach them) for the
// whole test program, forwards to glibc's allocator, and while watching,
// scans every heap block as it is freed for the byte strings it was given.
// It also keeps the set of live blocks, so that what is still allocated can
// be scanned too. Only for programs built without a sanitizer, which brings
// its own allocator.

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quorix_test::heap {

// Starts watching for these byte strings (at most 8, each 1 to 256 bytes;
// they are copied into static storage) and resets the count of freed hits.
void watch(std::initializer_list<std::string_view> needles);
// Stops watching; freed blocks are no longer scanned.
void stop();
// The freed (or reallocated away) blocks that held a watched string since
// watch().
std::size_t freed_hits();
// The live heap blocks that hold a watched string now.
std::size_t live_hits();
// Whether this allocator serves the program (false if another one won).
bool in_use();

}  // namespace quorix_test::heap
