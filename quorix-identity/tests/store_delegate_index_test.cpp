// The delegate index: its text read back only whole, and kept and given
// back only while the delegations directory is exactly as it was listed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../src/store_delegate_index.hpp"
#include "quorix/identity/store.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorix::identity;
using quorix_test::open_store;
using quorix_test::TempDir;
using quorix_test::wait_past_last_change;

using File = DelegationListing::File;

// A negative number and one of nine digits are among the values, so the round trip also covers a
// sign and a long number.
const DelegationListing::DirectoryState kState{2049, 1234567, 1765000000, 5, -1, 999999999};

// The two members are parallel: index.file_delegate[i] belongs to files[i]. Its value is a
// position in index.delegates, or kNone or kUnknown. A test that changes one member alone must
// keep the lengths equal.
struct Sample {
    std::vector<File> files;
    DelegateIndex index;
};

// Names and delegates with the bytes a line-based text would trip on.
Sample sample() {
    Sample s;
    // The names stand in byte order ('.' before 'a', "a.json" before the longer "a.json.json"),
    // which the parser insists on. The number is the length of the identifier at the front of the
    // name: 7 for ".hidden", 10 for "line\nbreak" with its newline counted, and 1 for
    // "a.json.json", which lists as "a" just like "a.json".
    s.files = {File{".hidden.json", 7, true}, File{"a.json", 1, true}, File{"a.json.json", 1, true},
               File{"line\nbreak.json", 10, false}, File{"z z.json", 3, true}};
    s.index.delegates = {"did:quorix:one", "did:quorix:two\nlines", ""};
    // Position 1 names delegate 2, the empty string, which must stay distinct from kNone at
    // position 2. kUnknown sits at position 3, the one file that is not regular, so the flag read
    // back agrees with the sample.
    s.index.file_delegate = {0, 2, DelegateIndex::kNone, DelegateIndex::kUnknown, 1};
    return s;
}

TEST(DelegateIndexText, ReadsBackWhatWasWrittenAndNothingButAWholeText) {
    const Sample s = sample();
    const std::string text = detail::delegate_index_text(kState, s.files, s.index);
    const auto parsed = detail::parse_delegate_index(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->state, kState);
    EXPECT_EQ(parsed->index.delegates, s.index.delegates);
    EXPECT_EQ(parsed->index.file_delegate, s.index.file_delegate);
    // Asserted rather than expected, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(parsed->files.size(), s.files.size());
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        EXPECT_EQ(parsed->files[i].name, s.files[i].name);
        EXPECT_EQ(parsed->files[i].id(), s.files[i].id());
        // A file whose content was not known is read again, as one that is
        // not regular.
        EXPECT_EQ(parsed->files[i].regular, s.index.file_delegate[i] != DelegateIndex::kUnknown);
    }

    // Cut short anywhere, a byte changed anywhere, or more after it.
    for (std::size_t length = 0; length < text.size(); ++length) {
        EXPECT_FALSE(detail::parse_delegate_index(text.substr(0, length))) << "cut at " << length;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        // Flipping the lowest bit changes the byte whatever it was, and often into a plausible
        // one: '0' becomes '1', so a number stays well formed. The parser cannot rely on syntax
        // alone to notice.
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(detail::parse_delegate_index(changed)) << "byte " << at;
    }
    EXPECT_FALSE(detail::parse_delegate_index(text + "\n"));
    EXPECT_FALSE(detail::parse_delegate_index(""));
}

// Each changed sample goes through the same writer as a good one, so the text is complete and
// unaltered. What refuses it is the parser's check of the contents themselves.
TEST(DelegateIndexText, AWholeTextOfWhatNoListingGivesIsRefused) {
    struct Case {
        const char* what;
        std::function<void(Sample&)> change;
    };
    // The sample has three delegates, numbered 0 to 2, so 3 is the first number out of range. The
    // NUL case passes the length 7 because a plain literal would end at the NUL and give just "a".
    const std::vector<Case> cases = {
        {"a delegate number past the delegates", [](Sample& s) { s.index.file_delegate[1] = 3; }},
        {"a name with a slash", [](Sample& s) { s.files[1].name = "../a.json"; }},
        {"a name with a NUL", [](Sample& s) { s.files[1].name = std::string("a\0.json", 7); }},
        {"a name that is not UTF-8", [](Sample& s) { s.files[1].name = "a\xff.json"; }},
        {"a revocation marker", [](Sample& s) { s.files[1].name = "a.revocation.json"; }},
        {"a name without the suffix", [](Sample& s) { s.files[1].name = "a.toml"; }},
        {"files out of order", [](Sample& s) { std::swap(s.files[0], s.files[4]); }},
    };
    for (const auto& c : cases) {
        // A fresh sample for each case, so that changes do not pile up and each refusal has one
        // cause.
        Sample s = sample();
        c.change(s);
        EXPECT_FALSE(detail::parse_delegate_index(detail::delegate_index_text(kState, s.files, s.index))) << c.what;
    }
}

