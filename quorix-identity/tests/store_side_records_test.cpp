// Records of tools built on the store: kept in a directory of their own,
// read as safely as the store's own records, and never taken for
// identities.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;
using quorix_test::open_store;
using quorix_test::TempDir;

class SideRecords : public ::testing::Test {
protected:
    void SetUp() override { ::alarm(120); }  // a read that blocks fails the program instead of hanging it
    void TearDown() override { ::alarm(0); }

    TempDir dir_{"quorix-side-"};
    IdentityStore store_ = open_store(dir_.path());
};

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(SideRecords, RoundTripListAndRemove) {
    auto absent = store_.read_side_record("feeds", "a.feed.toml");
    ASSERT_TRUE(absent.has_value()) << absent.error().message();
    EXPECT_FALSE(absent->has_value());
    auto none = store_.list_side_records("feeds");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(dir_.path() / "feeds"));  // reading creates nothing

    ASSERT_TRUE(store_.write_side_record("feeds", "b.toml", "two = 2\n").has_value());
    ASSERT_TRUE(store_.write_side_record("feeds", "a.toml", "one = 1\n").has_value());
    ASSERT_TRUE(store_.write_side_record("feeds", "a.toml", "one = 11\n").has_value());  // replaced
    struct ::stat st {};
    ASSERT_EQ(::stat((dir_.path() / "feeds").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto read = store_.read_side_record("feeds", "a.toml");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, "one = 11\n");
    // Hidden files (the lock, temporaries) and directories are no records.
    auto lock = store_.lock_side_records("feeds");
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    fs::create_directory(dir_.path() / "feeds" / "sub");
    fs::create_symlink(dir_.path() / "feeds" / "a.toml", dir_.path() / "feeds" / "link.toml");
    auto listed = store_.list_side_records("feeds");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<std::string>{"a.toml", "b.toml"}));

    auto removed = store_.remove_side_record("feeds", "a.toml");
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed);
    removed = store_.remove_side_record("feeds", "a.toml");
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(*removed);
    removed = store_.remove_side_record("other", "a.toml");
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(*removed);
}

TEST_F(SideRecords, UnusableNamesAreRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "a"},
        {".", "a"},
        {"..", "a"},
        {".hidden", "a"},
        {"a/b", "c"},
        {"feeds", ""},
        {"feeds", "."},
        {"feeds", ".."},
        {"feeds", ".lock"},
        {"feeds", "x/y"},
        {"feeds", std::string("a\0b", 3)},
        {"delegations", "a"},
        {"feeds", "identity.toml"},
        {"feeds", "secret.key"},
    };
    for (const auto& [where, name] : cases) {
        SCOPED_TRACE(where + " / " + name);
        auto written = store_.write_side_record(where, name, "x = 1\n");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().io_error(), std::errc::invalid_argument);
        auto read = store_.read_side_record(where, name);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().io_error(), std::errc::invalid_argument);
        auto removed = store_.remove_side_record(where, name);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().io_error(), std::errc::invalid_argument);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "a"));
}

TEST_F(SideRecords, HostileEntriesAreErrorsAndNeverBlock) {
    ASSERT_TRUE(store_.write_side_record("feeds", "ok.toml", "x = 1\n").has_value());
    const fs::path feeds = dir_.path() / "feeds";
    write_file(dir_.path() / "target.toml", "x = 2\n");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link to a record", [&](const fs::path& p) { fs::create_symlink(dir_.path() / "target.toml", p); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"oversized",
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxStoredRecordSize + 1)), 0);
             ::close(fd);
         }},
        {"writable by others",
         [](const fs::path& p) {
             write_file(p, "x = 3\n");
             ::chmod(p.c_str(), 0666);
         }},
        {"not UTF-8", [](const fs::path& p) { write_file(p, "x = \"\xff\"\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = feeds / "hostile.toml";
        std::error_code ec;
        fs::remove_all(at, ec);
        c.make(at);
        auto read = store_.read_side_record("feeds", "hostile.toml");
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().message().find("hostile.toml"), std::string::npos) << read.error().message();
    }
    // A records directory others could write to is not trusted.
    ::chmod(feeds.c_str(), 0777);
    auto read = store_.read_side_record("feeds", "ok.toml");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().io_error(), make_error_code(StoreFileFault::WritableByOthers));
    EXPECT_FALSE(store_.list_side_records("feeds").has_value());
    ::chmod(feeds.c_str(), 0755);
}

