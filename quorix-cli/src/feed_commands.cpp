// feed init | add | remove | list | push | checkpoint | follow | status, trust add |
// list | remove, and what the other commands ask of the feeds (freshness,
// publishing). Every operation is the feed library's; this file parses and
// renders.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "feed_access.hpp"
#include "output.hpp"
#include "passwords.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/feed/chain_publish.hpp"
#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/feed/publish.hpp"
#include "quorix/feed/status.hpp"
#include "quorix/feed/sync.hpp"
#include "store_access.hpp"
#include "views.hpp"

namespace quorix::cli {

namespace id = quorix::identity;
namespace qc = quorix::canonical;
namespace qf = quorix::feed;

namespace {

// Exit statuses for the feed library's errors: what the command line got
// wrong is a usage error, a missing feed or issuer a negative answer,
// everything else (database, connection, store) a failure.
int status_of(const qf::FeedError& error) {
    using Kind = qf::FeedError::Kind;
    switch (error.kind()) {
        case Kind::InvalidArgument: return kExitUsage;
        case Kind::NotFound:
        case Kind::Exists: return kExitNegative;
        default: return kExitStore;
    }
}

Failure failure_of(const qf::FeedError& error) { return {status_of(error), error.message()}; }

std::string time_text(std::int64_t ms) {
    return qc::rfc3339(id::UtcInstant::from_parts(ms / 1000, static_cast<std::int32_t>(ms % 1000) * 1000000));
}

// The feeds a command acts on: the one named, or every feed of the store.
Outcome<std::vector<qf::FeedConfig>> chosen_feeds(const id::IdentityStore& store,
                                                  const std::optional<std::string>& name) {
    auto feeds = qf::select_feeds(store, name);
    if (!feeds) {
        return std::unexpected(failure_of(feeds.error()));
    }
    if (feeds->empty()) {
        return fail(kExitNegative, "this store has no feed (quorix feed add NAME URL)");
    }
    return std::move(*feeds);
}

// Set by SIGINT and SIGTERM; the followers look at it at every heartbeat.
std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) { stop_requested.store(true); }

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress ends at once
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Log lines of several followers, one whole line at a time, flushed so that
// a service manager's journal gets each as it happens.
void log_line(const std::string& line) {
    static std::mutex lock;
    const std::scoped_lock hold(lock);
    std::cout << printable(line) << '\n' << std::flush;
}

Json chain_changes_json(const std::vector<qf::ChainChange>& changes) {
    Json out = Json::array();
    for (const auto& change : changes) {
        out.push_back(Json{{"issuer", change.issuer},
                           {"label", change.label},
                           {"broken", change.broken.empty() ? Json(nullptr) : Json(change.broken)},
                           {"applied", change.applied}});
    }
    return out;
}

Json catch_up_json(const std::string& feed, const qf::CatchUpReport& report) {
    return Json{{"feed", feed},
                {"from", report.from},
                {"to", report.to},
                {"rows", report.rows},
                {"applied", report.applied},
                {"refused", report.refused},
                {"restarted", report.restarted},
                {"reread_reason", report.reread_reason},
                {"confirmed_at", report.confirmed_at_ms > 0 ? Json(time_text(report.confirmed_at_ms)) : Json(nullptr)},
                {"chain_changes", chain_changes_json(report.chain_changes)},
                {"chain_notes", report.chain_notes}};
}

Json issuer_json(const qf::TrustedIssuer& issuer) {
    return Json{{"label", issuer.label},
                {"did_key", issuer.did_key},
                {"identity", issuer.identity},
                {"checkpoints_by", issuer.checkpoint_signers}};
}

// " (did:key), checkpoints also by did:key, ...": a trusted issuer's keys
// as the trust commands show them.
std::string issuer_keys_text(const qf::TrustedIssuer& issuer) {
    std::string text = " (" + issuer.did_key + ")";
    for (std::size_t i = 0; i < issuer.checkpoint_signers.size(); ++i) {
        text += (i == 0 ? ", checkpoints also by " : ", ") + issuer.checkpoint_signers[i];
    }
    return text;
}

// A feed as `feed add` and `feed list` show it.
Json feed_json(const qf::FeedConfig& feed) {
    return Json{{"name", feed.name},
                {"url", feed.url},
                {"max_staleness_seconds", feed.max_staleness.count()},
                {"publish_only", feed.publish_only}};
}

// The feed and its state as `feed status` shows them.
Json state_json(const qf::FeedConfig& feed, const qf::FeedState& state) {
    Json out = feed_json(feed);
    out["feed_id"] = state.feed_id;
    out["cursor"] = state.cursor;
    out["refused"] = state.refused;
    return out;
}

std::string count_text(std::size_t n, const std::string& one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

std::string entries_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

// What retries a document kept in the outbox, for the messages that say so.
constexpr const char* kOutboxRetry =
    "the next publishing command, `quorix feed push` or `quorix feed follow` publishes it";

// An entry of the outbox as `feed status` shows it.
Json outbox_json(const qf::OutboxEntry& entry, std::int64_t now) {
    return Json{{"feed", entry.feed},
                {"kind", std::string(qf::kind_name(entry.document.kind))},
                {"stored_id", entry.document.stored_id},
                {"queued_at", time_text(entry.queued_at_ms)},
                {"waiting_seconds", std::max<std::int64_t>(now - entry.queued_at_ms, 0) / 1000}};
}

}  // namespace

// ---------------------------------------------------------------------------
// What the other commands ask

std::optional<std::string> feed_staleness(const id::IdentityStore& store) { return qf::staleness(store); }

std::optional<std::string> feed_staleness(const id::IdentityStore& store, const id::IdentityId& issuer) {
    return qf::staleness(store, qf::now_ms(), issuer);
}

std::optional<std::string> feed_staleness_of_every_grant(const id::IdentityStore& store) {
    return qf::staleness_of_every_grant(store, qf::now_ms());
}

Outcome<void> check_can_publish(const id::IdentityStore& store) {
    auto feeds = qf::list_feeds(store);
    if (!feeds) {
        return std::unexpected(failure_of(feeds.error()));
    }
    if (feeds->empty()) {
        return fail(kExitUsage, "--publish: this store has no feed (quorix feed add NAME URL)");
    }
    return {};
}

Outcome<qf::PublishedDocument> certificate_to_publish(const id::IdentityStore& store, const std::string& stored_id) {
    auto document = qf::certificate_document(store, stored_id);
    if (!document) {
        return std::unexpected(failure_of(document.error()));
    }
    return std::move(*document);
}

Outcome<qf::PublishedDocument> revocation_to_publish(const id::IdentityStore& store, const std::string& stored_id) {
    auto document = qf::revocation_document(store, stored_id);
    if (!document) {
        return std::unexpected(failure_of(document.error()));
    }
    return std::move(*document);
}

std::optional<Failure> publish_to_feeds(const id::IdentityStore& store,
                                        const std::vector<qf::PublishedDocument>& documents,
                                        const std::string& done_here, Json& result, const qf::SignerFor& signer) {
    auto done = qf::publish_to_feeds(store, documents, signer);
    if (!done) {
        return Failure{kExitStore, done_here + ", not published: " + done.error().message()};
    }
    std::optional<Failure> first;
    Json published = Json::array();
    for (const auto& feed : *done) {
        Json item{{"feed", feed.feed},          {"added", feed.added},       {"already", feed.already},
                  {"chained", feed.chained},    {"restored", feed.restored}, {"outbox_published", feed.delivered},
                  {"kept_in_outbox", feed.kept}};
        if (feed.restored > 0) {
            print_error("note: feed " + feed.feed + " lacked " + entries_text(feed.restored) +
                        " of this store's chain (a database restored from an older copy?): published them first");
        }
        if (feed.checkpoint_error) {
            item["checkpoint_error"] = feed.checkpoint_error->message();
            print_error("warning: feed " + feed.feed + ": the checkpoint was not published (" +
                        feed.checkpoint_error->message() + "); `quorix feed checkpoint " + feed.feed +
                        "` publishes one");
        }
        if (feed.error) {
            std::string message = done_here + ", not published to " + feed.feed + ": " + feed.error->message();
            if (feed.kept > 0) {
                message += "; kept in the outbox";
                // The store behind the feed's chain: only `feed push` mends it.
                if (!feed.error->is(qf::FeedError::Kind::Conflict)) {
                    message += ": ";
                    message += kOutboxRetry;
                }
            }
            if (feed.not_kept) {
                message += "; not kept in the outbox (" + feed.not_kept->message() + "): run `quorix feed push " +
                           feed.feed + "` once the feed can take it";
            }
            Failure failure{kExitStore, std::move(message)};
            item["error"] = failure.message;
            if (first) {
                print_error(failure.message);
            } else {
                first = std::move(failure);
            }
        }
        published.push_back(std::move(item));
    }
    if (!done->empty()) {
        result["published"] = std::move(published);
    }
    return first;
}

qf::SignerFor key_loader(const id::IdentityStore& store, const std::optional<std::string>& password_file,
                         std::vector<std::string>* refusals) {
    // Shared by the copies of the callback: each key is loaded once.
    auto keys = std::make_shared<std::map<std::string, std::optional<id::KeyPair>>>();
    return [&store, password_file, refusals, keys](const id::Identity& who) -> const id::KeyPair* {
        const std::string did = who.id.to_did();
        auto found = keys->find(did);
        if (found == keys->end()) {
            auto loaded = load_key_pair(store, who, password_file);
            if (!loaded && refusals != nullptr) {
                refusals->push_back(loaded.error().message);
            }
            found = keys->emplace(did, loaded ? std::optional<id::KeyPair>(std::move(*loaded)) : std::nullopt).first;
        }
        return found->second ? &*found->second : nullptr;
    };
}

// ---------------------------------------------------------------------------
// feed ...

int feed_init(const GlobalOptions& global, const FeedOptions& options) {
    const Output out(global.json);
    const std::string& url = options.name.value_or("");
    auto engine = qf::connect_postgres(url);
    if (!engine) {
        return out.failure(failure_of(engine.error()));
    }
    if (auto made = (*engine)->init_schema(); !made) {
        return out.failure(failure_of(made.error()));
    }
    auto head = (*engine)->head();
    if (!head) {
        return out.failure(failure_of(head.error()));
    }
    out.line("feed schema version " + std::to_string(qf::kSchemaVersion) + " ready (feed " + head->feed_id + ", " +
             std::to_string(head->head) + " documents so far)");
    out.object(Json{{"schema_version", qf::kSchemaVersion}, {"feed_id", head->feed_id}, {"head", head->head}});
    return kExitOk;
}

int feed_add(const GlobalOptions& global, const FeedAddOptions& options) {
    const Output out(global.json);
    qf::FeedConfig config{options.name, options.url, qf::kDefaultMaxStaleness, options.publish_only};
    if (options.max_staleness && options.publish_only) {
        return out.failure({kExitUsage, "--max-staleness: a --publish-only feed is never read here, so it has none"});
    }
    if (options.max_staleness) {
        auto bound = parse_duration(*options.max_staleness);
        if (!bound) {
            return out.failure({kExitUsage, "--max-staleness: " + bound.error()});
        }
        config.max_staleness = *bound;
    }
    if (auto usable = qf::check_connection_url(options.url); !usable) {
        return out.failure(failure_of(usable.error()));
    }
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    if (auto added = qf::add_feed(*store, config); !added) {
        return out.failure(failure_of(added.error()));
    }
    if (config.publish_only) {
        out.line("feed " + config.name +
                 " added, publish only: this store publishes to it and never reads it, and its grants are not held to "
                 "its freshness");
    } else {
        out.line("feed " + config.name + " added (max staleness " + std::to_string(config.max_staleness.count()) +
                 " s); until `quorix feed follow " + config.name +
                 "` has caught up, grants of this store are not honoured");
    }
    out.object(feed_json(config));
    return kExitOk;
}

int feed_remove(const GlobalOptions& global, const FeedOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    const std::string name = options.name.value_or("");
    if (auto removed = qf::remove_feed(*store, name); !removed) {
        return out.failure(failure_of(removed.error()));
    }
    out.line("feed " + name + " removed");
    // What waits for it stays, for a feed of that name recorded again.
    if (auto waiting = qf::read_outbox(*store, name); waiting && !waiting->entries.empty()) {
        print_error("note: " + count_text(waiting->entries.size(), "document") +
                    " kept for it in the outbox stay there; they are published once a feed named " + name +
                    " is added again");
    }
    out.object(Json{{"removed", name}});
    return kExitOk;
}

int feed_list(const GlobalOptions& global) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto feeds = qf::list_feeds(*store);
    if (!feeds) {
        return out.failure(failure_of(feeds.error()));
    }
    Json list = Json::array();
    for (const auto& feed : *feeds) {
        list.push_back(feed_json(feed));
        out.line(feed.name + "  " + feed.url + "  " +
                 (feed.publish_only ? std::string("publish only")
                                    : "max staleness " + std::to_string(feed.max_staleness.count()) + " s"));
    }
    if (feeds->empty()) {
        out.line("no feeds");
    }
    out.object(Json{{"feeds", std::move(list)}});
    return kExitOk;
}

