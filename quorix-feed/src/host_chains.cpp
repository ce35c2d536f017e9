// The chains of a feed's trusted issuers, as a catch-up verifies and
// applies them.

#include "host_chains.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "quorix/feed/chain.hpp"
#include "quorix/request/verification.hpp"
#include "sync_internal.hpp"

namespace quorix::feed::detail {

namespace {

// Advances the chain of entries of each trusted issuer over what a feed returns, and decides
// whether that chain counts as broken. begin() runs before the rows and prepares a Tracked record
// per issuer. on_row() and on_checkpoint() then take rows in order, moving the head when an entry
// simply continues the chain and otherwise marking the issuer for a closer look. finish() reads
// the marked chains on their own, verifies the newest checkpoint and stores the reason in
// state_.chains, which is the shared result of all these steps. flush() writes the hashes gathered
// on the way, and changes() compares the reasons before and after.
std::string number(std::int64_t n) {
    std::string out = "#";
    out += std::to_string(n);
    return out;
}

// "#7" or "#7 to #9".
std::string range(std::int64_t from, std::int64_t to) {
    // A range that runs backwards collapses to its first number, so callers need not compare the
    // ends: (9, 7) gives "#9".
    return from >= to ? number(from) : number(from) + " to " + number(to);
}

// The order of the tests matters: the row must carry an entry before it can be asked whether that
// entry verified. A misfit means the entry is signed but disagrees with the row it came in.
bool fits(const DecodedRow& decoded) { return decoded.entry && decoded.entry->has_value() && decoded.misfit.empty(); }

// In milliseconds, the unit of checkpoint times and of now_ms_, so that check_checkpoint() can add
// it directly.
constexpr std::int64_t kSkewMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(request::kDefaultClockSkew).count();

}  // namespace

// The store, the feed, the state and the trusted issuers are held by reference and must outlive
// this object. The vector of trusted issuers must also stay unchanged, since each Tracked keeps a
// pointer to its element.
HostChains::HostChains(const identity::IdentityStore& store, const FeedConfig& feed, FeedState& state,
                       const std::vector<TrustedIssuer>& trusted, std::string feed_id, std::int64_t now_ms)
    : store_(store), feed_(feed), state_(state), trusted_(trusted), feed_id_(std::move(feed_id)), now_ms_(now_ms) {}

// Pointers returned from here stay valid while further issuers are tracked, because a std::map
// does not move its nodes when it grows.
HostChains::Tracked* HostChains::track(const std::string& issuer) {
    if (auto found = tracked_.find(issuer); found != tracked_.end()) return &found->second;
    const auto trust =
        std::find_if(trusted_.begin(), trusted_.end(), [&](const TrustedIssuer& t) { return t.identity == issuer; });
    if (trust == trusted_.end()) return nullptr;
    auto id = identity::IdentityId::from_did(issuer);
    if (!id) return nullptr;
    auto chain = std::find_if(state_.chains.begin(), state_.chains.end(),
                              [&](const IssuerChain& c) { return c.issuer == issuer; });
    // An index and not a pointer is kept, as push_back may move the chains. For an issuer not
    // found it equals the current size, which is the place push_back fills next: with two chains,
    // index 2.
    std::size_t index = static_cast<std::size_t>(chain - state_.chains.begin());
    if (chain == state_.chains.end()) {
        IssuerChain made;
        made.issuer = issuer;
        state_.chains.push_back(std::move(made));
    }
    Tracked& t = tracked_.emplace(issuer, Tracked(&*trust, *id, index)).first->second;
    t.history.emplace(store_, feed_.name, *id, state_.chains[index].applied);
    // Taken before finish() sets a new reason, so that changes() can tell a chain that broke from
    // one that was broken already.
    t.before = state_.chains[index].broken;
    return &t;
}

void HostChains::begin(bool feed_replaced, const std::vector<std::pair<std::string, FeedError>>& unreadable) {
    if (feed_replaced) {
        // Entries name the feed they belong to: none applied so far is one
        // of this feed. What was learnt of the issuers (that they publish
        // chains) stays.
        for (auto& chain : state_.chains) {
            // Assigning a whole fresh record keeps the issuer and drops the rest together: head,
            // checkpoint and reason would make no sense apart from the feed they came from.
            IssuerChain fresh;
            fresh.issuer = std::move(chain.issuer);
            chain = std::move(fresh);
        }
    }
    for (std::size_t i = 0; i < state_.chains.size(); ++i) {
        Tracked* t = track(state_.chains[i].issuer);
        if (t == nullptr) continue;
        // The hashes kept so far belong to the feed that was replaced, so they are dropped before
        // the check below looks at the history.
        if (feed_replaced) t->history->reset();
        if (auto whole = t->history->check(); !whole) {
            t->problem = "the hashes of the entries applied here cannot be read (" + whole.error().message() +
                         "); the chain is read again from entry #1";
            // Only marked here: the head and the history are thrown away in finish(), and until
            // then on_row() leaves this chain alone.
            t->rebuild = true;
            t->examine = true;
        }
    }
    // Nothing of what such a record said is believed: the chain is read
    // again from entry 1, and its record written anew.
    for (const auto& [issuer, why] : unreadable) {
        Tracked* t = track(issuer);
        if (t == nullptr) continue;  // not trusted: not followed, its record left as it is
        t->problem = "the record of its chain here cannot be read (" + why.message() +
                     "); the chain is read again from entry #1";
        t->rebuild = true;
        t->examine = true;
    }
}

// Callers have checked that the entry is numbered applied + 1 and names the applied hash as its
// previous one. Head, hash, row and history move together, because applied_hash_at() answers for
// the head from the state and for earlier sequences from the history.
void HostChains::advance(Tracked& t, const ChainEntry& entry, std::int64_t row) {
    IssuerChain& c = chain(t);
    c.applied = entry.sequence;
    c.applied_hash = entry.hash;
    c.after_row = row;
    t.history->append(entry.hash);
}

FeedResult<std::string> HostChains::applied_hash_at(Tracked& t, std::int64_t seq) {
    const IssuerChain& c = chain(t);
    // The head is answered from the state, which spares a look into the history in the commonest
    // case.
    if (seq == c.applied) return c.applied_hash;
    // Sequence 0 stands before the first entry, so the history has nothing to be asked for.
    if (seq == 0) return std::string();
    return t.history->hash_at(seq);
}

// The first reason is kept but the newest row counts. After contradictions in rows 40 and 55 the
// text is that of row 40 and evidence_row is 55, so a checkpoint must come from row 56 or later to
// settle it.
void HostChains::contradict(Tracked& t, std::string why, std::int64_t row) {
    if (t.contradiction.empty()) t.contradiction = std::move(why);
    t.evidence_row = std::max(t.evidence_row, row);
}

void HostChains::history_failed(Tracked& t, const FeedError& error) {
    // A problem found earlier keeps its text; the two flags below are set in either case.
    if (t.problem.empty()) {
        t.problem = "the hashes of the entries applied here cannot be read (" + error.message() +
                    "); the chain is read again from entry #1";
    }
    t.rebuild = true;
    t.examine = true;
}

void HostChains::on_row(const FeedRow& row, const DecodedRow& decoded) {
    if (!decoded.entry) return;  // unchained
    // A verified entry says itself who issued it, and that is preferred to the row's own column.
    // The column is used when there is no verified entry to ask.
    Tracked* t = track(decoded.entry->has_value() ? (*decoded.entry)->issuer : row.issuer);
    if (t == nullptr) return;
    // An entry that does not verify, or does not fit its row: the chain's
    // own read says what it means for the chain.
    if (!decoded.entry->has_value()) {
        t->examine = true;
        return;
    }
    // Set even for an entry that does not fit its row: one signed by a trusted issuer is enough to
    // show that chains are in use, and finish() reconciles with the database's heads on that
    // condition.
    state_.chained = true;
    if (!decoded.misfit.empty() || t->rebuild) {
        t->examine = true;
        return;
    }
    const ChainEntry& entry = **decoded.entry;
    const IssuerChain& c = chain(*t);
    // Both tests are needed. With entry 6 applied, an entry numbered 7 continues the chain if it
    // names the hash of that very entry 6; another 7 belongs to a different line of entries.
    if (entry.sequence == c.applied + 1 && entry.previous == c.applied_hash) {
        advance(*t, entry, row.seq);
    } else if (entry.sequence <= c.applied) {
        // The same entry may turn up in a second row, which the equal hash shows to be harmless. A
        // different hash under a sequence already applied means the issuer signed two entries with
        // that number.
        auto applied = applied_hash_at(*t, entry.sequence);
        if (!applied) {
            history_failed(*t, applied.error());
        } else if (*applied != entry.hash) {
            contradict(*t, "two entries " + number(entry.sequence) + " signed by the issuer (a fork)", row.seq);
        }
    } else {
        t->examine = true;  // beyond the next entry, or not following the head applied
    }
}

void HostChains::on_checkpoint(const FeedRow& row, RowOutcome& out) {
    Tracked* t = track(row.issuer);
    if (t == nullptr) {
        out.action = RowOutcome::Action::NotForHere;
        out.reason = "a checkpoint of " + printable(row.issuer, 80) + ", who is not a trusted issuer of this store";
        return;
    }
    out.action = RowOutcome::Action::Unchanged;
    out.reason = "checkpoint " + number(row.issuer_seq) + " of " + t->trust->label +
                 "'s chain: the newest read is verified with the chain";
    // A copy of the row is kept for finish(), since it can be judged only against the head that
    // the remaining rows lead to.
    if (!t->newest_checkpoint || row.seq > t->newest_checkpoint->seq) t->newest_checkpoint = row;
}

// Pages through one issuer's entries, starting behind the head applied. What is wrong with the
// chain goes into t.problem or t.contradiction with a successful return; an error is returned when
// the engine or `apply` fails, or when rows come out of order.
FeedResult<void> HostChains::read_chain(FeedEngine& engine, Tracked& t, std::size_t batch, const Apply& apply) {
    const std::string issuer = chain(t).issuer;
    std::int64_t after_seq = chain(t).applied;
    // The cursor is a pair of sequence and row. With entry 7 applied from row 40, a second entry 7
    // in row 52 still lies ahead of it, so a fork at the head itself is seen.
    std::int64_t after_row = chain(t).after_row;
    // Why the row at the next sequence did not continue the chain, when a
    // row signed by the issuer was there.
    std::string not_continued;
    while (true) {
        auto rows = engine.chain_rows(issuer, after_seq, after_row, batch, kMaxFeedDocumentSize);
        if (!rows) return std::unexpected(std::move(rows.error()));
        rows_read_ += rows->size();
        auto decoded = decode_rows(*rows, feed_id_);
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const FeedRow& row = (*rows)[i];
            DecodedRow& d = *decoded[i];
            // Pairs compare by sequence first and row second, and must rise strictly: (7, 52) may
            // follow (7, 40), but (7, 30) may not. This also keeps the loop from going round on
            // the same page.
            if (std::pair{row.issuer_seq, row.seq} <= std::pair{after_seq, after_row}) {
                return feed_fail(FeedError::Kind::Database, "the feed returned the entries of " + issuer +
                                                                " out of order (row " + std::to_string(row.seq) + ")");
            }
            // Moved before the row is judged, so rows skipped below are not asked for again on the
            // next page.
            after_seq = row.issuer_seq;
            after_row = row.seq;
            IssuerChain& c = chain(t);
            // An unusable row does not end the read, as another row with the same sequence may
            // hold the entry that continues the chain.
            if (!fits(d)) {
                // Only what the issuer signed tells something of its chain.
                if (d.entry && d.entry->has_value() && row.issuer_seq == c.applied + 1 && not_continued.empty()) {
                    not_continued = "entry " + number(row.issuer_seq) + " " + d.misfit;
                }
                continue;
            }
            const ChainEntry& entry = **d.entry;
            state_.chained = true;
            if (entry.sequence <= c.applied) {
                auto applied = applied_hash_at(t, entry.sequence);
                if (!applied) {
                    history_failed(t, applied.error());
                    return {};
                }
                if (*applied != entry.hash) {
                    contradict(t, "two entries " + number(entry.sequence) + " signed by the issuer (a fork)", row.seq);
                }
                continue;
            }
            if (entry.sequence == c.applied + 1) {
                if (entry.previous != c.applied_hash) {
                    contradict(t,
                               "entry " + number(entry.sequence) + " does not follow entry " + number(c.applied) +
                                   " applied here (a fork)",
                               row.seq);
                    // The read goes on, because a later row with this sequence may still follow
                    // the head applied here. The contradiction stays noted even then.
                    continue;
                }
                // `entry` refers into `d`, which is moved into `apply` on the next line, so a copy
                // is needed for advance().
                ChainEntry taken = entry;
                // The document is applied before the head moves: if this fails, the head still
                // points before the entry.
                if (auto applied = apply(row, std::move(d)); !applied) return applied;
                advance(t, taken, row.seq);
                not_continued.clear();
                continue;
            }
            // An entry signed by the issuer beyond the next one: nothing
            // continued the chain there.
            if (!not_continued.empty()) {
                // An unusable row at the next sequence explains the gap better than saying that
                // the entry is missing.
                t.problem = not_continued;
                return {};
            }
            // With entry 4 applied and a page holding 6, 7 and 9, the text reads "entry #5 is
            // missing (the feed holds #6 to #9)". The upper end covers this page alone.
            std::int64_t highest = entry.sequence;
            for (std::size_t j = i + 1; j < rows->size(); ++j) {
                if (fits(*decoded[j])) highest = std::max(highest, (*decoded[j]->entry)->sequence);
            }
            t.problem = "entry " + number(c.applied + 1) + " is missing (the feed holds " +
                        range(entry.sequence, highest) + ")";
            return {};
        }
        // A page that is not full is the last one.
        if (rows->size() < batch) break;
    }
    if (!not_continued.empty()) t.problem = not_continued;
    return {};
}