class DelegateIndexStore : public ::testing::Test {
protected:
    // Also called directly by a test that has removed the directory, so it has to work more than
    // once on the same store.
    void SetUp() override {
        fs::create_directories(store_.delegations_dir());
        for (const char* name : {"a.json", "b.json", "c.json"}) write(store_.delegations_dir() / name, "{}");
    }

    // Writing to an existing name changes that file in place and leaves the directory's entries
    // alone; a new name adds an entry. The tests depend on this difference. The stream closes on
    // return, so the bytes are written by then.
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // Lists the directory and keeps an index of it, each file noted as
    // delegate 0; whether it was kept.
    bool keep_index() {
        // The writer starts before the listing, so that a change made between the two can be
        // noticed when saving.
        auto writer = store_.start_delegate_index();
        EXPECT_TRUE(writer.active());
        auto listing = store_.list_delegation_files();
        EXPECT_TRUE(listing.has_value());
        DelegateIndex index;
        index.delegates = {"did:quorix:zero"};
        // One number per listed file: for the three files of SetUp this gives {0, 0, 0}, all
        // pointing at the single delegate.
        index.file_delegate.assign(listing->files().size(), 0);
        return writer.save(*listing, index);
    }

    // In the root and not in the delegations directory, so saving the index does not itself change
    // the directory it describes.
    fs::path index_path() const { return store_.root() / "delegations.index"; }

    // Must be declared before store_, whose initializer uses its path; members are built in this
    // order and destroyed in reverse.
    TempDir tmp_;
    IdentityStore store_ = open_store(tmp_.path() / "store");
};

TEST_F(DelegateIndexStore, IsGivenBackWhileTheDirectoryStaysAsItWas) {
    EXPECT_FALSE(store_.indexed_delegation_files().has_value());
    // SetUp has only just created the files. Without the wait their time could be shared by a
    // later change, and the index might not be kept.
    wait_past_last_change(store_.delegations_dir());
    ASSERT_TRUE(keep_index());
    // Reading changes nothing; neither does a file changed in place.
    write(store_.delegations_dir() / "b.json", "{\"changed\": true}");
    // Read twice, so that the first reading is shown neither to use up the index nor to spoil it.
    for (int read = 0; read < 2; ++read) {
        auto indexed = store_.indexed_delegation_files();
        ASSERT_TRUE(indexed.has_value());
        const auto& [listing, index] = *indexed;
        ASSERT_EQ(listing.files().size(), 3U);
        EXPECT_EQ(listing.files()[1].id(), "b");
        EXPECT_EQ(index.file_delegate, (std::vector<std::uint32_t>{0, 0, 0}));
        // The new bytes come back although the index is older than they are: contents are read
        // from the file, and the index holds only the delegate numbers.
        EXPECT_EQ(listing.read(1), "{\"changed\": true}");
    }
    // Only the index is left: the temporary file is gone.
    std::vector<std::string> root;
    for (const auto& entry : fs::directory_iterator(store_.root())) root.push_back(entry.path().filename());
    // A directory iterator gives entries in no set order, so they are sorted before comparing.
    std::sort(root.begin(), root.end());
    EXPECT_EQ(root, (std::vector<std::string>{"config.toml", "delegations", "delegations.index"}));
}

