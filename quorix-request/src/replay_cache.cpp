#include "quorix/request/replay_cache.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "quorix/identity/file_trust.hpp"

namespace quorix::request {

namespace {

// The first whole second not before `instant`: `created` is in whole
// seconds, so a request created in the second a cache began may have been
// signed before it.
identity::UtcInstant ceil_seconds(identity::UtcInstant instant) {
    return instant.subsec_nanos() > 0 ? instant.floor_seconds() + std::chrono::seconds(1) : instant;
}

constexpr std::string_view kOnlyLaterRequests =
    "only requests created after that moment plus the allowed clock skew are accepted";

}  // namespace

ReplayCache::ReplayCache(std::size_t capacity) : ReplayCache(capacity, ceil_seconds(identity::utc_now())) {}

ReplayCache::ReplayCache(std::size_t capacity, identity::UtcInstant remembers_since)
    : capacity_(capacity), since_(remembers_since) {}

void ReplayCache::drop_expired(identity::UtcInstant now) {
    auto end = by_expiry_.upper_bound(now);
    for (auto it = by_expiry_.begin(); it != end; ++it) {
        seen_.erase(it->second);
    }
    by_expiry_.erase(by_expiry_.begin(), end);
}

std::expected<bool, std::string> ReplayCache::first_use(std::string_view key, identity::UtcInstant earliest_use,
                                                        identity::UtcInstant keep_until, identity::UtcInstant now) {
    if (earliest_use < since_) {
        return std::unexpected("the replay cache in memory began at " + identity::format_rfc3339_seconds(since_) +
                               ", when this verifier started; " + std::string(kOnlyLaterRequests) +
                               " (a verifier before it may have accepted an earlier one)");
    }
    const std::lock_guard lock(mutex_);
    std::string owned(key);
    if (auto it = seen_.find(owned); it != seen_.end()) {
        if (it->second >= now) {
            return false;
        }
    }
    if (seen_.size() >= capacity_ || (!by_expiry_.empty() && by_expiry_.begin()->first < now)) {
        drop_expired(now);
    }
    if (seen_.size() >= capacity_) {
        return std::unexpected("the replay cache holds " + std::to_string(capacity_) +
                               " unexpired nonces and cannot remember another");
    }
    seen_.emplace(owned, keep_until);
    by_expiry_.emplace(keep_until, std::move(owned));
    return true;
}

std::size_t ReplayCache::size() const {
    const std::lock_guard lock(mutex_);
    return seen_.size();
}

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string os_error(const std::string& what, const std::filesystem::path& file) {
    return what + " " + file.string() + ": " + std::strerror(errno);
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

// The file's line for a key: its SHA-256 in hexadecimal, so that every line
// has the same length whatever the request carried.
std::string hashed_key(std::string_view key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return hex(digest, sizeof digest);
}

// Why someone other than `owner` (or root) could have changed `path`, a
// file or directory of the cache, and so emptied it; nothing when no one
// could.
std::optional<std::string> untrusted(const struct ::stat& st, ::uid_t owner, const std::filesystem::path& path,
                                     const std::string& what, const std::string& could) {
    const auto fault = identity::distrusted_by(st, owner);
    if (!fault) return std::nullopt;
    if (*fault == identity::StoreFileFault::WritableByOthers) {
        return what + " is writable by group or others, who could " + could + " (chmod go-w " + path.string() +
               " if you trust it)";
    }
    return what + " is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(owner) +
           " or root; that user could " + could + " (chown " + std::to_string(owner) + " " + path.string() +
           " if you trust it)";
}

// The directory holding the cache: whoever may remove its files could
// remove the cache and its record together. A sticky directory (such as
// /tmp) lets only their owners remove them.
std::expected<void, std::string> check_directory(const std::filesystem::path& file, ::uid_t owner) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return {};  // opening the lock fails on its own, naming the reason
    }
    struct ::stat removable = st;
    if ((st.st_mode & S_ISVTX) != 0) {
        removable.st_mode &= ~static_cast<::mode_t>(S_IWGRP | S_IWOTH);
    }
    if (auto why =
            untrusted(removable, owner, dir, "the directory " + dir.string() + " of the replay cache " + file.string(),
                      "remove the cache with its record and so replay requests")) {
        return std::unexpected(*why);
    }
    return {};
}