void HostChains::check_checkpoint(Tracked& t, const FeedRow& row) {
    IssuerChain& c = chain(t);
    // Saved before the line below raises it, because the end of this method must know whether this
    // row is newer than the last one looked at.
    const std::int64_t looked = c.checkpoint_row;
    // Raised even if the checkpoint is refused further down. Otherwise finish() would find it
    // differing from the database's head at each reconcile and read the chain again.
    c.checkpoint_row = std::max(c.checkpoint_row, row.seq);
    const std::string where = "feed " + feed_.name + " #" + std::to_string(row.seq) + ": ";
    DecodedRow decoded = decode_row(row, feed_id_);
    if (!decoded.checkpoint || !decoded.checkpoint->has_value()) {
        const std::string why = decoded.checkpoint ? decoded.checkpoint->error().message() : "not a checkpoint";
        notes_.push_back(where + "refused checkpoint of " + t.trust->label + ": " + printable(why, 300));
        return;
    }
    const ChainCheckpoint& checkpoint = **decoded.checkpoint;
    const std::string name = "checkpoint " + number(checkpoint.sequence);
    const auto& signers = t.trust->checkpoint_signers;
    // A checkpoint signed by some other key is noted and dropped without touching the chain's
    // state: it says nothing on the issuer's behalf.
    if (checkpoint.signer_key != t.trust->did_key &&
        std::find(signers.begin(), signers.end(), checkpoint.signer_key) == signers.end()) {
        notes_.push_back(where + "refused " + name + " of " + t.trust->label + ": it is signed by " +
                         checkpoint.signer_key +
                         ", which is neither the issuer's key nor one of its checkpoint signers");
        return;
    }
    state_.chained = true;
    if (checkpoint.time_ms > now_ms_ + kSkewMs) {
        const std::string why = name + " is dated " + std::to_string((checkpoint.time_ms - now_ms_) / 1000) +
                                " s ahead of this host's clock; the limit is " +
                                std::to_string(request::kDefaultClockSkew.count()) + " s";
        notes_.push_back(where + "refused " + why);
        contradict(t, why, row.seq);
        return;
    }
    if (checkpoint.sequence > c.applied) {
        // The chain's own read may have named the gap already, and that reason is kept. Otherwise,
        // with entry 5 applied and a checkpoint at 8, the range is "#6 to #8".
        if (t.problem.empty()) {
            t.problem = name + " names entries this host cannot read: " + range(c.applied + 1, checkpoint.sequence);
        }
        return;
    }
    auto applied = applied_hash_at(t, checkpoint.sequence);
    if (!applied) {
        history_failed(t, applied.error());
        return;
    }
    if (*applied != checkpoint.head) {
        contradict(
            t,
            name + " contradicts the chain applied here (entry " + number(checkpoint.sequence) + " applied is another)",
            row.seq);
        return;
    }
    // The recorded time does not go back: a checkpoint dated earlier may agree with the chain but
    // does not replace the newer record. On equal times the one looked at now wins.
    if (!c.checkpoint_time_ms || checkpoint.time_ms >= *c.checkpoint_time_ms) {
        c.checkpoint_seq = checkpoint.sequence;
        c.checkpoint_time_ms = checkpoint.time_ms;
        c.checkpoint_signer = checkpoint.signer_key;
    }
    // A newer checkpoint of the issuer's agrees with the chain applied
    // here: what contradicted it in earlier rows is settled.
    if (row.seq > looked && row.seq > t.evidence_row) {
        c.contradicted = false;
        t.contradiction.clear();
    }
}

