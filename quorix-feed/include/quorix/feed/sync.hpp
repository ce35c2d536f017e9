#pragma once

// Reading a feed into a store: every row is decoded, admitted and verified
// before anything local is written, and only through the store's filing
// operations (a revocation verified against the delegator key of each
// stored certificate it names; a certificate only for an identity of this
// store, from an issuer on its trusted list, never replacing another).
// A row that is refused is logged and passed over: the cursor moves on and
// later rows still apply.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorix/canonical/filing.hpp"
#include "quorix/feed/chain.hpp"
#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/error.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed {

// A row decoded on its own (no store involved): its body admitted and read
// as the kind its row says, and the row's columns consistent with it (the
// identifier and delegator it names, and the delegate for a certificate).
// A certificate is verified self-contained here; a revocation can only be
// verified against the key of a certificate it revokes, when it is applied.
// The error says why the row is refused (kind Refused): no body (over
// kMaxFeedDocumentSize), an unknown kind, not admitted, not of its kind,
// not verifying, or columns that name something else.
FeedResult<canonical::ImportableDocument> decode_row(const FeedRow& row);

// A row decoded for a reader of the feed `feed_id` (FeedHead::feed_id): its
// document as above and, when the row carries one, its chain entry or
// checkpoint, verified on its own (read_entry, read_checkpoint). Whether an
// entry continues its issuer's chain, and whether a checkpoint's signer and
// time are acceptable, is for the catch-up to say.
struct DecodedRow {
    // The certificate or revocation; Refused for a checkpoint row.
    FeedResult<canonical::ImportableDocument> document;
    // The row's entry, when it has one (or names a place in a chain): its
    // issuer's signature verified, or why it is refused.
    std::optional<FeedResult<ChainEntry>> entry;
    // Why a verified entry does not belong in this row, as the words after
    // "entry #N": "belongs to another feed", "does not match its document"
    // (its content hash is another one's, or the body is refused), "is not
    // signed by the document's signer", or "is in a row that names another
    // place in the chains"; "" when it fits.
    std::string misfit;
    // A checkpoint row's checkpoint (its text is the body; the row's issuer
    // and sequence and the feed checked against it), or why it is refused.
    std::optional<FeedResult<ChainCheckpoint>> checkpoint;
};
DecodedRow decode_row(const FeedRow& row, std::string_view feed_id);

// What was done with one row.
struct RowOutcome {
    enum class Action {
        Applied,     // written: a certificate stored, revocation markers written
        Pending,     // a revocation kept aside until its certificate arrives
        Unchanged,   // nothing to do: stored already, revoked already, waiting already
        NotForHere,  // a certificate for no identity of this store, or from an untrusted issuer;
                     // a revocation of no certificate stored here, from an untrusted issuer
        Refused,     // bad input: see `reason`
    };
    std::int64_t seq = 0;
    Action action = Action::Refused;
    std::string kind;       // as the row says
    std::string stored_id;  // as the row says
    std::string reason;     // one line: what was written, or why nothing was
};

// The one log line for an outcome:
// "feed NAME #SEQ: applied revocation ID: ...", and likewise "kept"
// (Pending), "unchanged", "skipped" (NotForHere) and "refused"; the row's
// texts with control characters escaped and cut to a bounded length.
std::string log_line(std::string_view feed, const RowOutcome& outcome);

// Applies one decoded-or-refused row to the store (write lock taken by the
// filing operations). A revocation is verified before anything is written:
// against the delegator key of the certificate stored under its
// identifier, or else against the trusted key of the issuer it names, the
// only revocations kept until their certificate arrives (so that no feed
// fills the place where they wait); one of an untrusted issuer is applied
// only to a certificate stored here. The same revocation filed already is
// Unchanged without further reading, so that a reconcile stays cheap.
// Store when the store itself fails (the row is then not passed over: the
// caller retries it).
FeedResult<RowOutcome> apply_row(const identity::IdentityStore& store, const std::vector<TrustedIssuer>& trusted,
                                 const FeedRow& row);

struct CatchUpOptions {
    // Read the whole feed again from the first row; on a chained feed
    // (FeedState::chained), compare each trusted issuer's chain with the
    // database's heads instead and read only the chains that differ.
    bool reconcile = false;
    std::size_t batch = 200;
    // Called for every row, in order, then for the rows of single chains
    // whose documents were applied there.
    std::function<void(const RowOutcome&)> on_row;
};

