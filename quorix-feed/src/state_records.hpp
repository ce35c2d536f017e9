#pragma once

// A feed's state as its units read and write it: the state record
// (feeds/NAME.state.toml, the feed-wide members) and one record per issuer
// whose chain this host follows there (feeds/NAME.chains/<issuer's base32
// identifier>.toml, the members of IssuerChain and its place among the
// feed's chains), so that neither grows with the number of issuers, and a
// check of one grant reads one issuer's record. A state record written
// with [[chain]] tables (before each chain had a record of its own) is read
// as it was, an issuer's own record taking precedence over its table, and
// the next save moves the tables out into their records.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/feed/config.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed::detail {

// "NAME.chains": the directory of a feed's chain records and histories in "feeds/".
std::string chains_dir_name(std::string_view feed);

// The state record alone: the feed-wide members, and in `chains` only the
// [[chain]] tables of a record of the earlier form.
FeedResult<FeedState> load_state_record(const identity::IdentityStore& store, std::string_view name);

// The chain of one issuer: its record, else its [[chain]] table in
// `record` (load_state_record), else nothing. Store naming the file when
// the record cannot be read, is not strictly the form written, or holds
// another issuer's chain.
FeedResult<std::optional<IssuerChain>> load_issuer_chain(const identity::IdentityStore& store, std::string_view name,
                                                         const FeedState& record, const identity::IdentityId& issuer);

// A state as a catch-up reads it: an issuer record that cannot be read
// does not stop the others from being read.
struct LoadedState {
    FeedState state;  // every chain that could be read, in their order
    // The issuers (did:quorix) whose records cannot be read, with why
    // (naming the file).
    std::vector<std::pair<std::string, FeedError>> unreadable;
    // The chains as their records on disk hold them, by issuer: what a save
    // need not write again.
    std::map<std::string, IssuerChain> written;
};
FeedResult<LoadedState> load_state_all(const identity::IdentityStore& store, std::string_view name);

// Writes the records of the chains of `state` that differ from `written`
// (which is brought up to date), then the state record. See the comment of
// the definition for why this order keeps a crash in between safe.
FeedResult<void> save_state_changes(const identity::IdentityStore& store, std::string_view name, const FeedState& state,
                                    std::map<std::string, IssuerChain>& written);

// The reason an issuer's grants are denied on `feed` while its chain
// record cannot be read: "issuer NAME (DID) on feed NAME: the record of its
// chain here cannot be read (...)", the error naming the file.
std::string unreadable_chain_reason(const FeedConfig& feed, const std::vector<TrustedIssuer>& trusted,
                                    const std::string& did, const FeedError& error);

}  // namespace quorix::feed::detail