// A feed whose chain of an issuer ends below the head this host applied
// (a database restored from an older dump, perhaps grown since by other
// issuers) holds back nothing this host lacks, but it is not the feed the
// chain was applied from: until the issuer's machine has published again
// what the feed lost (`feed push`), the issuer's grants are denied, so that
// a restored database shows at once instead of once the last checkpoint
// ages. Only rows the issuer signed count as the entry being there.
FeedResult<void> HostChains::check_head_present(FeedEngine& engine, Tracked& t, std::size_t batch,
                                                std::optional<std::int64_t> claimed) {
    const IssuerChain& c = chain(t);
    if (c.applied == 0 || !t.problem.empty()) return {};
    // Starting behind the last possible row of the sequence before makes the first row returned
    // one of the head's own sequence: for head 7 the cursor is (6, max).
    std::int64_t after_row = std::numeric_limits<std::int64_t>::max();
    std::int64_t after_seq = c.applied - 1;
    while (true) {
        auto rows = engine.chain_rows(c.issuer, after_seq, after_row, batch, kMaxFeedDocumentSize);
        if (!rows) return std::unexpected(std::move(rows.error()));
        rows_read_ += rows->size();
        auto decoded = decode_rows(*rows, feed_id_);
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const FeedRow& row = (*rows)[i];
            if (row.issuer_seq != c.applied) break;  // in sequence order: past it
            if (fits(*decoded[i]) && (*decoded[i]->entry)->hash == c.applied_hash) return {};
        }
        // Another page matters only if this one was full and still ended on the head's sequence.
        // `batch` must be at least 1, which keeps back() off an empty page.
        const bool more = rows->size() >= batch && rows->back().issuer_seq == c.applied;
        if (!more) break;
        after_seq = rows->back().issuer_seq;
        after_row = rows->back().seq;
    }
    t.problem = "entry " + number(c.applied) + " applied here is no longer in the feed (";
    // The claim is named only where it explains the loss: with 9 applied and 6 claimed, the text
    // adds that the chain there ends at #6.
    if (claimed && *claimed < c.applied) t.problem += "its chain there ends at " + number(*claimed) + ": ";
    t.problem += "a database restored from an older copy?)";
    return {};
}

