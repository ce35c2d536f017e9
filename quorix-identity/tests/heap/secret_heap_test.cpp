// Secrets in freed memory: after a secret key is saved, or a password used,
// no heap block, freed or still allocated, holds the seed (raw or in the
// base64 of "secret.key") or the password. The seed itself lives in guarded
// memory of its own, outside the heap. The program replaces the allocator
// (heap_watch.cpp), so it is built only without a sanitizer.

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "heap_watch.hpp"
#include "quorix/identity/codec.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

using namespace quorix::identity;
namespace heap = quorix_test::heap;

// Keeps a pointer's target alive in the optimizer's eyes.
void escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// The watcher itself: a freed block and a live block that hold a watched
// string are both found, and nothing else is.
TEST(SecretHeap, WatcherFindsFreedAndLiveCopies) {
    ASSERT_TRUE(heap::in_use());
    constexpr std::string_view kNeedle = "a watched string, longer than a short string's buffer";
    heap::watch({kNeedle});
    EXPECT_EQ(heap::live_hits(), 0u);
    {
        const std::string copy(kNeedle);
        escape(copy.data());
        EXPECT_EQ(heap::live_hits(), 1u);
    }
    EXPECT_EQ(heap::freed_hits(), 1u);
    EXPECT_EQ(heap::live_hits(), 0u);
    {
        std::string wiped(kNeedle);
        escape(wiped.data());
        OPENSSL_cleanse(wiped.data(), wiped.size());
    }
    EXPECT_EQ(heap::freed_hits(), 1u);
    heap::stop();
}

constexpr std::string_view kPassword = "correct horse battery staple";

TEST(SecretHeap, SavingAKeyLeavesNoCopyOnTheHeap) {
    quorix_test::TempDir dir;
    auto opened = IdentityStore::open(dir.path());
    ASSERT_TRUE(opened);
    const IdentityStore store = std::move(*opened);

    struct Case {
        const char* name;
        std::function<IdentityResult<void>(const Identity&, const SecretKey&)> save;
    };
    const std::vector<Case> cases = {
        {"save without a password",
         [&](const Identity& who, const SecretKey& key) { return store.save_with_secret(who, key); }},
        {"save with a password",
         [&](const Identity& who, const SecretKey& key) { return store.save_with_secret(who, key, kPassword); }},
        {"create without a password",
         [&](const Identity& who, const SecretKey& key) { return store.create_identity(who, key); }},
        {"create with a password",
         [&](const Identity& who, const SecretKey& key) { return store.create_identity(who, key, kPassword); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyPair pair = KeyPair::generate();
        const Identity who = Identity::create("heap-" + std::to_string(n++), pair.public_key());
        // The base64 text is made on the heap: copy it out and wipe it
        // before watching starts.
        std::array<char, 44> base64{};
        {
            std::string text = codec::base64_encode(pair.secret().as_bytes());
            ASSERT_EQ(text.size(), base64.size());
            std::copy(text.begin(), text.end(), base64.begin());
            OPENSSL_cleanse(text.data(), text.size());
        }
        const auto& seed = pair.secret().as_bytes();
        heap::watch({std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()),
                     std::string_view(base64.data(), base64.size()), kPassword});
        const auto saved = c.save(who, pair.secret());
        const std::size_t freed = heap::freed_hits();
        const std::size_t live = heap::live_hits();
        heap::stop();
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(freed, 0u) << "freed heap blocks held the seed or the password";
        EXPECT_EQ(live, 0u) << "live heap blocks hold the seed or the password";
        OPENSSL_cleanse(base64.data(), base64.size());
    }
}

}  // namespace
