// A program with a BLAKE3 of its own, under the names of BLAKE3's C interface,
// as one that links libblake3 or carries its own copy has. Linked with the
// installed quorix libraries, it must link, and each side must call its own
// code: quorix's content hash is the real BLAKE3, and the program's functions
// are the ones it calls itself.

#include <quorix/canonical/hash.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>

namespace {
int own_calls = 0;
}

extern "C" {
const char* blake3_version() {
    ++own_calls;
    return "own";
}
void blake3_hasher_init(void*) { ++own_calls; }
void blake3_hasher_update(void*, const void*, std::size_t) { ++own_calls; }
void blake3_hasher_finalize(const void*, std::uint8_t* out, std::size_t length) {
    ++own_calls;
    std::memset(out, 0, length);
}
}

int main() {
    // BLAKE3 of the 8 bytes "quorix" (with its quotes), the canonical text of
    // the JSON string, as the reference C code computes it.
    const std::string expected = "blake3:acc9d5cf8b37bf1ce7541013713ff15aa3be87dbc27f36062171ecb854c288e9";
    const std::string hash = quorix::canonical::content_hash(quorix::Json("quorix"));
    if (hash != expected) {
        std::cerr << "own_blake3: quorix's content hash is " << hash << ", not " << expected << '\n';
        return 1;
    }
    if (own_calls != 0) {
        std::cerr << "own_blake3: quorix called the program's own BLAKE3 functions\n";
        return 1;
    }
    std::uint8_t digest[32];
    blake3_hasher_init(nullptr);
    blake3_hasher_update(nullptr, "x", 1);
    blake3_hasher_finalize(nullptr, digest, sizeof digest);
    if (std::strcmp(blake3_version(), "own") != 0 || own_calls != 4) {
        std::cerr << "own_blake3: the program's own BLAKE3 functions were not the ones called\n";
        return 1;
    }
    std::cout << "own_blake3: ok\n";
    return 0;
}
