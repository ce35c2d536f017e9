// A store is a directory that other processes, other users and mistakes can
// touch. Whatever sits at a store file's name (a FIFO, a link to a device, a
// directory, a huge file, a link that leads nowhere), every reader returns
// at once with a clear answer, nothing is read without bound, and revocation
// markers fail closed.

#include "quorix/identity/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;
using Kind = IdentityError::Kind;
using quorix_test::dead_pid;
using quorix_test::open_store;
using quorix_test::read_file;
using quorix_test::TempDir;

// A reader that blocks would hang the test binary; the alarm turns that
// into a failure of this test program instead.
class Watchdog : public ::testing::Test {
protected:
    // Unless cancelled, SIGALRM ends the process by default after 120 seconds. The time counts for
    // each test separately, as SetUp sets the alarm anew.
    void SetUp() override { ::alarm(120); }
    // Cancels the pending alarm, so it cannot go off during a later test that does not use this
    // fixture.
    void TearDown() override { ::alarm(0); }
};

// Gives the tests that may meet a blocking entry the alarm. The StoreWriters tests further down
// are plain ones and run without it.
class StoreHostile : public Watchdog {};

// Writes by length rather than up to a terminator, since a string_view need not have one and the
// bytes may hold a NUL. An existing file is truncated first.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sparse regular file of the given size (zero bytes, nothing written).
void sized_file(const fs::path& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing an empty file this way gives it the size without writing data, so files at the
    // store's limits cost little to make.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Each call generates a new key pair, so a test that compares identities later has to keep the one
// returned here. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value.
Identity make_identity(std::string name) {
    auto built = Identity::builder(std::move(name)).key_pair(KeyPair::generate()).build();
    EXPECT_TRUE(built.has_value());
    return *built;
}

// What can sit at a store file's name.
enum class Entry { Fifo, DevZero, Directory, Oversized, SymlinkLoop, NotUtf8 };

// The label goes into SCOPED_TRACE, so a failure inside a loop tells which entry caused it.
struct HostileCase {
    const char* label;
    Entry entry;
};

// Tests run through the whole list and use expected_fault for the answer. A new kind of entry
// needs a place here, in make_entry and in expected_fault.
const std::vector<HostileCase> kHostile = {
    {"fifo", Entry::Fifo},           {"link to /dev/zero", Entry::DevZero}, {"directory", Entry::Directory},
    {"oversized", Entry::Oversized}, {"symlink loop", Entry::SymlinkLoop},  {"not UTF-8", Entry::NotUtf8},
};

// Puts the hostile entry at path; oversized means one byte above limit.
void make_entry(const fs::path& path, Entry entry, std::size_t limit) {
    std::error_code ec;
    // Clears whatever the store has already put there, such as a saved record; mkfifo and the
    // create calls would fail on an existing name. The error code keeps remove_all from throwing.
    fs::remove_all(path, ec);
    // A FIFO without a writer blocks a plain open for reading, and /dev/zero never comes to an
    // end, so these two catch readers that open or read without care. The loop is a link to
    // itself. The byte 0xff cannot occur in UTF-8, while the rest of that line is ordinary TOML.
    switch (entry) {
        case Entry::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        case Entry::DevZero: fs::create_symlink("/dev/zero", path); break;
        case Entry::Directory: fs::create_directory(path); break;
        case Entry::Oversized: sized_file(path, limit + 1); break;
        case Entry::SymlinkLoop: fs::create_symlink(path, path); break;
        case Entry::NotUtf8: write_file(path, "name = \"\xff\"\n"); break;
    }
}

// The Io error a named record gives for the entry.
std::error_code expected_fault(Entry entry) {
    // The first three share one answer because what counts is the thing reached, not how: a link
    // to /dev/zero leads to a device, which is no more a regular file than a FIFO or a directory.
    // A loop leads to nothing, so its error is the system's own.
    switch (entry) {
        case Entry::Fifo:
        case Entry::DevZero:
        case Entry::Directory: return make_error_code(StoreFileFault::NotRegularFile);
        case Entry::Oversized: return make_error_code(StoreFileFault::TooLarge);
        case Entry::SymlinkLoop: return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        case Entry::NotUtf8: return make_error_code(StoreFileFault::NotUtf8);
    }
    // Not reached for the entries listed above. An empty code means no error, so it would not
    // match a failure.
    return {};
}

TEST_F(StoreHostile, ConfigIsANamedRecordAndFailsWithIoNamingIt) {
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const fs::path config = tmp.path() / "config.toml";
        // Records such as this one have their own limit, kMaxStoredRecordSize; certificates and
        // markers are tested against kMaxStoredDocumentSize.
        make_entry(config, c.entry, kMaxStoredRecordSize);
        auto store = IdentityStore::open(tmp.path());
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().kind(), Kind::Io);
        // The code, the path and the full message are checked apart, so a change in wording does
        // not hide a change in the error itself.
        EXPECT_EQ(store.error().io_error(), expected_fault(c.entry));
        EXPECT_EQ(store.error().text(), config.string());
        EXPECT_EQ(store.error().message(), "IO error: " + expected_fault(c.entry).message() + ": " + config.string());
    }
}

