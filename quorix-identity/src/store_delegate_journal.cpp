// The delegate journal: which delegate each certificate file names, as the
// store's writers read each file back after writing it, with the file's
// stat then. A lookup uses an entry only while a stat of the file gives the
// same stamp and the entry is not racily clean (as git uses its index), so
// that what it leaves unread is exactly what a writer read.
//
// Why the clock is taken from the journal itself: file times come from the
// file system's clock, which ticks more coarsely than the system's and may
// keep coarser times still. Touching the journal (futimens) and reading
// its change time gives that clock's time on the store's file system
// before the stat of the entry is taken; a change of the file after that
// stat sets a change time at least that time. A stamp strictly older than
// it is therefore changed by any later change of the file.

#include "store_delegate_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "quorix/identity/detail/blake3.hpp"
#include "store_files.hpp"
#include "store_layout.hpp"
#include "store_trust.hpp"
#include "store_writes.hpp"

namespace quorix::identity {

namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr std::size_t kChecksumBytes = 16;
constexpr std::size_t kChecksumDigits = 2 * kChecksumBytes;
// The last bytes of the journal a writer reads for entries to refresh.
constexpr std::size_t kTailBytes = 16U * 1024U;
// A journal is rewritten once it is larger than twice its rewritten size
// and this much.
constexpr std::uint64_t kRewriteSlack = 64U * 1024U;

// A record's checksum: SipHash-2-4 (128 bits) under a fixed key. It finds
// records cut short or changed; it is no seal (anyone who can write the
// journal can write a record), and a lookup reads one per entry, so it is
// the fast one.
std::array<char, kChecksumDigits> checksum_digits(std::string_view text) {
    static constexpr std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> kKey{
        'q', 'u', 'o', 'r', 'i', 'x', ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l', ' ', '1'};
    static_assert(crypto_shorthash_siphashx24_BYTES * 2 == kChecksumDigits);
    std::array<std::uint8_t, crypto_shorthash_siphashx24_BYTES> digest{};
    crypto_shorthash_siphashx24(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                kKey.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<char, kChecksumDigits> out{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

void append_number(std::string& out, auto value, char after) {
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;  // 24 characters hold any 64-bit number
    out.append(digits.data(), end);
    out.push_back(after);
}

// Reads a text left to right; any fault leaves it failed for good.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool ok() const noexcept { return ok_; }
    std::size_t at() const noexcept { return at_; }
    std::size_t left() const noexcept { return text_.size() - at_; }

    // A decimal number ended by `after`.
    template <class T>
    T number(char after) {
        T value{};
        if (!ok_) return value;
        const char* first = text_.data() + at_;
        const char* last = text_.data() + text_.size();
        const auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || end == first || end == last || *end != after) {
            ok_ = false;
            return T{};
        }
        at_ = static_cast<std::size_t>(end - text_.data()) + 1;
        return value;
    }

    // `length` bytes ended by `after`, or by the end of the text when
    // `after` is NUL.
    std::string_view bytes(std::size_t length, char after) {
        const bool at_end = after == '\0';
        if (!ok_ || length > left() || (at_end ? length != left() : length == left() || text_[at_ + length] != after)) {
            ok_ = false;
            return {};
        }
        const std::string_view taken = text_.substr(at_, length);
        at_ += length + (at_end ? 0 : 1);
        return taken;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// A record: its payload's length, the payload and its checksum.
std::string record_text(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + kChecksumDigits + 24);
    append_number(out, payload.size(), ' ');
    out.append(payload);
    out.push_back(' ');
    const auto checksum = checksum_digits(payload);
    out.append(checksum.data(), checksum.size());
    out.push_back('\n');
    return out;
}

// The payload of the record at the cursor, checked.
std::optional<std::string_view> next_payload(Cursor& cursor) {
    const auto length = cursor.number<std::size_t>(' ');
    const std::string_view payload = cursor.bytes(length, ' ');
    const std::string_view checksum = cursor.bytes(kChecksumDigits, '\n');
    const auto expected = checksum_digits(payload);
    if (!cursor.ok() || checksum != std::string_view(expected.data(), expected.size())) return std::nullopt;
    return payload;
}

std::optional<std::uint64_t> header_payload(std::string_view payload) {
    if (!payload.starts_with("H 1 ")) return std::nullopt;
    std::string with_end(payload.substr(4));
    with_end.push_back('\n');
    Cursor numbers(with_end);
    const auto size = numbers.number<std::uint64_t>('\n');
    if (!numbers.ok() || numbers.left() != 0) return std::nullopt;
    return size;
}

std::optional<JournalEntryView> entry_payload(std::string_view payload) {
    if (!payload.starts_with("F ")) return std::nullopt;
    Cursor cursor(payload.substr(2));
    JournalEntryView entry;
    auto& stamp = entry.stamp;
    stamp.device = cursor.number<std::uint64_t>(' ');
    stamp.inode = cursor.number<std::uint64_t>(' ');
    stamp.size = cursor.number<std::uint64_t>(' ');
    stamp.modified_sec = cursor.number<std::int64_t>(' ');
    stamp.modified_nsec = cursor.number<std::int64_t>(' ');
    stamp.changed_sec = cursor.number<std::int64_t>(' ');
    stamp.changed_nsec = cursor.number<std::int64_t>(' ');
    entry.taken_sec = cursor.number<std::int64_t>(' ');
    entry.taken_nsec = cursor.number<std::int64_t>(' ');
    entry.content_hash = cursor.bytes(kChecksumDigits, ' ');
    const auto delegate_length = cursor.number<std::size_t>(' ');
    entry.delegate = cursor.bytes(delegate_length, ' ');
    const auto name_length = cursor.number<std::size_t>(' ');
    entry.name = cursor.bytes(name_length, '\0');
    // Any name: only one the directory lists is ever looked up.
    if (!cursor.ok() || entry.name.empty() || entry.delegate.empty()) return std::nullopt;
    return entry;
}

bool older(std::int64_t sec, std::int64_t nsec, std::int64_t than_sec, std::int64_t than_nsec) {
    return sec != than_sec ? sec < than_sec : nsec < than_nsec;
}

// Whether a change made after `taken` could have left `stamp` as it is.
bool racily_clean(const FileStamp& stamp, std::int64_t taken_sec, std::int64_t taken_nsec) {
    return !older(stamp.modified_sec, stamp.modified_nsec, taken_sec, taken_nsec) ||
           !older(stamp.changed_sec, stamp.changed_nsec, taken_sec, taken_nsec);
}

// Reads the file `name` of the open directory as a writer records it: the
// stamp of a regular file that did not change while it was read, and its
// bytes. Nothing for anything else.
std::optional<std::pair<FileStamp, std::string>> read_stamped(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    FileDescriptor file(fd);
    struct ::stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) ||
        static_cast<std::uint64_t>(before.st_size) > kMaxStoredDocumentSize) {
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(before.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ::ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    struct ::stat after {};
    if (::fstat(fd, &after) != 0 || !(file_stamp(before) == file_stamp(after)) ||
        content.size() != static_cast<std::uint64_t>(before.st_size)) {
        return std::nullopt;
    }
    return std::make_pair(file_stamp(before), std::move(content));
}

// The file system's clock now, as the journal's change time once touched.
std::optional<struct ::timespec> clock_of(int journal_fd) {
    struct ::stat st {};
    if (::futimens(journal_fd, nullptr) != 0 || ::fstat(journal_fd, &st) != 0) return std::nullopt;
    return st.st_ctim;
}

// `entry` taken again at `now`, when the file still holds what it held.
std::optional<JournalEntry> refreshed(int dir_fd, const JournalEntry& entry, const struct ::timespec& now) {
    JournalEntry again = entry;
    again.taken_sec = now.tv_sec;
    again.taken_nsec = now.tv_nsec;
    // Still within the tick of the file's last change: not worth a read.
    if (again.racily_clean()) return std::nullopt;
    auto read = read_stamped(dir_fd, entry.name);
    if (!read || !(read->first == entry.stamp) || content_hash(read->second) != entry.content_hash) {
        return std::nullopt;
    }
    return again;
}

// Whether the journal's own file may be used: a regular file of the
// store's owner that nobody else can write.
bool trusted_journal(const struct ::stat& st, ::uid_t owner) {
    return S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string read_at(int fd, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ::ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<::off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Rewrites the journal from the directory's listing: the last entry of
// each listed name whose file still has its stamp, refreshed when racily
// clean. Also the time to remove what earlier writers left behind.
void rewrite_journal(const fs::path& path, const fs::path& dir, int dir_fd, ::uid_t owner,
                     const struct ::timespec& now) {
    std::unordered_map<std::string, JournalEntry> last;
    if (auto text = read_store_file(path, kMaxDelegateJournalSize, owner)) {
        if (auto parsed = parse_delegate_journal(*text)) {
            for (auto& entry : parsed->entries) {
                std::string name = entry.name;
                last.insert_or_assign(std::move(name), std::move(entry));
            }
        }
    }
    std::string body;
    if (DIR* listing = ::opendir(dir.c_str()); listing != nullptr) {
        while (const ::dirent* found = ::readdir(listing)) {
            const auto it = last.find(found->d_name);
            if (it == last.end()) continue;
            struct ::stat st {};
            if (::fstatat(dir_fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                !(file_stamp(st) == it->second.stamp)) {
                continue;
            }
            const JournalEntry* kept = &it->second;
            std::optional<JournalEntry> again;
            if (kept->racily_clean() && (again = refreshed(dir_fd, *kept, now))) kept = &*again;
            body += journal_entry_text(*kept);
        }
        ::closedir(listing);
    }
    std::string text = journal_header_text(body.size());
    text = journal_header_text(body.size() + text.size());
    text = journal_header_text(body.size() + text.size()) + body;

    const fs::path temp = temporary_name(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    FileDescriptor file(fd);
    // A speed-up: not flushed. A journal cut short by a crash fails its
    // checksums and is then rewritten.
    if (!write_all(fd, text) || file.close() != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    remove_stale_temporaries(dir);
}

// Names found by their text: an open-addressed table of numbers into a
// caller's list, `key(number)` giving each number's name. One allocation
// for the whole table, not one a name, since a lookup fills it with every
// entry of the journal. Half full at most, so probes stay short.
class NameTable {
public:
    static constexpr std::uint32_t kNone = 0xffffffffU;

    explicit NameTable(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected + 2) capacity *= 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
    }

    // The number stored for `name`, or kNone.
    template <class Key>
    std::uint32_t find(std::string_view name, const Key& key) const {
        const std::size_t hash = std::hash<std::string_view>{}(name);
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.number == kNone) return kNone;
            if (slot.hash == hash && key(slot.number) == name) return slot.number;
        }
    }

    // Stores `number` for `name` unless the name has one (`replace`: then
    // it is replaced); gives the number the name had, kNone when it had
    // none. The table must hold fewer names than it was made for.
    template <class Key>
    std::uint32_t put(std::string_view name, std::uint32_t number, bool replace, const Key& key) {
        const std::size_t hash = std::hash<std::string_view>{}(name);
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.number == kNone) {
                slot = Slot{hash, number};
                return kNone;
            }
            if (slot.hash == hash && key(slot.number) == name) {
                const std::uint32_t had = slot.number;
                if (replace) slot.number = number;
                return had;
            }
        }
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t number = kNone;
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

}  // namespace

FileStamp file_stamp(const struct ::stat& st) noexcept {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

bool JournalEntry::racily_clean() const noexcept { return detail::racily_clean(stamp, taken_sec, taken_nsec); }

bool JournalEntryView::racily_clean() const noexcept { return detail::racily_clean(stamp, taken_sec, taken_nsec); }

JournalEntry JournalEntryView::owned() const {
    return JournalEntry{std::string(name),    stamp, taken_sec, taken_nsec, std::string(content_hash),
                        std::string(delegate)};
}

std::string content_hash(std::string_view bytes) {
    blake3_hasher hasher;
    blake3_hasher_init_once(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, kChecksumBytes> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return lower_hex(digest);
}

std::string journal_header_text(std::uint64_t rewritten_size) {
    return record_text("H 1 " + std::to_string(rewritten_size));
}

std::string journal_entry_text(const JournalEntry& entry) {
    std::string payload = "F ";
    payload.reserve(entry.name.size() + entry.delegate.size() + 12 * 24);
    append_number(payload, entry.stamp.device, ' ');
    append_number(payload, entry.stamp.inode, ' ');
    append_number(payload, entry.stamp.size, ' ');
    append_number(payload, entry.stamp.modified_sec, ' ');
    append_number(payload, entry.stamp.modified_nsec, ' ');
    append_number(payload, entry.stamp.changed_sec, ' ');
    append_number(payload, entry.stamp.changed_nsec, ' ');
    append_number(payload, entry.taken_sec, ' ');
    append_number(payload, entry.taken_nsec, ' ');
    payload.append(entry.content_hash);
    payload.push_back(' ');
    append_number(payload, entry.delegate.size(), ' ');
    payload.append(entry.delegate);
    payload.push_back(' ');
    append_number(payload, entry.name.size(), ' ');
    payload.append(entry.name);
    return record_text(payload);
}

namespace {

// The header's rewritten size and the entries of a whole journal text.
std::optional<std::uint64_t> read_journal(std::string_view text, std::vector<JournalEntryView>& entries) {
    Cursor cursor(text);
    auto header = next_payload(cursor);
    if (!header) return std::nullopt;
    const auto rewritten = header_payload(*header);
    if (!rewritten) return std::nullopt;
    while (cursor.left() > 0) {
        auto payload = next_payload(cursor);
        if (!payload) return std::nullopt;
        auto entry = entry_payload(*payload);
        if (!entry) return std::nullopt;
        entries.push_back(*entry);
    }
    return rewritten;
}

}  // namespace

std::optional<std::vector<JournalEntryView>> journal_entry_views(std::string_view text) {
    std::vector<JournalEntryView> entries;
    if (!read_journal(text, entries)) return std::nullopt;
    return entries;
}

std::optional<ParsedJournal> parse_delegate_journal(std::string_view text) {
    std::vector<JournalEntryView> views;
    const auto rewritten = read_journal(text, views);
    if (!rewritten) return std::nullopt;
    ParsedJournal parsed;
    parsed.rewritten_size = *rewritten;
    parsed.entries.reserve(views.size());
    for (const auto& view : views) parsed.entries.push_back(view.owned());
    return parsed;
}

std::optional<std::vector<JournalEntry>> parse_journal_tail(std::string_view tail) {
    for (std::size_t start = 0; start < tail.size(); ++start) {
        if (start > 0 && tail[start - 1] != '\n') continue;
        Cursor cursor(tail.substr(start));
        std::vector<JournalEntry> entries;
        bool whole = true;
        while (whole && cursor.left() > 0) {
            auto payload = next_payload(cursor);
            if (!payload) {
                whole = false;
            } else if (auto entry = entry_payload(*payload)) {
                entries.push_back(entry->owned());
            } else if (!header_payload(*payload)) {
                whole = false;
            }
        }
        if (whole) return entries;
    }
    if (tail.empty()) return std::vector<JournalEntry>{};
    return std::nullopt;
}

}  // namespace detail

void IdentityStore::note_delegation_file(std::string_view id, std::string_view bytes, std::string_view delegate) const {
    if (::geteuid() != owner_ || delegate.empty()) return;
    const fs::path dir = delegations_dir();
    if (!detail::check_trusted_directory(root_, owner_) || !detail::check_trusted_directory(dir, owner_)) return;
    const fs::path path = root_ / detail::kDelegateJournalFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    detail::FileDescriptor journal(fd);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    detail::FileDescriptor directory(dir_fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !detail::trusted_journal(st, owner_)) return;
    const auto now = detail::clock_of(fd);
    if (!now) return;

    std::string out;
    bool rewrite = false;
    std::uint64_t rewritten_size = 0;
    std::string noted = std::string(id) + std::string(detail::kJsonSuffix);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
        out = detail::journal_header_text(0);
    } else {
        // The header, and the entries at the end that may want refreshing.
        const std::string head = detail::read_at(fd, 0, 96);
        const auto header_end = head.find('\n');
        const auto parsed_head = header_end == std::string::npos
                                     ? std::nullopt
                                     : detail::parse_delegate_journal(head.substr(0, header_end + 1));
        if (!parsed_head) {
            rewrite = true;
        } else {
            rewritten_size = parsed_head->rewritten_size;
        }
        const std::uint64_t from = size > detail::kTailBytes ? size - detail::kTailBytes : 0;
        auto tail = detail::parse_journal_tail(detail::read_at(fd, from, static_cast<std::size_t>(size - from)));
        if (!tail) {
            rewrite = true;
        } else {
            std::unordered_map<std::string, const detail::JournalEntry*> last;
            for (const auto& entry : *tail) last.insert_or_assign(entry.name, &entry);
            for (const auto& [name, entry] : last) {
                if (name == noted || !entry->racily_clean()) continue;
                if (auto again = detail::refreshed(dir_fd, *entry, *now)) out += detail::journal_entry_text(*again);
            }
        }
    }
    if (auto read = detail::read_stamped(dir_fd, noted); read && read->second == bytes) {
        detail::JournalEntry entry{
            std::move(noted),     read->first, now->tv_sec, now->tv_nsec, detail::content_hash(read->second),
            std::string(delegate)};
        out += detail::journal_entry_text(entry);
    }
    if (!out.empty() && !detail::write_all(fd, out)) return;
    const std::uint64_t grown = size + out.size();
    if (rewrite || grown > 2 * rewritten_size + detail::kRewriteSlack) {
        journal.close();
        detail::rewrite_journal(path, dir, dir_fd, owner_, *now);
        ::unlink((root_ / detail::kOldDelegateIndexFile).c_str());
    }
}

std::optional<std::pair<DelegationListing, DelegateClaims>> IdentityStore::journaled_delegation_files() const {
    auto journaled = journaled_delegation_files_as_listed();
    if (!journaled) return std::nullopt;
    auto& [listing, claims] = *journaled;
    const std::vector<std::size_t> was = order_listing(listing);
    std::vector<std::uint32_t> as_listed = std::move(claims.file_delegate);
    claims.file_delegate.clear();
    claims.file_delegate.reserve(was.size());
    for (const std::size_t at : was) claims.file_delegate.push_back(as_listed[at]);
    return journaled;
}

std::optional<std::pair<DelegationListing, DelegateClaims>> IdentityStore::journaled_delegation_files_as_listed()
    const {
    const fs::path dir = delegations_dir();
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (!detail::check_trusted_directory(root_, owner_) || !detail::check_trusted_directory(dir, owner_)) {
        return std::nullopt;
    }
    auto text = detail::read_store_file(root_ / detail::kDelegateJournalFile, detail::kMaxDelegateJournalSize, owner_);
    if (!text) return std::nullopt;
    auto parsed = detail::journal_entry_views(*text);
    if (!parsed) return std::nullopt;
    const std::vector<detail::JournalEntryView>& entries = *parsed;
    // Each name's last entry, which is the one a writer made last.
    if (entries.size() >= detail::NameTable::kNone / 2) return std::nullopt;
    detail::NameTable last(entries.size());
    const auto entry_name = [&](std::uint32_t at) { return entries[at].name; };
    std::vector<bool> superseded(entries.size(), false);
    for (std::size_t at = 0; at < entries.size(); ++at) {
        const std::uint32_t had = last.put(entries[at].name, static_cast<std::uint32_t>(at), true, entry_name);
        if (had != detail::NameTable::kNone) superseded[had] = true;
    }

    // Matched in the order listed, which a rewritten journal's entries
    // follow, so that the entries are met in the order they lie in.
    auto listing = list_delegation_files_as_listed();
    if (!listing || listing->dir_fd_ < 0) return std::nullopt;
    DelegateClaims claims;
    std::vector<std::uint32_t> as_listed(listing->files().size(), DelegateClaims::kUnknown);
    // The delegates met so far, numbered in the order met.
    std::vector<std::string_view> named;
    detail::NameTable numbers(std::min<std::size_t>(entries.size(), listing->files().size()));
    const auto delegate_name = [&](std::uint32_t at) { return named[at]; };
    // The entry after the one last found: usually the next file's.
    std::size_t next = 0;
    for (std::size_t i = 0; i < listing->files().size(); ++i) {
        const auto& file = listing->files()[i];
        if (!file.regular) continue;
        std::uint32_t found = detail::NameTable::kNone;
        if (next < entries.size() && !superseded[next] && entries[next].name == file.name) {
            found = static_cast<std::uint32_t>(next);
        } else {
            found = last.find(file.name, entry_name);
            if (found == detail::NameTable::kNone) continue;
        }
        next = static_cast<std::size_t>(found) + 1;
        const detail::JournalEntryView& entry = entries[found];
        if (entry.racily_clean()) continue;
        struct ::stat file_st {};
        if (::fstatat(listing->dir_fd_, file.name.c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file_st.st_mode) || !(detail::file_stamp(file_st) == entry.stamp)) {
            continue;
        }
        const auto number = static_cast<std::uint32_t>(named.size());
        std::uint32_t delegate = numbers.put(entry.delegate, number, false, delegate_name);
        if (delegate == detail::NameTable::kNone) {
            delegate = number;
            named.push_back(entry.delegate);
            claims.delegates.emplace_back(entry.delegate);
        }
        as_listed[i] = delegate;
    }
    claims.file_delegate = std::move(as_listed);
    return std::make_pair(std::move(*listing), std::move(claims));
}

}  // namespace quorix::identity