namespace {

Json chain_json(const qf::ChainRepair& chain) {
    return Json{{"issuer", chain.issuer},
                {"name", chain.name},
                {"head", chain.head},
                {"taken_in", chain.taken_in},
                {"republished", chain.republished},
                {"chained", chain.chained},
                {"withdrawn", chain.withdrawn},
                {"waiting_for_key", chain.waiting_for_key},
                {"checkpoint", chain.checkpoint},
                {"signed_by", chain.signed_by.empty() ? Json(nullptr) : Json(chain.signed_by)},
                {"error", chain.error ? Json(chain.error->message()) : Json(nullptr)}};
}

// One line for what push or checkpoint did to a chain.
std::string chain_line(const std::string& feed, const qf::ChainRepair& chain) {
    std::string line = feed + ": chain of " + chain.name + " at #" + std::to_string(chain.head);
    std::vector<std::string> parts;
    if (chain.taken_in > 0) parts.push_back(entries_text(chain.taken_in) + " taken in");
    if (chain.republished > 0) parts.push_back(entries_text(chain.republished) + " re-published");
    if (chain.withdrawn > 0) parts.push_back(entries_text(chain.withdrawn) + " of this store replaced by the feed's");
    if (chain.chained > 0) parts.push_back(count_text(chain.chained, "document") + " chained");
    if (chain.checkpoint) parts.push_back("checkpoint published");
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : ", ") + parts[i];
    if (chain.waiting_for_key > 0) {
        line += "; " + count_text(chain.waiting_for_key, "document") + " published unchained, waiting for the key of " +
                chain.name + " to be chained (`quorix feed push " + feed + "` where it is at hand)";
    }
    return line;
}

}  // namespace