TEST_F(StoreHostile, ConfigOfTheLimitsSizeIsRead) {
    TempDir tmp;
    std::string text = "version = 3\n";
    // Fills up with a TOML comment. "version = 3\n" is 12 bytes, so limit - 13 '#' characters and
    // the closing newline bring the text to the limit exactly. One byte more is the oversized
    // entry, which must fail, so the two tests pin the bound from both sides.
    text.append(kMaxStoredRecordSize - text.size() - 1, '#');
    text += "\n";
    ASSERT_EQ(text.size(), kMaxStoredRecordSize);
    write_file(tmp.path() / "config.toml", text);
    auto store = IdentityStore::open(tmp.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    EXPECT_EQ(store->config().version, 3u);
}

TEST_F(StoreHostile, DanglingConfigLinkOpensAsAStoreWithoutConfiguration) {
    TempDir tmp;
    // The link's target lies in a directory that exists, so a write through the link would succeed
    // and show up as a new file there.
    TempDir elsewhere;
    const fs::path config = tmp.path() / "config.toml";
    const fs::path target = elsewhere.path() / "nowhere.toml";
    fs::create_symlink(target, config);
    auto store = IdentityStore::open(tmp.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // A config.toml that leads nowhere is treated as absent: the store opens with the default
    // configuration instead of failing.
    EXPECT_EQ(store->config(), StoreConfig::create());
    // Nothing was written through the link, and the link stays.
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_FALSE(fs::exists(target));
    // The store must also be usable in this state, for writing as well as for reading.
    EXPECT_TRUE(store->save(make_identity("a")).has_value());
    EXPECT_TRUE(store->load_by_name("a").has_value());
}

TEST_F(StoreHostile, IdentityRecordsThatAreNotFilesAreSkippedByLookups) {
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        const Identity wanted = make_identity("a");
        ASSERT_TRUE(store.save(wanted).has_value());
        // Made by hand beside the saved identity's directory, so that a search over the root comes
        // across a second identity.toml, the hostile one.
        fs::create_directory(tmp.path() / "zz");
        const fs::path record = tmp.path() / "zz" / "identity.toml";
        make_entry(record, c.entry, kMaxStoredRecordSize);

        // Three kinds of search: one for a name that exists, one for a name that does not and so
        // has to look at all records, and one that lists everything.
        auto found = store.load_by_name("a");
        auto missing = store.load_by_name("nobody");
        auto all = store.list_identities();
        // What is not a file at all cannot be a record and is passed over. The other two,
        // oversized and not UTF-8, are regular files that might have been the record sought, so
        // saying "not found" would be wrong.
        const bool skipped = c.entry == Entry::Fifo || c.entry == Entry::DevZero || c.entry == Entry::Directory ||
                             c.entry == Entry::SymlinkLoop;
        if (skipped) {
            ASSERT_TRUE(found.has_value()) << found.error().message();
            EXPECT_EQ(found->id, wanted.id);
            EXPECT_EQ(missing.error().kind(), Kind::NotFound);
            ASSERT_TRUE(all.has_value()) << all.error().message();
            EXPECT_EQ(all->size(), 1u);
        } else {
            // A regular file that cannot be taken as a record fails the
            // search with Io naming it, like any unreadable record.
            ASSERT_FALSE(missing.has_value());
            // The search for "a" is not checked in this branch: whether it succeeds may depend on
            // which record is reached first. The search for "nobody" cannot end early, so it must
            // report the bad record.
            EXPECT_EQ(missing.error().kind(), Kind::Io);
            EXPECT_EQ(missing.error().io_error(), expected_fault(c.entry));
            EXPECT_EQ(missing.error().text(), record.string());
            ASSERT_FALSE(all.has_value());
            EXPECT_EQ(all.error(), missing.error());
        }
    }
}

TEST_F(StoreHostile, IdentityDirectoryThatIsASymlinkLoopIsSkipped) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    // The link exists before anything is saved, so saving has to cope with it as well as the
    // lookups.
    fs::create_symlink(tmp.path() / "loop", tmp.path() / "loop");
    const Identity wanted = make_identity("a");
    ASSERT_TRUE(store.save(wanted).has_value());
    EXPECT_TRUE(store.load_by_name("a").has_value());
    // The missing name gives NotFound and not an Io error, so the loop was skipped and did not end
    // the search.
    EXPECT_EQ(store.load_by_name("b").error().kind(), Kind::NotFound);
}

