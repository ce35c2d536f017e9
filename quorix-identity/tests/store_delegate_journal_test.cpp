// The delegate journal: its text read back only whole, written only by
// writers, and a claim given for a file only while a stat of the file shows
// it as its writer read it back.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../src/store_delegate_journal.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;
using quorix_test::open_store;
using quorix_test::TempDir;
using quorix_test::wait_past_last_change;

// Entries with the bytes a line-based text would trip on.
std::vector<detail::JournalEntry> sample() {
    std::vector<detail::JournalEntry> entries;
    const std::vector<std::pair<std::string, std::string>> named = {
        {".hidden.json", "did:quorix:one"},
        {"line\nbreak.json", "did:quorix:two\nlines"},
        {"z z.json", "did:quorix:three 3"},
    };
    // The counter goes into each stamp twice, once as its second number and once as its modified
    // nanoseconds, so no two sample entries share a stamp and records read back in the wrong order
    // would show up.
    std::int64_t n = 1;
    for (const auto& [name, delegate] : named) {
        detail::FileStamp stamp{2049, static_cast<std::uint64_t>(n), 300, 1765000000, n, 1765000001, 999999999};
        entries.push_back(detail::JournalEntry{name, stamp, 1765000002, 5, detail::content_hash(name), delegate});
        ++n;
    }
    return entries;
}

// The header's 77 is not the size of this text; it is an arbitrary number that must come back
// unchanged as rewritten_size. The entries follow the header in the order of sample(), which the
// tests rely on when they compare by position.
std::string sample_text() {
    std::string text = detail::journal_header_text(77);
    for (const auto& entry : sample()) text += detail::journal_entry_text(entry);
    return text;
}

// Uses EXPECT throughout, so a mismatch in one field does not hide mismatches in the others.
void expect_same_entry(const detail::JournalEntry& a, const detail::JournalEntry& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.stamp, b.stamp);
    EXPECT_EQ(a.taken_sec, b.taken_sec);
    EXPECT_EQ(a.taken_nsec, b.taken_nsec);
    EXPECT_EQ(a.content_hash, b.content_hash);
    EXPECT_EQ(a.delegate, b.delegate);
}

TEST(DelegateJournalText, ReadsBackWhatWasWrittenAndNothingButWholeRecords) {
    const std::string text = sample_text();
    const auto parsed = detail::parse_delegate_journal(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->rewritten_size, 77U);
    const auto entries = sample();
    ASSERT_EQ(parsed->entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) expect_same_entry(parsed->entries[i], entries[i]);

    // Tries every proper prefix, the empty one included. The check runs one way only: a cut that
    // parses must end in a newline, but a cut that ends in a newline is not required to parse.
    for (std::size_t length = 0; length < text.size(); ++length) {
        const auto cut = detail::parse_delegate_journal(text.substr(0, length));
        // Only at a record's end is a shorter text whole.
        if (cut) {
            EXPECT_EQ(text[length - 1], '\n') << "cut at " << length;
        }
    }
    // Flips the lowest bit of each byte in turn, header bytes included. A digit stays a digit
    // under this change ('4' becomes '5'), so the parser has to refuse text that is still well
    // formed but says something else, and it must refuse the whole text, not just the damaged
    // record.
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(detail::parse_delegate_journal(changed)) << "byte " << at;
    }
    EXPECT_FALSE(detail::parse_delegate_journal(text + "\n"));
    EXPECT_FALSE(detail::parse_delegate_journal(""));
    // Without its header a text is no journal.
    EXPECT_FALSE(detail::parse_delegate_journal(text.substr(detail::journal_header_text(77).size())));
}