int feed_push(const GlobalOptions& global, const FeedOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto feeds = chosen_feeds(*store, options.name);
    if (!feeds) {
        return out.failure(feeds.error());
    }
    auto issuers = qf::own_identities(*store);
    if (!issuers) {
        return out.failure(failure_of(issuers.error()));
    }
    std::vector<std::string> refusals;
    const qf::SignerFor signer = key_loader(*store, options.password_file, &refusals);
    Json pushed = Json::array();
    std::optional<Failure> unfinished;
    for (const auto& feed : *feeds) {
        auto engine = qf::connect_postgres(feed.url);
        if (!engine) {
            return out.failure({kExitStore, "not published to " + feed.name + ": " + engine.error().message()},
                               Json{{"pushed", pushed}});
        }
        auto done = qf::push_chains(*store, feed, **engine, *issuers, signer, qf::now_ms());
        if (!done) {
            return out.failure({kExitStore, "not published to " + feed.name + ": " + done.error().message() +
                                                "; what waits in the outbox stays there"},
                               Json{{"pushed", pushed}});
        }
        const qf::PushReport& report = done->unchained;
        for (const auto& skipped : report.skipped) {
            print_error("not published: " + skipped);
        }
        for (const auto& unreadable : report.outbox.unreadable) {
            print_error("not published: " + unreadable);
        }
        const std::size_t from_outbox = report.outbox.published + report.outbox.already;
        std::size_t chained = 0;
        for (const auto& chain : done->chains) chained += chain.chained;
        out.line(feed.name + ": " +
                 (from_outbox > 0 ? count_text(from_outbox, "document") + " from the outbox, " : "") +
                 std::to_string(report.certificates) + " certificates and " + std::to_string(report.revocations) +
                 " revocations published" + (chained > 0 ? ", " + std::to_string(chained) + " chained" : "") + ", " +
                 std::to_string(report.already) + " there already");
        if (done->schema_unchained) {
            out.line(feed.name +
                     ": the feed has no chains (schema version 1): everything was published unchained; `quorix feed "
                     "init` as the database's owner migrates it, then `quorix feed push " +
                     feed.name + "` chains it");
        }
        Json chains = Json::array();
        for (const auto& chain : done->chains) {
            if (chain.head == 0 && chain.waiting_for_key == 0 && !chain.error && !chain.checkpoint) {
                continue;  // an identity with nothing on this feed
            }
            out.line(chain_line(feed.name, chain));
            if (chain.error) {
                Failure failure{kExitNegative, feed.name + ": chain of " + chain.name + ": " + chain.error->message()};
                if (unfinished) {
                    print_error(failure.message);
                } else {
                    unfinished = std::move(failure);
                }
            }
            chains.push_back(chain_json(chain));
        }
        pushed.push_back(Json{{"feed", feed.name},
                              {"certificates", report.certificates},
                              {"revocations", report.revocations},
                              {"already", report.already},
                              {"outbox_published", from_outbox},
                              {"skipped", report.skipped},
                              {"schema_unchained", done->schema_unchained},
                              {"chains", std::move(chains)}});
    }
    for (const auto& refusal : refusals) {
        print_error("note: " + refusal);
    }
    if (unfinished) {
        return out.failure(*unfinished, Json{{"pushed", std::move(pushed)}});
    }
    out.object(Json{{"pushed", std::move(pushed)}});
    return kExitOk;
}