TEST_F(StoreHostile, SecretKeyIsANamedRecordAndFailsWithIoNamingIt) {
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        const Identity who = make_identity("a");
        ASSERT_TRUE(store.save(who).has_value());
        const fs::path secret = store.identity_dir(who) / "secret.key";
        // save stores no secret, so the hostile entry is the first thing at this name. Unlike a
        // search, loading a key asks for one particular file, so no entry may be skipped and all
        // six must fail.
        make_entry(secret, c.entry, kMaxStoredRecordSize);
        auto loaded = store.load_secret_key(who);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), Kind::Io);
        EXPECT_EQ(loaded.error().io_error(), expected_fault(c.entry));
        EXPECT_EQ(loaded.error().text(), secret.string());
    }
}

TEST_F(StoreHostile, CertificatesThatAreNotReadableFilesAreLeftOut) {
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        // "A" and "C" lie on both sides of "B" in the listing, so a listing that stopped at the
        // bad entry would lose "C".
        ASSERT_TRUE(store.save_delegation("A", "{\"a\":1}").has_value());
        ASSERT_TRUE(store.save_delegation("C", "{\"c\":1}").has_value());
        make_entry(store.delegation_path("B"), c.entry, kMaxStoredDocumentSize);
        auto listed = store.list_delegations();
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        const std::vector<std::pair<std::string, std::string>> expected = {{"A", "{\"a\":1}"}, {"C", "{\"c\":1}"}};
        // The entry is left out without an error: one bad file must not keep the other
        // certificates from being used.
        EXPECT_EQ(*listed, expected);
    }
}

// The listing without contents names the same files in the same order as
// list_delegations, and reads each as list_delegations reads it: nothing
// from a hostile entry, except bytes that are not UTF-8, which only
// list_delegations refuses.
TEST_F(StoreHostile, ListedFilesAreReadOneByOneAsListDelegationsReadsThem) {
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        ASSERT_TRUE(store.save_delegation("A", "{\"a\":1}").has_value());
        ASSERT_TRUE(store.save_delegation("C", "{\"c\":1}").has_value());
        // The marker sits in the same directory and ends in ".json" too. It must not turn up as a
        // file of its own in the listing.
        ASSERT_TRUE(store.save_revocation("A", "{}").has_value());
        make_entry(store.delegation_path("B"), c.entry, kMaxStoredDocumentSize);
        // Two names that list as one identifier, and a hidden one.
        write_file(store.delegations_dir() / "D.json.json", "{\"d\":2}");
        write_file(store.delegations_dir() / ".h.json", "{\"h\":1}");
        ASSERT_TRUE(store.save_delegation("D", "{\"d\":1}").has_value());

        auto files = store.list_delegation_files();
        ASSERT_TRUE(files.has_value()) << files.error().message();
        std::vector<std::string> ids;
        std::vector<std::pair<std::string, std::string>> read;
        // Each file is noted in ids, but only the ones that can be read go into read, so the two
        // can differ in length.
        for (std::size_t i = 0; i < files->files().size(); ++i) {
            const auto& file = files->files()[i];
            ids.emplace_back(file.id());
            // The identifier is the front of the name and need not be all of it before the last
            // ".json": "D.json.json" has the identifier "D".
            EXPECT_TRUE(file.name.starts_with(file.id()) && file.name.ends_with(".json")) << file.name;
            if (auto bytes = files->read(i)) read.emplace_back(std::string(file.id()), std::move(*bytes));
        }
        // "B" is listed whatever sits at its name, since no content has been looked at yet. "D"
        // comes twice, for D.json and then D.json.json, and '.' sorts before the letters.
        EXPECT_EQ(ids, (std::vector<std::string>{".h", "A", "B", "C", "D", "D"}));
        // One past the last position gives nothing, rather than reading out of range.
        EXPECT_FALSE(files->read(ids.size()).has_value());

        auto listed = store.list_delegations();
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        // The single case in which the two ways differ. Here read holds six entries, .h A B C D D,
        // and "B" at position 2 is taken out to leave the five that list_delegations returns.
        if (c.entry == Entry::NotUtf8) {
            ASSERT_EQ(read.size(), listed->size() + 1);
            EXPECT_EQ(read[2].first, "B");
            read.erase(read.begin() + 2);
        }
        // Compares order and contents, so the two "D" entries must also come in the same order,
        // {"d":1} before {"d":2}.
        EXPECT_EQ(read, *listed);
        ASSERT_EQ(listed->size(), 5u);
        EXPECT_EQ((*listed)[0], (std::pair<std::string, std::string>{".h", "{\"h\":1}"}));
    }
    // A directory others could write is refused by both, with one error.
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
    // Adds only the group's write bit, which is enough for the directory to be refused.
    fs::permissions(store.delegations_dir(), fs::perms::group_write, fs::perm_options::add);
    auto files = store.list_delegation_files();
    auto listed = store.list_delegations();
    ASSERT_FALSE(files.has_value());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(files.error(), listed.error());
    EXPECT_EQ(files.error().io_error(), make_error_code(StoreFileFault::WritableByOthers));
}

