// Following a feed: listening for new rows, catching up at each
// notification and heartbeat, reconciling now and then, and reconnecting
// after the connection is lost.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "quorix/feed/freshness.hpp"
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

}  // namespace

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
    std::optional<std::int64_t> reconciled_ms = state->reconciled_at_ms;
    std::int64_t logged_up_to = state->cursor;

    std::chrono::milliseconds backoff = kFirstBackoff;
    bool lost = false;
    bool polling = false;  // said once that this database cannot notify
    // Logs a failure that another attempt may mend and waits before it.
    const auto retry_after = [&](const std::string& what, const FeedError& error) {
        log("feed " + feed.name + ": " + what + ": " + error.message() + "; trying again in " + seconds_text(backoff));
        lost = true;
        pause(backoff);
        backoff = std::min(backoff * 2, max_backoff);
    };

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
                    pause(backoff);
                    backoff = std::min(backoff * 2, max_backoff);
                    continue;
                }
                if (!retryable(report.error())) return std::unexpected(std::move(report.error()));
                retry_after("connection lost", report.error());
                break;
            }
            backoff = kFirstBackoff;
            logged_up_to = std::max(logged_up_to, report->to);
            if (catch_up_options.reconcile) reconciled_ms = report->confirmed_at_ms;
            if (report->restarted) {
                log("feed " + feed.name +
                    ": the feed was replaced or restored to an older state; every row was read again");
            }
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
