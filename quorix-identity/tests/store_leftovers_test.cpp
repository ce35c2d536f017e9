// What a killed writer leaves behind is judged by the lock its writer held
// while it wrote, not by its pid or its age: a temporary file (or a write
// batch's marker) whose lock another process holds is never removed, in
// this PID namespace or any other, and one whose writer is gone is removed
// by the very next writer. Names of the form of older versions, whose
// writers held no lock, keep the age rule (store_hostile_test.cpp).

#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/store_writes.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;
using quorix_test::dead_pid;
using quorix_test::entries_with_prefix;
using quorix_test::open_store;
using quorix_test::set_mtime;
using quorix_test::TempDir;
using quorix_test::write_file;

// A writer in a child process, stopped in the middle of its write: it made
// its temporary through the store's writer path and wrote half a document.
// kill() ends it as SIGKILL would end any writer.
class StoppedWriter {
public:
    explicit StoppedWriter(const fs::path& target) {
        int ready[2] = {-1, -1};
        if (::pipe(ready) != 0) std::abort();
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(ready[0]);
            auto temp = detail::create_writer_temporary(target, 0644);
            if (!temp || !temp->locked || !detail::write_all(temp->fd, "{\"half\": ")) ::_exit(2);
            const std::string name = temp->path.filename();
            if (::write(ready[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(3);
            ::close(ready[1]);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::read(ready[0], buffer, sizeof buffer)) > 0) {
            name_.append(buffer, static_cast<std::size_t>(got));
            if (name_.ends_with(detail::kLockedSuffix)) break;
        }
        ::close(ready[0]);
    }
    ~StoppedWriter() { kill(); }
    StoppedWriter(const StoppedWriter&) = delete;
    StoppedWriter& operator=(const StoppedWriter&) = delete;

    const std::string& temporary() const { return name_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The writer's temporary stays while it lives, however old it looks, and
// the first write after SIGKILL ended it removes it, fresh as it is.
TEST(StoreLeftovers, AKilledWritersTemporaryGoesWithTheNextWriteALiveOnesNever) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
    const fs::path dir = store.delegations_dir();
    StoppedWriter writer(store.delegation_path("B"));
    ASSERT_FALSE(writer.temporary().empty());
    const fs::path temp = dir / writer.temporary();
    ASSERT_TRUE(fs::exists(temp));

    set_mtime(temp, -3600);
    ASSERT_TRUE(store.save_delegation("C", "{}").has_value());
    EXPECT_TRUE(fs::exists(temp)) << "a live writer's temporary was removed";

    writer.kill();
    set_mtime(temp, 0);
    ASSERT_TRUE(store.save_delegation("D", "{}").has_value());
    EXPECT_FALSE(fs::exists(temp)) << "a killed writer's temporary stayed";
    EXPECT_EQ(entries_with_prefix(dir, ".tmp-"), std::vector<std::string>{});
}

// A temporary of the locked form is judged by its lock whatever its name's
// pid says: a pid alive here may be another process's (given again, or in
// another PID namespace), and one that means nothing here may be a live
// writer's elsewhere.
TEST(StoreLeftovers, ATemporaryIsJudgedByItsLockNotByThePidItNames) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
    const fs::path dir = store.delegations_dir();
    auto locked_name = [](const std::string& target, pid_t pid) {
        return ".tmp-" + target + "-" + std::to_string(pid) + "-0123456789abcdef" + std::string(detail::kLockedSuffix);
    };
    struct Case {
        const char* label;
        std::string name;
        std::string bytes;
        long age;   // seconds back
        bool held;  // its lock held by an open file of another writer
        bool removed;
    };
    const std::vector<Case> cases = {
        {"a live pid here, no lock held", locked_name("B.json", ::getppid()), "{\"half\": ", 0, false, true},
        {"a dead pid, no lock held", locked_name("C.json", dead_pid()), "{", 0, false, true},
        {"a pid that means nothing here, held", locked_name("D.json", 999999999), "{", 3600, true, false},
        {"a live pid here, held, long untouched", locked_name("E.json", ::getppid()), "{", 3600, true, false},
        {"nothing written yet: maybe before its lock", locked_name("F.json", dead_pid()), "", 0, false, false},
        {"nothing written, long untouched", locked_name("G.json", dead_pid()), "", 3600, false, true},
    };
    std::vector<int> holders;
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        set_mtime(dir / c.name, -c.age);
        if (c.held) {
            // Another open file: to this process's writer as another
            // process's lock is (flock locks belong to the open file).
            const int fd = ::open((dir / c.name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            holders.push_back(fd);
        }
    }
    ASSERT_TRUE(store.save_delegation("Z", "{}").has_value());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.label;
    for (const int fd : holders) ::close(fd);
}

// A writer in another PID namespace (a container sharing the store) names
// its temporary with a pid of its own namespace: here 1, which always
// answers here. Its lock tells: kept while it writes, removed by the first
// write after SIGKILL ended it.
TEST(StoreLeftovers, AWriterInAnotherPidNamespaceIsJudgedByItsLock) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
    const fs::path dir = store.delegations_dir();
    int pid_pipe[2] = {-1, -1};
    int name_pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe(pid_pipe), 0);
    ASSERT_EQ(::pipe(name_pipe), 0);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pid_pipe[0]);
        ::close(name_pipe[0]);
        // A new PID namespace for the children; without privilege, inside
        // a user namespace that maps this user to itself.
        if (::unshare(CLONE_NEWPID) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(77);
            auto put = [](const char* file, const std::string& text) {
                std::ofstream out(file);
                out << text;
                return static_cast<bool>(out.flush());
            };
            if (!put("/proc/self/setgroups", "deny") ||
                !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
                ::_exit(77);
            }
        }
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::close(pid_pipe[1]);
            auto temp = detail::create_writer_temporary(store.delegation_path("B"), 0644);
            if (!temp || !detail::write_all(temp->fd, "{\"half\": ")) ::_exit(2);
            const std::string name = temp->path.filename().native() + "\n";
            if (::write(name_pipe[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(3);
            for (;;) ::pause();
        }
        if (writer < 0 || ::write(pid_pipe[1], &writer, sizeof writer) != sizeof writer) ::_exit(4);
        int status = 0;
        ::waitpid(writer, &status, 0);
        ::_exit(0);
    }
    ::close(pid_pipe[1]);
    ::close(name_pipe[1]);
    pid_t writer = -1;
    const bool started = ::read(pid_pipe[0], &writer, sizeof writer) == sizeof writer;
    std::string name;
    char c = 0;
    while (started && ::read(name_pipe[0], &c, 1) == 1 && c != '\n') name.push_back(c);
    ::close(pid_pipe[0]);
    ::close(name_pipe[0]);
    if (!started) {
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace can be made here";
        FAIL() << "the writer did not start: " << status;
    }
    ASSERT_NE(name.find("-1-"), std::string::npos) << name;  // its pid there
    const fs::path temp = dir / name;
    ASSERT_TRUE(fs::exists(temp));

    set_mtime(temp, -3600);
    ASSERT_TRUE(store.save_delegation("C", "{}").has_value());
    EXPECT_TRUE(fs::exists(temp)) << "a live writer's temporary was removed";

    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    set_mtime(temp, 0);
    ASSERT_TRUE(store.save_delegation("D", "{}").has_value());
    EXPECT_FALSE(fs::exists(temp)) << "a killed writer's temporary stayed";
}