TEST(DelegateJournalText, TheTailIsReadFromItsFirstWholeRecord) {
    const std::string text = sample_text();
    const auto entries = sample();
    // Offset at which the last record starts. With a text of 100 bytes and a last record of 30 it
    // would be 70, so the loop's final round hands over exactly one whole record, while the first
    // round only loses the header's first byte.
    const std::size_t last = text.size() - detail::journal_entry_text(entries.back()).size();
    for (std::size_t from = 1; from <= last; ++from) {
        const auto tail = detail::parse_journal_tail(text.substr(from));
        ASSERT_TRUE(tail.has_value()) << "from " << from;
        ASSERT_FALSE(tail->empty()) << "from " << from;
        expect_same_entry(tail->back(), entries.back());
    }
    // A torn start is tolerated but a torn end is not: without its final byte the text has no
    // readable tail at all.
    EXPECT_FALSE(detail::parse_journal_tail(text.substr(0, text.size() - 1)));
}

TEST(DelegateJournalEntry, IsRacilyCleanUnlessBothTimesAreStrictlyOlderThanTakenAt) {
    detail::JournalEntry entry;
    entry.taken_sec = 100;
    entry.taken_nsec = 500;
    struct Case {
        std::int64_t m_sec, m_nsec, c_sec, c_nsec;
        bool racy;
    };
    // With taken-at fixed at 100.500, a time of 100.499 is older, while 100.500 is equal and
    // already counts as racy. Each of the two times is tried alone on the wrong side, so a check
    // that looked at only one of them would fail here.
    const std::vector<Case> cases = {
        {99, 0, 100, 499, false}, {100, 499, 100, 499, false}, {100, 500, 100, 499, true},
        {99, 0, 100, 500, true},  {99, 0, 101, 0, true},       {101, 0, 99, 0, true},
    };
    for (const auto& c : cases) {
        entry.stamp.modified_sec = c.m_sec;
        entry.stamp.modified_nsec = c.m_nsec;
        entry.stamp.changed_sec = c.c_sec;
        entry.stamp.changed_nsec = c.c_nsec;
        EXPECT_EQ(entry.racily_clean(), c.racy) << c.m_sec << "." << c.m_nsec << " " << c.c_sec << "." << c.c_nsec;
    }
}

// Every entry of a directory tree with its bytes (directories as "/").
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keyed by path relative to the root, so comparing two of these maps shows a file added,
    // removed or rewritten anywhere below it.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            out[name] = "/";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

class DelegateJournalStore : public ::testing::Test {
protected:
    // Saves the three files but notes none of them, so each test starts with certificates in place
    // and no journal.
    void SetUp() override {
        for (const char* id : {"a", "b", "c"}) {
            ASSERT_TRUE(store_.save_delegation(id, text_of(id)).has_value());
        }
    }

    // For "a" this is {"delegate": "did:quorix:a"}. Ids of equal length give texts of equal size,
    // which the tests use to change content without changing the size.
    static std::string text_of(const std::string& id) { return R"({"delegate": "did:quorix:)" + id + R"("})"; }
    fs::path file(const std::string& id) const { return store_.delegations_dir() / (id + ".json"); }
    fs::path journal() const { return store_.root() / "delegations.journal"; }

    // Notes every file as its writer would, once the clock is past them:
    // no entry is then racily clean.
    void note_all() {
        // All the waiting comes before the first note. An entry counts only when the file's times
        // are strictly older than the moment it was taken, so a note made in the same clock tick
        // as the save would give no claim.
        for (const char* id : {"a", "b", "c"}) wait_past_last_change(file(id));
        for (const char* id : {"a", "b", "c"})
            store_.note_delegation_file(id, text_of(id), "did:quorix:" + std::string(id));
    }

    // The claim the journal gives for a file ("" for none, "?" when no
    // journal is used at all).
    std::map<std::string, std::string> claims() const {
        std::map<std::string, std::string> out;
        auto journaled = store_.journaled_delegation_files();
        // The empty key cannot be a listed file's name, so "no journal used" stays distinct from
        // "journal used, but no claim for this file".
        if (!journaled) return {{"", "?"}};
        const auto& [listing, claims] = *journaled;
        EXPECT_EQ(claims.file_delegate.size(), listing.files().size());
        for (std::size_t i = 0; i < listing.files().size(); ++i) {
            // file_delegate runs parallel to the listing, and its values are indexes into
            // delegates. kUnknown stands for no index and has to be tested before the lookup.
            const auto d = claims.file_delegate[i];
            out[listing.files()[i].name] = d == DelegateClaims::kUnknown ? "" : claims.delegates.at(d);
        }
        return out;
    }

