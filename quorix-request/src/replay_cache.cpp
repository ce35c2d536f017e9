#include "quorix/request/replay_cache.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

namespace quorix::request {

ReplayCache::ReplayCache(std::size_t capacity) : capacity_(capacity) {}

void ReplayCache::drop_expired(identity::UtcInstant now) {
    auto end = by_expiry_.upper_bound(now);
    for (auto it = by_expiry_.begin(); it != end; ++it) {
        seen_.erase(it->second);
    }
    by_expiry_.erase(by_expiry_.begin(), end);
}

std::expected<bool, std::string> ReplayCache::first_use(std::string_view key, identity::UtcInstant keep_until,
                                                        identity::UtcInstant now) {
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

// The file's line for a key: its SHA-256 in hexadecimal, so that every line
// has the same length whatever the request carried.
std::string hashed_key(std::string_view key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

struct Entry {
    std::int64_t until = 0;
    std::string key;
};

std::expected<std::vector<Entry>, std::string> read_entries(const std::filesystem::path& file) {
    std::vector<Entry> out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        return std::unexpected(os_error("cannot open the replay cache", file));
    }
    const Descriptor guard(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(os_error("cannot read the replay cache", file));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected("the replay cache " + file.string() + " is not a regular file");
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
        out.push_back(std::move(entry));
    }
    return out;
}

std::expected<void, std::string> write_entries(const std::filesystem::path& file, const std::vector<Entry>& entries) {
    std::string text;
    text.reserve(entries.size() * 80);
    for (const auto& entry : entries) {
        text += std::to_string(entry.until);
        text += ' ';
        text += entry.key;
        text += '\n';
    }
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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

}  // namespace

std::expected<bool, std::string> ReplayFile::first_use(std::string_view key, identity::UtcInstant keep_until,
                                                       identity::UtcInstant now) {
    std::filesystem::path lock_path = file_;
    lock_path += ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        return std::unexpected(os_error("cannot open the replay cache's lock", lock_path));
    }
    const Descriptor lock(lock_fd);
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
    auto entries = read_entries(file_);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    const std::int64_t now_seconds = identity::unix_seconds_floor(now);
    const std::string hashed = hashed_key(key);
    std::vector<Entry> kept;
    kept.reserve(entries->size() + 1);
    for (auto& entry : *entries) {
        if (entry.until < now_seconds) continue;
        if (entry.key == hashed) return false;
        kept.push_back(std::move(entry));
    }
    if (kept.size() >= kMaxEntries) {
        return std::unexpected("the replay cache " + file_.string() + " holds " + std::to_string(kMaxEntries) +
                               " unexpired nonces and cannot remember another");
    }
    // Rounded up, so that a nonce is never forgotten early.
    const std::int64_t until = identity::unix_seconds_floor(keep_until) + (keep_until.subsec_nanos() > 0 ? 1 : 0);
    kept.push_back(Entry{until, hashed});
    if (auto written = write_entries(file_, kept); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

}  // namespace quorix::request