int feed_checkpoint(const GlobalOptions& global, const FeedOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto feeds = chosen_feeds(*store, options.name);
    if (!feeds) {
        return out.failure(feeds.error());
    }
    std::vector<id::Identity> issuers;
    if (options.as.empty()) {
        auto own = qf::own_identities(*store);
        if (!own) {
            return out.failure(failure_of(own.error()));
        }
        issuers = std::move(*own);
    } else {
        for (const auto& name : options.as) {
            auto who = load_identity(*store, name);
            if (!who) {
                return out.failure({kExitUsage, "--as " + name + ": " + who.error().message});
            }
            issuers.push_back(std::move(*who));
        }
    }
    // A checkpoint signer's key vouches for the chains this host holds
    // whole; an issuer's own key for the store's own chain.
    std::vector<id::Identity> signers;
    std::erase_if(issuers, [&](const id::Identity& who) {
        auto is_signer = qf::is_checkpoint_signer(*store, who);
        if (is_signer && *is_signer) {
            signers.push_back(who);
            return true;
        }
        return false;
    });
    std::vector<std::string> refusals;
    const qf::SignerFor signer = key_loader(*store, options.password_file, &refusals);
    Json published = Json::array();
    std::optional<Failure> missed;
    const auto miss = [&](Failure failure) {
        if (missed) {
            print_error(failure.message);
        } else {
            missed = std::move(failure);
        }
    };
    for (const auto& feed : *feeds) {
        Json item{{"feed", feed.name}, {"chains", Json::array()}};
        auto engine = qf::connect_postgres(feed.url);
        auto done =
            engine ? qf::checkpoint_chains(*store, feed, **engine, issuers, signer, qf::now_ms(), options.as.empty())
                   : std::unexpected(engine.error());
        if (done && !signers.empty() && !feed.publish_only) {
            auto vouched = qf::checkpoint_followed_chains(*store, feed, **engine, signers, signer, qf::now_ms());
            if (!vouched) {
                done = std::unexpected(vouched.error());
            } else {
                done->insert(done->end(), vouched->begin(), vouched->end());
            }
        }
        if (!done) {
            item["error"] = done.error().message();
            miss({done.error().is(qf::FeedError::Kind::Store) ? kExitStore : kExitNegative,
                  "feed " + feed.name + ": no checkpoint published: " + done.error().message()});
            published.push_back(std::move(item));
            continue;
        }
        for (const auto& chain : *done) {
            if (chain.checkpoint && !chain.signed_by.empty()) {
                out.line(feed.name + ": checkpoint of the chain of " + chain.name + " at #" +
                         std::to_string(chain.head) + ", as this host holds it, signed by " + chain.signed_by);
            } else if (chain.checkpoint) {
                out.line(chain_line(feed.name, chain));
            }
            if (chain.error) {
                // A store that cannot read its own chain is the store failing.
                miss({chain.error->is(qf::FeedError::Kind::Store) ? kExitStore : kExitNegative,
                      "feed " + feed.name + ": no checkpoint of " + chain.name + ": " + chain.error->message()});
            }
            item["chains"].push_back(chain_json(chain));
        }
        if (done->empty()) {
            out.line(feed.name + ": no chain of this store's identities here (name one with --as)");
        }
        published.push_back(std::move(item));
    }
    for (const auto& refusal : refusals) {
        print_error("note: " + refusal);
    }
    if (missed) {
        return out.failure(*missed, Json{{"checkpoints", std::move(published)}});
    }
    out.object(Json{{"checkpoints", std::move(published)}});
    return kExitOk;
}