    // Must stay declared before store_: members are initialized in declaration order and store_
    // opens its directory below tmp_'s path. Destruction runs the other way, so the store goes
    // before its directory does.
    TempDir tmp_;
    IdentityStore store_ = open_store(tmp_.path() / "store");
};

// Keyed by file name with its extension, not by the id that was saved.
const std::map<std::string, std::string> kAllClaimed = {
    {"a.json", "did:quorix:a"}, {"b.json", "did:quorix:b"}, {"c.json", "did:quorix:c"}};

TEST_F(DelegateJournalStore, GivesAClaimOnlyForAFileAsItsWriterReadItBack) {
    EXPECT_EQ(claims(), (std::map<std::string, std::string>{{"", "?"}}));  // no journal yet
    // Taken after the saves and before the first note, so the one extra entry counted below can
    // only come from noting.
    const auto before = tree(store_.root());
    note_all();
    EXPECT_EQ(claims(), kAllClaimed);
    // A lookup's reading writes nothing.
    const auto noted = tree(store_.root());
    EXPECT_TRUE(store_.journaled_delegation_files().has_value());
    EXPECT_EQ(tree(store_.root()), noted);
    EXPECT_EQ(noted.size(), before.size() + 1);  // the journal

    // Bytes other than the file holds are not recorded; nor is a link.
    store_.note_delegation_file("d", "{}", "did:quorix:d");
    // "d" has no file, so it must not appear in the result at all. "e" has a file, but is noted
    // with the text of "x", which has the same size, so only a comparison of the bytes can turn it
    // down.
    ASSERT_TRUE(store_.save_delegation("e", text_of("e")).has_value());
    // Without this wait a missing claim could be put down to a racy entry instead of the wrong
    // bytes. The same holds for the link below.
    wait_past_last_change(file("e"));
    store_.note_delegation_file("e", text_of("x"), "did:quorix:e");
    fs::create_symlink(file("a"), file("l"));
    wait_past_last_change(file("l"));
    store_.note_delegation_file("l", text_of("a"), "did:quorix:a");
    auto expected = kAllClaimed;
    expected["e.json"] = "";
    expected["l.json"] = "";
    EXPECT_EQ(claims(), expected);
}

// Left as listed, the files carry the same claims, and comes_before puts
// them in the sorted listing's order: "a.json" and "a.json.json" both list
// as "a", in the order the directory lists them.
TEST_F(DelegateJournalStore, AsListedGivesTheSameClaimsAndOrdersAsTheSortedListing) {
    // The id "a.json" is stored as "a.json.json", next to the "a.json" that belongs to id "a".
    ASSERT_TRUE(store_.save_delegation("a.json", text_of("a.json")).has_value());
    wait_past_last_change(file("a.json"));
    store_.note_delegation_file("a.json", text_of("a.json"), "did:quorix:a.json");
    note_all();
    auto sorted = store_.journaled_delegation_files();
    auto listed = store_.journaled_delegation_files_as_listed();
    ASSERT_TRUE(sorted.has_value());
    ASSERT_TRUE(listed.has_value());
    const auto& [sorted_files, sorted_claims] = *sorted;
    const auto& [listed_files, listed_claims] = *listed;
    ASSERT_EQ(sorted_files.files().size(), 4U);
    ASSERT_EQ(listed_files.files().size(), 4U);
    ASSERT_EQ(listed_claims.file_delegate.size(), 4U);
    const auto claim = [](const DelegateClaims& claims, std::size_t i) -> std::string {
        const auto d = claims.file_delegate[i];
        return d == DelegateClaims::kUnknown ? "" : claims.delegates.at(d);
    };
    // Holds indexes into the unsorted listing. After the sort, order[k] is the listed position of
    // the file that the sorted listing has at k.
    std::vector<std::size_t> order(listed_files.files().size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return listed_files.comes_before(a, b); });
    for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(listed_files.files()[order[k]].name, sorted_files.files()[k].name);
        EXPECT_EQ(claim(listed_claims, order[k]), claim(sorted_claims, k));
        // Rules out the two sides agreeing merely because both have no claim.
        EXPECT_NE(claim(sorted_claims, k), "");
        // Covers all 16 pairs, with k equal to j among them, where comes_before must be false as a
        // strict order requires.
        for (std::size_t j = 0; j < order.size(); ++j) EXPECT_EQ(sorted_files.comes_before(k, j), k < j);
    }
}

