#pragma once

// Nonces already seen, so that a signed request is accepted once. A nonce
// is remembered until the signature that carried it expires (plus the clock
// skew), and no longer: a request past that instant is refused for its age.
//
// A cache remembers the requests presented to it since a moment of its own:
// when it began (the process started, or a file was first used) or when it
// found its memory reset (a file removed, emptied or replaced). A request
// that some verifier could have accepted before that moment cannot be told
// from a replay, so it is refused. A verifier accepts a request up to the
// clock skew before its `created` (a signer whose clock runs ahead), so the
// earliest moment a request could have been accepted anywhere is `created`
// less the clock skew: after a cache begins or is reset, only requests
// created later than that moment plus the clock skew are accepted. With the
// default skew of 30 s a verifier refuses every request for about 30 s
// after its cache began; a server that must answer at once after a restart
// keeps its nonces in a ReplayFile, which outlives the process. This
// assumes that the verifiers before it allowed no larger clock skew.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::request {

// Where the nonces are kept. first_use answers true the first time `key` is
// presented before `keep_until`, false when it was seen already and has not
// expired. `earliest_use` is the earliest moment at which any verifier
// could have accepted the request (its `created` less the clock skew).
// Its error is a sentence saying why it cannot tell (a full cache, an
// unreadable or untrusted file, a request that may have been accepted
// before the cache's memory began), which a verifier reads as a replay.
class ReplayGuard {
public:
    virtual ~ReplayGuard() = default;
    virtual std::expected<bool, std::string> first_use(std::string_view key, identity::UtcInstant earliest_use,
                                                       identity::UtcInstant keep_until, identity::UtcInstant now) = 0;
};

// In memory, shared by threads, at most `capacity` unexpired nonces: when
// full, the expired ones are dropped, and if none is, the new nonce is
// refused (only requests whose signature verified reach the cache, so only
// holders of a valid grant can fill it). It remembers the requests
// presented since it was made: an earlier run of the same verifier may have
// accepted any request from before (see above).
class ReplayCache final : public ReplayGuard {
public:
    static constexpr std::size_t kDefaultCapacity = 1 << 20;

    // Remembers from now (rounded up to a whole second, as `created` is in
    // whole seconds).
    explicit ReplayCache(std::size_t capacity = kDefaultCapacity);
    // Remembers from `remembers_since`: every request that any verifier of
    // these grants accepted since then has been presented to this cache. A
    // program gives an earlier moment than now only when it knows that (a
    // test, a benchmark); otherwise replays of earlier requests pass.
    ReplayCache(std::size_t capacity, identity::UtcInstant remembers_since);

    std::expected<bool, std::string> first_use(std::string_view key, identity::UtcInstant earliest_use,
                                               identity::UtcInstant keep_until, identity::UtcInstant now) override;

    std::size_t size() const;
    identity::UtcInstant remembers_since() const noexcept { return since_; }

private:
    void drop_expired(identity::UtcInstant now);

    std::size_t capacity_;
    identity::UtcInstant since_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, identity::UtcInstant> seen_;
    std::multimap<identity::UtcInstant, std::string> by_expiry_;
};

// In a file, for programs that live for one request and for servers whose
// nonces must outlive a restart: each first_use takes an exclusive lock on
// FILE.lock (waiting at most kLockWait, never without bound), reads FILE (at
// most kMaxFileBytes; a longer or malformed file is an error, never silently
// emptied), drops the expired entries, and when the key is new writes the
// file again through a temporary file and a rename, so that a crash leaves
// the old or the new file whole. At most kMaxEntries unexpired nonces; a new
// one beyond is refused. The file and its lock are created with mode 0600.
//
// FILE's first line names the file (a random identifier), the moment from
// which it remembers, and a serial number that grows with every write.
// FILE.lock holds the same line (its record), written in place under the
// lock after each write of FILE. FILE is found reset when its record exists
// and FILE is missing, empty, or another file than the record describes
// (another identifier, or an older copy); or when FILE holds nonces and
// there is no record of it. A reset file begins again at that moment (its
// record says when and why), and a request that may have been accepted
// before is refused, saying so. A path never used before (no record, and
// FILE missing or empty) starts empty and remembers from the start.
//
// Refused with an error naming it: FILE or FILE.lock that someone else could
// have written (group- or other-writable, or owned by another user than
// `owner` and root, the store's rule: identity::distrusted_by), and a
// directory holding them that another user owns or that others can write to
// without its sticky bit (they could remove FILE and its record).
//
// The record lives beside FILE, so whoever can remove FILE can remove it
// too (its owner, or root): removing both, or restoring both from one
// backup, is not told from a path never used or from the moment of that
// backup. The record catches FILE alone removed, emptied or replaced (a
// clean-up of what looks like a cache, a restore of one file).
class ReplayFile final : public ReplayGuard {
public:
    static constexpr std::size_t kMaxEntries = 20000;
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kLockWait{5000};
    // The file's name when it lives in a store's root.
    static constexpr std::string_view kStoreFileName = "request-nonces";

    // Trusts this process's user and root.
    explicit ReplayFile(std::filesystem::path file);
    ReplayFile(std::filesystem::path file, ::uid_t owner) : file_(std::move(file)), owner_(owner) {}
    // kStoreFileName in the store's root, trusting the store's owner and
    // root as the store does.
    static ReplayFile in_store(const identity::IdentityStore& store);

    std::expected<bool, std::string> first_use(std::string_view key, identity::UtcInstant earliest_use,
                                               identity::UtcInstant keep_until, identity::UtcInstant now) override;

    const std::filesystem::path& path() const noexcept { return file_; }

private:
    std::filesystem::path file_;
    ::uid_t owner_;
};

}  // namespace quorix::request