int feed_follow(const GlobalOptions& global, const FeedOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto feeds = chosen_feeds(*store, options.name);
    if (!feeds) {
        return out.failure(feeds.error());
    }
    if (options.once) {
        // One complete catch-up of each feed, then exit: for cron and tests.
        auto done = qf::sync_feeds(*store, options.name, [&](const std::string& feed, const qf::RowOutcome& row) {
            if (!global.json) {
                log_line(qf::log_line(feed, row));
            }
        });
        if (!done) {
            return out.failure({kExitStore, done.error().message()});
        }
        Json reports = Json::array();
        std::optional<Failure> waiting;
        for (const auto& feed : *done) {
            const qf::OutboxDelivery& outbox = feed.outbox;
            if (outbox.published + outbox.already > 0) {
                out.line("feed " + feed.feed + ": published " +
                         count_text(outbox.published + outbox.already, "document") + " kept in the outbox");
            }
            for (const auto& unreadable : outbox.unreadable) {
                print_error("feed " + feed.feed + ": " + unreadable);
            }
            if (outbox.error) {
                Failure failure{kExitStore, "feed " + feed.feed + ": " + count_text(outbox.left, "document") +
                                                " still waiting in the outbox: " + outbox.error->message()};
                if (waiting) {
                    print_error(failure.message);
                } else {
                    waiting = std::move(failure);
                }
            }
            Json item = catch_up_json(feed.feed, feed.report);
            item["publish_only"] = feed.publish_only;
            item["outbox_published"] = outbox.published + outbox.already;
            item["outbox_left"] = outbox.left;
            if (feed.publish_only) {
                out.line("feed " + feed.feed + ": publish only here, nothing read");
            } else {
                out.line("feed " + feed.feed + ": caught up to #" + std::to_string(feed.report.to) + " (" +
                         std::to_string(feed.report.applied) + " applied, " + std::to_string(feed.report.refused) +
                         " refused)");
                if (!feed.report.reread_reason.empty()) {
                    out.line("feed " + feed.feed + ": " + feed.report.reread_reason + "; every row was read again");
                }
                for (const auto& note : feed.report.chain_notes) out.line(note);
                for (const auto& change : feed.report.chain_changes) {
                    out.line(qf::chain_change_line(feed.feed, change));
                }
            }
            reports.push_back(std::move(item));
        }
        if (waiting) {
            return out.failure(*waiting, Json{{"caught_up", std::move(reports)}});
        }
        out.object(Json{{"caught_up", std::move(reports)}});
        return kExitOk;
    }

    install_stop_handlers();
    std::vector<std::optional<qf::FeedError>> errors(feeds->size());
    std::vector<std::thread> followers;
    for (std::size_t i = 0; i < feeds->size(); ++i) {
        followers.emplace_back([&, i] {
            qf::FollowOptions follow;
            follow.stop = &stop_requested;
            follow.log = [&](const std::string& line) { log_line(line); };
            auto done = qf::follow(*store, (*feeds)[i], follow);
            if (!done) {
                errors[i] = done.error();
                stop_requested.store(true);  // one follower failing stops them all: a service manager restarts
            }
        });
    }
    for (auto& follower : followers) {
        follower.join();
    }
    for (std::size_t i = 0; i < feeds->size(); ++i) {
        if (errors[i]) {
            return out.failure({kExitStore, "feed " + (*feeds)[i].name + ": " + errors[i]->message()});
        }
    }
    log_line("stopped");
    return kExitOk;
}

