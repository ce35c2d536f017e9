#pragma once

// Publishing on the person's machine: every document an issuer of this
// store publishes with its key becomes the next entry of its chain on each
// feed, followed by one checkpoint of the new head; `feed push` repairs a
// feed's chain from the store's own log (own_chain.hpp) and chains what was
// published without a key; `feed checkpoint` states the store's head anew.
//
// Before an issuer's documents are published to a feed, the store's head
// is compared with the feed's (FeedEngine::chain_heads):
//  - the feed holds entries of the issuer the store has not taken in (it
//    was published to from another machine, or this store was restored):
//    nothing is published for that issuer, with a Conflict naming the gap
//    ("feed main holds entries #4 to #5 of alice that this store has not
//    taken in ..."), and the documents wait in the outbox until
//    `quorix feed push` has taken the entries in;
//  - the feed lacks entries the store made (a database restored from an
//    older copy): they are published first, from the log, in order;
//  - the database refuses an entry as a fork (another machine got there
//    first): the entry is withdrawn from the log and the document waits,
//    unchained, in the outbox for `feed push` to chain it after the feed's.
// An issuer whose key is not at hand publishes as before: unchained rows,
// which hosts apply at once (a revocation always wins), chained by the next
// keyed `feed push` or `feed checkpoint`. A feed of schema version 1 has no
// chains: everything is published to it unchained.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/feed/publish.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

// The key pair of an issuer of this store when it is at hand (asked for
// only when something is to be signed, at most once per issuer and call);
// nullptr when it is not: what needs its signature then waits.
using SignerFor = std::function<const identity::KeyPair*(const identity::Identity& issuer)>;

// The identities of the store that hold a secret key (protected or not):
// the issuers whose chains this store keeps.
FeedResult<std::vector<identity::Identity>> own_identities(const identity::IdentityStore& store);

// publish_to_feeds (publish.hpp) with chains: each document whose delegator
// is an identity of the store for which `signer` gives a key becomes an
// entry (see above); the others are published unchained. What a feed does
// not take is kept in its outbox; an entry signed already and not sent
// (the connection broke) is kept with its entry.
FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const SignerFor& signer, const FeedConnector& connect,
                                                          std::int64_t now_ms);
FeedResult<std::vector<FeedPublication>> publish_to_feeds(const identity::IdentityStore& store,
                                                          const std::vector<PublishedDocument>& documents,
                                                          const SignerFor& signer, const ConnectOptions& options = {});

// What `feed push` or `feed checkpoint` did for one issuer's chain.
struct ChainRepair {
    std::string issuer;               // did:quorix
    std::string name;                 // the identity's name in this store
    std::int64_t head = 0;            // the store's head afterwards
    std::size_t taken_in = 0;         // entries of the feed this store lacked, now in its log
    std::size_t republished = 0;      // entries the feed lacked, held out of place or with another body
    std::size_t chained = 0;          // documents that became new entries
    std::size_t withdrawn = 0;        // entries of this store the feed holds others in place of (re-chained)
    std::size_t waiting_for_key = 0;  // documents published unchained, to be chained with the key
    bool checkpoint = false;          // a checkpoint of `head` was published
    std::optional<FeedError> error;   // why the chain could not be made whole or stated
    // The name of the checkpoint signer whose key signed the checkpoint;
    // "" when the issuer's own key did.
    std::string signed_by = {};
};

struct ChainPushReport {
    // The counts of push (push.hpp) over every document, chained or not:
    // newly on the feed, or there already (an entry in place counts as
    // there); and the outbox.
    PushReport unchained;
    std::vector<ChainRepair> chains;
    bool schema_unchained = false;   // the feed has no chains (schema version 1)
    bool all_done() const noexcept;  // every chain whole, nothing waiting for a key
};

// What `quorix feed push` does for one feed, for the chains of `issuers`
// (own_identities):
//  1. takes in the feed's entries of each issuer the store lacks (each one
//     verified: signed by the issuer, continuing the store's chain, carrying
//     its row's document), and withdraws the store's own entries the feed
//     holds others in place of;
//  2. delivers the outbox (an entry there that no longer is the store's is
//     kept without it);
//  3. re-publishes every entry of the store's log the feed lacks or holds
//     wrong (missing, with another body, out of place): the feed's chain is
//     compared entry by entry, not by content;
//  4. with the issuer's key, makes every stored certificate and revocation
//     of the issuer that no entry carries yet (published unchained before,
//     or on a feed that had no chains) a new entry, and publishes a
//     checkpoint of the head; without it, publishes them unchained and
//     counts them as waiting for the key;
//  5. publishes the other stored documents unchained, as push does.
// A Connection or Database error of the feed ends it; what is wrong with
// one issuer's chain is that chain's `error`.
FeedResult<ChainPushReport> push_chains(const identity::IdentityStore& store, const FeedConfig& feed,
                                        FeedEngine& engine, const std::vector<identity::Identity>& issuers,
                                        const SignerFor& signer, std::int64_t now_ms);

// What `quorix feed checkpoint` does on the person's machine, for each of
// `issuers`: refuses (the chain's `error`, naming the gap) when the feed
// holds entries the store lacks; publishes the entries the feed lacks and
// chains what waits for the key; then publishes a checkpoint of the store's
// head (sequence 0 when the issuer has published nothing yet). Without the
// issuer's key, that chain's error says so. With `only_chained`, an issuer
// with no chain on the feed (nothing in the store's log nor in the feed) is
// passed over.
FeedResult<std::vector<ChainRepair>> checkpoint_chains(const identity::IdentityStore& store, const FeedConfig& feed,
                                                       FeedEngine& engine,
                                                       const std::vector<identity::Identity>& issuers,
                                                       const SignerFor& signer, std::int64_t now_ms, bool only_chained);

// What `quorix feed checkpoint` does on a service host that holds a
// checkpoint signer's key (`quorix trust add X --checkpoints-by KEY`):
// catches the feed up (catch_up), then, for every trusted issuer whose
// checkpoint signers include the did:key of one of `signers`, publishes a
// checkpoint of the head this host has applied, signed by that signer,
// when the issuer's chain here is whole. A broken chain is that issuer's
// `error` (nothing is vouched for that this host does not hold whole); a
// signer whose key is not at hand too. The signer vouches only for entries
// the issuer signed itself, verified here.
FeedResult<std::vector<ChainRepair>> checkpoint_followed_chains(const identity::IdentityStore& store,
                                                                const FeedConfig& feed, FeedEngine& engine,
                                                                const std::vector<identity::Identity>& signers,
                                                                const SignerFor& signer, std::int64_t now_ms);

// Whether `who` is a checkpoint signer of a trusted issuer of the store.
FeedResult<bool> is_checkpoint_signer(const identity::IdentityStore& store, const identity::Identity& who);

}  // namespace quorix::feed
