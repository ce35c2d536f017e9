// Several writer processes and several reader processes share one store for
// a bounded time. Readers never see a partial file, never fail to list or to
// load an identity, and never lose an entry once seen; afterwards every
// certificate any writer saved is present with its exact content.
//
// QUORIX_CONCURRENCY_SECONDS sets the running time (default 3).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

using quorix_test::TempDir;

int env_seconds() {
    const char* text = std::getenv("QUORIX_CONCURRENCY_SECONDS");
    const int value = text == nullptr ? 0 : std::atoi(text);
    return value > 0 ? value : 3;
}

// The content saved under an identifier is a function of the identifier
// (and, for the shared one, of a variant), so a reader can tell a complete
// file from a partial one.
std::string document(const std::string& id, int variant = 0) {
    std::string text =
        "{\n  \"@id\": \"" + id + "\",\n  \"variant\": " + std::to_string(variant) + ",\n  \"padding\": \"";
    text.append(2048 + (id.size() * 97 + static_cast<std::size_t>(variant) * 131) % 4096, 'x');
    text += "\"\n}";
    return text;
}

const std::string kShared = "SHARED";
constexpr int kVariants = 4;

bool complete(const std::string& id, const std::string& content) {
    if (id == kShared) {
        for (int v = 0; v < kVariants; ++v) {
            if (content == document(id, v)) return true;
        }
        return false;
    }
    return content == document(id);
}

std::string writer_id(int writer, int n) {
    std::string id = "W";
    id.append(std::to_string(writer)).append("-").append(std::to_string(100000 + n));
    return id;
}

[[noreturn]] void fail_child(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

// Saves new certificates, rewrites the shared one and re-saves its identity
// until the deadline (at least once, however late it starts); then records
// how many new certificates it saved.
[[noreturn]] void writer(const fs::path& root, const fs::path& report, int index, Clock::time_point deadline) {
    auto store = IdentityStore::open(root);
    if (!store) fail_child("writer cannot open: " + store.error().message());
    const KeyPair keys = KeyPair::generate();
    const auto identity = Identity::create("writer-" + std::to_string(index), keys.public_key());
    int saved = 0;
    while (Clock::now() < deadline || saved == 0) {
        const std::string id = writer_id(index, saved);
        if (auto r = store->save_delegation(id, document(id)); !r) fail_child("save: " + r.error().message());
        ++saved;
        if (auto r = store->save_delegation(kShared, document(kShared, saved % kVariants)); !r) {
            fail_child("save shared: " + r.error().message());
        }
        if (saved % 5 == 0) {
            if (auto r = store->save_revocation(id, document("revocation-" + id)); !r) {
                fail_child("revoke: " + r.error().message());
            }
        }
        if (auto r = store->save_with_secret(identity, keys.secret()); !r) {
            fail_child("save identity: " + r.error().message());
        }
    }
    std::ofstream(report) << saved;
    ::_exit(0);
}

// Lists and loads until the deadline; every listed file must be complete and
// nothing seen may disappear.
[[noreturn]] void reader(const fs::path& root, Clock::time_point deadline) {
    std::set<std::string> seen;
    long lookups = 0;
    while (Clock::now() < deadline || lookups == 0) {
        auto store = IdentityStore::open(root);
        if (!store) fail_child("reader cannot open: " + store.error().message());
        auto agent = store->load_by_name("issuer+runner");
        if (!agent) fail_child("load_by_name: " + agent.error().message());
        auto listed = store->list_delegations();
        if (!listed) fail_child("list: " + listed.error().message());
        std::set<std::string> now;
        for (const auto& [id, content] : *listed) {
            if (id.starts_with('.')) fail_child("temporary file listed: " + id);
            if (!complete(id, content)) fail_child("partial content listed for " + id);
            now.insert(id);
        }
        for (const auto& id : seen) {
            if (!now.contains(id)) fail_child("lost " + id);
        }
        seen = std::move(now);
        ++lookups;
    }
    ::_exit(0);
}

TEST(StoreConcurrency, WritersAndReadersShareOneStore) {
    TempDir dir;
    TempDir reports;
    {
        auto store = IdentityStore::open(dir.path());
        ASSERT_TRUE(store);
        const KeyPair agent = KeyPair::generate();
        ASSERT_TRUE(store->save(Identity::create("issuer+runner", agent.public_key())));
        ASSERT_TRUE(store->save_delegation(kShared, document(kShared, 0)));
    }

    constexpr int kWriters = 3;
    constexpr int kReaders = 3;
    const auto deadline = Clock::now() + std::chrono::seconds(env_seconds());
    std::map<pid_t, std::string> children;
    for (int w = 0; w < kWriters; ++w) {
        std::fflush(nullptr);  // nothing buffered is written twice
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) writer(dir.path(), reports.path() / std::to_string(w), w, deadline);
        children[pid] = "writer " + std::to_string(w);
    }
    for (int r = 0; r < kReaders; ++r) {
        std::fflush(nullptr);  // nothing buffered is written twice
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) reader(dir.path(), deadline);
        children[pid] = "reader " + std::to_string(r);
    }
    for (const auto& [pid, name] : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " failed (status " << status << ")";
    }

    // Nothing is lost: every certificate each writer saved is there, whole.
    auto store = IdentityStore::open(dir.path());
    ASSERT_TRUE(store);
    auto listed = store->list_delegations();
    ASSERT_TRUE(listed);
    std::map<std::string, std::string> by_id(listed->begin(), listed->end());
    std::size_t expected = 1;
    for (int w = 0; w < kWriters; ++w) {
        std::ifstream in(reports.path() / std::to_string(w));
        int saved = -1;
        in >> saved;
        ASSERT_GT(saved, 0) << "writer " << w << " saved nothing";
        expected += static_cast<std::size_t>(saved);
        for (int n = 0; n < saved; ++n) {
            const std::string id = writer_id(w, n);
            ASSERT_TRUE(by_id.contains(id)) << id << " lost";
            EXPECT_EQ(by_id[id], document(id));
            EXPECT_EQ(store->is_revoked_locally(id), (n + 1) % 5 == 0) << id;
        }
        EXPECT_TRUE(store->load_by_name("writer-" + std::to_string(w)));
    }
    EXPECT_EQ(listed->size(), expected);
    EXPECT_TRUE(complete(kShared, by_id[kShared]));
}