namespace {

// On a chained feed, one line and one JSON object per trusted issuer: its
// applied head, its newest checkpoint, and why its grants are denied here.
void issuer_lines(const Output& out, const qf::FeedStatus& feed, Json& item) {
    item["chained"] = feed.state.chained;
    item["issuers"] = Json::array();
    if (!feed.state.chained) {
        item["chain_note"] = "unchained: completeness rests on the database until the first checkpoint";
        out.line("  unchained: completeness rests on the database until the first checkpoint");
        return;
    }
    for (const auto& issuer : feed.issuers) {
        const qf::IssuerChain* chain = issuer.chain ? &*issuer.chain : nullptr;
        Json one{{"issuer", issuer.issuer},
                 {"label", issuer.label},
                 {"applied", chain ? chain->applied : 0},
                 {"applied_hash", chain && !chain->applied_hash.empty() ? Json(chain->applied_hash) : Json(nullptr)},
                 {"checkpoint", nullptr},
                 {"broken", chain && !chain->broken.empty() ? Json(chain->broken) : Json(nullptr)},
                 {"stale_reason", issuer.stale ? Json(*issuer.stale) : Json(nullptr)}};
        std::string line = "  issuer " + issuer.label + " (" + issuer.issuer + "): applied #" +
                           std::to_string(chain ? chain->applied : 0) + ", ";
        if (chain && chain->checkpoint_time_ms) {
            const std::int64_t age = *issuer.checkpoint_age_ms / 1000;
            one["checkpoint"] = Json{{"sequence", chain->checkpoint_seq},
                                     {"time", time_text(*chain->checkpoint_time_ms)},
                                     {"signer", chain->checkpoint_signer},
                                     {"age_seconds", age}};
            line += "checkpoint #" + std::to_string(chain->checkpoint_seq) + " of " +
                    time_text(*chain->checkpoint_time_ms) + " (" + std::to_string(age) + " s old) signed by " +
                    chain->checkpoint_signer;
        } else {
            line += "no checkpoint yet";
        }
        line += issuer.stale ? ", denied: " + *issuer.stale : ", fresh";
        out.line(line);
        item["issuers"].push_back(std::move(one));
    }
}

}  // namespace

