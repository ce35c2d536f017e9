// A writer process killed with SIGKILL at random moments must never leave a
// store file half written: every file the store knows is either its previous
// complete content or its new complete content, interrupted writes leave only
// hidden temporary files that no listing reports, and the store still answers.
//
// QUORIX_CRASH_KILLS sets the number of kills (default 100).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;

using quorix_test::TempDir;

using quorix_test::read_file;

int env_count(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

// A certificate-like document of a few kilobytes, so that a write takes
// more than one system call's worth of time to be interesting to interrupt.
std::string document(const std::string& id, char variant) {
    std::string text = "{\n  \"@id\": \"" + id + "\",\n  \"variant\": \"" + variant + "\",\n  \"padding\": \"";
    text.append(4096 + (variant == 'A' ? 0 : 1500), variant);
    text += "\"\n}";
    return text;
}

const std::vector<std::string> kCertificates = {"CERTAAAA", "CERTBBBB", "CERTCCCC"};

// Two versions of everything the writer saves. Only the description of the
// identities differs between A and B; the key, and so the directory, is the
// same.
struct Workload {
    KeyPair issuer_keys = KeyPair::generate();
    KeyPair agent_keys = KeyPair::generate();

    Identity identity(const std::string& name, const KeyPair& keys, char variant) const {
        auto built = Identity::builder(name)
                         .public_key(keys.public_key())
                         .description(std::string("variant ") + variant)
                         .build();
        if (!built) std::abort();
        // Fixed creation time, so the two variants are reproducible texts.
        built->metadata.created_at = UtcInstant(std::chrono::seconds(1'700'000'000));
        return *built;
    }

    // Saves every file of the store in the given variant; false on the first
    // failure.
    bool save_all(const IdentityStore& store, char variant) const {
        for (const auto& id : kCertificates) {
            if (!store.save_delegation(id, document(id, variant))) return false;
        }
        if (!store.save_revocation(kCertificates.front(), document("revocation", variant))) return false;
        if (!store.save_with_secret(identity("issuer", issuer_keys, variant), issuer_keys.secret())) return false;
        if (!store.save(identity("issuer+runner", agent_keys, variant))) return false;
        return true;
    }
};

// Every regular file below root, by relative path, with hidden files apart.
struct Snapshot {
    std::map<std::string, std::string> files;
    std::vector<std::string> hidden;
};

Snapshot snapshot(const fs::path& root) {
    Snapshot shot;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.path().filename().native().starts_with('.')) {
            shot.hidden.push_back(relative);
        } else {
            shot.files[relative] = read_file(entry.path());
        }
    }
    return shot;
}

// Rewrites everything, alternating B and A, until killed. With a round_done
// descriptor it instead saves one B round, reports it with one byte and waits
// to be killed, so that some kills are known to follow a complete round.
[[noreturn]] void writer_loop(const fs::path& root, const Workload& work, int round_done) {
    auto store = IdentityStore::open(root);
    if (!store) ::_exit(2);
    if (round_done >= 0) {
        if (!work.save_all(*store, 'B')) ::_exit(3);
        const char done = 1;
        if (::write(round_done, &done, 1) != 1) ::_exit(4);
        for (;;) ::pause();
    }
    for (unsigned round = 0;; ++round) {
        if (!work.save_all(*store, round % 2 == 0 ? 'B' : 'A')) ::_exit(3);
    }
}

TEST(StoreCrash, KilledWriterLeavesOnlyCompleteFiles) {
    const Workload work;

    // The two complete versions of every file, from reference stores.
    TempDir ref_a, ref_b;
    auto store_a = IdentityStore::open(ref_a.path());
    auto store_b = IdentityStore::open(ref_b.path());
    ASSERT_TRUE(store_a && store_b);
    ASSERT_TRUE(work.save_all(*store_a, 'A'));
    ASSERT_TRUE(work.save_all(*store_b, 'B'));
    const Snapshot version_a = snapshot(ref_a.path());
    const Snapshot version_b = snapshot(ref_b.path());
    ASSERT_EQ(version_a.files.size(), version_b.files.size());
    ASSERT_EQ(version_a.files.size(), 1u + 3u + 1u + 3u);  // config, 3 certs, 1 revocation, 2+1 identity files
    ASSERT_NE(version_a.files.at("delegations/CERTAAAA.json"), version_b.files.at("delegations/CERTAAAA.json"));

    TempDir crash;
    {
        auto store = IdentityStore::open(crash.path());
        ASSERT_TRUE(store);
        ASSERT_TRUE(work.save_all(*store, 'A'));
    }

    const int kills = env_count("QUORIX_CRASH_KILLS", 100);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    std::set<std::string> seen_b;

    for (int kill = 0; kill < kills; ++kill) {
        // Every tenth kill, the first included, comes after a whole B round,
        // however slowly the writer runs; the others at a random moment.
        const bool after_round = kill % 10 == 0;
        int round_pipe[2] = {-1, -1};
        if (after_round) {
            ASSERT_EQ(::pipe(round_pipe), 0);
        }
        std::fflush(nullptr);  // nothing buffered is written twice
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) writer_loop(crash.path(), work, round_pipe[1]);

        if (after_round) {
            ::close(round_pipe[1]);
            char done = 0;
            const ssize_t got = ::read(round_pipe[0], &done, 1);
            ::close(round_pipe[0]);
            EXPECT_EQ(got, 1) << "the writer did not finish its round, kill " << kill;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A writer that stopped by itself failed to save something.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer exited with " << status;

        const Snapshot now = snapshot(crash.path());
        for (const auto& hidden : now.hidden) {
            EXPECT_TRUE(fs::path(hidden).filename().native().starts_with(".tmp-")) << hidden;
        }
        ASSERT_EQ(now.files.size(), version_a.files.size()) << "after kill " << kill;
        for (const auto& [path, content] : now.files) {
            ASSERT_TRUE(version_a.files.contains(path)) << "unknown file " << path;
            const bool complete = content == version_a.files.at(path) || content == version_b.files.at(path);
            ASSERT_TRUE(complete) << path << " holds " << content.size() << " bytes of neither version, after kill "
                                  << kill;
            if (content == version_b.files.at(path) && content != version_a.files.at(path)) seen_b.insert(path);
            if (after_round) {
                EXPECT_EQ(content, version_b.files.at(path)) << path << " after a whole B round";
            }
        }

        // The store still answers, and no temporary file is listed.
        auto store = IdentityStore::open(crash.path());
        ASSERT_TRUE(store);
        auto listed = store->list_delegations();
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), kCertificates.size());
        for (std::size_t i = 0; i < kCertificates.size(); ++i) {
            EXPECT_EQ((*listed)[i].first, kCertificates[i]);
            EXPECT_TRUE((*listed)[i].second == document(kCertificates[i], 'A') ||
                        (*listed)[i].second == document(kCertificates[i], 'B'));
        }
        EXPECT_TRUE(store->is_revoked_locally(kCertificates.front()));
        EXPECT_FALSE(store->is_revoked_locally(kCertificates.back()));
        auto issuer = store->load_by_name("issuer");
        ASSERT_TRUE(issuer) << issuer.error().message();
        EXPECT_EQ(issuer->public_key, work.issuer_keys.public_key());
        auto agent = store->load_by_name("issuer+runner");
        ASSERT_TRUE(agent) << agent.error().message();
        EXPECT_EQ(agent->public_key, work.agent_keys.public_key());
        auto secret = store->load_secret_key(*issuer);
        ASSERT_TRUE(secret) << secret.error().message();
        EXPECT_EQ(secret->as_bytes(), work.issuer_keys.secret().as_bytes());
        const fs::path secret_file = store->identity_dir(*issuer) / "secret.key";
        struct ::stat st {};
        ASSERT_EQ(::stat(secret_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // Replaced files were seen. Leftover temporary files show kills in the
    // middle of a write.
    EXPECT_FALSE(seen_b.empty());
    RecordProperty("interrupted_writes", static_cast<int>(snapshot(crash.path()).hidden.size()));
}

// Creates identities "c<first>", "c<first+1>", ... each with a fresh key,
// until killed. With a created descriptor it reports the first creation with
// one byte.
[[noreturn]] void creator_loop(const fs::path& root, int first, int created_fd) {
    auto store = IdentityStore::open(root);
    if (!store) ::_exit(2);
    for (int n = first;; ++n) {
        if (n == first + 1 && created_fd >= 0) {
            const char done = 1;
            if (::write(created_fd, &done, 1) != 1) ::_exit(5);
        }
        const KeyPair keys = KeyPair::generate();
        std::string name = std::to_string(n);
        name.insert(0, 1, 'c');  // not "c" + ...: g++ 12 -O3 sees a false -Wrestrict there
        auto who = Identity::builder(name).public_key(keys.public_key()).build();
        if (!who) ::_exit(3);
        auto created = store->create_identity(*who, keys.secret());
        if (!created && !created.error().is(IdentityError::Kind::AlreadyExists)) ::_exit(4);
    }
}

// A creation killed at any moment leaves every identity whole (its record
// and its key, the key matching the record) or absent: no name is taken by
// a half-made identity, and no empty directory is left in sight. The next
// creation removes what the killed ones left under temporary names.
TEST(StoreCrash, KilledCreateLeavesWholeIdentitiesOrNone) {
    TempDir crash;
    ASSERT_TRUE(IdentityStore::open(crash.path()));
    const int kills = env_count("QUORIX_CRASH_KILLS", 100) / 2;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    int next = 0;
    int known_created = 0;
    for (int kill = 0; kill < kills; ++kill) {
        // Every tenth kill, the first included, follows a known creation.
        const bool after_create = kill % 10 == 0;
        int created_pipe[2] = {-1, -1};
        if (after_create) {
            ASSERT_EQ(::pipe(created_pipe), 0);
        }
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) creator_loop(crash.path(), next, created_pipe[1]);
        if (after_create) {
            ::close(created_pipe[1]);
            char done = 0;
            EXPECT_EQ(::read(created_pipe[0], &done, 1), 1) << "the creator did not create, kill " << kill;
            ::close(created_pipe[0]);
            ++known_created;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "creator exited with " << status;

        auto store = IdentityStore::open(crash.path());
        ASSERT_TRUE(store);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(crash.path())) {
            const std::string name = entry.path().filename();
            if (name.starts_with('.') || !entry.is_directory()) continue;
            ASSERT_TRUE(fs::is_regular_file(entry.path() / "identity.toml")) << name << " after kill " << kill;
            ASSERT_TRUE(fs::is_regular_file(entry.path() / "secret.key")) << name << " after kill " << kill;
        }
        auto all = store->list_identities();
        ASSERT_TRUE(all) << all.error().message();
        for (const auto& who : *all) {
            EXPECT_TRUE(names.insert(who.name).second) << "two identities named " << who.name;
            auto secret = store->load_secret_key(who);
            ASSERT_TRUE(secret) << who.name << ": " << secret.error().message();
            EXPECT_EQ(secret->public_key(), who.public_key) << who.name;
        }
        next += 1000;  // the next writer creates new names
    }

    // A creation after the kills removes the temporary directories of the
    // dead creators once they are old enough to count as left behind; only
    // the lock file stays hidden.
    for (const auto& entry : fs::directory_iterator(crash.path())) {
        if (!entry.path().filename().native().starts_with(".tmp-")) continue;
        struct ::timespec times[2] = {};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    auto store = IdentityStore::open(crash.path());
    ASSERT_TRUE(store);
    const KeyPair keys = KeyPair::generate();
    auto last = Identity::builder("last").public_key(keys.public_key()).build();
    ASSERT_TRUE(last);
    ASSERT_TRUE(store->create_identity(*last, keys.secret()));
    auto all = store->list_identities();
    ASSERT_TRUE(all);
    EXPECT_GT(all->size(), static_cast<std::size_t>(known_created));
    std::vector<std::string> hidden;
    for (const auto& entry : fs::directory_iterator(crash.path())) {
        if (entry.path().filename().native().starts_with('.')) hidden.push_back(entry.path().filename());
    }
    EXPECT_EQ(hidden, std::vector<std::string>{".lock"});
}

}  // namespace
