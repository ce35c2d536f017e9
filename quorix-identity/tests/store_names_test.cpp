// Renaming, deleting and adding public-only identities: what moves, what is
// kept byte for byte, and what is refused without touching the store.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
using Kind = IdentityError::Kind;
using quorix_test::open_store;
using quorix_test::read_file;
using quorix_test::TempDir;

Identity make_identity(std::string name, const KeyPair& keys) {
    auto built = Identity::builder(std::move(name))
                     .public_key(keys.public_key())
                     .email("ops@example.org")
                     .usage(IdentityUsage::custom("ci runner"))
                     .build();
    EXPECT_TRUE(built.has_value());
    return *built;
}

// A new identity with its secret key, created in the store.
Identity create(const IdentityStore& store, std::string name) {
    const KeyPair keys = KeyPair::generate();
    Identity who = make_identity(std::move(name), keys);
    EXPECT_TRUE(store.create_identity(who, keys.secret()));
    return who;
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces the one `name = "..."` line of a record.
std::string with_name(std::string record, const std::string& from, const std::string& to) {
    const std::string old_line = "name = \"" + from + "\"\n";
    const auto at = record.find(old_line);
    EXPECT_NE(at, std::string::npos) << record;
    if (at != std::string::npos) record.replace(at, old_line.size(), "name = \"" + to + "\"\n");
    return record;
}

TEST(StoreRename, MovesTheIdentityAndKeepsRecordAndKeyBytes) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair keys = KeyPair::generate();
    const Identity who = make_identity("laptop", keys);
    ASSERT_TRUE(store.create_identity(who, keys.secret(), "pw"));
    const fs::path old_dir = store.identity_dir(who);
    const std::string record = read_file(old_dir / "identity.toml");
    const std::string secret = read_file(old_dir / "secret.key");

    auto renamed = store.rename_identity("laptop", "work laptop");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(renamed->name, "work laptop");
    EXPECT_EQ(renamed->id, who.id);
    EXPECT_EQ(renamed->metadata, who.metadata);

    const fs::path new_dir = store.identity_dir(*renamed);
    EXPECT_NE(new_dir, old_dir);
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_EQ(read_file(new_dir / "identity.toml"), with_name(record, "laptop", "work laptop"));
    EXPECT_EQ(read_file(new_dir / "secret.key"), secret);
    EXPECT_EQ(fs::status(new_dir / "secret.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Nothing left behind: the lock, the configuration and one identity.
    EXPECT_EQ(entries(tmp.path()), sorted({".lock", "config.toml", new_dir.filename()}));

    EXPECT_EQ(store.load_by_name("laptop").error().kind(), Kind::NotFound);
    auto loaded = store.load_by_name("work laptop");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->id, who.id);
    auto key = store.load_secret_key(*loaded, "pw");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->public_key(), who.public_key);
}

TEST(StoreRename, NameWithTheSameDirectoryRewritesOnlyTheRecord) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair keys = KeyPair::generate();
    const Identity who = make_identity("build bot", keys);  // directory "build-bot-..."
    ASSERT_TRUE(store.create_identity(who, keys.secret()));
    const fs::path dir = store.identity_dir(who);
    const std::string secret = read_file(dir / "secret.key");

    auto renamed = store.rename_identity("build bot", "build-bot");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(store.identity_dir(*renamed), dir);
    EXPECT_EQ(read_file(dir / "secret.key"), secret);
    EXPECT_EQ(store.load_by_name("build-bot")->id, who.id);
    EXPECT_EQ(store.load_by_name("build bot").error().kind(), Kind::NotFound);
}

TEST(StoreRename, RefusalsLeaveTheStoreAsItWas) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const Identity a = create(store, "alice");
    const Identity b = create(store, "bob");
    const auto before = entries(tmp.path());

    auto missing = store.rename_identity("carol", "dave");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::NotFound);
    EXPECT_EQ(missing.error().text(), "carol");

    for (const char* taken : {"bob", "alice"}) {
        auto clash = store.rename_identity("alice", taken);
        ASSERT_FALSE(clash);
        EXPECT_EQ(clash.error().kind(), Kind::AlreadyExists);
        EXPECT_EQ(clash.error().text(), taken);
    }

    // A file the store did not put there is neither carried over nor lost.
    const fs::path stray = store.identity_dir(a) / "notes.txt";
    std::ofstream(stray) << "keep me";
    auto with_stray = store.rename_identity("alice", "alicia");
    ASSERT_FALSE(with_stray);
    EXPECT_EQ(with_stray.error().kind(), Kind::Io);
    EXPECT_NE(with_stray.error().message().find(stray.string()), std::string::npos) << with_stray.error().message();
    EXPECT_EQ(read_file(stray), "keep me");

    EXPECT_EQ(entries(tmp.path()), before);
    EXPECT_EQ(store.load_by_name("alice")->id, a.id);
    EXPECT_EQ(store.load_by_name("bob")->id, b.id);
    EXPECT_EQ(store.load_by_name("alicia").error().kind(), Kind::NotFound);
}