TEST_F(StoreHostile, NamedDocumentsAreReadOnlyFromRegularFilesWithinTheBound) {
    for (const auto& c : kHostile) {
        if (c.entry == Entry::NotUtf8) continue;  // documents are bytes
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
        make_entry(store.delegation_path("B"), c.entry, kMaxStoredDocumentSize);
        // The same entry goes to the certificate and to its marker, so both readers are held to
        // the same rules.
        make_entry(store.revocation_path("B"), c.entry, kMaxStoredDocumentSize);
        // Both reads happen while the list is built, after the entries are in place. Each pair
        // carries the path that its error has to name.
        for (const auto& [read, path] : {std::pair{store.read_delegation("B"), store.delegation_path("B")},
                                         std::pair{store.read_revocation("B"), store.revocation_path("B")}}) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind(), Kind::Io);
            EXPECT_EQ(read.error().io_error(), expected_fault(c.entry));
            EXPECT_EQ(read.error().text(), path.string());
        }
    }
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "{\"a\":1}").has_value());
    ASSERT_TRUE(store.save_revocation("A", "{\"r\":1}").has_value());
    EXPECT_EQ(store.read_delegation("A"), std::string("{\"a\":1}"));
    EXPECT_EQ(store.read_revocation("A"), std::string("{\"r\":1}"));
    // A marker that does not exist is an error of its own kind here, so a caller can tell it from
    // one that cannot be read.
    EXPECT_EQ(store.read_revocation("C").error().io_error(), std::errc::no_such_file_or_directory);
    // The identifier would lead out of the directory. It is refused as an argument, and the
    // expected error carries no path.
    EXPECT_EQ(store.read_delegation("../A").error(),
              IdentityError::io(std::make_error_code(std::errc::invalid_argument)));
}

TEST_F(StoreHostile, CertificateOfTheLimitsSizeIsListed) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    // Saved first because this creates the delegations directory; the file is then replaced by one
    // of the exact limit.
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
    sized_file(store.delegation_path("A"), kMaxStoredDocumentSize);
    auto listed = store.list_delegations();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    // The file is all zero bytes, which are valid UTF-8, so the size is the only thing that could
    // have kept it out. One byte more is the oversized entry, which is left out.
    EXPECT_EQ((*listed)[0].second.size(), kMaxStoredDocumentSize);
}

TEST_F(StoreHostile, DelegationsDirectoryThatLeadsNowhereHoldsNoCertificates) {
    for (const bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "loop" : "dangling");
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        // The link can be made because opening a store does not create the delegations directory.
        // For the loop the link points to itself, otherwise to a name that does not exist.
        fs::create_symlink(loop ? store.delegations_dir() : tmp.path() / "gone", store.delegations_dir());
        auto listed = store.list_delegations();
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        EXPECT_TRUE(listed->empty());
        // Revocation stays in doubt for a loop, and a marker cannot exist
        // beneath a dangling link.
        EXPECT_EQ(store.is_revoked_locally("A"), loop);
    }
}