int feed_status(const GlobalOptions& global, const FeedOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    if (auto feeds = chosen_feeds(*store, options.name); !feeds) {
        return out.failure(feeds.error());
    }
    const std::int64_t now = qf::now_ms();
    auto status = qf::feed_status(*store, options.name, now);
    if (!status) {
        return out.failure(failure_of(status.error()));
    }
    const auto waiting_lines = [&](const std::vector<qf::OutboxEntry>& entries, Json& into) {
        for (const auto& entry : entries) {
            Json item = outbox_json(entry, now);
            out.line("  waiting in the outbox for " + entry.feed + ": " + item["kind"].get<std::string>() + " " +
                     entry.document.stored_id + " (" + std::to_string(item["waiting_seconds"].get<std::int64_t>()) +
                     " s)");
            into.push_back(std::move(item));
        }
    };
    Json list = Json::array();
    for (const auto& feed : status->feeds) {
        const qf::FeedState& state = feed.state;
        Json item = state_json(feed.feed, state);
        std::string confirmed = "never";
        if (state.confirmed_at_ms) {
            const std::int64_t age = (now - *state.confirmed_at_ms) / 1000;
            item["confirmed_at"] = time_text(*state.confirmed_at_ms);
            item["confirmed_seconds_ago"] = age;
            confirmed = time_text(*state.confirmed_at_ms) + " (" + std::to_string(age) + " s ago)";
        } else {
            item["confirmed_at"] = nullptr;
        }
        item["fresh"] = !feed.stale;
        item["stale_reason"] = feed.stale ? Json(*feed.stale) : Json(nullptr);
        if (!state.unkept.empty()) item["unkept"] = state.unkept;
        std::string waiting;
        if (!feed.waiting.empty()) {
            waiting = ", " + count_text(feed.waiting.size(), "document") + " waiting in the outbox";
        }
        if (feed.feed.publish_only) {
            out.line(feed.feed.name + ": publish only here (never read)" + waiting);
            item["chained"] = feed.state.chained;
            item["issuers"] = Json::array();
        } else {
            out.line(feed.feed.name + ": last catch-up " + confirmed + ", cursor #" + std::to_string(state.cursor) +
                     ", " + std::to_string(state.refused) + " documents refused, " +
                     (feed.stale ? "stale: grants are not honoured" : "fresh") +
                     (state.unkept.empty() ? "" : " (" + state.unkept + ")") + waiting);
            issuer_lines(out, feed, item);
        }
        item["outbox"] = Json::array();
        waiting_lines(feed.waiting, item["outbox"]);
        list.push_back(std::move(item));
    }
    Json result{{"feeds", std::move(list)}, {"outbox_without_feed", Json::array()}};
    waiting_lines(status->waiting_without_feed, result["outbox_without_feed"]);
    for (const auto& unreadable : status->unreadable) {
        print_error("outbox: " + unreadable);
    }
    result["outbox_unreadable"] = status->unreadable;
    result["all_well"] = status->all_well();
    out.object(result);
    // A stale feed (grants not honoured here) or a document not published
    // yet (hosts may still honour what it revokes) is a negative answer.
    return status->all_well() ? kExitOk : kExitNegative;
}