// Marks the chains to examine, fetches the database's heads once if they are needed, then settles
// one issuer at a time. An error returns at once, so issuers not yet reached keep the reason they
// had.
FeedResult<void> HostChains::finish(FeedEngine& engine, bool reconcile, std::size_t batch, const Apply& apply,
                                    bool restored) {
    // A checkpoint beyond the head applied: the entries it names may lie
    // where the rows in order did not show them.
    for (auto& [issuer, t] : tracked_) {
        if (t.newest_checkpoint && t.newest_checkpoint->issuer_seq > chain(t).applied) t.examine = true;
    }
    bool needed = reconcile && state_.chained;
    for (auto& [issuer, t] : tracked_) {
        if (restored && chain(t).applied > 0) t.examine = true;
        // A chain that was broken is read again on each catch-up, as this is how it can become
        // whole.
        if (t.examine || !chain(t).broken.empty()) needed = true;
    }
    std::vector<ChainHead> heads;
    if (needed) {
        auto read = engine.chain_heads();
        if (!read) return std::unexpected(std::move(read.error()));
        heads = std::move(*read);
    }
    if (reconcile && state_.chained) {
        // Only the chains that differ from the database's heads are read.
        for (const auto& head : heads) {
            // This may add an issuer that no row has shown yet; the loop runs over `heads`, so
            // growing tracked_ does not disturb it.
            Tracked* t = track(head.issuer);
            if (t == nullptr) continue;
            const IssuerChain& c = chain(*t);
            if (head.entry_seq != c.applied || head.entry_hash != c.applied_hash ||
                head.checkpoint_row != c.checkpoint_row) {
                t->examine = true;
            }
        }
        for (auto& [issuer, t] : tracked_) {
            const bool listed =
                std::any_of(heads.begin(), heads.end(), [&](const ChainHead& h) { return h.issuer == issuer; });
            // Heads alone cannot reveal an issuer whose entries have vanished from the database,
            // so chains known here but not listed are marked too.
            if (!listed && (chain(t).applied > 0 || chain(t).checkpoint_row > 0)) t.examine = true;
        }
    }
    for (auto& [issuer, t] : tracked_) {
        if (t.rebuild) {
            IssuerChain fresh;
            fresh.issuer = issuer;
            // The old reason is carried over, so that the chain remains broken if the read below
            // fails part of the way.
            fresh.broken = chain(t).broken;
            chain(t) = std::move(fresh);
            t.history->reset();
            t.rebuild = false;
            notes_.push_back("feed " + feed_.name + ": " + t.trust->label + ": " + t.problem);
            // Cleared after the note has used it. Left in place, it would make
            // check_head_present() return early and would end up as the reason even for a chain
            // read whole.
            t.problem.clear();  // what the chain read again shows decides
        }
        const bool read = t.examine || !chain(t).broken.empty();
        if (read) {
            if (auto done = read_chain(engine, t, batch, apply); !done) return done;
            const auto head =
                std::find_if(heads.begin(), heads.end(), [&](const ChainHead& h) { return h.issuer == issuer; });
            std::optional<std::int64_t> claimed;
            // An issuer without a head in the database is taken to claim entry 0.
            if (needed) claimed = head != heads.end() ? head->entry_seq : 0;
            if (auto present = check_head_present(engine, t, batch, claimed); !present) return present;
            const std::int64_t known =
                std::max(chain(t).checkpoint_row, t.newest_checkpoint ? t.newest_checkpoint->seq : std::int64_t{0});
            // The newest checkpoint is fetched in two cases: the database lists one later than
            // those seen here, or the chain was broken and no checkpoint row came by, so the last
            // one has to be compared with the chain as just read.
            if ((head != heads.end() && head->checkpoint_row > known) ||
                (!t.newest_checkpoint && !chain(t).broken.empty())) {
                auto rows = engine.checkpoint_rows(issuer, 1);
                if (!rows) return std::unexpected(std::move(rows.error()));
                rows_read_ += rows->size();
                if (!rows->empty() && (!t.newest_checkpoint || rows->front().seq > t.newest_checkpoint->seq)) {
                    t.newest_checkpoint = rows->front();
                }
            }
        }
        // Comes after the read, since the checkpoint is compared with the head which that read may
        // have moved.
        if (t.newest_checkpoint) check_checkpoint(t, *t.newest_checkpoint);
        IssuerChain& c = chain(t);
        // A contradiction outranks a mere problem and is remembered in the state. In a later
        // catch-up that finds nothing new, `contradicted` still holds and the old reason is left
        // standing until a checkpoint settles it.
        if (!t.contradiction.empty()) {
            c.broken = t.contradiction;
            c.contradicted = true;
        } else if (!c.contradicted) {
            // An empty problem empties the reason too, which makes the chain whole again.
            c.broken = t.problem;
        }
    }
    return {};
}

FeedResult<void> HostChains::flush() {
    // The first failure ends the loop; histories earlier in the order of the map have been written
    // by then.
    for (auto& [issuer, t] : tracked_) {
        if (auto written = t.history->flush(); !written) return written;
    }
    return {};
}

std::vector<ChainChange> HostChains::changes() const {
    std::vector<ChainChange> out;
    for (const auto& [issuer, t] : tracked_) {
        const IssuerChain& c = state_.chains[t.index];
        // Only a step between whole and broken is reported. A chain whose reason turns from one
        // missing entry to another is not listed.
        if (t.before.empty() != c.broken.empty()) out.push_back({issuer, t.trust->label, c.broken, c.applied});
    }
    return out;
}

}  // namespace quorix::feed::detail
