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
//
// Chains: the same feed with every certificate carried by an entry of the
// issuer's chain and a checkpoint of its head, caught up alternately with
// an unchained feed of as many certificates, so that what the chain checks
// add is measured beside what they add to; a deleted entry reported after
// one catch-up, a head withheld reported once the staleness bound passes;
// and the reconcile of the unchanged chained feed against the time of
// reading every row of it.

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
#include "quorix/feed/freshness.hpp"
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

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The issuer's chain on one feed as the benchmark publishes it: entries
// made with the library, one after another, then a checkpoint of the head.
class BenchChain {
public:
    explicit BenchChain(qf::FeedEngine& engine) : engine_(engine) {
        auto head = engine.head();
        if (!head) qb::die(head.error().message());
        feed_id_ = head->feed_id;
    }

    // The next entry, carrying `row`'s document; published unless `publish`
    // is false (a row the database's owner keeps back).
    qf::PublishedDocument entry(qf::PublishedDocument row, bool publish = true) {
        const auto& w = qb::world();
        auto hash = qf::document_hash(row.body);
        if (!hash) qb::die(hash.error().message());
        auto text = qf::make_entry(w.issuer, w.issuer_keys, feed_id_, sequence_ + 1, *hash, previous_, wall_ms());
        if (!text) qb::die(text.error().message());
        auto read = qf::read_entry(*text);
        if (!read) qb::die(read.error().message());
        ++sequence_;
        previous_ = read->hash;
        row.issuer = w.issuer.id.to_did();
        row.issuer_seq = sequence_;
        row.entry = std::move(*text);
        row.entry_hash = read->hash;
        if (publish) {
            if (auto added = engine_.publish(row); !added) qb::die(added.error().message());
        }
        return row;
    }

    // A checkpoint of the head, dated now.
    void checkpoint(bool publish = true) {
        const auto& w = qb::world();
        const std::string issuer = w.issuer.id.to_did();
        auto text = qf::make_checkpoint(w.issuer, w.issuer_keys, feed_id_, issuer, sequence_, previous_, wall_ms());
        if (!text) qb::die(text.error().message());
        if (!publish) return;
        qf::PublishedDocument row{qf::DocumentKind::Checkpoint, "", issuer, "", std::move(*text)};
        row.issuer = issuer;
        row.issuer_seq = sequence_;
        if (auto added = engine_.publish(row); !added) qb::die(added.error().message());
    }

    std::int64_t sequence() const { return sequence_; }

private:
    qf::FeedEngine& engine_;
    std::string feed_id_;
    std::int64_t sequence_ = 0;
    std::string previous_;
};

std::unique_ptr<qf::FeedEngine> connect(const std::string& url) {
    auto engine = qf::connect_postgres(url);
    if (!engine) qb::die(engine.error().message());
    return std::move(*engine);
}

// One complete catch-up of a new host store; its seconds.
double timed_catch_up(const std::filesystem::path& root, const std::string& url, qf::FeedEngine& engine,
                      std::size_t expected) {
    auto host = host_store(root, url);
    auto config = qf::load_feed(host, "main");
    if (!config) qb::die(config.error().message());
    const auto start = Clock::now();
    auto report = qf::catch_up(host, *config, engine);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!report) qb::die(report.error().message());
    if (report->applied != expected) {
        qb::die("the catch-up applied " + std::to_string(report->applied) + " of " + std::to_string(expected));
    }
    return seconds;
}

// Why the issuer's grants are denied on the host, or nothing.
std::optional<std::string> issuer_staleness(const id::IdentityStore& host) {
    return qf::staleness(host, qf::now_ms(), qb::world().issuer.id);
}