// Records of one kind kept in a directory of their own inside a records
// directory: written, listed, read and removed there, unusable names
// refused, and a directory on the way that others could write to not
// trusted.
TEST_F(SideRecords, RecordsInASubDirectory) {
    auto absent = store_.read_side_record("feeds", "main.chains", "a.toml");
    ASSERT_TRUE(absent.has_value()) << absent.error().message();
    EXPECT_FALSE(absent->has_value());
    ASSERT_TRUE(store_.list_side_records("feeds", "main.chains").has_value());
    EXPECT_TRUE(store_.list_side_records("feeds", "main.chains")->empty());

    ASSERT_TRUE(store_.write_side_record("feeds", "main.chains", "b.toml", "two = 2\n").has_value());
    ASSERT_TRUE(store_.write_side_record("feeds", "main.chains", "a.toml", "one = 1\n").has_value());
    ASSERT_TRUE(store_.write_side_record("feeds", "x.toml", "three = 3\n").has_value());
    const fs::path sub = dir_.path() / "feeds" / "main.chains";
    EXPECT_TRUE(fs::is_regular_file(sub / "a.toml"));
    EXPECT_EQ(**store_.read_side_record("feeds", "main.chains", "a.toml"), "one = 1\n");
    EXPECT_EQ(*store_.list_side_records("feeds", "main.chains"), (std::vector<std::string>{"a.toml", "b.toml"}));
    EXPECT_EQ(*store_.list_side_records("feeds"), std::vector<std::string>{"x.toml"});  // the directory is no record
    EXPECT_TRUE(*store_.remove_side_record("feeds", "main.chains", "a.toml"));
    EXPECT_FALSE(*store_.remove_side_record("feeds", "main.chains", "a.toml"));

    for (const std::string bad : {"", ".", "..", ".hidden", "a/b"}) {
        SCOPED_TRACE(bad);
        auto written = store_.write_side_record("feeds", bad, "a.toml", "x = 1\n");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().io_error(), std::errc::invalid_argument);
        EXPECT_FALSE(store_.read_side_record("feeds", bad, "a.toml").has_value());
        EXPECT_FALSE(store_.list_side_records("feeds", bad).has_value());
        EXPECT_FALSE(store_.remove_side_record("feeds", bad, "a.toml").has_value());
    }
    EXPECT_FALSE(store_.write_side_record("feeds", "main.chains", ".lock", "x = 1\n").has_value());

    ::chmod(sub.c_str(), 0777);
    auto read = store_.read_side_record("feeds", "main.chains", "b.toml");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().io_error(), make_error_code(StoreFileFault::WritableByOthers));
    EXPECT_FALSE(store_.write_side_record("feeds", "main.chains", "b.toml", "x = 1\n").has_value());
    ::chmod(sub.c_str(), 0755);
    ::chmod((dir_.path() / "feeds").c_str(), 0777);
    EXPECT_FALSE(store_.read_side_record("feeds", "main.chains", "b.toml").has_value());
    ::chmod((dir_.path() / "feeds").c_str(), 0755);
    EXPECT_EQ(**store_.read_side_record("feeds", "main.chains", "b.toml"), "two = 2\n");
}

TEST_F(SideRecords, IdentityScanPassesOverRecordDirectories) {
    ASSERT_TRUE(store_.write_side_record("feeds", "main.feed.toml", "url = \"x\"\n").has_value());
    const Identity alice = Identity::create("alice", KeyPair::generate().public_key());
    ASSERT_TRUE(store_.add_public_identity(alice).has_value());
    auto all = store_.list_identities();
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].name, "alice");
    auto found = store_.load_by_name("alice");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_FALSE(store_.load_by_name("feeds").has_value());
}

}  // namespace