TEST_F(DelegateJournalStore, AFreshEntryIsRacilyCleanUntilALaterWriteReadsItAgain) {
    ASSERT_TRUE(store_.save_delegation("d", text_of("d")).has_value());
    store_.note_delegation_file("d", text_of("d"), "did:quorix:d");
    // Whether the entry is racy depends on how the clock ticked between save and note, so both
    // outcomes are accepted here and the rest is checked only if the claim was held back.
    const auto first = claims();
    // Within the clock tick of its write, the entry tells nothing.
    if (first.at("d.json").empty()) {
        wait_past_last_change(journal());
        // This notes "a", "b" and "c" but not "d"; the claim for "d" appears because a later write
        // reads racy entries again.
        note_all();
        EXPECT_EQ(claims().at("d.json"), "did:quorix:d");
    }
    // Refreshed only when the content is still what was recorded.
    ASSERT_TRUE(store_.save_delegation("f", text_of("f")).has_value());
    store_.note_delegation_file("f", text_of("f"), "did:quorix:f");
    if (claims().at("f.json").empty()) {
        {
            // Opening for both reading and writing keeps the file from being truncated. Offset 2
            // is the "d" of "delegate", so the text then starts with {"Xelegate" at its old
            // length.
            std::fstream out(file("f"), std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(2);
            out << 'X';  // same size, same tick: a stamp that may not change
        }
        wait_past_last_change(file("f"));
        note_all();
        EXPECT_EQ(claims().at("f.json"), "");
    }
}

TEST_F(DelegateJournalStore, AnyChangeOfAFileOrTheJournalTakesItsClaimAway) {
    struct Case {
        std::string what;
        std::function<void()> change;
        // True means the journal is still used and only "a.json" loses its claim; false means the
        // journal is refused as a whole, so claims() gives "?".
        bool journal_used;
    };
    const auto in_place = [this](const std::string& bytes, bool truncate) {
        // An ASSERT in this lambda leaves only the lambda, not the test. Without truncate the old
        // length stays unless the new bytes run past it.
        const int fd = ::open(file("a").c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<::ssize_t>(bytes.size()));
        ::close(fd);
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size", [&] { in_place(text_of("z"), true); }, true},
        {"rewritten in place, longer", [&] { in_place(text_of("zz"), true); }, true},
        {"truncated, then written",
         [&] {
             ASSERT_EQ(::truncate(file("a").c_str(), 0), 0);
             in_place(text_of("y"), false);
         },
         true},
        {"written through a hard link",
         [&] {
             const fs::path other = tmp_.path() / "other-name";
             fs::create_hard_link(file("a"), other);
             std::ofstream(other, std::ios::binary | std::ios::trunc) << text_of("w");
         },
         true},
        {"times set back",
         [&] {
             // Content and size stay as they were. utimensat can set the modified time back but
             // not the change time, which the kernel moves forward.
             struct ::timespec times[2] = {{1, 0}, {1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file("a").c_str(), times, 0), 0);
         },
         true},
        {"modes changed", [&] { fs::permissions(file("a"), fs::perms(0600)); }, true},
        {"replaced by rename",
         [&] {
             // The bytes are the same as before; what differs is that the name now leads to
             // another file than the one that was noted.
             const fs::path temp = store_.delegations_dir() / "new";
             std::ofstream(temp, std::ios::binary) << text_of("a");
             fs::rename(temp, file("a"));
         },
         true},
        {"journal edited",
         [&] {
             std::fstream out(journal(), std::ios::binary | std::ios::in | std::ios::out);
             out.seekp(-40, std::ios::end);
             out << '0';
         },
         false},
        {"journal cut short", [&] { fs::resize_file(journal(), fs::file_size(journal()) - 1); }, false},
        {"journal writable by the group", [&] { fs::permissions(journal(), fs::perms(0664)); }, false},
    };
    for (const auto& c : cases) {
        // Each case leaves its damage behind, such as other bytes, other modes or an unusable
        // journal. Removing the journal, saving all three files again and noting them gives the
        // next case a clean start, which the ASSERT confirms before the change is made.
        fs::remove(journal());
        for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store_.save_delegation(id, text_of(id)).has_value());
        note_all();
        ASSERT_EQ(claims(), kAllClaimed) << c.what;
        c.change();
        if (c.journal_used) {
            auto expected = kAllClaimed;
            expected["a.json"] = "";
            EXPECT_EQ(claims(), expected) << c.what;
        } else {
            EXPECT_EQ(claims(), (std::map<std::string, std::string>{{"", "?"}})) << c.what;
        }
    }
}