// What the first line of the file, and the record in its lock, say: which
// file it is, from when it remembers (Unix seconds), and how often it was
// written.
struct Header {
    std::string id;  // 32 hexadecimal digits, drawn when the file begins
    std::int64_t since = 0;
    std::int64_t serial = 0;
};

// Why the file began again, kept in its record for the refusals after.
enum class Reset { Never, Missing, Emptied, Replaced, Unrecorded, UnreadableRecord };

struct Record {
    Header header;
    Reset reset = Reset::Never;
};

constexpr std::string_view kMagic = "quorix-replay-cache";
constexpr std::size_t kMaxRecordBytes = 256;

constexpr std::array<std::pair<Reset, std::string_view>, 6> kResetWords{{
    {Reset::Never, "never"},
    {Reset::Missing, "missing"},
    {Reset::Emptied, "emptied"},
    {Reset::Replaced, "replaced"},
    {Reset::Unrecorded, "unrecorded"},
    {Reset::UnreadableRecord, "unreadable-record"},
}};

std::string header_text(const Header& header) {
    return std::string(kMagic) + " id=" + header.id + " since=" + std::to_string(header.since) +
           " serial=" + std::to_string(header.serial);
}

std::string record_text(const Record& record) {
    const auto word = std::find_if(kResetWords.begin(), kResetWords.end(),
                                   [&](const auto& pair) { return pair.first == record.reset; });
    return header_text(record.header) + " reset=" + std::string(word->second) + "\n";
}

bool parse_integer(std::string_view text, std::int64_t& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// "quorix-replay-cache id=... since=... serial=..." and, for a record,
// " reset=WORD"; nothing when the line is not exactly that.
std::optional<Record> parse_line(std::string_view line, bool with_reset) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (words.size() != (with_reset ? 5u : 4u) || words[0] != kMagic) return std::nullopt;
    auto value = [&](std::size_t index, std::string_view name) -> std::optional<std::string_view> {
        const std::string_view word = words[index];
        if (!word.starts_with(name) || word.size() <= name.size() || word[name.size()] != '=') return std::nullopt;
        return word.substr(name.size() + 1);
    };
    Record out;
    const auto id = value(1, "id");
    const auto since = value(2, "since");
    const auto serial = value(3, "serial");
    if (!id || id->size() != 32 ||
        !std::all_of(id->begin(), id->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) ||
        !since || !parse_integer(*since, out.header.since) || !serial || !parse_integer(*serial, out.header.serial)) {
        return std::nullopt;
    }
    out.header.id = std::string(*id);
    if (with_reset) {
        const auto word = value(4, "reset");
        const auto known = std::find_if(kResetWords.begin(), kResetWords.end(),
                                        [&](const auto& pair) { return word && pair.second == *word; });
        if (known == kResetWords.end()) return std::nullopt;
        out.reset = known->first;
    }
    return out;
}

std::string new_identifier() {
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex(bytes.data(), bytes.size());
}

struct Entry {
    std::int64_t until = 0;
    std::string key;
};

// The file as found: missing, empty, with its first line, or in the form
// written before files had one (nonces only).
struct Contents {
    enum class State { Missing, Empty, Headed, Headless };
    State state = State::Missing;
    Header header;
    std::vector<Entry> entries;
};