// Six processes create an identity of the same name at the same moment:
// exactly one succeeds, the others are told the name exists, and the store
// holds one whole identity of that name.
TEST(StoreConcurrency, ConcurrentCreatesOfOneNameLeaveOne) {
    constexpr int kCreators = 6;
    constexpr int kCreated = 0;
    constexpr int kExists = 10;
    TempDir tmp;
    ASSERT_TRUE(IdentityStore::open(tmp.path()).has_value());
    int start[2] = {-1, -1};
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int i = 0; i < kCreators; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char go = 0;
            if (::read(start[0], &go, 1) != 0) fail_child("unexpected start byte");
            auto store = IdentityStore::open(tmp.path());
            if (!store) fail_child("creator cannot open: " + store.error().message());
            const KeyPair keys = KeyPair::generate();
            auto who = Identity::builder("dup").public_key(keys.public_key()).build();
            if (!who) fail_child("cannot build the identity");
            auto created = store->create_identity(*who, keys.secret());
            if (created) ::_exit(kCreated);
            if (created.error().is(IdentityError::Kind::AlreadyExists) && created.error().text() == "dup") {
                ::_exit(kExists);
            }
            fail_child("create failed: " + created.error().message());
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // every creator starts now
    int created = 0;
    int refused = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == kCreated) ++created;
        if (WEXITSTATUS(status) == kExists) ++refused;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, kCreators - 1);

    auto store = IdentityStore::open(tmp.path());
    ASSERT_TRUE(store);
    auto all = store->list_identities();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 1u);
    auto secret = store->load_secret_key(all->front());
    ASSERT_TRUE(secret) << secret.error().message();
    EXPECT_EQ(secret->public_key(), all->front().public_key);
    // One identity directory, and of the hidden entries only the lock file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], ".lock");
    EXPECT_EQ(names[1], "config.toml");
    EXPECT_EQ(fs::path(names[2]), store->identity_dir(all->front()).filename());
}

}  // namespace