TEST(StorePublicIdentity, IsStoredWithoutSecretAndRenamesWithout) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const KeyPair keys = KeyPair::generate();
    const Identity person = make_identity("person", keys);
    ASSERT_TRUE(store.add_public_identity(person));
    EXPECT_EQ(entries(store.identity_dir(person)), (std::vector<std::string>{"identity.toml"}));
    EXPECT_NE(read_file(store.identity_dir(person) / "identity.toml").find("has_secret_key = false"),
              std::string::npos);

    auto again = store.add_public_identity(make_identity("person", KeyPair::generate()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::AlreadyExists);

    auto renamed = store.rename_identity("person", "the person");
    ASSERT_TRUE(renamed) << renamed.error().message();
    const fs::path dir = store.identity_dir(*renamed);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"identity.toml"}));
    EXPECT_NE(read_file(dir / "identity.toml").find("has_secret_key = false"), std::string::npos);
    EXPECT_EQ(store.load_secret_key(*renamed).error(), IdentityError::no_secret_key("the person"));
}

TEST(StoreDelete, RemovesTheDirectoryAndNothingElse) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const Identity a = create(store, "alice");
    const Identity b = create(store, "bob");

    auto deleted = store.delete_identity("alice");
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(deleted->id, a.id);
    EXPECT_EQ(entries(tmp.path()), sorted({".lock", "config.toml", store.identity_dir(b).filename()}));
    EXPECT_EQ(store.load_by_name("alice").error().kind(), Kind::NotFound);
    EXPECT_EQ(store.load_by_name("bob")->id, b.id);

    auto again = store.delete_identity("alice");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::NotFound);
}

TEST(StoreLookup, ByIdFindsTheIdentityOfAKey) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    const Identity a = create(store, "alice");
    ASSERT_TRUE(store.add_public_identity(make_identity("bob", KeyPair::generate())));
    auto found = store.load_by_id(a.id);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->name, "alice");
    const IdentityId stranger = IdentityId::from_public_key(KeyPair::generate().public_key());
    auto missing = store.load_by_id(stranger);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::NotFound);
    EXPECT_EQ(missing.error().text(), stranger.to_did());
}

// Creators and renamers race for one name; the store's lock lets exactly one
// of them have it, and every renamed identity keeps exactly one name.
TEST(StoreRename, RacingCreatesAndRenamesLeaveOneHolderOfTheName) {
    constexpr int kEach = 3;
    constexpr int kWon = 0;
    constexpr int kTaken = 10;
    TempDir tmp;
    std::vector<Identity> sources;
    {
        const IdentityStore store = open_store(tmp.path());
        for (int i = 0; i < kEach; ++i) {
            const KeyPair keys = KeyPair::generate();
            sources.push_back(make_identity("source" + std::to_string(i), keys));
            ASSERT_TRUE(store.create_identity(sources.back(), keys.secret()));
        }
    }
    int start[2] = {-1, -1};
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int i = 0; i < 2 * kEach; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char go = 0;
            if (::read(start[0], &go, 1) != 0) ::_exit(20);
            auto store = IdentityStore::open(tmp.path());
            if (!store) ::_exit(21);
            IdentityResult<void> done;
            if (i < kEach) {
                auto renamed = store->rename_identity("source" + std::to_string(i), "shared");
                if (!renamed) done = std::unexpected(renamed.error());
            } else {
                const KeyPair keys = KeyPair::generate();
                done = store->create_identity(make_identity("shared", keys), keys.secret());
            }
            if (done) ::_exit(kWon);
            ::_exit(done.error().is(Kind::AlreadyExists) ? kTaken : 22);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    int won = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_TRUE(WEXITSTATUS(status) == kWon || WEXITSTATUS(status) == kTaken) << WEXITSTATUS(status);
        if (WEXITSTATUS(status) == kWon) ++won;
    }
    EXPECT_EQ(won, 1);

    const IdentityStore store = open_store(tmp.path());
    auto all = store.list_identities();
    ASSERT_TRUE(all) << all.error().message();
    int shared = 0;
    for (const auto& who : *all) {
        if (who.name == "shared") ++shared;
        auto key = store.load_secret_key(who);
        ASSERT_TRUE(key) << who.name << ": " << key.error().message();
        EXPECT_EQ(key->public_key(), who.public_key);
    }
    EXPECT_EQ(shared, 1);
    for (const auto& source : sources) {
        const auto holders =
            std::count_if(all->begin(), all->end(), [&](const Identity& who) { return who.id == source.id; });
        EXPECT_EQ(holders, 1) << source.name;
    }
}

}  // namespace
