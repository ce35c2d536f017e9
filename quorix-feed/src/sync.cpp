// Applying feed rows to a store, and catching up with a feed.

#include "quorix/feed/sync.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include "quorix/canonical/jcs.hpp"
#include "quorix/feed/freshness.hpp"
#include "host_chains.hpp"
#include "records_internal.hpp"
#include "state_records.hpp"
#include "sync_internal.hpp"

namespace quorix::feed {

namespace {

using Action = RowOutcome::Action;
using FilingKind = canonical::FilingError::Kind;

// From how many rows read at once their writes are flushed together; fewer
// (a follower's usual catch-up) are flushed one by one, as any write. The
// rows flushed together, and the state saved, at least every kSaveEvery.
constexpr std::size_t kFlushTogetherFrom = 16;
constexpr std::size_t kSaveEvery = 1000;

// On a chained feed the confirmation time is only shown (freshness rests on
// the issuers' checkpoints), so a catch-up that changed nothing else leaves
// a state confirmed less than this long ago as it is: a follower does not
// rewrite and flush its state at every heartbeat, and a reconcile of a
// feed that has not changed costs its few reads.
constexpr std::int64_t kRefreshUnchangedMs = 10'000;

// Whether two states differ only in their confirmation times.
bool same_but_times(const FeedState& a, const FeedState& b) {
    return a.feed_id == b.feed_id && a.cursor == b.cursor && a.refused == b.refused &&
           a.body_sha256 == b.body_sha256 && a.unkept == b.unkept && a.chained == b.chained && a.chains == b.chains;
}

FeedError store_fault(const canonical::FilingError& error) {
    return FeedError(FeedError::Kind::Store, error.message());
}

// What applying rows learns of the store, kept over the rows of one
// catch-up so that each row costs a few reads of its own, not a walk of
// the store.
class StoreView {
public:
    StoreView(const identity::IdentityStore& store, const std::vector<TrustedIssuer>& trusted) : store_(store) {
        for (const auto& issuer : trusted) {
            if (auto key = identity::PublicKey::from_did_key(issuer.did_key)) trusted_.push_back(*key);
        }
    }

    const identity::IdentityStore& store() const { return store_; }

    // Why the revocation of the row being applied could not be kept, when
    // it could not: the catch-up stops before that row and records it.
    std::optional<std::string> unkept;

    // The trusted key of `who`, if `who` is a trusted issuer.
    std::optional<identity::PublicKey> trusted_key(const identity::IdentityId& who) const {
        for (const auto& key : trusted_) {
            if (who.matches_public_key(key)) return key;
        }
        return std::nullopt;
    }

    FeedResult<bool> is_local_identity(const identity::IdentityId& who) {
        if (!local_) {
            auto all = store_.list_identities();
            if (!all)
                return std::unexpected(detail::store_failure("cannot read the identities of the store", all.error()));
            local_.emplace();
            for (const auto& identity : *all) local_->push_back(identity.id);
        }
        return std::find(local_->begin(), local_->end(), who) != local_->end();
    }