// A temporary identity directory is locked by its builder before anything
// is put into it, and judged as a temporary file is: one holding a file
// whose lock this takes is removed by the next creation, fresh and named
// for a live pid as it is; one whose lock is held stays, however old; an
// empty one may be in the instant before its lock.
TEST(StoreLeftovers, ALeftBehindIdentityDirectoryIsJudgedByItsLock) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    auto locked_dir = [&](const std::string& stem, pid_t pid) {
        return tmp.path() /
               (".tmp-" + stem + "-" + std::to_string(pid) + "-0123456789abcdef" + std::string(detail::kLockedSuffix));
    };
    const fs::path killed = locked_dir("x-ABCDEFGH", ::getppid());
    const fs::path building = locked_dir("y-ABCDEFGH", 999999999);
    const fs::path empty = locked_dir("z-ABCDEFGH", dead_pid());
    for (const auto& d : {killed, building, empty}) fs::create_directory(d);
    write_file(killed / "identity.toml", "name = \"x\"");
    write_file(building / "identity.toml", "name = \"y\"");
    set_mtime(building, -3600);
    const int holder = ::open(building.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    const KeyPair keys = KeyPair::generate();
    auto who = Identity::builder("w").public_key(keys.public_key()).build();
    ASSERT_TRUE(who.has_value());
    ASSERT_TRUE(store.create_identity(*who, keys.secret()).has_value());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(building / "identity.toml"));
    EXPECT_TRUE(fs::exists(empty));
    ::close(holder);

    // Deleting renames the directory to a hidden name of the locked form
    // first; what is left of it is no one's once the lock is let go.
    ASSERT_TRUE(store.delete_identity("w").has_value());
    EXPECT_EQ(entries_with_prefix(tmp.path(), ".tmp-w-"), std::vector<std::string>{});
}

// The marker of a batch open in another process is locked while it is
// open: a first batch elsewhere never repairs it, however old the marker,
// and repairs it once SIGKILL ended that process. A marker of the locked
// form that no one holds is over, whatever pid it names.
TEST(StoreLeftovers, ABatchIsOverExactlyWhenItsWriterIsGone) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const fs::path dir = store.delegations_dir();
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());

    int ready[2] = {-1, -1};
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        auto batch = store.begin_write_batch();
        if (!batch || ::write(ready[1], "1", 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    const std::vector<std::string> open_markers = entries_with_prefix(dir, ".batch-");
    ASSERT_EQ(open_markers.size(), 1u);
    const fs::path marker = dir / open_markers[0];
    set_mtime(marker, -3600);
    // What a crash would have cut short meanwhile.
    write_file(dir / "CUT.json", "");

    // The first batch of a process, in a child each time: a process looks
    // for batches cut short once per directory. Its exit status says
    // whether the cut file and the marker stayed.
    auto first_batch_elsewhere = [&]() {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            auto batch = store.begin_write_batch();
            if (!batch || !batch->commit()) ::_exit(9);
            ::_exit((fs::exists(dir / "CUT.json") ? 1 : 0) | (fs::exists(marker) ? 2 : 0));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(first_batch_elsewhere(), 3) << "a live batch was repaired";

    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    set_mtime(marker, 0);
    EXPECT_EQ(first_batch_elsewhere(), 0) << "a batch whose writer was killed was not repaired";

    // A marker naming a live pid here, of the locked form, held by no one.
    const fs::path unheld =
        dir / (".batch-" + std::to_string(::getppid()) + "-0123456789abcdef" + std::string(detail::kLockedSuffix));
    write_file(unheld, "write batch\n");
    write_file(dir / "CUT.json", "");
    EXPECT_EQ(first_batch_elsewhere() & 1, 0) << "a batch no one holds was not repaired";
    EXPECT_FALSE(fs::exists(unheld));
}

}  // namespace
