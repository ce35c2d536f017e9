// The quorix program as a child process, given hostile input: text that is
// not UTF-8, stores that others can write to, certificates and records whose
// text carries control characters, and JSON input that strict admission
// refuses.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().front() != '.') {
            out.push_back(entry.path());
        }
    }
    return out;
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);
    }
    StoreFixture f;
};

TEST_F(HostileInput, TextArgumentsThatAreNotUtf8AreUsageErrorsNamingTheOption) {
    const std::string bad = "acme\xff";
    const std::string overlong = "\xc0\xaf";
    const std::string surrogate = "\xed\xa0\x80";
    struct Case {
        std::vector<std::string> args;
        std::string option;
    };
    const std::vector<Case> cases{
        {{"grant", "alice", "bot", "--project", bad}, "--project"},
        {{"grant", "alice", "bot", "--server", "https://" + bad}, "--server"},
        {{"grant", "alice", "bot", "--view", surrogate}, "--view"},
        {{"grant", "alice", "bot", "--software-agent", overlong}, "--software-agent"},
        {{"grant", bad, "bot"}, "ISSUER"},
        {{"revoke", "alice", "X", "--reason", bad}, "--reason"},
        {{"identity", "create", "--no-password", bad}, "NAME"},
        {{"identity", "create", "--no-password", "eve", "--email", bad}, "--email"},
        {{"identity", "create", "--no-password", "eve", "--usage", overlong}, "--usage"},
        {{"check", "bot", "read", "--project", bad}, "--project"},
    };
    for (const auto& c : cases) {
        const RunResult r = f.q(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.err, "quorix: " + c.option + " is not well-formed UTF-8\n") << testing::PrintToString(c.args);
        auto json_args = c.args;
        json_args.push_back("--json");
        const RunResult j = f.q(json_args);
        EXPECT_EQ(j.status, 2);
        EXPECT_EQ(j.json()["status"], 2);
    }
    EXPECT_TRUE(files_in(f.store() / "delegations").empty());
    EXPECT_EQ(f.qj({"identity", "list"})["identities"].size(), 2u);
}

TEST_F(HostileInput, StoreWritableByOthersIsRefused) {
    ASSERT_EQ(f.q({"grant", "alice", "bot"}).status, 0);
    struct Case {
        std::string dir;
        mode_t mode;
        bool refused;
    };
    const std::vector<Case> cases{
        {"", 0777, true},
        {"", 0775, true},
        {"", 0757, true},
        {"", 01777, true},
        {"", 0755, false},
        {"", 0700, false},
        {"delegations", 0777, true},
        {"delegations", 0770, true},
        {"delegations", 0755, false},
    };
    for (const auto& c : cases) {
        const auto dir = c.dir.empty() ? f.store() : f.store() / c.dir;
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"check", "bot", "read", "--issuer", "alice"},
              std::vector<std::string>{"grant", "alice", "bot"}, std::vector<std::string>{"identity", "list"}}) {
            const RunResult r = f.q(args);
            if (c.refused) {
                EXPECT_EQ(r.status, 3) << c.dir << " " << std::oct << c.mode << testing::PrintToString(args);
                EXPECT_THAT(r.err, HasSubstr("is writable by group or others")) << r.err;
                EXPECT_THAT(r.err, HasSubstr(dir.string()));
            } else {
                EXPECT_EQ(r.status, 0) << c.dir << " " << std::oct << c.mode << r.err;
            }
        }
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
}

// An identity record that others can write is not trusted: otherwise
// another user puts their own key into alice's record and their own
// certificate passes as hers.
TEST_F(HostileInput, IdentityRecordsWritableByOthersAreRefused) {
    ASSERT_EQ(f.q({"grant", "alice", "bot"}).status, 0);
    std::filesystem::path alice_dir;
    for (const auto& entry : std::filesystem::directory_iterator(f.store())) {
        if (entry.path().filename().string().starts_with("alice-")) alice_dir = entry.path();
    }
    ASSERT_FALSE(alice_dir.empty());
    struct Case {
        std::filesystem::path path;
        mode_t mode;
        mode_t fixed;
    };
    const std::vector<Case> cases{
        {alice_dir / "identity.toml", 0666, 0644},
        {alice_dir / "identity.toml", 0664, 0644},
        {alice_dir, 0777, 0755},
        {alice_dir, 0775, 0755},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        const RunResult r = f.q({"check", "bot", "read", "--issuer", "alice"});
        EXPECT_EQ(r.status, 3) << c.path << " " << std::oct << c.mode << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.path.string() + " is writable by group or others"));
        EXPECT_THAT(r.err, HasSubstr("chmod go-w " + c.path.string()));
        ASSERT_EQ(::chmod(c.path.c_str(), c.fixed), 0);
        EXPECT_EQ(f.q({"check", "bot", "read", "--issuer", "alice"}).status, 0);
    }
}