    // Whether a certificate of `id` is stored under a name other than the
    // identifier's own, as files saved by hand may be (read once).
    FeedResult<bool> stored_elsewhere(const identity::DelegationId& id) {
        if (!elsewhere_) {
            auto files = store_.list_delegation_files();
            if (!files) return std::unexpected(detail::store_failure("cannot list the certificates", files.error()));
            elsewhere_.emplace();
            for (std::size_t i = 0; i < files->files().size(); ++i) {
                const auto name = files->files()[i].id();
                auto bytes = files->read(i);
                if (!bytes) continue;
                auto document = canonical::admit_document(*bytes);
                if (!document) continue;
                auto parsed = canonical::parse(*document);
                if (!parsed) continue;
                const std::string carried = parsed->id.to_base32();
                if (carried != name) elsewhere_->insert(carried);
            }
        }
        return elsewhere_->contains(id.to_base32());
    }

private:
    const identity::IdentityStore& store_;
    std::vector<identity::PublicKey> trusted_;
    std::optional<std::vector<identity::IdentityId>> local_;
    std::optional<std::unordered_set<std::string>> elsewhere_;
};

// The delegator key of the certificate stored under the identifier's own
// name, when one is there and verifies as a certificate of it.
std::optional<identity::PublicKey> stored_delegator_key(const identity::IdentityStore& store,
                                                        const identity::DelegationId& id) {
    auto bytes = store.read_delegation(id.to_base32());
    if (!bytes) return std::nullopt;
    auto document = canonical::admit_document(*bytes);
    if (!document) return std::nullopt;
    auto verified = canonical::verify_self_contained(*document);
    if (!verified || verified->id != id) return std::nullopt;
    auto key = canonical::delegator_public_key(*verified);
    if (!key) return std::nullopt;
    return *key;
}

FeedResult<void> apply_certificate(StoreView& view, canonical::ImportableCertificate certificate, RowOutcome& out) {
    const identity::Delegation& delegation = certificate.delegation;
    auto delegate = identity::IdentityId::from_did(delegation.delegate);
    auto delegator = identity::IdentityId::from_did(delegation.delegator);
    if (!delegate || !delegator) {  // a verified certificate's DIDs read
        out.reason = "the certificate's DIDs do not read";
        return {};
    }
    auto local = view.is_local_identity(*delegate);
    if (!local) return std::unexpected(std::move(local.error()));
    if (!*local) {
        out.action = Action::NotForHere;
        out.reason = "its delegate " + delegation.delegate + " is no identity of this store";
        return {};
    }
    if (!view.trusted_key(*delegator)) {
        out.action = Action::NotForHere;
        out.reason = "its issuer " + delegation.delegator + " is not a trusted issuer of this store";
        return {};
    }
    // Taken before the certificate is handed over: `delegation` is part of it.
    const std::string id = delegation.id.to_base32();
    const std::string granted = "stored the grant of " + delegation.delegator + " to " + delegation.delegate;
    auto imported = canonical::import_certificate(view.store(), std::move(certificate));
    if (!imported) {
        const auto& error = imported.error();
        if (error.is(FilingKind::Store)) return std::unexpected(store_fault(error));
        out.reason = error.is(FilingKind::Conflict) ? "another certificate holds " + id : error.message();
        return {};
    }
    if (!imported->imported.newly_stored) {
        out.action = Action::Unchanged;
        out.reason = "stored already";
        return {};
    }
    out.action = Action::Applied;
    out.reason = granted;
    if (imported->pending.revocation) out.reason += ", revoked at once by a revocation that waited for it";
    if (!imported->pending.doubtful.empty()) out.reason += ", revoked at once: " + imported->pending.doubt;
    return {};
}

FeedResult<void> apply_revocation(StoreView& view, canonical::ImportableRevocation revocation, RowOutcome& out) {
    const identity::IdentityStore& store = view.store();
    const std::string own = revocation.id.to_base32();
    // The same revocation filed already: nothing to verify again.
    if (auto marker = store.read_revocation(own); marker && *marker == revocation.text) {
        out.action = Action::Unchanged;
        out.reason = "revoked already";
        return {};
    }
    if (auto key = stored_delegator_key(store, revocation.id)) {
        if (auto checked = canonical::verify_revocation(revocation.document, *key); !checked) {
            out.reason =
                "not signed by the delegator of the stored certificate " + own + ": " + checked.error().message();
            return {};
        }
        auto marked = store.has_revocation_marker(own);
        if (!marked)
            return std::unexpected(detail::store_failure("cannot read the revocation of " + own, marked.error()));
        if (*marked) {
            out.action = Action::Unchanged;
            out.reason = "revoked already";
            return {};
        }
    } else if (auto trusted = view.trusted_key(revocation.delegator)) {
        // Kept until its certificate arrives, perhaps: only the trusted
        // issuer's own revocations wait, so that no feed fills the place
        // where they wait.
        if (auto checked = canonical::verify_revocation(revocation.document, *trusted); !checked) {
            out.reason = "not signed by " + revocation.revocation.delegator +
                         ", whom it names as delegator: " + checked.error().message();
            return {};
        }
    } else {
        auto elsewhere = view.stored_elsewhere(revocation.id);
        if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
        if (!*elsewhere) {
            out.action = Action::NotForHere;
            out.reason = "no certificate of it is stored here, and its delegator " + revocation.revocation.delegator +
                         " is not a trusted issuer of this store";
            return {};
        }
    }
    auto imported = canonical::import_revocation(store, std::move(revocation));
    if (!imported) {
        const auto& error = imported.error();
        if (error.is(FilingKind::Store)) return std::unexpected(store_fault(error));
        if (error.is(FilingKind::TooMany)) {
            // A revocation is never dropped: the row is read again later,
            // and until it is kept no grant of this store is honoured.
            view.unkept = "the revocation of " + own + " in row " + std::to_string(out.seq) +
                          " cannot be kept: " + error.message();
            return feed_fail(FeedError::Kind::Store, *view.unkept);
        }
        out.reason = error.message();
        return {};
    }
    switch (imported->outcome) {
        case canonical::RevocationImport::Outcome::Applied:
            out.action = Action::Applied;
            out.reason = "revoked " + std::to_string(imported->written.size()) + " stored file(s) of the grant";
            break;
        case canonical::RevocationImport::Outcome::Pending:
            out.action = Action::Pending;
            out.reason = "until its certificate arrives";
            break;
        case canonical::RevocationImport::Outcome::AlreadyRevoked:
            out.action = Action::Unchanged;
            out.reason = "revoked already";
            break;
        case canonical::RevocationImport::Outcome::AlreadyPending:
            out.action = Action::Unchanged;
            out.reason = "waiting for its certificate already";
            break;
    }
    return {};
}

// Applies a row decoded by decode_row.
FeedResult<RowOutcome> apply_decoded(StoreView& view, const FeedRow& row,
                                     FeedResult<canonical::ImportableDocument> document) {
    RowOutcome out{row.seq, Action::Refused, row.kind, row.stored_id, {}};
    if (!document) {
        if (!document.error().is(FeedError::Kind::Refused)) return std::unexpected(std::move(document.error()));
        out.reason = document.error().message();
        return out;
    }
    auto applied = std::holds_alternative<canonical::ImportableCertificate>(*document)
                       ? apply_certificate(view, std::get<canonical::ImportableCertificate>(std::move(*document)), out)
                       : apply_revocation(view, std::get<canonical::ImportableRevocation>(std::move(*document)), out);
    if (!applied) return std::unexpected(std::move(applied.error()));
    return out;
}

FeedResult<RowOutcome> apply_with(StoreView& view, const FeedRow& row) {
    return apply_decoded(view, row, decode_row(row));
}

}  // namespace

FeedResult<RowOutcome> apply_row(const identity::IdentityStore& store, const std::vector<TrustedIssuer>& trusted,
                                 const FeedRow& row) {
    StoreView view(store, trusted);
    return apply_with(view, row);
}

FeedResult<CatchUpReport> catch_up(const identity::IdentityStore& store, const FeedConfig& feed, FeedEngine& engine,
                                   const CatchUpOptions& options) {
    // Every issuer's chain record: one that cannot be read starts that
    // issuer's chain again (HostChains::begin), and the others go on.
    auto loaded = detail::load_state_all(store, feed.name);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    FeedState* const state = &loaded->state;
    const FeedState before = *state;
    // The chains as their records hold them: a save writes only the others.
    std::map<std::string, IssuerChain>& written = loaded->written;
    auto trusted = list_trusted_issuers(store);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    StoreView view(store, *trusted);

    // Every row committed before this instant is at or below the head read next.
    const std::int64_t started_ms = now_ms();
    auto head = engine.head();
    if (!head) return std::unexpected(std::move(head.error()));

    CatchUpReport report;
    report.from = state->cursor;
    if (!state->feed_id.empty() && state->feed_id != head->feed_id) {
        report.restarted = true;
        report.reread_reason = "the feed is another one than the one followed so far (a database replaced)";
    } else if (state->cursor > head->head) {
        report.restarted = true;
        report.reread_reason = "the feed's head #" + std::to_string(head->head) + " is below the cursor #" +
                               std::to_string(state->cursor) + " (a database restored from an older copy)";
    } else if (state->cursor > 0 && !state->body_sha256) {
        // Written before the row at the cursor was recorded: every row is
        // read once, from a cursor set back (refusals counted once), and
        // the row at the new cursor recorded.
        report.reread_reason = "the state does not record which row is at the cursor #" +
                               std::to_string(state->cursor) + " (it was written by an earlier version)";
    } else if (state->cursor > 0) {
        // A database restored from an older copy may have grown past the
        // cursor again: the row there is then another one.
        auto at = engine.rows_after(state->cursor - 1, 1, 0);
        if (!at) return std::unexpected(std::move(at.error()));
        const bool same =
            !at->empty() && at->front().seq == state->cursor && at->front().body_sha256 == *state->body_sha256;
        if (!same) {
            report.restarted = true;
            report.reread_reason = "row #" + std::to_string(state->cursor) +
                                   (at->empty() || at->front().seq != state->cursor ? " is gone" : " is another one") +
                                   " since it was applied (a database restored from an older copy)";
        }
    }
    // Rows at or below this were counted when first met.
    const std::int64_t seen = report.restarted ? 0 : state->cursor;
    const bool feed_replaced = !state->feed_id.empty() && state->feed_id != head->feed_id;
    detail::HostChains chains(store, feed, *state, *trusted, head->feed_id, started_ms);
    chains.begin(feed_replaced, loaded->unreadable);
    if (!report.reread_reason.empty()) {
        state->cursor = 0;
        state->body_sha256.reset();
        state->feed_id = head->feed_id;
        // The histories cut back before the records that count fewer of them.
        if (auto flushed = chains.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
        if (auto saved = detail::save_state_changes(store, feed.name, *state, written); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    state->feed_id = head->feed_id;
    // A chained feed is reconciled by comparing each issuer's chain with the
    // database's heads (HostChains::finish), not by reading it again.
    const bool read_all = (options.reconcile && !state->chained) || !report.reread_reason.empty();
    std::int64_t cursor = read_all ? 0 : state->cursor;
    // The database's digest of the row at `cursor`, as it was read.
    std::string cursor_digest = state->body_sha256.value_or(std::string());
    const std::size_t batch = std::max<std::size_t>(options.batch, 1);

    // Saves how far the rows were read, and which row is there; a reconcile
    // never moves the cursor back.
    auto save_progress = [&](std::uint64_t refused_now) -> FeedResult<void> {
        if (cursor >= state->cursor) {
            state->cursor = cursor;
            state->body_sha256 = cursor_digest.empty() ? std::nullopt : std::optional<std::string>(cursor_digest);
        }
        state->refused += refused_now;
        if (auto flushed = chains.flush(); !flushed) return flushed;
        return detail::save_state_changes(store, feed.name, *state, written);
    };

    // Many rows are flushed to disk together, before the cursor passes
    // them: until then they can be read again.
    std::optional<identity::IdentityStore::WriteBatch> writes;
    std::size_t unsaved = 0;
    std::uint64_t refused_unsaved = 0;
    auto save_all = [&]() -> FeedResult<void> {
        if (writes) {
            auto flushed = writes->commit();
            writes.reset();
            if (!flushed) return std::unexpected(detail::store_failure("cannot flush what was written", flushed.error()));
        }
        unsaved = 0;
        return save_progress(std::exchange(refused_unsaved, 0));
    };

    // The next rows are read and verified while these are applied.
    struct Fetched {
        FeedResult<std::vector<FeedRow>> rows;
        std::vector<std::optional<DecodedRow>> decoded;
    };
    const std::string feed_id = head->feed_id;
    auto fetch = [&engine, batch, &feed_id](std::int64_t after) {
        Fetched fetched{engine.rows_after(after, batch, kMaxFeedDocumentSize), {}};
        if (fetched.rows) fetched.decoded = detail::decode_rows(*fetched.rows, feed_id);
        return fetched;
    };
    std::optional<Fetched> next;
    if (cursor < head->head) next.emplace(fetch(cursor));
    while (next) {
        Fetched current = std::move(*next);
        next.reset();
        if (!current.rows) {
            (void)save_all();
            return std::unexpected(std::move(current.rows.error()));
        }
        const std::vector<FeedRow>& rows = *current.rows;
        if (rows.empty()) break;
        const bool more = rows.size() >= batch && rows.back().seq < head->head;
        std::future<Fetched> ahead;
        if (more) {
            try {
                ahead = std::async(std::launch::async, fetch, rows.back().seq);
            } catch (const std::system_error&) {
                // No thread to spare: read them after these.
            }
        }
        if (!writes && rows.size() >= kFlushTogetherFrom) {
            auto opened = store.begin_write_batch();
            if (!opened) return std::unexpected(detail::store_failure("cannot begin writing", opened.error()));
            writes.emplace(std::move(*opened));
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const FeedRow& row = rows[i];
            if (row.seq <= cursor) {
                (void)save_all();
                return feed_fail(FeedError::Kind::Database, "the feed returned row " + std::to_string(row.seq) +
                                                                " after row " + std::to_string(cursor) +
                                                                ": rows out of order");
            }
            DecodedRow& decoded = *current.decoded[i];
            FeedResult<RowOutcome> outcome = RowOutcome{row.seq, Action::Unchanged, row.kind, row.stored_id, {}};
            if (row.kind == kind_name(DocumentKind::Checkpoint)) {
                chains.on_checkpoint(row, *outcome);
            } else {
                outcome = apply_decoded(view, row, std::move(decoded.document));
                if (outcome) chains.on_row(row, decoded);
            }
            if (!outcome) {
                if (view.unkept) state->unkept = *view.unkept;
                (void)save_all();
                return std::unexpected(std::move(outcome.error()));
            }
            ++report.rows;
            if (outcome->action == Action::Applied || outcome->action == Action::Pending) ++report.applied;
            if (outcome->action == Action::Refused) {
                ++report.refused;
                if (row.seq > seen) ++refused_unsaved;
            }
            cursor = row.seq;
            cursor_digest = row.body_sha256;
            if (options.on_row) options.on_row(*outcome);
        }
        unsaved += rows.size();
        if (!writes || unsaved >= kSaveEvery) {
            if (auto saved = save_all(); !saved) return std::unexpected(std::move(saved.error()));
        }
        if (more) next.emplace(ahead.valid() ? ahead.get() : fetch(cursor));
    }

    // The chains that need it read on their own; an entry that continues a
    // chain there has its document applied (again: applying is idempotent).
    const auto apply_entry = [&](const FeedRow& row, DecodedRow decoded) -> FeedResult<void> {
        auto outcome = apply_decoded(view, row, std::move(decoded.document));
        if (!outcome) {
            if (view.unkept) state->unkept = *view.unkept;
            return std::unexpected(std::move(outcome.error()));
        }
        if (outcome->action == Action::Applied || outcome->action == Action::Pending) ++report.applied;
        if (options.on_row) options.on_row(*outcome);
        return {};
    };
    if (auto finished = chains.finish(engine, options.reconcile, batch, apply_entry, report.restarted);
        !finished) {
        (void)save_all();
        return std::unexpected(std::move(finished.error()));
    }
    report.chain_changes = chains.changes();
    report.chain_notes = chains.notes();
    report.chain_rows_read = chains.rows_read();

    state->unkept.clear();  // every row is applied now
    // Nothing read, applied or refused, the cursor where it was (it reaches
    // the state only when saved), no chain read, noted or changed (a chain
    // read again from entry 1 rewrites its history), and the times to be
    // recorded recent.
    const auto recent = [&](const std::optional<std::int64_t>& at) {
        return at && started_ms >= *at && started_ms - *at < kRefreshUnchangedMs;
    };
    const bool unchanged = !writes && report.rows == 0 && report.applied == 0 && refused_unsaved == 0 &&
                           cursor == before.cursor && chains.rows_read() == 0 && chains.notes().empty() &&
                           chains.changes().empty() && is_chained(feed, *state) && same_but_times(before, *state) &&
                           recent(before.confirmed_at_ms);
    if (unchanged) {
        report.to = state->cursor;
        report.confirmed_at_ms = *before.confirmed_at_ms;
        return report;
    }
    state->confirmed_at_ms = started_ms;
    // The time of the last reading of every row (a chained feed's reconcile
    // compares heads: it reads no more than any catch-up).
    if (read_all) state->reconciled_at_ms = started_ms;
    if (auto saved = save_all(); !saved) return std::unexpected(std::move(saved.error()));
    report.to = state->cursor;
    report.confirmed_at_ms = started_ms;
    return report;
}

}  // namespace quorix::feed