// An issuer's chain that broke, or became whole again, in a catch-up.
struct ChainChange {
    std::string issuer;  // did:quorix
    std::string label;   // as the trust list names it
    std::string broken;  // the reason now; "" when the chain is whole again
    std::int64_t applied = 0;
};

// The one log line for a chain that changed: "feed NAME: issuer alice
// (did:quorix:...): chain broken, its grants are denied here: REASON", or
// "...: chain whole again (entry #9 applied)".
std::string chain_change_line(std::string_view feed, const ChainChange& change);

struct CatchUpReport {
    std::int64_t from = 0;  // the cursor before
    std::int64_t to = 0;    // the cursor after
    std::size_t rows = 0;
    std::size_t applied = 0;
    std::size_t refused = 0;
    // The feed was another one, older than the cursor, or held another row
    // at the cursor than the one applied there (a database replaced, or
    // restored from an earlier backup, perhaps grown past the cursor
    // since): everything was read again from the first row.
    bool restarted = false;
    // Why every row was read (for a restart, or for a state that did not
    // record the row at its cursor); "" otherwise.
    std::string reread_reason;
    std::int64_t confirmed_at_ms = 0;  // recorded as the feed's confirmation time
    std::vector<ChainChange> chain_changes;
    // Checkpoints refused (one line each: which row, whose, why).
    std::vector<std::string> chain_notes;
    // Rows read by the reads of single chains (beyond the rows read in
    // order): what a reconcile of a chained feed costs.
    std::size_t chain_rows_read = 0;
};

// One complete catch-up of `feed` through `engine`, with the chains of the
// trusted issuers checked as the rows are applied (FeedState::chains; see
// quorix/feed/freshness.hpp for what they decide): the head read first,
// and the row at the cursor checked to be the one applied there (its
// digest, FeedState::body_sha256), then every row after the cursor (every
// row with `reconcile` or when the feed changed), applied in order; then the state saved with the
// confirmation time of when the head was read. Rows are admitted and
// verified on every core, the next ones read and verified while these are
// applied, one after another. When many rows
// come at once their writes are flushed to disk together (a write batch of
// the store) before the state records them; the state is saved at least
// every 1,000 rows, so a catch-up that fails keeps what it applied; only a
// complete one moves the confirmation time.
FeedResult<CatchUpReport> catch_up(const identity::IdentityStore& store, const FeedConfig& feed, FeedEngine& engine,
                                   const CatchUpOptions& options = {});

// One complete catch-up of the named feed, or of every feed of the store
// in name order (as `quorix feed follow --once`): connects to each with
// `connect`, delivers what waits for it in the outbox (deliver_outbox: a
// document the feed does not take is in `outbox.error`, and the catch-up
// goes on), and catches up as catch_up does, except with a publish-only
// feed (which is not connected to when nothing waits for it). Stops at the
// first feed that fails (NotFound for an unknown name; an empty list for a
// store without feeds).
struct FeedCatchUp {
    std::string feed;
    CatchUpReport report;
    bool publish_only = false;  // nothing was read: `report` is empty
    OutboxDelivery outbox;
};
FeedResult<std::vector<FeedCatchUp>> sync_feeds(const identity::IdentityStore& store,
                                                const std::optional<std::string>& name,
                                                const std::function<void(const std::string& feed, const RowOutcome&)>& on_row = {},
                                                const ConnectOptions& connect = {});

struct FollowOptions {
    const std::atomic<bool>* stop = nullptr;  // set (from a signal handler) to stop
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::seconds reconcile_every{300};
    std::chrono::milliseconds max_backoff{30000};
    ConnectOptions connect;
    std::function<void(const std::string&)> log;  // one line per document, connection event and error
    // How to reach the feed's database; connect_postgres(feed.url, connect)
    // when empty.
    std::function<FeedResult<std::unique_ptr<FeedEngine>>(const FeedConfig&)> connector;
};

// Follows a feed until *stop: logs where it starts (the cursor, the feed's
// identifier and the trusted issuers), connects, LISTENs, catches up, then
// catches up again at every notification and at least every heartbeat
// (which confirms freshness), and reconciles every reconcile_every. Before
// each catch-up it delivers what waits for the feed in the outbox. A
// publish-only feed is never read: its follower only delivers the outbox,
// looking at it every heartbeat. A lost connection is retried with a
// growing delay (at most max_backoff); nothing is missed, as every
// catch-up starts from the saved cursor. Returns when stopped; an error
// only for what retrying cannot mend (no such feed, the store failing).
FeedResult<void> follow(const identity::IdentityStore& store, const FeedConfig& feed, const FollowOptions& options);

}  // namespace quorix::feed
