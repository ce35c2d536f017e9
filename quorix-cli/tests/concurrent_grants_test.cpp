// Many quorix grant processes at once: every grant reported as issued is
// stored afterwards, each under its own identifier.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;

TEST(ConcurrentGrants, FortyProcessesLeaveFortyCertificates) {
    StoreFixture f;
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
    // Ten delegates, four grants each: a pair's grants need one second each.
    constexpr int kDelegates = 10;
    constexpr int kGrants = 40;
    for (int d = 0; d < kDelegates; ++d) {
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot" + std::to_string(d), "--agent"}).status, 0);
    }
    std::vector<RunResult> results(kGrants);
    std::vector<std::thread> threads;
    for (int i = 0; i < kGrants; ++i) {
        threads.emplace_back([&, i] {
            results[i] = f.q({"grant", "alice", "bot" + std::to_string(i % kDelegates), "--permission", "read"});
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> reported;
    for (const auto& r : results) {
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), 53u) << r.out;
        reported.insert(r.out.substr(0, 52));
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kGrants));
    std::set<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(f.store() / "delegations")) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".json") && !name.ends_with(".revocation.json")) {
            stored.insert(name.substr(0, name.size() - 5));
        }
    }
    EXPECT_EQ(stored, reported);
    for (int d = 0; d < kDelegates; ++d) {
        EXPECT_EQ(f.qj({"grants", "bot" + std::to_string(d)})["grants"].size(), 4u);
    }
}

}  // namespace
