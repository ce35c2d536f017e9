// The quorix program as a child process whose standard output cannot be
// written: what a command prints counts only once it is written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;

TEST(FullOutput, EveryCommandThatPrintsFailsWhenStandardOutputIsFull) {
    StoreFixture f;
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "--agent", "bot"}).status, 0);
    const std::string id = f.qj({"grant", "alice", "bot", "--expires-in", "1h"})["stored_id"];
    const std::string doc = f.file("doc.json").string();
    write_file(doc, "{\"b\":1,\"a\":[true,null]}");

    const std::vector<std::vector<std::string>> commands{
        {"canonicalize", doc},
        {"admit", doc},
        {"show", id},
        {"identity", "show", "alice"},
        {"grants", "bot"},
        {"identity", "list"},
        {"canonicalize", doc, "--json"},
        {"grants", "bot", "--json"},
        {"--version"},
    };
    RunOptions to_full;
    to_full.stdout_file = "/dev/full";
    for (const auto& args : commands) {
        ASSERT_EQ(f.q(args).status, 0) << testing::PrintToString(args);
        const RunResult r = f.q(args, to_full);
        EXPECT_EQ(r.status, 3) << testing::PrintToString(args);
        EXPECT_THAT(r.err, HasSubstr("quorix: cannot write standard output")) << testing::PrintToString(args);
    }
}

}  // namespace
