#pragma once

// The entry hashes of one issuer's chain as a host applied it, kept beside
// the feed's state: feeds/NAME.chains/<issuer's base32 identifier>.hashes,
// one fixed-width line per sequence ("blake3:" and 64 hex digits, then a
// newline), so that the hash of any sequence is one read at a known offset
// and the file costs nothing to grow. Lines are appended before the state
// that counts them is saved: a file longer than the state says (a crash in
// between) is cut back when next written; one shorter, a line that is not a
// hash, or a file that cannot be read safely is an error, and the issuer's
// chain is then broken here, never taken as whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed::detail {

class ChainHistory {
public:
    // The history of `issuer` on the feed `feed`, of which `applied` lines
    // are counted by the state.
    ChainHistory(const identity::IdentityStore& store, std::string_view feed, const identity::IdentityId& issuer,
                 std::int64_t applied);

    // The entry hash of sequence `seq` (1 to the lines counted and
    // appended). Store naming the file when it cannot be read, is too short
    // or holds something else there.
    FeedResult<std::string> hash_at(std::int64_t seq) const;

    // Whether the file holds every line the state counts (one look at it).
    FeedResult<void> check() const;

    // The hash of the next sequence, kept until flush().
    void append(std::string hash);
    // Every line dropped (the chain starts again from entry 1).
    void reset();
    // Writes what was appended since the last flush, after cutting off what
    // lies beyond the lines counted, and syncs it to disk.
    FeedResult<void> flush();

    const std::filesystem::path& path() const { return path_; }

private:
    const identity::IdentityStore& store_;
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::int64_t on_disk_ = 0;          // lines written and counted
    std::vector<std::string> pending_;  // the lines after them, not written yet
    bool cut_ = false;                  // on_disk_ lowered: the file is cut before the next write
};

// The directory of a feed's histories, removed with the feed.
std::filesystem::path chain_history_dir(const identity::IdentityStore& store, std::string_view feed);

}  // namespace quorix::feed::detail
