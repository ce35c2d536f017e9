// The benchmarks of a cold lookup: self-contained verification, loading a
// delegate's certificates, admission, canonical text and content hash, the
// lookup worker process end to end, the active-grant lookup against loading
// everything, and `quorix check` as a process.
//
// Figures that have a reference are measured interleaved with it: every
// iteration runs the subject once and the reference once, each timed on its
// own by the thread's CPU time, and the benchmark reports the subject's time
// (manual time) with the counters "ratio" (subject over reference), "ref_ns"
// (the reference per unit) and "unit_ns" (the subject per unit); with a
// second reference, also "ratio2" and "ref2_ns". Rows without a reference
// are read by their CPU time.
// Interleaving and CPU time keep the ratio honest on a machine shared with
// other work. The worker process is timed by the wall clock instead.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quorix/canonical/jcs.hpp"
#include "support.hpp"

#if QUORIX_BENCH_HAS_CERTIFICATES
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/proof.hpp"
#endif
#if QUORIX_BENCH_HAS_LOOKUP
#include "quorix/canonical/stored_delegation.hpp"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quorix::Json;
namespace canonical = quorix::canonical;
namespace qb = quorix_bench;

// The CPU time of the calling thread (user and system), in seconds: what
// a single-threaded call costs, unaffected by other processes taking the
// processor away meanwhile.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// System CPU time of the calling thread: file reads, directory listing,
// existence tests and page faults of fresh memory.
double thread_system_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
}

