// 8. Feeds: how fast a revocation reaches a following host, and how fast a
// new host catches up with a feed of certificates, against a PostgreSQL
// server of the benchmark's own (as the tests start one).
//
// Propagation: two stores on one feed; the host runs `quorix feed follow`
// as a process. For each of 200 grants, the time from `quorix revoke` on
// the person's store returning (it publishes the revocation) to the
// revocation marker existing in the host's store; p50 and p99 reported.
//
// Catch-up: a feed of 10,000 certificates from a trusted issuer to an agent
// of the host; one complete catch-up into a new store, as documents per
// second, and its ratio to as many bare libsodium verifications.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/feed/chain.hpp"
#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/feed/sync.hpp"
#include "support.hpp"

namespace {

namespace id = quorix::identity;
namespace qc = quorix::canonical;
namespace qf = quorix::feed;
namespace qb = quorix_bench;
using Clock = std::chrono::steady_clock;

qf::testing::TestPostgres& server() {
    static auto* pg = [] {
        auto* made = new qf::testing::TestPostgres();
        if (auto started = made->start(); !started) qb::die(std::string("PostgreSQL: ") + started.message());
        return made;
    }();
    return *pg;
}

// A feed database of its own for each measurement.
std::string new_database() {
    static int n = 0;
    const std::string name = "feed" + std::to_string(++n);
    if (auto made = server().exec("CREATE DATABASE " + name); !made.ok) qb::die("CREATE DATABASE: " + made.error);
    const std::string url = server().url(qf::testing::TestPostgres::kSuperuser, name);
    auto engine = qf::connect_postgres(url);
    if (!engine) qb::die(engine.error().message());
    if (auto init = (*engine)->init_schema(); !init) qb::die(init.error().message());
    return url;
}

id::IdentityStore open_store(const std::filesystem::path& root) {
    auto store = id::IdentityStore::open(root);
    if (!store) qb::die(store.error().message());
    return std::move(*store);
}

// A host's store: the agent (the delegate), the issuer trusted, the feed.
id::IdentityStore host_store(const std::filesystem::path& root, const std::string& url) {
    auto store = open_store(root);
    const auto& w = qb::world();
    if (!store.save(w.agent) || !store.save(w.issuer)) qb::die("cannot save the identities");
    if (auto trusted = qf::add_trusted_issuer(store, w.issuer.name); !trusted) qb::die(trusted.error().message());
    if (auto added = qf::add_feed(store, {"main", url, std::chrono::seconds(60)}); !added) {
        qb::die(added.error().message());
    }
    return store;
}

qf::PublishedDocument as_row(const quorix::Json& document) {
    auto verified = qc::verify_self_contained(document);
    if (!verified) qb::die("a certificate does not verify");
    auto text = qc::encode_for_storage(document);
    if (!text) qb::die("a certificate cannot be encoded");
    return {qf::DocumentKind::Certificate, verified->id.to_base32(), verified->delegator, verified->delegate,
            std::move(*text)};
}

void BM_FeedCatchUp(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string url = new_database();
    auto engine = qf::connect_postgres(url);
    if (!engine) qb::die(engine.error().message());
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(count + 60);
    std::vector<qb::PlainInput> plain;
    for (std::size_t i = 0; i < count; ++i) {
        const auto document = qb::typical_certificate(base + std::chrono::seconds(i));
        plain.push_back(qb::plain_input(document));
        if (auto added = (*engine)->publish(as_row(document)); !added) qb::die(added.error().message());
    }
    double bare = 0;
    double total = 0;
    std::size_t applied = 0;
    int round = 0;
    for (auto _ : state) {
        const auto root = qb::scratch_dir() / ("catch-up-" + std::to_string(count) + "-" + std::to_string(round++));
        auto host = host_store(root, url);
        auto config = qf::load_feed(host, "main");
        if (!config) qb::die(config.error().message());
        const auto start = Clock::now();
        auto report = qf::catch_up(host, *config, **engine);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!report) qb::die(report.error().message());
        applied = report->applied;
        total += seconds;
        state.SetIterationTime(seconds);

        const auto bare_start = Clock::now();
        for (const auto& input : plain) {
            qb::sodium_verify(input.key, input.signature,
                              {reinterpret_cast<const std::uint8_t*>(input.message.data()), input.message.size()});
        }
        bare += std::chrono::duration<double>(Clock::now() - bare_start).count();
        std::filesystem::remove_all(root);
    }
    if (applied != count) qb::die("the catch-up applied " + std::to_string(applied) + " of " + std::to_string(count));
    state.counters["documents_per_second"] = static_cast<double>(count) * static_cast<double>(state.iterations()) / total;
    state.counters["ratio_to_bare_verify"] = total / bare;
}
BENCHMARK(BM_FeedCatchUp)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same catch-up with every document carried by an entry of the issuer's
// chain and a checkpoint of its head: what verifying and following the
// chain adds (one entry verification per document, on every core).
void BM_FeedCatchUpChained(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string url = new_database();
    auto engine = qf::connect_postgres(url);
    if (!engine) qb::die(engine.error().message());
    auto head = (*engine)->head();
    if (!head) qb::die(head.error().message());
    const auto& w = qb::world();
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(count + 60);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string previous;
    for (std::size_t i = 0; i < count; ++i) {
        auto row = as_row(qb::typical_certificate(base + std::chrono::seconds(i)));
        auto hash = qf::document_hash(row.body);
        if (!hash) qb::die(hash.error().message());
        const auto seq = static_cast<std::int64_t>(i + 1);
        auto entry = qf::make_entry(w.issuer, w.issuer_keys, head->feed_id, seq, *hash, previous, now);
        if (!entry) qb::die(entry.error().message());
        auto read = qf::read_entry(*entry);
        if (!read) qb::die(read.error().message());
        row.issuer = w.issuer.id.to_did();
        row.issuer_seq = seq;
        row.entry = *entry;
        row.entry_hash = read->hash;
        previous = read->hash;
        if (auto added = (*engine)->publish(row); !added) qb::die(added.error().message());
    }
    auto checkpoint = qf::make_checkpoint(w.issuer, w.issuer_keys, head->feed_id, w.issuer.id.to_did(),
                                          static_cast<std::int64_t>(count), previous, now);
    if (!checkpoint) qb::die(checkpoint.error().message());
    qf::PublishedDocument cp{qf::DocumentKind::Checkpoint,
                             "",
                             w.issuer.id.to_did(),
                             "",
                             *checkpoint,
                             w.issuer.id.to_did(),
                             static_cast<std::int64_t>(count),
                             "",
                             ""};
    if (auto added = (*engine)->publish(cp); !added) qb::die(added.error().message());
    double total = 0;
    double reconciled = 0;
    std::size_t applied = 0;
    int round = 0;
    for (auto _ : state) {
        const auto root = qb::scratch_dir() / ("chained-" + std::to_string(count) + "-" + std::to_string(round++));
        auto host = host_store(root, url);
        auto config = qf::load_feed(host, "main");
        if (!config) qb::die(config.error().message());
        const auto start = Clock::now();
        auto report = qf::catch_up(host, *config, **engine);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!report) qb::die(report.error().message());
        applied = report->applied;
        total += seconds;
        state.SetIterationTime(seconds);
        auto fresh = qf::load_state(host, "main");
        if (!fresh || fresh->chains.empty() || fresh->chains[0].applied != static_cast<std::int64_t>(count) ||
            !fresh->chains[0].broken.empty() || fresh->chains[0].checkpoint_seq != static_cast<std::int64_t>(count)) {
            qb::die("the chained catch-up did not apply the whole chain");
        }
        // A reconcile of the feed that has not changed: the chain heads
        // compared, nothing read again.
        qf::CatchUpOptions reconcile;
        reconcile.reconcile = true;
        const auto again = Clock::now();
        if (auto done = qf::catch_up(host, *config, **engine, reconcile); !done) qb::die(done.error().message());
        reconciled += std::chrono::duration<double>(Clock::now() - again).count();
        std::filesystem::remove_all(root);
    }
    if (applied != count) qb::die("the catch-up applied " + std::to_string(applied) + " of " + std::to_string(count));
    state.counters["documents_per_second"] =
        static_cast<double>(count) * static_cast<double>(state.iterations()) / total;
    state.counters["reconcile_ms"] = 1000 * reconciled / static_cast<double>(state.iterations());
    state.counters["reconcile_to_catch_up"] = reconciled / total;
}
BENCHMARK(BM_FeedCatchUpChained)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// `quorix --store ROOT ARGS...`, waited for; its exit status.
int run_quorix(const std::vector<std::string>& args) {
    std::vector<std::string> all{QUORIX_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, QUORIX_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) qb::die("cannot start quorix");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void BM_FeedPropagation(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string url = new_database();
    const auto& w = qb::world();
    const auto root = qb::scratch_dir() / "propagation";
    auto laptop = open_store(root / "laptop");
    if (!laptop.save_with_secret(w.issuer, w.issuer_keys.secret()) || !laptop.save(w.agent)) {
        qb::die("cannot save the identities");
    }
    if (auto added = qf::add_feed(laptop, {"main", url, std::chrono::seconds(60)}); !added) {
        qb::die(added.error().message());
    }
    auto host = host_store(root / "host", url);
    std::vector<std::string> ids;
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(count + 60);
    for (std::size_t i = 0; i < count; ++i) {
        const auto row = as_row(qb::typical_certificate(base + std::chrono::seconds(i)));
        for (const auto* store : {&laptop, &host}) {
            auto prepared = qc::prepare_import(row.body);
            if (!prepared || !qc::import_certificate(*store, std::move(*prepared))) qb::die("cannot import");
        }
        ids.push_back(row.stored_id);
    }
    // The host's follower, as a service runs it.
    const std::string host_root = (root / "host").string();
    std::vector<std::string> follow_args{QUORIX_PROGRAM, "--store", host_root, "feed", "follow"};
    std::vector<char*> argv;
    for (auto& a : follow_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t follower = 0;
    if (::posix_spawn(&follower, QUORIX_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
        qb::die("cannot start the follower");
    }
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // connected and caught up

    std::vector<double> latencies;
    const std::string laptop_root = (root / "laptop").string();
    for (auto _ : state) {
        latencies.clear();
        double total = 0;
        for (const auto& stored_id : ids) {
            if (run_quorix({"--store", laptop_root, "revoke", w.issuer.name, stored_id}) != 0) {
                qb::die("quorix revoke failed");
            }
            const auto revoked = Clock::now();
            const auto marker = root / "host" / "delegations" / (stored_id + ".revocation.json");
            while (!std::filesystem::exists(marker)) {
                if (Clock::now() - revoked > std::chrono::seconds(30)) qb::die("a revocation never arrived");
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - revoked).count();
            latencies.push_back(seconds);
            total += seconds;
        }
        state.SetIterationTime(total);
    }
    ::kill(follower, SIGTERM);
    int status = 0;
    ::waitpid(follower, &status, 0);
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    state.counters["p50_ms"] = at(0.50) * 1e3;
    state.counters["p99_ms"] = at(0.99) * 1e3;
    state.counters["max_ms"] = latencies.back() * 1e3;
}
BENCHMARK(BM_FeedPropagation)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