TEST_F(DelegateJournalStore, StaysSmallAsItIsWrittenAndRemovesTheOldLookupIndex) {
    // What lookups once kept: never read, removed by a writer.
    std::ofstream(store_.root() / "delegations.index") << "quorix delegate index 1\n";
    note_all();
    const auto size_of_three = fs::file_size(journal());
    // The same two files are noted over and over, so the journal has no new files to hold and any
    // lasting growth would come from superseded records.
    for (int round = 0; round < 2000; ++round) {
        const std::string id = round % 2 == 0 ? "a" : "b";
        store_.note_delegation_file(id, text_of(id), "did:quorix:" + id);
    }
    // Rewritten from the listing as it grows: at most twice its size then,
    // and the slack.
    EXPECT_LT(fs::file_size(journal()), 2 * size_of_three + 64 * 1024 + 1024);
    EXPECT_FALSE(fs::exists(store_.root() / "delegations.index"));
    note_all();
    EXPECT_EQ(claims(), kAllClaimed);
}

// A directory too large to list on every write is swept of what dead
// writers left behind when a writer rewrites the journal, not on each save:
// a save costs the same however many certificates the store holds.
TEST_F(DelegateJournalStore, ALargeDirectoryIsSweptAsTheJournalIsRewrittenNotOnEverySave) {
    const fs::path dir = store_.delegations_dir();
    struct ::stat st {};
    // Adds files until the directory's own size, not the sum of its files, passes 64 KiB. The
    // count is only a stop for file systems whose directories grow slowly or not at all, and the
    // ASSERT after the loop then fails.
    for (int i = 0; i < 40000; ++i) {
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        if (st.st_size > 64 * 1024) break;
        std::ofstream(dir / ("filler-" + std::to_string(i) + ".json")) << "{}";
    }
    ASSERT_GT(st.st_size, 64 * 1024);
    // The name carries the pid of a dead process and lacks the locked suffix, so it is judged by
    // age.
    const fs::path left = dir / (".tmp-x.json-" + std::to_string(quorix_test::dead_pid()) + "-0123456789abcdef");
    std::ofstream(left) << "half";
    struct ::timespec times[2] = {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
    // Set back an hour after the stream has closed, since writing would have made the file look
    // fresh again.
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);

    ASSERT_TRUE(store_.save_delegation("d", text_of("d")).has_value());
    EXPECT_TRUE(fs::exists(left));
    // Repeats notes until one of them makes the journal be rewritten, which is when the sweep
    // happens. The loop ends as soon as the file is gone, and 4000 rounds bound it if that never
    // comes.
    for (int round = 0; round < 4000 && fs::exists(left); ++round) {
        store_.note_delegation_file("a", text_of("a"), "did:quorix:a");
    }
    EXPECT_FALSE(fs::exists(left));
}

}  // namespace
