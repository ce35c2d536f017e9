// Peak memory of load_for_delegate over a store of 10,000 certificates.
//
// The benchmark process builds the store, then starts this executable again
// as a child in measuring mode ("--measure-load <store>"). The child opens
// the store and loads the delegate's identity, reads its peak resident set
// size (getrusage RUSAGE_SELF, ru_maxrss), runs load_for_delegate once and
// reads the peak again; it prints both. The figure is the growth of the
// peak during the load, so neither the store building in the parent nor
// other benchmarks pollute it; the child's absolute peak is reported too.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support.hpp"

#if QUORIX_BENCH_HAS_LOOKUP
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#endif

namespace {

namespace qb = quorix_bench;

[[maybe_unused]] long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

#if QUORIX_BENCH_HAS_LOOKUP
constexpr std::size_t kCertificates = 10000;

// What the admitted documents alone take: every certificate text admitted
// and its document kept, the text given back as load_for_delegate does.
int measure_documents(const char* root) {
    auto store = quorix::identity::IdentityStore::open(root);
    if (!store) qb::die(store.error().message());
    const long before = peak_rss_kib();
    auto listed = store->list_delegations();
    if (!listed) qb::die(listed.error().message());
    std::vector<quorix::Json> documents;
    documents.reserve(listed->size());
    for (auto& entry : *listed) {
        auto admitted = quorix::canonical::admit_document(entry.second);
        std::string().swap(entry.second);
        if (admitted) documents.push_back(std::move(*admitted));
    }
    const long after = peak_rss_kib();
    std::printf("%ld %ld %zu\n", before, after, documents.size());
    return 0;
}

int measure_load(const char* root) {
    auto store = quorix::identity::IdentityStore::open(root);
    if (!store) qb::die(store.error().message());
    auto delegate = store->load_by_name(qb::kDelegateName);
    if (!delegate) qb::die(delegate.error().message());
    const long before = peak_rss_kib();
    auto loaded = quorix::canonical::load_for_delegate(*store, *delegate);
    const long after = peak_rss_kib();
    if (!loaded) qb::die(loaded.error().message());
    std::printf("%ld %ld %zu\n", before, after, loaded->size());
    return 0;
}

std::string self_path() {
    std::vector<char> buf(4096);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) qb::die("cannot find the running executable");
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

const qb::BenchStore& memory_store() {
    static const qb::BenchStore built =
        qb::build_store(qb::scratch_dir() / "store-memory", kCertificates, false);
    return built;
}

void measure_in_child(benchmark::State& state, const char* mode) {
    const auto& built = memory_store();
    const std::string out_path = (qb::scratch_dir() / "memory.out").string();
    long before = 0;
    long after = 0;
    std::size_t count = 0;
    for (auto _ : state) {
        std::string exe = self_path();
        std::string flag = mode;
        std::string root = built.root.string();
        char* argv[] = {exe.data(), flag.data(), root.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0)
            qb::die("cannot start the measuring child");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            qb::die("the measuring child failed");
        std::ifstream in(out_path);
        if (!(in >> before >> after >> count) || count != kCertificates)
            qb::die("the measuring child did not read every certificate");
    }
    const double grown = static_cast<double>(after - before) * 1024.0;
    state.counters["peak_bytes"] = grown;
    state.counters["peak_rss_bytes"] = static_cast<double>(after) * 1024.0;
    state.counters["disk_bytes"] = static_cast<double>(built.certificate_bytes);
    state.counters["ratio"] = grown / static_cast<double>(built.certificate_bytes);
    state.counters["certificates"] = static_cast<double>(count);
}

void BM_LoadForDelegatePeakMemory(benchmark::State& state) { measure_in_child(state, "--measure-load"); }
BENCHMARK(BM_LoadForDelegatePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The share of the documents alone, for comparison.
void BM_AdmittedDocumentsPeakMemory(benchmark::State& state) { measure_in_child(state, "--measure-documents"); }
BENCHMARK(BM_AdmittedDocumentsPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
#if QUORIX_BENCH_HAS_LOOKUP
    if (argc == 3 && std::strcmp(argv[1], "--measure-load") == 0) return measure_load(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--measure-documents") == 0) return measure_documents(argv[2]);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