std::expected<Contents, std::string> read_contents(const std::filesystem::path& file, ::uid_t owner) {
    Contents out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        return std::unexpected(os_error("cannot open the replay cache", file));
    }
    const Descriptor guard(fd);
    struct ::stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(os_error("cannot read the replay cache", file));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected("the replay cache " + file.string() + " is not a regular file");
    }
    if (auto why =
            untrusted(info, owner, file, "the replay cache " + file.string(), "empty it and so replay requests")) {
        return std::unexpected(*why);
    }
    if (static_cast<std::uint64_t>(info.st_size) > ReplayFile::kMaxFileBytes) {
        return std::unexpected("the replay cache " + file.string() + " is larger than " +
                               std::to_string(ReplayFile::kMaxFileBytes) + " bytes");
    }
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(fd, text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error("cannot read the replay cache", file));
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    if (length > ReplayFile::kMaxFileBytes) {
        return std::unexpected("the replay cache " + file.string() + " grew while it was read");
    }
    text.resize(length);
    out.state = text.empty() ? Contents::State::Empty : Contents::State::Headless;
    std::string_view rest = text;
    std::size_t line_number = 0;
    while (!rest.empty()) {
        ++line_number;
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            return std::unexpected("the replay cache " + file.string() + " ends without a line break");
        }
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line_number == 1 && line.starts_with(kMagic)) {
            auto header = parse_line(line, false);
            if (!header) {
                return std::unexpected("the replay cache " + file.string() + " is malformed at line 1");
            }
            out.state = Contents::State::Headed;
            out.header = std::move(header->header);
            continue;
        }
        const std::size_t space = line.find(' ');
        Entry entry;
        const char* first = line.data();
        const char* last = line.data() + (space == std::string_view::npos ? 0 : space);
        const auto [ptr, ec] = std::from_chars(first, last, entry.until);
        entry.key = std::string(line.substr(space == std::string_view::npos ? line.size() : space + 1));
        if (space == std::string_view::npos || ec != std::errc() || ptr != last || entry.key.size() != 64) {
            return std::unexpected("the replay cache " + file.string() + " is malformed at line " +
                                   std::to_string(line_number));
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

std::expected<void, std::string> write_contents(const std::filesystem::path& file, const Header& header,
                                                const std::vector<Entry>& entries) {
    std::string text = header_text(header) + "\n";
    text.reserve(text.size() + entries.size() * 80);
    for (const auto& entry : entries) {
        text += std::to_string(entry.until);
        text += ' ';
        text += entry.key;
        text += '\n';
    }
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    // Under the lock no writer of ours holds it: one left behind by a crash,
    // or put there by someone else, is never written through.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error("cannot remove the replay cache's old temporary file", temporary));
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(os_error("cannot write the replay cache", temporary));
    }
    {
        const Descriptor guard(fd);
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return std::unexpected(os_error("cannot write the replay cache", temporary));
            written += static_cast<std::size_t>(put);
        }
        if (::fsync(fd) != 0) {
            return std::unexpected(os_error("cannot write the replay cache", temporary));
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        return std::unexpected(os_error("cannot replace the replay cache", file));
    }
    return {};
}

// The record in the lock file: nothing when it is empty (a path never used,
// or a lock from before records were kept), `unreadable` when it is not a
// record; an error when the lock cannot be read.
struct FoundRecord {
    std::optional<Record> record;
    bool unreadable = false;
};

std::expected<FoundRecord, std::string> read_record(int fd, const std::filesystem::path& lock_path) {
    std::array<char, kMaxRecordBytes> buffer{};
    std::size_t length = 0;
    while (length < buffer.size()) {
        const ssize_t got = ::pread(fd, buffer.data() + length, buffer.size() - length, static_cast<off_t>(length));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error("cannot read the replay cache's record", lock_path));
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    FoundRecord out;
    if (length == 0) return out;
    const std::string_view text(buffer.data(), length);
    if (length < buffer.size() && text.back() == '\n') {
        out.record = parse_line(text.substr(0, text.size() - 1), true);
    }
    out.unreadable = !out.record;
    return out;
}

std::expected<void, std::string> write_record(int fd, const std::filesystem::path& lock_path, const Record& record) {
    const std::string text = record_text(record);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(os_error("cannot write the replay cache's record", lock_path));
        written += static_cast<std::size_t>(put);
    }
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fdatasync(fd) != 0) {
        return std::unexpected(os_error("cannot write the replay cache's record", lock_path));
    }
    return {};
}

std::string reset_text(const std::filesystem::path& file, const std::filesystem::path& lock_path,
                       const Record& record) {
    const std::string since =
        identity::format_rfc3339_seconds(identity::UtcInstant(std::chrono::seconds(record.header.since)));
    std::string why;
    switch (record.reset) {
        case Reset::Never:
            return "the replay cache " + file.string() + " remembers the requests from " + since + "; " +
                   std::string(kOnlyLaterRequests);
        case Reset::Missing:
            why = "it was found missing although its record " + lock_path.string() + " remained";
            break;
        case Reset::Emptied: why = "it was found empty"; break;
        case Reset::Replaced: why = "it was found replaced by another file or an older copy"; break;
        case Reset::Unrecorded: why = "it held nonces but " + lock_path.string() + " had no record of it"; break;
        case Reset::UnreadableRecord: why = "its record " + lock_path.string() + " was unreadable"; break;
    }
    return "the replay cache " + file.string() + " was reset at " + since + " (" + why + "); " +
           std::string(kOnlyLaterRequests);
}

}  // namespace

ReplayFile::ReplayFile(std::filesystem::path file) : ReplayFile(std::move(file), ::geteuid()) {}

