#pragma once

// What a catch-up does with the chains of the trusted issuers: each entry
// row read in row order advances its issuer's chain when it continues it,
// and what does not fit (an entry beyond the next one, another entry of a
// sequence applied, a checkpoint beyond the head) is looked at afterwards
// with a read of that issuer's chain alone, from the head applied. Issuers
// that are not trusted here are not tracked.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain_history.hpp"
#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/sync.hpp"

namespace quorix::feed::detail {

class HostChains {
public:
    // `state` is the feed's state being caught up (its chains are changed
    // in place), `feed_id` the identifier of the feed read now.
    HostChains(const identity::IdentityStore& store, const FeedConfig& feed, FeedState& state,
               const std::vector<TrustedIssuer>& trusted, std::string feed_id, std::int64_t now_ms);

    // Before any row: a feed replaced (another identifier) starts every
    // chain again from entry 1; a chain whose history cannot be read is
    // started again too, and stays broken until it is whole, as is the
    // chain of a trusted issuer whose record cannot be read (`unreadable`:
    // did:quorix and why, LoadedState::unreadable).
    void begin(bool feed_replaced, const std::vector<std::pair<std::string, FeedError>>& unreadable = {});

    // An entry row or unchained row, read in row order, after its document
    // was applied.
    void on_row(const FeedRow& row, const DecodedRow& decoded);
    // A checkpoint row read in row order: only the newest of each issuer is
    // verified (in finish); what the log says of it.
    void on_checkpoint(const FeedRow& row, RowOutcome& out);

    // After every row: the chains that need it read on their own (all that
    // differ from the database's heads with `reconcile`), the newest
    // checkpoints verified, and each issuer's reason set. `apply` applies
    // the document of an entry that continued a chain there.
    // `restored`: the catch-up found the feed older than what was applied
    // (a database restored from an older copy), so every chain applied is
    // looked for in it.
    using Apply = std::function<FeedResult<void>(const FeedRow&, DecodedRow)>;
    FeedResult<void> finish(FeedEngine& engine, bool reconcile, std::size_t batch, const Apply& apply,
                            bool restored = false);

    // Writes the hashes of the entries applied since the last call: before
    // the state that counts them is saved.
    FeedResult<void> flush();

    // What changed: chains that broke or became whole again, checkpoints
    // refused, rows the chains' own reads returned.
    std::vector<ChainChange> changes() const;
    std::vector<std::string> notes() const { return notes_; }
    std::size_t rows_read() const { return rows_read_; }

private:
    struct Tracked {
        Tracked(const TrustedIssuer* trust, identity::IdentityId id, std::size_t index)
            : trust(trust), id(id), index(index) {}
        const TrustedIssuer* trust;
        identity::IdentityId id;
        std::size_t index;  // in state.chains
        std::optional<ChainHistory> history;
        bool examine = false;           // to be read on its own
        bool rebuild = false;           // its history failed: read again from entry 1
        std::string before;             // the reason at the start
        std::string problem;            // found now, cleared by reading again
        std::string contradiction;      // found now, cleared only by a newer checkpoint
        std::int64_t evidence_row = 0;  // the newest row that showed a contradiction
        std::optional<FeedRow> newest_checkpoint;
    };

    IssuerChain& chain(Tracked& t) { return state_.chains[t.index]; }
    // The tracked issuer of a did:quorix, made when it is trusted; nothing
    // for an issuer not trusted here.
    Tracked* track(const std::string& issuer);
    void advance(Tracked& t, const ChainEntry& entry, std::int64_t row);
    // The hash applied at `seq` (<= applied), or why it cannot be told.
    FeedResult<std::string> applied_hash_at(Tracked& t, std::int64_t seq);
    // A contradiction shown by row `row`: only a checkpoint of a later row
    // that agrees with the chain applied settles it.
    void contradict(Tracked& t, std::string why, std::int64_t row);
    void history_failed(Tracked& t, const FeedError& error);
    FeedResult<void> read_chain(FeedEngine& engine, Tracked& t, std::size_t batch, const Apply& apply);
    void check_checkpoint(Tracked& t, const FeedRow& row);
    // Whether the feed still holds the entry applied at the head of the
    // chain; the problem set when it does not (naming the highest entry the
    // database's heads claim for the issuer, when they were read).
    FeedResult<void> check_head_present(FeedEngine& engine, Tracked& t, std::size_t batch,
                                        std::optional<std::int64_t> claimed);

    const identity::IdentityStore& store_;
    const FeedConfig& feed_;
    FeedState& state_;
    const std::vector<TrustedIssuer>& trusted_;
    std::string feed_id_;
    std::int64_t now_ms_;
    std::map<std::string, Tracked> tracked_;  // by did:quorix
    std::vector<std::string> notes_;
    std::size_t rows_read_ = 0;
};

}  // namespace quorix::feed::detail
