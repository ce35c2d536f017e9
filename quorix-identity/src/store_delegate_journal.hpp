#pragma once

// The delegate journal kept in the store's root: its entries and their
// text.
//
// Why a journal that writers append to, and not a cache that lookups keep:
// a lookup writes nothing into the store, so whatever it learns is lost,
// while every writer of a certificate knows what it wrote. An append costs
// O(1); the journal is rewritten from the directory's listing once it has
// grown to twice its size at the last rewrite, so a write stays O(1)
// amortised however many certificates the store holds. Files the journal
// does not know (hand-placed, copied in) cost a lookup one read each, as
// without a journal.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/identity/store.hpp"

namespace quorix::identity::detail {

// Whatever is larger is not read: lookups read the files.
inline constexpr std::size_t kMaxDelegateJournalSize = 256U * 1024U * 1024U;

// What a stat of a file gives that any change of it changes.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;
    std::int64_t changed_sec = 0;
    std::int64_t changed_nsec = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp file_stamp(const struct ::stat& st) noexcept;

// One certificate file as a writer read it back.
struct JournalEntry {
    std::string name;  // in the delegations directory
    FileStamp stamp;   // the file's stat when it was read
    // The file system's clock before that stat (a change time it set).
    std::int64_t taken_sec = 0;
    std::int64_t taken_nsec = 0;
    std::string content_hash;  // content_hash() of what was read
    std::string delegate;      // the DID the content names

    // Whether a change made after the entry was taken could have left the
    // stamp as it is (a time not strictly older than the moment taken).
    bool racily_clean() const noexcept;
};

// The same, pointing into a journal's text (which must outlive it): what a
// lookup reads without copying.
struct JournalEntryView {
    std::string_view name;
    FileStamp stamp;
    std::int64_t taken_sec = 0;
    std::int64_t taken_nsec = 0;
    std::string_view content_hash;
    std::string_view delegate;

    bool racily_clean() const noexcept;
    JournalEntry owned() const;
};

// A digest of a file's content (BLAKE3, 128 bits, in hex).
std::string content_hash(std::string_view bytes);

// The journal's first record: the size the journal had after its last
// rewrite, which the next rewrite waits to see doubled.
std::string journal_header_text(std::uint64_t rewritten_size);
// One entry's record. Each record carries its length and a checksum, so
// that a record cut short or changed is seen, and names may hold any byte.
std::string journal_entry_text(const JournalEntry& entry);

struct ParsedJournal {
    std::uint64_t rewritten_size = 0;
    std::vector<JournalEntry> entries;  // in the order written
};
// The journal a whole text holds; nothing when any record is cut short,
// changed or not a record.
std::optional<ParsedJournal> parse_delegate_journal(std::string_view text);
// The same, as views into `text`.
std::optional<std::vector<JournalEntryView>> journal_entry_views(std::string_view text);
// The entries of the whole records that end a journal's last bytes
// (`tail`, which may begin within a record); nothing when the tail does
// not end with a whole record.
std::optional<std::vector<JournalEntry>> parse_journal_tail(std::string_view tail);

}  // namespace quorix::identity::detail