ReplayFile ReplayFile::in_store(const identity::IdentityStore& store) {
    return ReplayFile(store.root() / kStoreFileName, store.owner());
}

std::expected<bool, std::string> ReplayFile::first_use(std::string_view key, identity::UtcInstant earliest_use,
                                                       identity::UtcInstant keep_until, identity::UtcInstant now) {
    if (auto dir = check_directory(file_, owner_); !dir) {
        return std::unexpected(dir.error());
    }
    std::filesystem::path lock_path = file_;
    lock_path += ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        return std::unexpected(os_error("cannot open the replay cache's lock", lock_path));
    }
    const Descriptor lock(lock_fd);
    struct ::stat lock_info {};
    if (::fstat(lock_fd, &lock_info) != 0) {
        return std::unexpected(os_error("cannot read the replay cache's lock", lock_path));
    }
    if (!S_ISREG(lock_info.st_mode)) {
        return std::unexpected("the replay cache's lock " + lock_path.string() + " is not a regular file");
    }
    if (auto why = untrusted(lock_info, owner_, lock_path, "the replay cache's lock and record " + lock_path.string(),
                             "erase the record of the cache and so replay requests")) {
        return std::unexpected(*why);
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(os_error("cannot lock the replay cache", lock_path));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("the replay cache's lock " + lock_path.string() + " stayed held for " +
                                   std::to_string(kLockWait.count()) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto found = read_record(lock_fd, lock_path);
    if (!found) {
        return std::unexpected(found.error());
    }
    auto contents = read_contents(file_, owner_);
    if (!contents) {
        return std::unexpected(contents.error());
    }

    // Which file this is, by its record; a file that is not the one its
    // record describes begins again now.
    using State = Contents::State;
    std::optional<Reset> reset;
    Record state;
    if (found->unreadable) {
        reset = Reset::UnreadableRecord;
    } else if (!found->record) {
        if (contents->state == State::Missing || contents->state == State::Empty) {
            state.header = Header{new_identifier(), 0, 0};  // a path never used: it remembers from the start
        } else {
            reset = Reset::Unrecorded;
        }
    } else {
        const Record& record = *found->record;
        if (contents->state == State::Missing) {
            reset = Reset::Missing;
        } else if (contents->state == State::Empty) {
            reset = Reset::Emptied;
        } else if (contents->state == State::Headless || contents->header.id != record.header.id ||
                   contents->header.since != record.header.since || contents->header.serial < record.header.serial) {
            reset = Reset::Replaced;
        } else {
            // The record may lag the file by the write a crash interrupted.
            state = Record{contents->header, record.reset};
        }
    }
    std::vector<Entry> entries = std::move(contents->entries);
    auto persist = [&]() -> std::expected<void, std::string> {
        ++state.header.serial;
        if (auto written = write_contents(file_, state.header, entries); !written) {
            return written;
        }
        return write_record(lock_fd, lock_path, state);
    };
    if (reset) {
        std::int64_t since = ceil_seconds(now).unix_seconds();
        if (found->record) since = std::max(since, found->record->header.since);
        state = Record{Header{new_identifier(), since, 0}, *reset};
        // The nonces of a file found in another's place are kept: remembering
        // more only refuses more.
    }
    if (earliest_use < identity::UtcInstant(std::chrono::seconds(state.header.since))) {
        if (reset) {
            if (auto written = persist(); !written) return std::unexpected(written.error());
        }
        return std::unexpected(reset_text(file_, lock_path, state));
    }

    const std::int64_t now_seconds = identity::unix_seconds_floor(now);
    const std::string hashed = hashed_key(key);
    std::vector<Entry> kept;
    kept.reserve(entries.size() + 1);
    bool seen = false;
    for (auto& entry : entries) {
        if (entry.until < now_seconds) continue;
        seen = seen || entry.key == hashed;
        kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
    if (seen) {
        if (reset) {
            if (auto written = persist(); !written) return std::unexpected(written.error());
        }
        return false;
    }
    if (entries.size() >= kMaxEntries) {
        return std::unexpected("the replay cache " + file_.string() + " holds " + std::to_string(kMaxEntries) +
                               " unexpired nonces and cannot remember another");
    }
    // Rounded up, so that a nonce is never forgotten early.
    entries.push_back(Entry{ceil_seconds(keep_until).unix_seconds(), hashed});
    if (auto written = persist(); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

}  // namespace quorix::request
