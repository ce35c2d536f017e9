// Following a feed: listening for new rows, catching up at each
// notification and heartbeat, reconciling now and then, reconnecting after
// the connection is lost, and publishing what waits in the outbox.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorix/feed/freshness.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/feed/sync.hpp"

namespace quorix::feed {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFirstBackoff{500};

// Errors that another attempt may mend: the database away, or answering
// with an error for now.
bool retryable(const FeedError& error) {
    return error.is(FeedError::Kind::Connection) || error.is(FeedError::Kind::Database);
}

std::string seconds_text(std::chrono::milliseconds delay) {
    const auto ms = delay.count();
    return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
}

std::string count_text(std::size_t n, std::string_view one) {
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

// The line a follower starts with: what it reads, from where, and whose
// certificates it may import.
std::string start_line(const FeedConfig& feed, const FeedState& state, const std::vector<TrustedIssuer>& trusted,
                       std::size_t waiting) {
    std::string line = "feed " + feed.name + ": ";
    if (feed.publish_only) {
        line += "publish only here: nothing is read; what waits in the outbox is published as the feed takes it";
    } else {
        line += "following from ";
        if (state.cursor == 0) {
            line += "the first row";
        } else {
            line += '#';
            line += std::to_string(state.cursor);
        }
        if (!state.feed_id.empty()) line += " of feed " + state.feed_id;
        line += ", max staleness " + std::to_string(feed.max_staleness.count()) + " s; trusted issuers: ";
        if (trusted.empty()) {
            line += "none (no certificate is imported; revocations apply to the certificates stored here)";
        }
        for (std::size_t i = 0; i < trusted.size(); ++i) {
            if (i > 0) line += ", ";
            if (trusted[i].label != trusted[i].did_key) {
                line += trusted[i].label;
                line += " (";
                line += trusted[i].did_key;
                line += ")";
            } else {
                line += trusted[i].did_key;
            }
        }
    }
    if (waiting > 0) line += "; " + count_text(waiting, "document") + " waiting in the outbox";
    return line;
}

}  // namespace

std::string chain_change_line(std::string_view feed, const ChainChange& change) {
    std::string line = "feed " + std::string(feed) + ": issuer " + change.label;
    if (change.label != change.issuer) line += " (" + change.issuer + ")";
    if (change.broken.empty()) {
        line += ": chain whole again (entry #" + std::to_string(change.applied) + " applied)";
    } else {
        line += ": chain broken, its grants are denied here: " + change.broken;
    }
    return line;
}

FeedResult<void> follow(const identity::IdentityStore& store, const FeedConfig& feed, const FollowOptions& options) {
    const auto stopped = [&] { return options.stop != nullptr && options.stop->load(); };
    const auto log = [&](const std::string& line) {
        if (options.log) options.log(line);
    };
    const auto connector = options.connector
                               ? options.connector
                               : std::function<FeedResult<std::unique_ptr<FeedEngine>>(const FeedConfig&)>(
                                     [&](const FeedConfig& f) { return connect_postgres(f.url, options.connect); });
    const auto heartbeat = std::max(options.heartbeat, std::chrono::milliseconds(1));
    const auto max_backoff = std::max(options.max_backoff, kFirstBackoff);
    const std::int64_t reconcile_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.reconcile_every).count();

