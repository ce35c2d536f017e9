// Write batches: writes seen at once and flushed together on commit, one
// batch per thread, and what a batch cut short by a crash of the machine
// left repaired by the next process's first batch (and nothing else).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;
using quorix_test::dead_pid;
using quorix_test::entries_with_prefix;
using quorix_test::open_store;
using quorix_test::read_file;
using quorix_test::set_mtime;
using quorix_test::TempDir;
using quorix_test::write_file;

TEST(StoreWriteBatch, WritesAreSeenAtOnceAndTheMarkerLastsUntilCommit) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const fs::path dir = store.delegations_dir();
    {
        auto batch = store.begin_write_batch();
        ASSERT_TRUE(batch.has_value()) << batch.error().message();
        const std::string marker = ".batch-" + std::to_string(::getpid()) + "-";
        ASSERT_EQ(entries_with_prefix(dir, ".batch-").size(), 1u);
        EXPECT_TRUE(entries_with_prefix(dir, ".batch-")[0].starts_with(marker));

        // One batch per thread.
        auto second = store.begin_write_batch();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().io_error(), std::errc::device_or_resource_busy);

        ASSERT_TRUE(store.save_new_delegation("A", R"({"a":1})").has_value());
        ASSERT_TRUE(store.save_new_revocation("A", R"({"r":1})").has_value());
        ASSERT_TRUE(store.save_new_pending_revocation("B.0123", R"({"p":1})").has_value());
        EXPECT_EQ(*store.read_delegation("A"), R"({"a":1})");
        EXPECT_TRUE(*store.has_revocation_marker("A"));
        // Saving never replaces, in a batch as outside one.
        EXPECT_EQ(store.save_new_delegation("A", "{}").error().io_error(), std::errc::file_exists);

        ASSERT_TRUE(batch->commit().has_value());
        EXPECT_TRUE(entries_with_prefix(dir, ".batch-").empty());
        EXPECT_TRUE(batch->commit().has_value());  // once closed, nothing to do
    }
    EXPECT_EQ(*store.read_delegation("A"), R"({"a":1})");
    EXPECT_TRUE(entries_with_prefix(dir, ".tmp-").empty());

    // A batch given up without commit is committed; the thread may open another.
    {
        auto batch = store.begin_write_batch();
        ASSERT_TRUE(batch.has_value());
        ASSERT_TRUE(store.save_new_delegation("C", "{}").has_value());
    }
    EXPECT_TRUE(entries_with_prefix(dir, ".batch-").empty());
    auto again = store.begin_write_batch();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ASSERT_TRUE(again->commit().has_value());
    EXPECT_EQ(*store.read_delegation("C"), "{}");
}

// A crash of the machine can leave the files of an open batch empty (or,
// on some file systems, filled with zeros). The first batch of the next
// process removes those changed since the batch began, and nothing else.
TEST(StoreWriteBatch, TheFirstBatchRemovesWhatACrashCutShortAndNothingElse) {
    struct Case {
        const char* label;
        pid_t writer;
        long began;  // seconds from now
        bool repaired;
        bool marker_kept;
    };
    const pid_t dead = dead_pid();
    const std::vector<Case> cases = {
        {"cut short by a crash", dead, -60, true, false},
        {"its writer still running", ::getppid(), -60, false, true},
        {"long over, whatever its pid says", ::getppid(), -3600, true, false},
        {"the files older than the batch", dead, 3600, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        const fs::path dir = store.delegations_dir();
        fs::create_directories(store.pending_revocations_dir());
        const std::vector<fs::path> cut = {
            dir / "A.json",
            dir / ".C.json",
        };
        write_file(cut[0], "");
        write_file(cut[1], std::string("{\"a\":1}\0\0\0", 10));
        // Revocations stay whatever they hold: an empty marker revokes.
        const std::vector<std::pair<fs::path, std::string>> revocations = {
            {dir / "B.revocation.json", std::string("{\"r\":1}\0\0\0", 10)},
            {dir / "A.revocation.json", ""},
            {store.pending_revocations_dir() / "D.0123.revocation.json", ""},
        };
        for (const auto& [file, bytes] : revocations) write_file(file, bytes);
        // Whole documents, names that are no documents, links: kept.
        write_file(dir / "E.json", R"({"e":1})");
        write_file(dir / "notes.txt", "");
        write_file(tmp.path() / "elsewhere.json", "");
        fs::create_symlink(tmp.path() / "elsewhere.json", dir / "L.json");
        const fs::path marker = dir / (".batch-" + std::to_string(c.writer) + "-0123456789abcdef");
        write_file(marker, "");
        set_mtime(marker, c.began);

        auto batch = store.begin_write_batch();
        ASSERT_TRUE(batch.has_value()) << batch.error().message();
        ASSERT_TRUE(batch->commit().has_value());
        for (const auto& file : cut) EXPECT_EQ(fs::exists(file), !c.repaired) << file;
        for (const auto& [file, bytes] : revocations) EXPECT_EQ(read_file(file), bytes) << file;
        EXPECT_TRUE(store.is_revoked_locally("A"));
        EXPECT_EQ(fs::exists(marker), c.marker_kept);
        EXPECT_EQ(read_file(dir / "E.json"), R"({"e":1})");
        EXPECT_TRUE(fs::exists(dir / "notes.txt"));
        EXPECT_TRUE(fs::is_symlink(dir / "L.json"));
    }
}

// What a batch left behind never takes a revocation back: a marker the
// crash left empty (or holding NUL bytes) still revokes its grant after the
// next batch, and so does the revocation kept for a certificate not stored
// yet. The certificate cut short beside it is repaired as before.
TEST(StoreWriteBatch, TheRepairNeverRemovesARevocation) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const fs::path dir = store.delegations_dir();
    ASSERT_TRUE(store.save_delegation("GRANT", R"({"g":1})").has_value());
    ASSERT_TRUE(store.save_delegation("OTHER", R"({"o":1})").has_value());
    const fs::path marker = dir / (".batch-" + std::to_string(dead_pid()) + "-0123456789abcdef");
    write_file(marker, "");
    set_mtime(marker, -60);
    write_file(store.revocation_path("GRANT"), "");
    write_file(store.revocation_path("OTHER"), std::string("\0\0\0\0", 4));
    ASSERT_TRUE(store.save_new_pending_revocation("LATER.0123", "").has_value());
    write_file(store.delegation_path("TORN"), "");
    ASSERT_TRUE(store.is_revoked_locally("GRANT"));

    auto batch = store.begin_write_batch();
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_TRUE(batch->commit().has_value());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(store.delegation_path("TORN")));
    EXPECT_TRUE(store.is_revoked_locally("GRANT"));
    EXPECT_TRUE(store.is_revoked_locally("OTHER"));
    EXPECT_EQ(read_file(store.revocation_path("GRANT")), "");
    EXPECT_EQ(read_file(store.revocation_path("OTHER")), std::string("\0\0\0\0", 4));
    EXPECT_EQ(*store.list_pending_revocations(), std::vector<std::string>{"LATER.0123"});
    EXPECT_EQ(read_file(store.delegation_path("GRANT")), R"({"g":1})");
}

}  // namespace