void BM_FeedCatchUpChained(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string chained_url = new_database();
    const std::string plain_url = new_database();
    auto chained = connect(chained_url);
    auto plain_engine = connect(plain_url);
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(count + 60);
    std::vector<qb::PlainInput> plain;
    BenchChain chain(*chained);
    for (std::size_t i = 0; i < count; ++i) {
        const auto document = qb::typical_certificate(base + std::chrono::seconds(i));
        plain.push_back(qb::plain_input(document));
        const auto row = as_row(document);
        if (auto added = plain_engine->publish(row); !added) qb::die(added.error().message());
        chain.entry(row);
    }
    chain.checkpoint();
    double bare = 0;
    double with_chain = 0;
    double without = 0;
    int round = 0;
    for (auto _ : state) {
        const auto dir = qb::scratch_dir() / ("chained-" + std::to_string(round++));
        const double seconds = timed_catch_up(dir / "chained", chained_url, *chained, count);
        {
            auto host = open_store(dir / "chained");
            if (auto stale = issuer_staleness(host)) qb::die("the chained catch-up left the host denying: " + *stale);
            auto applied = qf::load_state(host, "main");
            if (!applied || applied->chains.empty() || applied->chains[0].applied != static_cast<std::int64_t>(count) ||
                !applied->chains[0].broken.empty() ||
                applied->chains[0].checkpoint_seq != static_cast<std::int64_t>(count)) {
                qb::die("the chained catch-up did not apply the whole chain");
            }
        }
        with_chain += seconds;
        state.SetIterationTime(seconds);
        without += timed_catch_up(dir / "plain", plain_url, *plain_engine, count);

        const auto bare_start = Clock::now();
        for (const auto& input : plain) {
            qb::sodium_verify(input.key, input.signature,
                              {reinterpret_cast<const std::uint8_t*>(input.message.data()), input.message.size()});
        }
        bare += std::chrono::duration<double>(Clock::now() - bare_start).count();
        std::filesystem::remove_all(dir);
    }
    const auto n = static_cast<double>(count) * static_cast<double>(state.iterations());
    state.counters["documents_per_second"] = n / with_chain;
    state.counters["unchained_documents_per_second"] = n / without;
    state.counters["ratio_to_bare_verify"] = with_chain / bare;
    state.counters["ratio_to_unchained"] = with_chain / without;
    state.counters["chain_us_per_document"] = (with_chain - without) / n * 1e6;
    state.counters["bare_us_per_document"] = bare / n * 1e6;
}
BENCHMARK(BM_FeedCatchUpChained)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reconcile of an unchanged chained feed by a host that applied all of it,
// against reading every row of the feed (what a reconcile did before
// chains, without even verifying), and beside a reconcile of the same
// documents unchained (every row read and decoded, as before chains).
void BM_FeedReconcileChained(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string url = new_database();
    auto engine = connect(url);
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(count + 60);
    BenchChain chain(*engine);
    for (std::size_t i = 0; i < count; ++i)
        chain.entry(as_row(qb::typical_certificate(base + std::chrono::seconds(i))));
    chain.checkpoint();
    const auto root = qb::scratch_dir() / "reconcile";
    (void)timed_catch_up(root, url, *engine, count);
    auto host = open_store(root);
    auto config = qf::load_feed(host, "main");
    if (!config) qb::die(config.error().message());
    double reconcile = 0;
    double read = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        qf::CatchUpOptions options;
        options.reconcile = true;
        auto start = Clock::now();
        auto report = qf::catch_up(host, *config, *engine, options);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!report) qb::die(report.error().message());
        if (report->applied != 0) qb::die("a reconcile of an unchanged feed applied something");
        rows = report->rows + report->chain_rows_read;
        reconcile += seconds;
        state.SetIterationTime(seconds);

        start = Clock::now();
        std::int64_t cursor = 0;
        std::size_t seen = 0;
        for (;;) {
            auto batch = engine->rows_after(cursor, 1000, qf::kMaxFeedDocumentSize);
            if (!batch) qb::die(batch.error().message());
            if (batch->empty()) break;
            seen += batch->size();
            cursor = batch->back().seq;
        }
        read += std::chrono::duration<double>(Clock::now() - start).count();
        if (seen != count + 1) qb::die("the feed holds " + std::to_string(seen) + " rows");
    }
    if (auto stale = issuer_staleness(host)) qb::die("the reconcile left the host denying: " + *stale);
    // What a reconcile cannot do without: the two reads of the heads (the
    // feed's, the chains'); and what saving the state costs when a catch-up
    // does (an unchanged one leaves a state confirmed in the last 10 s).
    double floor_reads = 0;
    double floor_save = 0;
    constexpr int kFloorRounds = 20;
    for (int i = 0; i < kFloorRounds; ++i) {
        auto start = Clock::now();
        if (!engine->head() || !engine->chain_heads()) qb::die("cannot read the heads");
        floor_reads += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        auto saved = qf::load_state(host, "main");
        if (!saved || !qf::save_state(host, "main", *saved)) qb::die("cannot save the state");
        floor_save += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // The reconcile before chains, for comparison: the same documents on an
    // unchained feed, every row read and decoded again.
    const std::string plain_url = new_database();
    auto plain_engine = connect(plain_url);
    for (std::size_t i = 0; i < count; ++i) {
        if (auto added = plain_engine->publish(as_row(qb::typical_certificate(base + std::chrono::seconds(i))));
            !added) {
            qb::die(added.error().message());
        }
    }
    const auto plain_root = qb::scratch_dir() / "reconcile-unchained";
    (void)timed_catch_up(plain_root, plain_url, *plain_engine, count);
    auto plain_host = open_store(plain_root);
    auto plain_config = qf::load_feed(plain_host, "main");
    if (!plain_config) qb::die(plain_config.error().message());
    double unchained = 0;
    constexpr int kUnchainedRounds = 3;
    for (int i = 0; i < kUnchainedRounds; ++i) {
        qf::CatchUpOptions options;
        options.reconcile = true;
        const auto start = Clock::now();
        auto report = qf::catch_up(plain_host, *plain_config, *plain_engine, options);
        if (!report) qb::die(report.error().message());
        if (report->rows != count) qb::die("the unchained reconcile read " + std::to_string(report->rows) + " rows");
        unchained += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["unchained_reconcile_ms"] = unchained / kUnchainedRounds * 1e3;
    state.counters["heads_read_ms"] = floor_reads / kFloorRounds * 1e3;
    state.counters["state_saved_ms"] = floor_save / kFloorRounds * 1e3;
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["reconcile_ms"] = reconcile / iterations * 1e3;
    state.counters["read_ms"] = read / iterations * 1e3;
    state.counters["ratio_to_read"] = reconcile / read;
    state.counters["rows_read"] = static_cast<double>(rows);
}
BENCHMARK(BM_FeedReconcileChained)->Arg(10000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Detection on a host following a chained feed of 1,000 documents: an
// entry deleted among 10 new ones is reported after one catch-up; a head
// withheld (new entries and their checkpoint kept back) once the staleness
// bound (2 s) has passed since the last checkpoint the host holds.
void BM_FeedDetection(benchmark::State& state) {
    const std::size_t count = 1000;
    const std::string url = new_database();
    auto engine = connect(url);
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(count + 200);
    BenchChain chain(*engine);
    std::size_t next = 0;
    auto document = [&] { return as_row(qb::typical_certificate(base + std::chrono::seconds(next++))); };
    for (std::size_t i = 0; i < count; ++i) chain.entry(document());
    chain.checkpoint();
    const auto root = qb::scratch_dir() / "detection";
    auto host = host_store(root, url);
    if (auto replaced = qf::remove_feed(host, "main"); !replaced) qb::die(replaced.error().message());
    if (auto added = qf::add_feed(host, {"main", url, std::chrono::seconds(2)}); !added)
        qb::die(added.error().message());
    auto config = qf::load_feed(host, "main");
    if (!config) qb::die(config.error().message());
    auto once = [&] {
        auto report = qf::catch_up(host, *config, *engine);
        if (!report) qb::die(report.error().message());
    };
    once();
    if (auto stale = issuer_staleness(host)) qb::die("the host denies after its first catch-up: " + *stale);
    double deleted_ms = 0;
    double withheld_s = 0;
    int catch_ups_to_report = 0;
    for (auto _ : state) {
        // One entry among ten deleted by the owner.
        std::int64_t deleted = 0;
        qf::PublishedDocument kept;
        for (int i = 0; i < 10; ++i) {
            auto row = chain.entry(document());
            if (i == 4) {
                deleted = chain.sequence();
                kept = std::move(row);
            }
        }
        chain.checkpoint();
        const std::string issuer = qb::world().issuer.id.to_did();
        qf::testing::SqlSession owner(url);
        const auto removed =
            owner.exec("SET session_replication_role = replica; DELETE FROM quorix_feed.documents WHERE issuer = '" +
                       issuer + "' AND kind <> 'checkpoint' AND issuer_seq = " + std::to_string(deleted));
        if (!removed.ok) qb::die("DELETE: " + removed.error);
        auto start = Clock::now();
        once();
        deleted_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const auto reason = issuer_staleness(host);
        if (!reason || reason->find("#" + std::to_string(deleted)) == std::string::npos) {
            qb::die("one catch-up after a deleted entry, the host says: " + reason.value_or("nothing"));
        }
        catch_ups_to_report = 1;
        state.SetIterationTime(deleted_ms / 1e3);
        // Published again (as `feed push` would): whole after one catch-up.
        if (auto added = engine->publish(kept); !added) qb::die(added.error().message());
        chain.checkpoint();
        once();
        if (auto stale = issuer_staleness(host)) qb::die("the entry published again left the host denying: " + *stale);
    }
    // A head withheld, on a feed of its own.
    const std::string url2 = new_database();
    auto engine2 = connect(url2);
    BenchChain chain2(*engine2);
    for (int i = 0; i < 10; ++i) chain2.entry(document());
    chain2.checkpoint();
    const auto root2 = qb::scratch_dir() / "withheld";
    auto host2 = host_store(root2, url2);
    if (auto replaced = qf::remove_feed(host2, "main"); !replaced) qb::die(replaced.error().message());
    if (auto added = qf::add_feed(host2, {"main", url2, std::chrono::seconds(2)}); !added) {
        qb::die(added.error().message());
    }
    auto config2 = qf::load_feed(host2, "main");
    if (!config2) qb::die(config2.error().message());
    auto report = qf::catch_up(host2, *config2, *engine2);
    if (!report) qb::die(report.error().message());
    const auto held_from = Clock::now();
    for (int i = 0; i < 3; ++i) chain2.entry(document(), false);
    chain2.checkpoint(false);
    for (;;) {
        auto again = qf::catch_up(host2, *config2, *engine2);
        if (!again) qb::die(again.error().message());
        if (issuer_staleness(host2)) break;
        if (Clock::now() - held_from > std::chrono::seconds(30)) qb::die("a withheld head was never reported");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    withheld_s = std::chrono::duration<double>(Clock::now() - held_from).count();
    state.counters["deleted_reported_after_catch_ups"] = catch_ups_to_report;
    state.counters["deleted_catch_up_ms"] = deleted_ms / static_cast<double>(state.iterations());
    state.counters["withheld_reported_s"] = withheld_s;
    state.counters["staleness_bound_s"] = 2;
}
BENCHMARK(BM_FeedDetection)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    // Every revocation was an entry of the issuer's chain, with a checkpoint.
    auto engine = connect(url);
    auto heads = engine->chain_heads();
    if (!heads || heads->size() != 1 || heads->front().entry_seq < static_cast<std::int64_t>(count) ||
        heads->front().checkpoint_row == 0) {
        qb::die("the revocations were not published as entries of the issuer's chain");
    }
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