// ---------------------------------------------------------------------------
// trust ...

int trust_add(const GlobalOptions& global, const TrustOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto added = qf::add_trusted_issuer(*store, options.who, options.checkpoints_by);
    if (!added) {
        return out.failure(failure_of(added.error()));
    }
    out.line("trusted: " + added->label + issuer_keys_text(*added));
    out.object(issuer_json(*added));
    return kExitOk;
}

int trust_list(const GlobalOptions& global) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto trusted = qf::list_trusted_issuers(*store);
    if (!trusted) {
        return out.failure(failure_of(trusted.error()));
    }
    Json list = Json::array();
    for (const auto& issuer : *trusted) {
        list.push_back(issuer_json(issuer));
        std::string line = issuer.label + "  " + issuer.did_key;
        for (std::size_t i = 0; i < issuer.checkpoint_signers.size(); ++i) {
            line += (i == 0 ? "  checkpoints also by " : ", ") + issuer.checkpoint_signers[i];
        }
        out.line(line);
    }
    if (trusted->empty()) {
        out.line("no trusted issuers");
    }
    out.object(Json{{"trusted", std::move(list)}});
    return kExitOk;
}

int trust_remove(const GlobalOptions& global, const TrustOptions& options) {
    const Output out(global.json);
    auto store = open_store(global.store);
    if (!store) {
        return out.failure(store.error());
    }
    auto removed = qf::remove_trusted_issuer(*store, options.who);
    if (!removed) {
        return out.failure(failure_of(removed.error()));
    }
    out.line("no longer trusted: " + removed->label + issuer_keys_text(*removed));
    out.object(issuer_json(*removed));
    return kExitOk;
}

}  // namespace quorix::cli