    // Waits `delay`, looking at the stop flag at least every heartbeat.
    const auto pause = [&](std::chrono::milliseconds delay) {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!stopped()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            std::this_thread::sleep_for(std::min({left, heartbeat, std::chrono::milliseconds(100)}));
        }
    };

    auto state = load_state(store, feed.name);
    if (!state) return std::unexpected(std::move(state.error()));
    auto trusted = list_trusted_issuers(store);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    auto waiting = read_outbox(store, feed.name);
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    log(start_line(feed, *state, *trusted, waiting->entries.size()));
    std::optional<std::int64_t> reconciled_ms = state->reconciled_at_ms;
    std::int64_t logged_up_to = state->cursor;

    std::chrono::milliseconds backoff = kFirstBackoff;
    bool lost = false;
    bool polling = false;  // said once that this database cannot notify
    // Waits before another attempt, each wait twice the last (up to max_backoff).
    const auto back_off = [&] {
        pause(backoff);
        backoff = std::min(backoff * 2, max_backoff);
    };
    // Logs a failure that another attempt may mend and waits before it.
    const auto retry_after = [&](const std::string& what, const FeedError& error) {
        log("feed " + feed.name + ": " + what + ": " + error.message() + "; trying again in " + seconds_text(backoff));
        lost = true;
        back_off();
    };

    // Delivers what the outbox held for the feed when it was read (once per
    // heartbeat); logs what it published, and each failure once until a
    // delivery succeeds (it is tried again at every heartbeat). The feed's
    // error when it did not take a document; an error only for the store
    // failing.
    std::vector<std::string> said;
    const auto say_once = [&](const std::string& line) {
        if (std::find(said.begin(), said.end(), line) != said.end()) return;
        said.push_back(line);
        log(line);
    };
    const auto deliver = [&](FeedEngine& engine, Outbox outbox) -> FeedResult<std::optional<FeedError>> {
        auto delivered = deliver_outbox(store, std::move(outbox), engine);
        if (!delivered) return std::unexpected(std::move(delivered.error()));
        for (const auto& why : delivered->unreadable) say_once("feed " + feed.name + ": " + why);
        if (delivered->published + delivered->already > 0) {
            log("feed " + feed.name + ": published " +
                count_text(delivered->published + delivered->already, "document") + " kept in the outbox");
        }
        if (delivered->error) {
            say_once("feed " + feed.name + ": " + count_text(delivered->left, "document") +
                     " still waiting in the outbox: " + delivered->error->message());
            return std::optional<FeedError>(*delivered->error);
        }
        said.clear();
        return std::optional<FeedError>{};
    };

    // A feed only published to: its outbox is all there is to do.
    while (feed.publish_only && !stopped()) {
        auto outbox = read_outbox(store, feed.name);
        if (!outbox) return std::unexpected(std::move(outbox.error()));
        if (outbox->entries.empty()) {
            pause(heartbeat);
            continue;
        }
        auto engine = connector(feed);
        if (!engine) {
            if (!retryable(engine.error())) return std::unexpected(std::move(engine.error()));
            retry_after("cannot connect", engine.error());
            continue;
        }
        if (lost) log("feed " + feed.name + ": connection restored");
        lost = false;
        auto failed = deliver(**engine, std::move(*outbox));
        if (!failed) return std::unexpected(std::move(failed.error()));
        if (*failed) {
            if (!retryable(**failed)) return std::unexpected(std::move(**failed));
            lost = true;
            back_off();
            continue;
        }
        backoff = kFirstBackoff;
        pause(heartbeat);
    }

    while (!stopped()) {
        auto engine = connector(feed);
        if (!engine) {
            if (!retryable(engine.error())) return std::unexpected(std::move(engine.error()));
            retry_after("cannot connect", engine.error());
            continue;
        }
        // Listening before the first catch-up: a row committed in between
        // is either read by it or announced.
        // A streaming replica cannot LISTEN (notifications are not
        // replayed): there the heartbeat's catch-up is how rows arrive.
        if (auto listening = (*engine)->listen(); !listening) {
            if (listening.error().is(FeedError::Kind::Database)) {
                if (!polling) {
                    log("feed " + feed.name + ": cannot listen (" + listening.error().message() +
                        "); reading new rows at every heartbeat instead");
                }
                polling = true;
            } else {
                if (!retryable(listening.error())) return std::unexpected(std::move(listening.error()));
                retry_after("cannot listen", listening.error());
                continue;
            }
        }
        if (lost) log("feed " + feed.name + ": connection restored");
        lost = false;

        while (!stopped()) {
            // What waits in the outbox goes first; a feed that does not
            // take it now is read all the same.
            auto outbox = read_outbox(store, feed.name);
            if (!outbox) return std::unexpected(std::move(outbox.error()));
            if (!outbox->entries.empty()) {
                auto failed = deliver(**engine, std::move(*outbox));
                if (!failed) return std::unexpected(std::move(failed.error()));
            }
            CatchUpOptions catch_up_options;
            const std::int64_t now = now_ms();
            catch_up_options.reconcile = !reconciled_ms || now - *reconciled_ms >= reconcile_ms;
            // A reconcile meets every row again: only what it changes is
            // logged a second time.
            catch_up_options.on_row = [&](const RowOutcome& outcome) {
                const bool changed =
                    outcome.action == RowOutcome::Action::Applied || outcome.action == RowOutcome::Action::Pending;
                if (outcome.action == RowOutcome::Action::Unchanged || (!changed && outcome.seq <= logged_up_to)) {
                    return;
                }
                log(log_line(feed.name, outcome));
            };
            auto report = catch_up(store, feed, **engine, catch_up_options);
            if (!report) {
                // A revocation the store could not keep stops the catch-up
                // before its row and denies every grant; room may be made,
                // so its row is read again after a pause.
                if (auto after = load_state(store, feed.name); after && !after->unkept.empty()) {
                    log("feed " + feed.name + ": " + report.error().message() +
                        "; no grant is honoured until it is kept; trying again in " + seconds_text(backoff));
                    back_off();
                    continue;
                }
                if (!retryable(report.error())) return std::unexpected(std::move(report.error()));
                retry_after("connection lost", report.error());
                break;
            }
            backoff = kFirstBackoff;
            logged_up_to = std::max(logged_up_to, report->to);
            if (catch_up_options.reconcile) reconciled_ms = report->confirmed_at_ms;
            if (!report->reread_reason.empty()) {
                log("feed " + feed.name + ": " + report->reread_reason + "; every row was read again");
            }
            for (const auto& note : report->chain_notes) log(note);
            for (const auto& change : report->chain_changes) log(chain_change_line(feed.name, change));
            if (stopped()) break;
            auto woken = (*engine)->wait_for_notification(heartbeat);
            if (!woken) {
                if (!retryable(woken.error())) return std::unexpected(std::move(woken.error()));
                retry_after("connection lost", woken.error());
                break;
            }
        }
    }
    return {};
}

}  // namespace quorix::feed