// What the marker contains does not matter, and neither does whether it can be opened. Revocation
// depends on the name alone, so a damaged marker cannot bring a certificate back into use.
TEST_F(StoreHostile, RevocationMarkerIsPresentWhenItsNameExists) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;
    };
    // A test for existence that follows links would miss the dangling one and fail on the loop.
    // The check therefore has to look at the name itself, and must not open it, because of the
    // FIFO.
    const std::vector<Case> cases = {
        {"empty file", [](const fs::path& p) { write_file(p, ""); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/quorix", p); }},
        {"symlink loop", [](const fs::path& p) { fs::create_symlink(p, p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const IdentityStore store = open_store(tmp.path());
        ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
        // Asked before the marker is made, so the answer after it is shown to come from the
        // marker.
        EXPECT_FALSE(store.is_revoked_locally("A"));
        c.make(store.revocation_path("A"));
        EXPECT_TRUE(store.is_revoked_locally("A"));
        // Another identifier in the same directory stays unrevoked: the marker counts only for its
        // own.
        EXPECT_FALSE(store.is_revoked_locally("B"));
    }
}

TEST_F(StoreHostile, MarkerThatCannotBeExaminedCountsAsPresent) {
    if (::geteuid() == 0) GTEST_SKIP() << "root examines every directory";
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
    // Leaves the directory without search permission, so looking up a name inside fails for lack
    // of access and does not say whether the marker exists. That doubt must count as revoked.
    fs::permissions(store.delegations_dir(), fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_TRUE(store.is_revoked_locally("A"));
    // Gives the permissions back, so that the directory's contents can be reached and removed
    // again.
    fs::permissions(store.delegations_dir(), fs::perms::owner_all, fs::perm_options::replace);
}

// ---------------------------------------------------------------------------
// Trust: like ssh, nothing that others than the store's owner could have
// written is read.

enum class Op { Open, LoadByName, LoadSecret, ListDelegations, ReadDelegation };

// A row damages one entry, by its mode or by its owner, and op is the call that has to notice it.
// The error must name that entry, not the file the call was after: with "delegations" at 0757,
// reading certificate C has to blame the directory.
struct TrustCase {
    const char* label;
    const char* where;  // relative to the root; "@" is alice's directory
    ::mode_t mode;      // 0: unchanged
    bool stranger;      // owned by another user
    StoreFileFault fault;
    Op op;
};

// A write bit for group or for others alone is enough: 0620 and 0770 have only the group's, 0646
// and 0757 only the others'. The sticky bit in 01777 is no excuse. Rows marked "opened before"
// show that a store opened while all was well checks again at each later call.
const std::vector<TrustCase> kUntrusted = {
    {"root 0777", "", 0777, false, StoreFileFault::WritableByOthers, Op::Open},
    {"root 0775, opened before", "", 0775, false, StoreFileFault::WritableByOthers, Op::LoadByName},
    {"root 01777, opened before", "", 01777, false, StoreFileFault::WritableByOthers, Op::ListDelegations},
    {"delegations 0777", "delegations", 0777, false, StoreFileFault::WritableByOthers, Op::Open},
    {"delegations 0770, opened before", "delegations", 0770, false, StoreFileFault::WritableByOthers,
     Op::ListDelegations},
    {"delegations 0757, opened before", "delegations", 0757, false, StoreFileFault::WritableByOthers,
     Op::ReadDelegation},
    {"identity directory 0777", "@", 0777, false, StoreFileFault::WritableByOthers, Op::LoadByName},
    {"identity directory 0775", "@", 0775, false, StoreFileFault::WritableByOthers, Op::LoadSecret},
    {"identity.toml 0666", "@/identity.toml", 0666, false, StoreFileFault::WritableByOthers, Op::LoadByName},
    {"secret.key 0620", "@/secret.key", 0620, false, StoreFileFault::WritableByOthers, Op::LoadSecret},
    {"config.toml 0646", "config.toml", 0646, false, StoreFileFault::WritableByOthers, Op::Open},
    {"certificate 0666", "delegations/C.json", 0666, false, StoreFileFault::WritableByOthers, Op::ReadDelegation},
    {"identity.toml of another user", "@/identity.toml", 0, true, StoreFileFault::ForeignOwner, Op::LoadByName},
    {"identity directory of another user", "@", 0, true, StoreFileFault::ForeignOwner, Op::LoadSecret},
    {"delegations of another user", "delegations", 0, true, StoreFileFault::ForeignOwner, Op::Open},
};

TEST_F(StoreHostile, WhatOthersCouldHaveWrittenIsRefusedNamingTheFix) {
    for (const auto& c : kUntrusted) {
        SCOPED_TRACE(c.label);
        if (c.stranger && ::geteuid() != 0) continue;  // only root gives files away
        TempDir tmp;
        // Opened while the directory still has its original modes. The rows with another operation
        // than Open use this store after the change.
        const IdentityStore store = open_store(tmp.path());
        const KeyPair keys = KeyPair::generate();
        const Identity alice = Identity::create("alice", keys.public_key());
        // Creates everything the table can point to within the identity's directory, the secret
        // key included; the certificate follows on the next line.
        ASSERT_TRUE(store.create_identity(alice, keys.secret()).has_value());
        ASSERT_TRUE(store.save_delegation("C", "{}").has_value());
        const std::string where = c.where;
        const fs::path dir = store.identity_dir(alice);
        // For example, "@/secret.key" loses its first two characters and becomes secret.key in
        // alice's directory, "delegations/C.json" is taken from the root, and the empty string is
        // the root itself.
        const fs::path target = where.empty()             ? tmp.path()
                                : where == "@"            ? dir
                                : where.starts_with("@/") ? dir / where.substr(2)
                                                          : tmp.path() / where;
        // Remembers mode and owner, to put them back after the refusal.
        struct ::stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        if (c.mode != 0) {
            // chmod sets the mode as given; a mode passed when creating a file would be cut by the
            // umask.
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        }
        if (c.stranger) {
            ASSERT_EQ(::chown(target.c_str(), 4242, 4242), 0);
        }

        // Brings the different result types down to one without a value, so the same call can be
        // made twice: first while the entry is not to be trusted, then after it is put right.
        auto attempt = [&]() -> IdentityResult<void> {
            switch (c.op) {
                case Op::Open: {
                    auto opened = IdentityStore::open(tmp.path());
                    if (!opened) return std::unexpected(opened.error());
                    return {};
                }
                case Op::LoadByName: {
                    auto found = store.load_by_name("alice");
                    if (!found) return std::unexpected(found.error());
                    return {};
                }
                case Op::LoadSecret: {
                    auto secret = store.load_secret_key(alice);
                    if (!secret) return std::unexpected(secret.error());
                    return {};
                }
                case Op::ListDelegations: {
                    auto listed = store.list_delegations();
                    if (!listed) return std::unexpected(listed.error());
                    return {};
                }
                case Op::ReadDelegation: {
                    auto read = store.read_delegation("C");
                    if (!read) return std::unexpected(read.error());
                    return {};
                }
            }
            return {};
        };
        auto refused = attempt();
        ASSERT_FALSE(refused.has_value());
        // Compares the whole error, so the path must be the entry that was changed.
        EXPECT_EQ(refused.error(), IdentityError::io(make_error_code(c.fault), target.string()));
        const std::string message = refused.error().message();
        if (c.fault == StoreFileFault::WritableByOthers) {
            EXPECT_NE(message.find(target.string() + " is writable by group or others"), std::string::npos) << message;
            // The message has to contain a command that mends this very entry, path included,
            // ready to be used.
            EXPECT_NE(message.find("chmod go-w " + target.string()), std::string::npos) << message;
        } else {
            EXPECT_NE(message.find(target.string() + " is owned by another user"), std::string::npos) << message;
        }
        // Trusted again, it is read again.
        ASSERT_EQ(::chmod(target.c_str(), before.st_mode & 07777), 0);
        ASSERT_EQ(::chown(target.c_str(), before.st_uid, before.st_gid), 0);
        // Shows that the refusal came from the mode or the owner alone and that the store does not
        // remember it.
        EXPECT_TRUE(attempt().has_value());
    }
}

// In a lookup over many certificates, one that others could have written is
// skipped like any unusable entry; a revocation marker revokes by its
// presence whatever its modes, and where markers could have been removed
// by others, revocation is in doubt.
TEST_F(StoreHostile, UntrustedCertificatesAreSkippedAndMarkersStillRevoke) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    // Each certificate's content is its own identifier, which keeps the expected pairs short.
    for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(store.save_delegation(id, id).has_value());
    ASSERT_EQ(::chmod(store.delegation_path("B").c_str(), 0666), 0);
    // Only root can give a file away. Without root, "C" stays as it was and has to be listed,
    // which is why the expected list below has two forms.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(store.delegation_path("C").c_str(), 4242, 4242), 0);
    }
    const auto listed = store.list_delegations();
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    const std::vector<std::pair<std::string, std::string>> trusted =
        ::geteuid() == 0 ? std::vector<std::pair<std::string, std::string>>{{"A", "A"}}
                         : std::vector<std::pair<std::string, std::string>>{{"A", "A"}, {"C", "C"}};
    EXPECT_EQ(*listed, trusted);

    ASSERT_TRUE(store.save_revocation("A", "").has_value());
    // A marker that anyone can write still revokes, while a certificate with the same mode is
    // skipped. Both choices lean towards not accepting a certificate.
    ASSERT_EQ(::chmod(store.revocation_path("A").c_str(), 0666), 0);
    EXPECT_TRUE(store.is_revoked_locally("A"));
    EXPECT_EQ(store.has_revocation_marker("A"), true);

    ASSERT_EQ(::chmod(store.delegations_dir().c_str(), 0777), 0);
    // "B" has no marker, but others could have removed one from a directory with mode 0777. The
    // yes-or-no call therefore says revoked, while has_revocation_marker reports the reason as an
    // error.
    EXPECT_TRUE(store.is_revoked_locally("B"));
    EXPECT_EQ(store.has_revocation_marker("B").error(),
              IdentityError::io(make_error_code(StoreFileFault::WritableByOthers), store.delegations_dir().string()));
    EXPECT_FALSE(store.list_delegations().has_value());
    // Writing is refused as well, and the next check makes sure that no file was left at the name.
    EXPECT_FALSE(store.save_delegation("D", "D").has_value());
    EXPECT_FALSE(fs::exists(store.delegation_path("D")));
}

// ---------------------------------------------------------------------------
// Writers


std::string temporary(std::string_view target, pid_t pid, std::string_view random = "0123456789abcdef") {
    // For example, target "A.json" and pid 42 give ".tmp-A.json-42-0123456789abcdef". The default
    // ending has the sixteen hex digits a writer's name must have; the tests pass another one to
    // get a name that is not a writer's.
    return ".tmp-" + std::string(target) + "-" + std::to_string(pid) + "-" + std::string(random);
}

// Collects the names that begin with a dot, sorted because the iterator has no set order. The
// store's own ".lock" is among them when a test looks at the root.
std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().native().starts_with('.')) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an entry's modification time an hour back, as if left long ago.
void age(const fs::path& path) {
    struct ::timespec times[2] = {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
    times[0].tv_sec -= 3600;
    // The first element is the access time and the second the modification time; both are set to
    // the same moment. The flag passed below makes the call act on a link itself and not on its
    // target.
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A temporary file counts as left behind when its writer's pid does not
// answer and it has not been touched for long: a writer in another PID
// namespace has a pid that does not answer here, yet writes on.
TEST(StoreWriters, TemporaryFilesLeftBehindAreRemovedWhereTheyWrite) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    ASSERT_TRUE(store.save_delegation("A", "{}").has_value());
    const fs::path dir = store.delegations_dir();
    const pid_t dead = dead_pid();
    const std::string removed = temporary("A.json", dead);
    // old tells whether the entry is aged after being written, so that a row can fail one
    // condition for removal and meet the others.
    struct Kept {
        std::string name;
        bool old;
    };
    // Each row keeps its file for one reason: a writer that is alive, though the file is old; a
    // file written just now, though no such pid answers; or a name that does not have a writer's
    // form, though it is old.
    const std::vector<Kept> kept = {
        {temporary("B.json", ::getpid()), true},               // this process is alive
        {temporary("C.json", ::getppid()), true},              // so is its parent
        {temporary("F.json", dead), false},                    // no such pid here, but written just now
        {temporary("G.json", 999999999), false},               // a pid beyond this namespace's, just now
        {temporary("D.json", dead, "not-sixteen-hex"), true},  // not a writer's name
        {".tmp-other", true},
        {".hidden", true},
    };
    // The only one here that meets all three conditions: a writer's name, a pid that does not
    // answer and an old modification time.
    write_file(dir / removed, "half");
    age(dir / removed);
    for (const auto& k : kept) {
        write_file(dir / k.name, "x");
        if (k.old) age(dir / k.name);
    }
    // Leftovers elsewhere are not this writer's business.
    write_file(tmp.path() / temporary("config.toml", dead), "x");
    age(tmp.path() / temporary("config.toml", dead));

    // The save does the clearing as a side effect, in the directory it writes to.
    ASSERT_TRUE(store.save_delegation("E", "{}").has_value());
    std::vector<std::string> expected;
    for (const auto& k : kept) expected.push_back(k.name);
    std::sort(expected.begin(), expected.end());
    // The file left behind is gone, the kept ones are all there, and the save has left no
    // temporary file of its own.
    EXPECT_EQ(hidden_entries(dir), expected);
    EXPECT_EQ(hidden_entries(tmp.path()), std::vector<std::string>{temporary("config.toml", dead)});

    // Identity creation clears the root, temporary identity directories
    // included; one being built just now by an unknown pid stays.
    const fs::path left = tmp.path() / temporary("x-ABCDEFGH", dead);
    const fs::path building = tmp.path() / temporary("y-ABCDEFGH", 999999999);
    // Each directory gets a file inside, so removing the old one takes more than deleting an empty
    // directory.
    for (const auto& d : {left, building}) {
        fs::create_directory(d);
        write_file(d / "identity.toml", "name = \"x\"");
    }
    // Has to come after the file is written, because adding an entry sets the directory's
    // modification time to the present.
    age(left);
    const KeyPair keys = KeyPair::generate();
    auto who = Identity::builder("x").public_key(keys.public_key()).build();
    ASSERT_TRUE(who.has_value());
    ASSERT_TRUE(store.create_identity(*who, keys.secret()).has_value());
    // The old temporary config.toml is gone from the root too, now that a writer has worked there.
    // ".lock" is new: creating an identity takes the store's lock.
    EXPECT_EQ(hidden_entries(tmp.path()), (std::vector<std::string>{".lock", building.filename()}));
}

// The store's lock is its owner's only (no other user can hold it), and a
// writer that takes it waits for another holder only as long as the store
// says, then fails naming the lock file, having changed nothing.
TEST(StoreWriters, AHeldLockIsWaitedForOnlyAsLongAsTheStoreSays) {
    TempDir tmp;
    IdentityStore store = open_store(tmp.path());
    EXPECT_EQ(store.lock_wait(), IdentityStore::kDefaultLockWait);
    // Adding an identity takes the lock, which creates the file examined next.
    ASSERT_TRUE(store.add_public_identity(make_identity("first")).has_value());
    const fs::path lock = tmp.path() / ".lock";
    struct ::stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // flock belongs to the open file description, so this separate open conflicts with the store's
    // own even within one process. No second process is needed to hold the lock.
    const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Kept short because four calls below each wait until the time is up.
    store.set_lock_wait(std::chrono::milliseconds(100));
    const KeyPair keys = KeyPair::generate();
    const Identity second = Identity::create("second", keys.public_key());
    const auto held = IdentityError::io(make_error_code(StoreFileFault::LockHeld), lock.string());
    // The four calls that change identities must all give the same error, with the lock file as
    // its path.
    EXPECT_EQ(store.create_identity(second, keys.secret()).error(), held);
    EXPECT_EQ(store.add_public_identity(second).error(), held);
    EXPECT_EQ(store.rename_identity("first", "renamed").error(), held);
    EXPECT_EQ(store.delete_identity("first").error(), held);
    EXPECT_NE(held.message().find("held by another process"), std::string::npos) << held.message();
    // Neither the creation nor the renaming nor the deletion has taken effect: there is still one
    // identity, under its old name.
    EXPECT_EQ(store.list_identities()->size(), 1u);
    EXPECT_TRUE(store.load_by_name("first").has_value());
    ::close(holder);
    // Closing the descriptor released the lock. The same identity can now be created, so the
    // refused attempts left nothing in its way.
    EXPECT_TRUE(store.create_identity(second, keys.secret()).has_value());

    // A lock file left readable by others is made owner-only again.
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    // Deleting takes the lock, and in doing so sets the mode back, as the check after it shows.
    EXPECT_TRUE(store.delete_identity("second").has_value());
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(StoreWriters, AFailedWriteNamesTheFile) {
    TempDir tmp;
    const IdentityStore store = open_store(tmp.path());
    fs::create_directories(store.delegation_path("A"));  // a directory cannot be replaced by a file
    auto saved = store.save_delegation("A", "{}");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), Kind::Io);
    EXPECT_EQ(saved.error().text(), store.delegation_path("A").string());
    // The temporary file must be removed when the write fails, or each failure would leave one
    // more behind.
    EXPECT_EQ(hidden_entries(store.delegations_dir()), std::vector<std::string>{});
}

TEST(StoreWriters, NothingCreatedIsWritableByOthersWhateverTheUmask) {
    // With 0000 the umask takes nothing away, so the modes seen are the ones the store asks for;
    // 0077 shows that the store does not add back what the user's umask removes.
    for (const ::mode_t mask : {0000u, 0022u, 0077u}) {
        SCOPED_TRACE(mask);
        TempDir tmp;
        // Neither "new" nor "store" exists yet, so opening has to create the parent as well, and
        // its mode is checked too.
        const fs::path root = tmp.path() / "new" / "store";
        const ::mode_t previous = ::umask(mask);
        {
            auto store = IdentityStore::open(root);
            ASSERT_TRUE(store.has_value());
            const KeyPair keys = KeyPair::generate();
            auto saved = Identity::builder("saved").public_key(keys.public_key()).build();
            auto created = Identity::builder("created").public_key(keys.public_key()).build();
            ASSERT_TRUE(saved && created);
            // The two identities are written in different ways, save_with_secret and
            // create_identity, and both must give the same modes.
            EXPECT_TRUE(store->save_with_secret(*saved, keys.secret()).has_value());
            EXPECT_TRUE(store->create_identity(*created, keys.secret()).has_value());
            EXPECT_TRUE(store->save_delegation("A", "{}").has_value());
            EXPECT_TRUE(store->save_revocation("A", "{}").has_value());
        }
        ::umask(previous);

        // The recursive iterator gives what lies below the root but not the root itself, so the
        // root and its parent are added by hand.
        std::vector<fs::path> paths = {tmp.path() / "new", root};
        for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
        // Adds up to 13: two directories above, config.toml, .lock, two identities with a
        // directory, identity.toml and secret.key each, the delegations directory, and the
        // certificate with its marker. The exact count also catches a leftover temporary file.
        EXPECT_EQ(paths.size(), 2u + 1u + 1u + 2u * 3u + 1u + 2u);  // dirs, config, lock, identities, delegations
        for (const auto& path : paths) {
            SCOPED_TRACE(path.string());
            struct ::stat st {};
            // lstat does not follow links, so a link would show up as one and fail the check for a
            // regular file.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            const ::mode_t mode = st.st_mode & 07777;
            if (S_ISDIR(st.st_mode)) {
                // With the mask 0022 this stays 0755, with 0077 it becomes 0700.
                EXPECT_EQ(mode, 0755u & ~mask);
            } else if (path.filename() == "secret.key" || path.filename() == ".lock") {
                // All three masks leave 0600 as it is, so the secret key and the lock are for the
                // owner alone even when the umask is 0000.
                EXPECT_EQ(mode, 0600u & ~mask);
            } else {
                ASSERT_TRUE(S_ISREG(st.st_mode));
                // For ordinary files 0022 leaves 0644, and 0077 leaves 0600.
                EXPECT_EQ(mode, 0644u & ~mask);
            }
        }
    }
}

}  // namespace
