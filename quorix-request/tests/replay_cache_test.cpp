// The replay caches: in memory for a server's threads, in a file for
// programs that live for one request.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorix/request/replay_cache.hpp"

namespace quorix::request {
namespace {

using identity::UtcInstant;
using namespace std::chrono_literals;

const UtcInstant kNow = UtcInstant(std::chrono::seconds(1'700'000'000));
// The earliest moment the requests of these tests could have been accepted,
// and a moment before it from which the in-memory caches remember.
const UtcInstant kEarly = kNow - 30s;
const UtcInstant kStart = kNow - 1h;

TEST(ReplayCache, AcceptsANonceOnceUntilItExpires) {
    ReplayCache cache(ReplayCache::kDefaultCapacity, kStart);
    EXPECT_EQ(cache.first_use("k n1", kEarly, kNow + 60s, kNow), true);
    EXPECT_EQ(cache.first_use("k n1", kEarly, kNow + 60s, kNow + 30s), false);
    EXPECT_EQ(cache.first_use("k n2", kEarly, kNow + 60s, kNow), true);
    // Past its expiry the nonce is forgotten: the verifier refuses such a
    // request for its age before asking.
    EXPECT_EQ(cache.first_use("k n1", kEarly, kNow + 200s, kNow + 61s), true);
}

TEST(ReplayCache, IsBoundedAndRefusesWhenFullOfUnexpiredNonces) {
    ReplayCache cache(2, kStart);
    EXPECT_EQ(cache.first_use("a", kEarly, kNow + 60s, kNow), true);
    EXPECT_EQ(cache.first_use("b", kEarly, kNow + 10s, kNow), true);
    auto full = cache.first_use("c", kEarly, kNow + 60s, kNow);
    ASSERT_FALSE(full.has_value());
    EXPECT_NE(full.error().find("cannot remember another"), std::string::npos);
    // Once "b" expired, there is room again, and "a" is still remembered.
    EXPECT_EQ(cache.first_use("c", kEarly, kNow + 60s, kNow + 11s), true);
    EXPECT_EQ(cache.first_use("a", kEarly, kNow + 60s, kNow + 11s), false);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(ReplayCache, ThreadsRacingForOneNonceLetOneThrough) {
    ReplayCache cache(ReplayCache::kDefaultCapacity, kStart);
    std::atomic<int> first{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const std::string nonce = std::to_string(i);
                if (cache.first_use(nonce, kEarly, kNow + 60s, kNow).value_or(false)) ++first;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(first.load(), 500);
}

class ReplayFileTest : public ::testing::Test {
protected:
    ReplayFileTest() {
        char tmpl[] = "/tmp/quorix-replay-XXXXXX";
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    ~ReplayFileTest() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(ReplayFileTest, ASecondInstanceSeesTheNoncesOfTheFirst) {
    const auto file = dir_ / "nonces";
    EXPECT_EQ(ReplayFile(file).first_use("k n1", kEarly, kNow + 60s, kNow), true);
    EXPECT_EQ(ReplayFile(file).first_use("k n1", kEarly, kNow + 60s, kNow + 1s), false);
    EXPECT_EQ(ReplayFile(file).first_use("k n2", kEarly, kNow + 60s, kNow + 1s), true);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Expired entries are dropped when the file is written again (its first
    // line says which file it is).
    EXPECT_EQ(ReplayFile(file).first_use("k n3", kEarly, kNow + 200s, kNow + 100s), true);
    std::ifstream in(file);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    EXPECT_EQ(lines, 2);
}

TEST_F(ReplayFileTest, ProcessesRacingForOneNonceLetOneThrough) {
    const auto file = dir_ / "nonces";
    std::atomic<int> first{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // One ReplayFile per use, as one process per request.
                const std::string nonce = std::to_string(i);
                if (ReplayFile(file).first_use(nonce, kEarly, kNow + 60s, kNow).value_or(false)) ++first;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(first.load(), 20);
}

TEST_F(ReplayFileTest, AFaultyFileIsAnErrorAndStaysAsItIs) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"malformed line", "not a line\n"},
        {"no final line break", "1 " + std::string(64, 'a')},
        {"too large", std::string(ReplayFile::kMaxFileBytes + 1, '\n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_ / c.name;
        std::ofstream(file) << c.content;
        auto answer = ReplayFile(file).first_use("k", kEarly, kNow + 60s, kNow);
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().find(file.string()), std::string::npos) << answer.error();
        EXPECT_EQ(std::filesystem::file_size(file), c.content.size());
    }
    std::filesystem::create_directory(dir_ / "a-directory");
    EXPECT_FALSE(ReplayFile(dir_ / "a-directory").first_use("k", kEarly, kNow + 60s, kNow).has_value());
}

}  // namespace
}  // namespace quorix::request
