// Peak memory of active_for_delegate over a store of 10,000 certificates.
//
// The benchmark process builds the store, then starts this executable again
// as a child in measuring mode ("--measure-active <store>"). The child opens
// the store and loads the delegate's identity, sets its peak resident set
// size back to its current size (/proc/self/clear_refs) and reads it, runs
// active_for_delegate once and reads the peak (VmHWM); it prints both. The
// figure is the growth of the peak during the call, so neither the store
// building in the parent nor other benchmarks pollute it; the child's
// absolute peak is reported too.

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

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB; -1 when
// there is none.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// Sets the process's peak resident size back to its current size, so that
// the peak read afterwards is the call's own, whatever the process held
// before (its start, the store's opening). False where Linux does not allow
// it.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

int measure_active(const char* root) {
    auto store = quorix::identity::IdentityStore::open(root);
    if (!store) qb::die(store.error().message());
    auto delegate = store->load_by_name(qb::kDelegateName);
    if (!delegate) qb::die(delegate.error().message());
    // The growth of the peak above the resident size when the call starts;
    // without a reset, of the process's peak so far (which may hide it).
    const bool reset = reset_peak();
    const long before = reset ? status_kib("VmRSS:") : peak_rss_kib();
    auto active = quorix::canonical::active_for_delegate(*store, *delegate);
    const long after = reset ? status_kib("VmHWM:") : peak_rss_kib();
    std::printf("%ld %ld %d\n", before, after, active ? 1 : 0);
    return 0;
}

std::string self_path() {
    std::vector<char> buf(4096);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) qb::die("cannot find the running executable");
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

const qb::BenchStore& memory_store() {
    static const qb::BenchStore built = qb::build_store(qb::scratch_dir() / "store-memory", kCertificates, false);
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
        if (!(in >> before >> after >> count) || count != 1) qb::die("the measuring child found no active grant");
    }
    const double grown = static_cast<double>(after - before) * 1024.0;
    state.counters["peak_bytes"] = grown;
    state.counters["peak_rss_bytes"] = static_cast<double>(after) * 1024.0;
    state.counters["disk_bytes"] = static_cast<double>(built.certificate_bytes);
    state.counters["ratio"] = grown / static_cast<double>(built.certificate_bytes);
    state.counters["certificates"] = static_cast<double>(kCertificates);
}

void BM_ActiveForDelegatePeakMemory(benchmark::State& state) { measure_in_child(state, "--measure-active"); }
BENCHMARK(BM_ActiveForDelegatePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
#if QUORIX_BENCH_HAS_LOOKUP
    if (argc == 3 && std::strcmp(argv[1], "--measure-active") == 0) return measure_active(argv[2]);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
