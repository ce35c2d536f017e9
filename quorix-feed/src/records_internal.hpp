#pragma once

// What the feed records share: their place in the store, the TOML text
// they are written as, and the reading of a record with the file named in
// every error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "quorix/feed/error.hpp"
#include "quorix/identity/error.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/trusted_issuers.hpp"

namespace quorix::feed::detail {

// The directory of the feed records under the store's root, and its files.
inline constexpr std::string_view kFeedsDir = "feeds";
inline constexpr std::string_view kFeedSuffix = ".feed.toml";
inline constexpr std::string_view kStateSuffix = ".state.toml";
inline constexpr std::string_view kTrustedFile = identity::kTrustedIssuersFile;

// The directory of the documents kept until a feed has them.
inline constexpr std::string_view kOutboxDir = "outbox";

// The path a record of "feeds/" (or of `dir`) is at, for messages.
std::string record_path(const identity::IdentityStore& store, std::string_view name);
std::string record_path(const identity::IdentityStore& store, std::string_view dir, std::string_view name);

// A Store error: `what` failed, because of the store's error.
FeedError store_failure(std::string what, const identity::IdentityError& cause);

// Text in single quotes, for messages.
std::string quote(std::string_view text);

// A TOML basic string, quotes included, every control character escaped.
std::string toml_string(std::string_view text);

// The record `name` of "feeds/", parsed; nothing when there is none. Store
// naming the file when it cannot be read or is not TOML.
FeedResult<std::optional<toml::table>> read_record(const identity::IdentityStore& store, std::string_view name);
FeedResult<std::optional<toml::table>> read_record(const identity::IdentityStore& store, std::string_view dir,
                                                   std::string_view name);

// The keys of a record's table; a key left unread is an error when the
// reader finishes (a record this version does not understand is not
// guessed at).
class RecordReader {
public:
    RecordReader(const toml::table& table, std::string file) : table_(table), file_(std::move(file)) {}

    FeedResult<std::optional<std::string>> string(std::string_view key);
    FeedResult<std::optional<std::int64_t>> integer(std::string_view key);
    FeedResult<std::optional<bool>> boolean(std::string_view key);
    // A key the caller reads itself.
    void skip(std::string_view key) { read_.emplace_back(key); }
    // Store naming the file and the first key that was never read.
    FeedResult<void> finish() const;
    // A Store error naming the file: "FILE: `key` ...".
    FeedError fault(std::string_view key, std::string_view problem) const;

private:
    const toml::table& table_;
    std::string file_;
    std::vector<std::string> read_;  // the keys read so far
};

}  // namespace quorix::feed::detail
