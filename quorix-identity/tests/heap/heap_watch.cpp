#include "heap_watch.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace quorix_test::heap {

namespace {

constexpr std::size_t kMaxNeedles = 8;
constexpr std::size_t kMaxNeedleLength = 256;
// Live blocks: an open-addressed set of addresses (linear probing, deletion
// by backward shift), in static storage so that it never allocates.
constexpr std::size_t kSlots = std::size_t{1} << 20;

struct Needle {
    unsigned char bytes[kMaxNeedleLength];
    std::size_t length;
};

Needle needles[kMaxNeedles];
std::size_t needle_count = 0;
std::atomic<bool> watching{false};
std::atomic<bool> served{false};
std::size_t freed = 0;
std::uintptr_t slots[kSlots];
bool overflowed = false;
std::atomic_flag lock = ATOMIC_FLAG_INIT;

class Guard {
public:
    Guard() {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Guard() { lock.clear(std::memory_order_release); }
};

std::size_t slot_of(std::uintptr_t address) {
    return static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15ull) & (kSlots - 1);
}

void remember(void* block) {
    if (block == nullptr) return;
    served.store(true, std::memory_order_relaxed);
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    Guard guard;
    std::size_t i = slot_of(address);
    for (std::size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) & (kSlots - 1)) {
        if (slots[i] == 0 || slots[i] == address) {
            slots[i] = address;
            return;
        }
    }
    overflowed = true;
}

void forget(void* block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    Guard guard;
    std::size_t i = slot_of(address);
    while (slots[i] != 0 && slots[i] != address) i = (i + 1) & (kSlots - 1);
    if (slots[i] == 0) return;
    // Backward-shift deletion keeps every later entry of the probe run
    // reachable from its home slot.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & (kSlots - 1); slots[j] != 0; j = (j + 1) & (kSlots - 1)) {
        const std::size_t home = slot_of(slots[j]);
        const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (movable) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = 0;
}

bool holds_needle(const void* block) {
    const std::size_t size = malloc_usable_size(const_cast<void*>(block));
    for (std::size_t k = 0; k < needle_count; ++k) {
        if (memmem(block, size, needles[k].bytes, needles[k].length) != nullptr) return true;
    }
    return false;
}

// Called before a block goes back to glibc, which reuses its first bytes.
void retire(void* block) {
    if (watching.load(std::memory_order_acquire) && holds_needle(block)) {
        Guard guard;
        ++freed;
    }
    forget(block);
}

}  // namespace

void watch(std::initializer_list<std::string_view> list) {
    watching.store(false, std::memory_order_release);
    needle_count = 0;
    for (const std::string_view needle : list) {
        if (needle_count == kMaxNeedles || needle.empty() || needle.size() > kMaxNeedleLength) std::abort();
        std::memcpy(needles[needle_count].bytes, needle.data(), needle.size());
        needles[needle_count].length = needle.size();
        ++needle_count;
    }
    {
        Guard guard;
        freed = 0;
    }
    watching.store(true, std::memory_order_release);
}

void stop() { watching.store(false, std::memory_order_release); }

std::size_t freed_hits() {
    Guard guard;
    return freed;
}

std::size_t live_hits() {
    Guard guard;
    if (overflowed) return SIZE_MAX;
    std::size_t hits = 0;
    for (const std::uintptr_t address : slots) {
        if (address != 0 && holds_needle(reinterpret_cast<const void*>(address))) ++hits;
    }
    return hits;
}

bool in_use() { return served.load(std::memory_order_relaxed); }

}  // namespace quorix_test::heap

namespace heap = quorix_test::heap;

extern "C" {

void* malloc(std::size_t size) noexcept {
    void* block = __libc_malloc(size);
    heap::remember(block);
    return block;
}

void free(void* block) noexcept {
    if (block == nullptr) return;
    heap::retire(block);
    __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    void* block = __libc_calloc(count, size);
    heap::remember(block);
    return block;
}

// Always moves the block, so that the old one is scanned as it is freed
// (glibc's own realloc may free it unseen).
void* realloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void* moved = malloc(size);
    if (moved == nullptr) return nullptr;
    const std::size_t old = malloc_usable_size(block);
    std::memcpy(moved, block, old < size ? old : size);
    free(block);
    return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, total);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    void* block = __libc_memalign(alignment, size);
    heap::remember(block);
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(std::size_t size) noexcept { return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(std::size_t size) noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
