#pragma once

// Nonces already seen, so that a signed request is accepted once. A nonce
// is remembered until the signature that carried it expires (plus the clock
// skew), and no longer: a request past that instant is refused for its age.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorix/identity/time.hpp"

namespace quorix::request {

// Where the nonces are kept. first_use answers true the first time `key` is
// presented before `keep_until`, false when it was seen already and has not
// expired; its error is a sentence saying why it cannot tell (a full cache,
// an unreadable file), which a verifier reads as a replay.
class ReplayGuard {
public:
    virtual ~ReplayGuard() = default;
    virtual std::expected<bool, std::string> first_use(std::string_view key, identity::UtcInstant keep_until,
                                                       identity::UtcInstant now) = 0;
};

// In memory, shared by threads, at most `capacity` unexpired nonces: when
// full, the expired ones are dropped, and if none is, the new nonce is
// refused (only requests whose signature verified reach the cache, so only
// holders of a valid grant can fill it).
class ReplayCache final : public ReplayGuard {
public:
    static constexpr std::size_t kDefaultCapacity = 1 << 20;

    explicit ReplayCache(std::size_t capacity = kDefaultCapacity);

    std::expected<bool, std::string> first_use(std::string_view key, identity::UtcInstant keep_until,
                                               identity::UtcInstant now) override;

    std::size_t size() const;

private:
    void drop_expired(identity::UtcInstant now);

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, identity::UtcInstant> seen_;
    std::multimap<identity::UtcInstant, std::string> by_expiry_;
};

// In a file, for programs that live for one request: each first_use takes
// an exclusive lock on FILE.lock (waiting at most kLockWait, never without
// bound), reads FILE (at most kMaxFileBytes; a longer or malformed file is
// an error, never silently emptied), drops the expired entries, and when the
// key is new writes the file again through a temporary file and a rename,
// so that a crash leaves the old or the new file whole. At most kMaxEntries
// unexpired nonces; a new one beyond is refused. The file and its lock are
// created with mode 0600.
class ReplayFile final : public ReplayGuard {
public:
    static constexpr std::size_t kMaxEntries = 20000;
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kLockWait{5000};
    // The file's name when it lives in a store's root.
    static constexpr std::string_view kStoreFileName = "request-nonces";

    explicit ReplayFile(std::filesystem::path file) : file_(std::move(file)) {}

    std::expected<bool, std::string> first_use(std::string_view key, identity::UtcInstant keep_until,
                                               identity::UtcInstant now) override;

    const std::filesystem::path& path() const noexcept { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace quorix::request