// Whether some process holds an flock that another waits for on the inode.
bool lock_waited_for(ino_t inode) {
    const std::string locks = read_file("/proc/locks");
    std::string tail(1, ':');  // not ":" + ...: g++ 12 sees a false -Wrestrict there
    tail += std::to_string(inode);
    tail += ' ';
    std::size_t at = 0;
    while ((at = locks.find("->", at)) != std::string::npos) {
        const auto end = locks.find('\n', at);
        if (locks.substr(at, end - at).find(tail) != std::string::npos) return true;
        at = end;
    }
    return false;
}

// Another process holding the store's lock: identity creation gives up
// after a few seconds naming the lock; with --wait it says what it waits
// for and goes on once the lock is let go.
TEST_F(HostileInput, AHeldStoreLockIsNamedAndWaitedForOnlyWithWait) {
    const auto lock = f.store() / ".lock";
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    const RunResult refused = f.q({"identity", "create", "--no-password", "carol"});
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("held by another process"));
    EXPECT_THAT(refused.err, HasSubstr(lock.string()));
    EXPECT_THAT(refused.err, HasSubstr("--wait"));

    RunResult waited;
    std::thread waiter([&] { waited = f.q({"--wait", "identity", "create", "--no-password", "carol"}); });
    // Let go once the command waits on the lock (or after a minute).
    for (int i = 0; i < 600 && !lock_waited_for(st.st_ino); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(holder);
    waiter.join();
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_THAT(waited.err, HasSubstr("waiting for another process to release the store's lock " + lock.string()));
    EXPECT_EQ(count_of(waited.err, "waiting"), 1u);
    EXPECT_EQ(f.qj({"identity", "list"})["identities"].size(), 3u);
}

TEST_F(HostileInput, ControlCharactersFromCertificatesAndRecordsAreEscaped) {
    const std::string agent =
        "builder\x1b]0;owned\x07\ndelegator: mallory\r\xc2\x9b"
        "2J";
    const auto granted = f.qj({"grant", "alice", "bot", "--software-agent", agent, "--project", "acme/\x1b[31m*"});
    const std::string id = granted["stored_id"];
    const auto cert = f.store() / "delegations" / (id + ".json");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", cert.string()}, std::vector<std::string>{"active", "bot"},
          std::vector<std::string>{"grants", "bot"}}) {
        const RunResult r = f.q(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
        EXPECT_LE(count_of(r.out, "\ndelegator:"), 1u) << r.out;
        EXPECT_THAT(r.out, Not(HasSubstr("\ndelegator: mallory")));
    }
    const RunResult shown = f.q({"verify", cert.string()});
    EXPECT_THAT(shown.out, HasSubstr("builder\\x1B]0;owned\\x07\\ndelegator: mallory\\r\\u009B2J"));
    EXPECT_THAT(shown.out, HasSubstr("acme/\\x1B[31m*"));
    // JSON output keeps the exact text.
    EXPECT_EQ(f.qj({"verify", cert.string()})["software_agent"], agent);

    // A reason, shown when the grant is revoked a second time.
    const std::string reason = "key\x1b[2Jlost\nrevoked: nothing";
    ASSERT_EQ(f.q({"revoke", "alice", id, "--reason", reason}).status, 0);
    const RunResult again = f.q({"revoke", "alice", id});
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.out, HasSubstr("key\\x1B[2Jlost\\nrevoked: nothing"));
    EXPECT_EQ(count_of(again.out, "\n"), 1u) << again.out;

    // A name in an identity record.
    std::filesystem::path record;
    for (const auto& dir : files_in(f.store())) {
        if (dir.filename().string().starts_with("bot-")) {
            record = dir / "identity.toml";
        }
    }
    ASSERT_FALSE(record.empty());
    std::string toml = read_file(record);
    const auto at = toml.find("name = \"bot\"");
    ASSERT_NE(at, std::string::npos) << toml;
    toml.replace(at, 12, "name = \"bot\\u001B[2J\\nmallory\\tuser\\tdid:quorix:FAKE\"");
    write_file(record, toml);
    const RunResult listed = f.q({"identity", "list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(count_of(listed.out, "\n"), 2u) << listed.out;
    EXPECT_THAT(listed.out, HasSubstr("bot\\x1B[2J\\nmallory\\tuser\\tdid:quorix:FAKE\t"));
    const auto names = f.qj({"identity", "list"})["identities"];
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const auto& who) {
        return who["name"] == "bot\x1b[2J\nmallory\tuser\tdid:quorix:FAKE";
    }));
}