double wall_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Runs subject and reference alternately; `units` is how many units (for
// example certificates) one call of each covers. Both are timed by thread
// CPU time, unless `wall` is set (for work done in another process).
template <class Subject, class Reference, class Second>
void interleaved3(benchmark::State& state, Subject&& subject, Reference&& reference, Second&& second, bool has_second,
                  double units = 1.0, bool wall = false) {
    double (*now)() = wall ? wall_seconds : thread_cpu_seconds;
    double subject_total = 0;
    double reference_total = 0;
    double second_total = 0;
    double subject_system = 0;
    for (auto _ : state) {
        const double s0 = thread_system_seconds();
        const double t0 = now();
        subject();
        const double t1 = now();
        subject_system += thread_system_seconds() - s0;
        reference();
        const double t2 = now();
        if (has_second) second();
        const double t3 = now();
        subject_total += t1 - t0;
        reference_total += t2 - t1;
        second_total += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    const double n = static_cast<double>(state.iterations()) * units;
    state.counters["ratio"] = subject_total / reference_total;
    state.counters["ref_ns"] = reference_total / n * 1e9;
    state.counters["unit_ns"] = subject_total / n * 1e9;
    state.counters["sys_ns"] = subject_system / n * 1e9;
    if (has_second) {
        state.counters["ratio2"] = subject_total / second_total;
        state.counters["ref2_ns"] = second_total / n * 1e9;
    }
}

template <class Subject, class Reference>
void interleaved(benchmark::State& state, Subject&& subject, Reference&& reference, double units = 1.0,
                 bool wall = false) {
    interleaved3(
        state, subject, reference, [] {}, false, units, wall);
}

#if QUORIX_BENCH_HAS_CERTIFICATES
const Json& certificate() {
    static const Json document = qb::typical_certificate(quorix::identity::utc_now().floor_seconds());
    return document;
}

const qb::PlainInput& certificate_plain() {
    static const qb::PlainInput in = qb::plain_input(certificate());
    return in;
}

void run_plain(const qb::PlainInput& in) {
    qb::plain_verify(in.key, in.signature,
                     {reinterpret_cast<const std::uint8_t*>(in.message.data()), in.message.size()});
}

void run_sodium(const qb::PlainInput& in) {
    qb::sodium_verify(in.key, in.signature,
                      {reinterpret_cast<const std::uint8_t*>(in.message.data()), in.message.size()});
}

// References: OpenSSL's and libsodium's plain Ed25519 verifications of the
// certificate's canonical signing text, interleaved: libsodium is the
// subject (unit_ns), OpenSSL the reference (ref_ns).
void BM_PlainVerify(benchmark::State& state) {
    const auto& in = certificate_plain();
    interleaved(
        state, [&] { run_sodium(in); }, [&] { run_plain(in); });
}
BENCHMARK(BM_PlainVerify)->UseManualTime();

// 1. verify_self_contained of a typical certificate against both references.
void BM_VerifySelfContained(benchmark::State& state) {
    const Json& document = certificate();
    const auto& in = certificate_plain();
    if (!canonical::verify_self_contained(document)) qb::die("the typical certificate does not verify");
    interleaved3(
        state, [&] { benchmark::DoNotOptimize(canonical::verify_self_contained(document)); }, [&] { run_plain(in); },
        [&] { run_sodium(in); }, true);
}
BENCHMARK(BM_VerifySelfContained)->UseManualTime();

// 4. Canonical text and content hash of a typical certificate.
void BM_Canonicalize(benchmark::State& state) {
    const Json& document = certificate();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = canonical::canonicalize(document);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Canonicalize);

void BM_ContentHash(benchmark::State& state) {
    const Json& document = certificate();
    for (auto _ : state) benchmark::DoNotOptimize(canonical::content_hash(document));
}
BENCHMARK(BM_ContentHash);
#endif

// 3. admit_document against nlohmann's parse of the same bytes.
void admit_against_reader(benchmark::State& state, const std::string& bytes) {
    if (!canonical::admit_document(bytes)) qb::die("the admission sample is not admitted");
    interleaved(
        state, [&] { benchmark::DoNotOptimize(canonical::admit_document(bytes)); },
        [&] { benchmark::DoNotOptimize(Json::parse(bytes)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

#if QUORIX_BENCH_HAS_LOOKUP
void BM_AdmitCertificate(benchmark::State& state) {
    static const std::string text = *canonical::encode_for_storage(certificate());
    admit_against_reader(state, text);
}
BENCHMARK(BM_AdmitCertificate)->UseManualTime();
#endif

void BM_AdmitSmallObjects(benchmark::State& state) {
    const std::string bytes = qb::many_small_objects(static_cast<std::size_t>(state.range(0)));
    admit_against_reader(state, bytes);
}
BENCHMARK(BM_AdmitSmallObjects)->Arg(1 << 20)->Arg(16 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The system's JSON reader on one object whose N member names arrive in
// descending order (each new one sorts first), against nlohmann's
// std::map-based value for the same bytes.
void BM_ParseDescendingMembers(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string bytes = "{";
    for (std::size_t i = n; i-- > 0;) {
        std::string name = std::to_string(i);
        name.insert(0, 8 - name.size(), '0');
        bytes.append(1, '"').append(name).append("\":").append(std::to_string(i)).append(i > 0 ? "," : "}");
    }
    interleaved(
        state, [&] { benchmark::DoNotOptimize(Json::parse(bytes)); },
        [&] { benchmark::DoNotOptimize(nlohmann::json::parse(bytes)); }, static_cast<double>(n));
}
BENCHMARK(BM_ParseDescendingMembers)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

#if QUORIX_BENCH_HAS_LOOKUP
// 2. load_for_delegate over N certificates for one delegate, against N plain
// libsodium verifications of the same certificates (the verification the
// code uses).
void BM_LoadForDelegate(benchmark::State& state) {
    const auto& built = qb::store_of(static_cast<std::size_t>(state.range(0)));
    auto store = quorix::identity::IdentityStore::open(built.root);
    if (!store) qb::die(store.error().message());
    const auto& agent = qb::world().agent;
    auto first = canonical::load_for_delegate(*store, agent);
    if (!first || first->size() != built.count) qb::die("load_for_delegate does not load every certificate");
    interleaved(
        state, [&] { benchmark::DoNotOptimize(canonical::load_for_delegate(*store, agent)); },
        [&] {
            for (const auto& in : built.plain) run_sodium(in);
        },
        static_cast<double>(built.count));
    state.counters["certificates"] = static_cast<double>(built.count);
    state.counters["disk_bytes"] = static_cast<double>(built.certificate_bytes);
}
BENCHMARK(BM_LoadForDelegate)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->MinTime(2.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 7. active_for_delegate over N certificates of one delegate (newest usable),
// against load_for_delegate on the same store ("ratio") and against N bare
// libsodium verifications ("ratio2": per stored certificate, in
// verifications).
void BM_ActiveForDelegate(benchmark::State& state) {
    const auto& built = qb::store_of(static_cast<std::size_t>(state.range(0)));
    auto store = quorix::identity::IdentityStore::open(built.root);
    if (!store) qb::die(store.error().message());
    const auto& agent = qb::world().agent;
    auto loaded = canonical::load_for_delegate(*store, agent);
    auto active = canonical::active_for_delegate(*store, agent);
    if (!loaded || loaded->size() != built.count || !active || active->stored_id != loaded->front().stored_id)
        qb::die("active_for_delegate does not find the newest certificate");
    interleaved3(
        state, [&] { benchmark::DoNotOptimize(canonical::active_for_delegate(*store, agent)); },
        [&] { benchmark::DoNotOptimize(canonical::load_for_delegate(*store, agent)); },
        [&] {
            for (const auto& in : built.plain) run_sodium(in);
        },
        true, static_cast<double>(built.count));
    state.counters["certificates"] = static_cast<double>(built.count);
}
BENCHMARK(BM_ActiveForDelegate)->Arg(100)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActiveForDelegate)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same over a store shared by 100 delegates, 100 certificates each,
// for one of them, against load_for_delegate for that delegate: with the
// delegate journal its writers keep (every file stat'ed and checked against
// its entry, the delegate's files read), and without one (every file read).
void active_for_delegate_shared(benchmark::State& state, bool journaled) {
    const auto per_delegate = static_cast<std::size_t>(state.range(0)) / 100;
    const auto& built = qb::shared_store_of(100, per_delegate, journaled);
    auto store = quorix::identity::IdentityStore::open(built.root);
    if (!store) qb::die(store.error().message());
    const auto& agent = qb::agents(100)[0];
    auto loaded = canonical::load_for_delegate(*store, agent);
    auto active = canonical::active_for_delegate(*store, agent);
    if (!loaded || loaded->size() != per_delegate || !active || active->stored_id != loaded->front().stored_id)
        qb::die("active_for_delegate does not find the newest certificate of the shared store");
    if (store->journaled_delegation_files().has_value() != journaled) qb::die("the journal is not as built");
    interleaved(
        state, [&] { benchmark::DoNotOptimize(canonical::active_for_delegate(*store, agent)); },
        [&] { benchmark::DoNotOptimize(canonical::load_for_delegate(*store, agent)); },
        static_cast<double>(built.count));
    state.counters["certificates"] = static_cast<double>(built.count);
}
void BM_ActiveForDelegateShared(benchmark::State& state) { active_for_delegate_shared(state, true); }
BENCHMARK(BM_ActiveForDelegateShared)->Arg(10000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_ActiveForDelegateSharedUnjournaled(benchmark::State& state) { active_for_delegate_shared(state, false); }
BENCHMARK(BM_ActiveForDelegateSharedUnjournaled)
    ->Arg(10000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the exact answer costs: the journal read and every listed file
// stat'ed against its entry (IdentityStore::journaled_delegation_files),
// against load_for_delegate on the same shared store.
void BM_DelegateClaims(benchmark::State& state) {
    const auto per_delegate = static_cast<std::size_t>(state.range(0)) / 100;
    const auto& built = qb::shared_store_of(100, per_delegate, true);
    auto store = quorix::identity::IdentityStore::open(built.root);
    if (!store) qb::die(store.error().message());
    const auto& agent = qb::agents(100)[0];
    interleaved(
        state, [&] { benchmark::DoNotOptimize(store->journaled_delegation_files()); },
        [&] { benchmark::DoNotOptimize(canonical::load_for_delegate(*store, agent)); },
        static_cast<double>(built.count));
    state.counters["certificates"] = static_cast<double>(built.count);
}
BENCHMARK(BM_DelegateClaims)->Arg(10000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// 11. Saving one certificate (store_import: written, flushed, read back and
// journaled) into a store of N certificates of 100 delegates, in wall time
// (flushes wait for the disk).
void BM_SaveCertificate(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto& built = qb::shared_store_of(100, count / 100, true);
    auto store = quorix::identity::IdentityStore::open(built.root);
    if (!store) qb::die(store.error().message());
    const auto& agent = qb::agents(100)[0];
    std::vector<canonical::ImportableCertificate> ready;
    const auto before = quorix::identity::utc_now().floor_seconds() - std::chrono::seconds(count + 1000);
    for (std::int64_t k = 0; k < state.max_iterations; ++k) {
        auto text = canonical::encode_for_storage(qb::typical_certificate_for(agent, before - std::chrono::seconds(k)));
        if (!text) qb::die(text.error().message());
        auto importable = canonical::prepare_import(*text);
        if (!importable) qb::die(importable.error().message());
        ready.push_back(std::move(*importable));
    }
    std::size_t next = 0;
    double total = 0;
    for (auto _ : state) {
        const double t0 = wall_seconds();
        auto saved = canonical::store_import(*store, std::move(ready[next++]));
        const double t1 = wall_seconds();
        if (!saved || !saved->newly_stored) qb::die("the certificate was not saved");
        total += t1 - t0;
        state.SetIterationTime(t1 - t0);
    }
    state.counters["unit_ns"] = total / static_cast<double>(state.iterations()) * 1e9;
    state.counters["certificates"] = static_cast<double>(count);
}
BENCHMARK(BM_SaveCertificate)->Arg(1000)->Arg(100000)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// 5. The lookup worker process over a 1,000-certificate store, from the start
// of the process to its exit, against 1,000 plain verifications.
// Runs a program to its end with standard input and error on the null
// device and standard output into out_path; stops the benchmark unless it
// exits with 0.
void run_process(std::vector<std::string> args, char** envp, const std::string& out_path, const std::string& what) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) qb::die("cannot start " + what);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) qb::die(what + " failed");
}

void run_worker(const std::string& store_root, const std::string& out_path) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("QUORIX_NATIVE_TEST_STORE=")) continue;
        env_text.emplace_back(*e);
    }
    env_text.push_back("QUORIX_NATIVE_TEST_STORE=" + store_root);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string exe = QUORIX_DELEGATION_RESTART;
    run_process({exe, "--ignored", "--exact", "delegation_lookup_worker", "--nocapture"}, envp.data(), out_path,
                "the lookup worker");
}

void BM_WorkerProcess(benchmark::State& state) {
    const auto& built = qb::store_of(1000);
    const std::string out_path = (qb::scratch_dir() / "worker.out").string();
    run_worker(built.root.string(), out_path);
    std::stringstream captured;
    captured << std::ifstream(out_path).rdbuf();
    if (captured.str().find("\"verified_for_delegate\":1000") == std::string::npos)
        qb::die("the lookup worker did not verify the 1,000 certificates: " + captured.str());
    interleaved(
        state, [&] { run_worker(built.root.string(), out_path); },
        [&] {
            for (const auto& in : built.plain) run_plain(in);
        },
        static_cast<double>(built.count), true);
}
BENCHMARK(BM_WorkerProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

// 8. `quorix check` as a process on a store of 1,000 certificates of 100
// delegates, against the same on a store of 10 certificates; both stores
// hold the same 101 identities.
void run_check(const std::string& store_root) {
    // The whole question the grant answers "allowed" to: an answer limited
    // to a project, server or view not asked about exits 1.
    run_process({QUORIX_PROGRAM, "--store", store_root, "check", "agent-0", "record", "--project", "acme/project",
                 "--server", qb::kStagingServer, "--view", "review/main"},
                environ, "/dev/null", "quorix check allowing the agent's permission");
}

void BM_CheckProcess(benchmark::State& state) {
    static const qb::BenchStore large = qb::build_shared_store(qb::scratch_dir() / "check-1000", 100, 10, 100);
    static const qb::BenchStore small = qb::build_shared_store(qb::scratch_dir() / "check-10", 10, 1, 100);
    run_check(large.root.string());
    run_check(small.root.string());
    interleaved(
        state, [&] { run_check(large.root.string()); }, [&] { run_check(small.root.string()); }, 1.0, true);
}
BENCHMARK(BM_CheckProcess)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