TEST_F(DelegateIndexStore, AnyChangeOfTheDirectoryOrTheIndexLeavesItUnused) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const fs::path dir = store_.delegations_dir();
    // The first six cases change the directory, the rest the index file. Saving "b" again writes
    // the same "{}", so it is the replaced entry that counts, not the contents. Passing null times
    // to utimensat sets them to the present, with no entry changed at all.
    const std::vector<Case> cases = {
        {"a file added", [&] { write(dir / "d.json", "{}"); }},
        {"a file removed", [&] { fs::remove(dir / "a.json"); }},
        {"a file renamed", [&] { fs::rename(dir / "a.json", dir / "e.json"); }},
        {"a file replaced by the store", [&] { ASSERT_TRUE(store_.save_delegation("b", "{}")); }},
        {"a revocation marker saved", [&] { ASSERT_TRUE(store_.save_revocation("b", "")); }},
        {"the directory's times touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0), 0); }},
        {"the index cut short", [&] { fs::resize_file(index_path(), fs::file_size(index_path()) - 1); }},
        {"the index emptied", [&] { write(index_path(), ""); }},
        {"the index writable by others", [&] { fs::permissions(index_path(), fs::perms(0666)); }},
        {"the index removed", [&] { fs::remove(index_path()); }},
    };
    for (const auto& c : cases) {
        // The directory is rebuilt with the same three files for each case. The index of the case
        // before stays, so keep_index must also be able to replace one that is cut short, empty or
        // writable by others.
        fs::remove_all(dir);
        SetUp();
        wait_past_last_change(dir);
        ASSERT_TRUE(keep_index()) << c.what;
        // Shows that the index was usable just before the change, so the refusal after it is due
        // to the change.
        ASSERT_TRUE(store_.indexed_delegation_files().has_value()) << c.what;
        c.change();
        EXPECT_FALSE(store_.indexed_delegation_files().has_value()) << c.what;
    }
}

TEST_F(DelegateIndexStore, IsNotKeptWhenALaterChangeCouldGoUnseen) {
    // Changed after the listing.
    {
        wait_past_last_change(store_.delegations_dir());
        auto writer = store_.start_delegate_index();
        auto listing = store_.list_delegation_files();
        ASSERT_TRUE(listing.has_value());
        write(store_.delegations_dir() / "d.json", "{}");
        DelegateIndex index;
        // With kNone for each file the empty delegates list is consistent, so the index itself
        // gives no reason to refuse.
        index.file_delegate.assign(listing->files().size(), DelegateIndex::kNone);
        EXPECT_FALSE(writer.save(*listing, index));
    }
    // Changed after the writer started, before the listing: the change may
    // share its time with one made after the listing.
    {
        wait_past_last_change(store_.delegations_dir());
        auto writer = store_.start_delegate_index();
        write(store_.delegations_dir() / "e.json", "{}");
        // This listing already contains e.json and is correct, yet saving must still fail, because
        // the change came after the writer started.
        auto listing = store_.list_delegation_files();
        ASSERT_TRUE(listing.has_value());
        DelegateIndex index;
        index.file_delegate.assign(listing->files().size(), DelegateIndex::kNone);
        EXPECT_FALSE(writer.save(*listing, index));
    }
    // On another file system than the root: its clock may tick otherwise.
    {
        struct ::stat shm {};
        struct ::stat root {};
        ASSERT_EQ(::stat(store_.root().c_str(), &root), 0);
        // Runs only where /dev/shm is a directory on another device than the store's root;
        // elsewhere there is nothing to compare.
        if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && shm.st_dev != root.st_dev) {
            TempDir elsewhere_parent;  // only for its unique name
            const fs::path elsewhere = fs::path("/dev/shm") / elsewhere_parent.path().filename();
            fs::create_directories(elsewhere);
            // Set explicitly so that the umask cannot leave the directory writable by others,
            // which would make the listing itself fail.
            fs::permissions(elsewhere, fs::perms(0755));
            // The real directory has to go first, or the link could not take its name.
            fs::remove_all(store_.delegations_dir());
            fs::create_directory_symlink(elsewhere, store_.delegations_dir());
            wait_past_last_change(elsewhere);
            auto writer = store_.start_delegate_index();
            auto listing = store_.list_delegation_files();
            ASSERT_TRUE(listing.has_value()) << listing.error().message();
            // Left empty on purpose: the directory has no files, so zero entries match it and only
            // the file system stands in the way.
            DelegateIndex index;
            EXPECT_FALSE(writer.save(*listing, index));
            // The directory lies outside the temporary ones, so it is removed by hand.
            fs::remove_all(elsewhere);
        }
    }
    // Checked once for all three blocks: none of the refused saves may have left an index.
    EXPECT_FALSE(fs::exists(index_path()));
    // No temporary file is left behind either.
    for (const auto& entry : fs::directory_iterator(store_.root())) {
        EXPECT_FALSE(entry.path().filename().native().starts_with(".tmp-")) << entry.path();
    }
}

}  // namespace