TEST_F(HostileInput, ABrokenRecordIsAFailureNamingTheStore) {
    const auto dir = f.store() / "zz";
    std::filesystem::create_directory(dir);
    write_file(dir / "identity.toml", "garbage\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"identity", "show", "nobody"}, std::vector<std::string>{"grants", "nobody"}}) {
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, 3) << testing::PrintToString(args);
        EXPECT_THAT(r.err, HasSubstr(f.store().string())) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST(CanonicalizeAdmission, InputGoesThroughStrictAdmission) {
    struct Case {
        std::string name;
        std::string input;
        std::string kind;
    };
    const std::vector<Case> cases{
        {"duplicate names", "{\"a\":1,\"a\":2}", "DuplicateMember"},
        {"byte order mark", "\xef\xbb\xbf{}", "Syntax"},
        {"unsafe integer", "[9007199254740993]", "UnsafeInteger"},
        {"deep nesting", std::string(50000, '[') + std::string(50000, ']'), "TooDeep"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_quorix({"canonicalize"}, RunOptions{{}, c.input});
        EXPECT_EQ(r.status, 1) << c.name << r.err;
        EXPECT_THAT(r.err, StartsWith("quorix: not admitted: " + c.kind)) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        const RunResult j = run_quorix({"canonicalize", "--json"}, RunOptions{{}, c.input});
        EXPECT_EQ(j.status, 1) << c.name;
        EXPECT_EQ(j.json()["admission"]["kind"], c.kind) << c.name;
    }
}

// The owner of /proc/PID/status is the process's user while it is dumpable, and
// root once it is not. Run as an unprivileged user (so the two differ),
// the program reads a FIFO; once the writer end opens, the program is
// inside that read and its dumpable state is seen. The user runs a copy of
// the program in a directory it can reach: the build tree may lie where it
// cannot (a home directory of mode 0700).
class AsUnprivilegedUser {
public:
    AsUnprivilegedUser(const passwd& user, std::filesystem::path program)
        : uid_(user.pw_uid), gid_(user.pw_gid), program_(std::move(program)) {}

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Why the user cannot run the program (`quorix --version`), or nothing.
    std::optional<std::string> cannot_run() const {
        const int status = run({"--version"});
        if (status == 0) {
            return std::nullopt;
        }
        return "the unprivileged user cannot run " + program_.string() + " (status " + std::to_string(status) +
               ": 120 cannot change user, 121 cannot execute, for instance on a noexec mount)";
    }

    // The /proc owner of `quorix args...` while it reads `fifo`, then the
    // exit status once `input` has been written to the FIFO.
    std::pair<uid_t, int> owner_while_reading(const std::vector<std::string>& args, const std::filesystem::path& fifo,
                                              const std::string& input) const {
        const pid_t pid = start(args);
        int writer = -1;
        int status = -1;
        for (int i = 0; i < 3000 && writer < 0; ++i) {  // the program opens the FIFO at once
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    return {static_cast<uid_t>(-1), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        struct stat st {};
        const std::string proc = "/proc/" + std::to_string(pid) + "/status";
        const uid_t owner = ::stat(proc.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
        if (writer >= 0) {
            (void)!::write(writer, input.data(), input.size());
            ::close(writer);
        } else {
            ::kill(pid, SIGKILL);
        }
        ::waitpid(pid, &status, 0);
        return {owner, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

private:
    // The program started as the user, with its standard streams on the
    // null device.
    pid_t start(const std::vector<std::string>& args) const {
        std::vector<std::string> all{program_.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) {
                ::_exit(120);
            }
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        return pid;
    }

    int run(const std::vector<std::string>& args) const {
        const pid_t pid = start(args);
        int status = -1;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    uid_t uid_;
    gid_t gid_;
    std::filesystem::path program_;
};

TEST(SecretKeys, ProcessIsNotDumpableWhileItHoldsAKey) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) {
        GTEST_SKIP() << "no unprivileged user 'nobody' to run the program as";
    }
    // Everything the user touches lies in a directory of its own under /tmp.
    TempDir dir("/tmp");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto program = dir.path() / "quorix";
    std::filesystem::copy_file(QUORIX_PROGRAM, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const AsUnprivilegedUser user(*nobody, program);
    if (auto why = user.cannot_run()) {
        GTEST_SKIP() << *why;
    }

    const auto store = dir.path() / "store";
    const auto password = dir.path() / "password";
    write_file(password, "sesame\n");
    ASSERT_EQ(
        run_quorix({"--store", store.string(), "identity", "create", "alice", "--password-file", password.string()})
            .status,
        0);
    ASSERT_EQ(run_quorix({"--store", store.string(), "identity", "create", "--no-password", "bot"}).status, 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
        ASSERT_EQ(::chown(entry.path().c_str(), user.uid(), user.gid()), 0);
    }
    ASSERT_EQ(::chown(store.c_str(), user.uid(), user.gid()), 0);
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);

    // Without a key the program stays dumpable: /proc shows its own user.
    const auto [plain_owner, plain_status] = user.owner_while_reading({"canonicalize", fifo.string()}, fifo, "{}");
    EXPECT_EQ(plain_status, 0);
    ASSERT_EQ(plain_owner, user.uid());

    // Reading the password of a protected key: no longer dumpable.
    const auto [key_owner, key_status] = user.owner_while_reading(
        {"--store", store.string(), "grant", "alice", "bot", "--password-file", fifo.string()}, fifo, "sesame\n");
    EXPECT_EQ(key_status, 0);
    EXPECT_EQ(key_owner, 0u);
}

}  // namespace
