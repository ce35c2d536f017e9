// The C++ side of the Python package's speed row: the same call that
// Store.active_grant makes, timed the same way.
//
//   quorix_python_bench_reference STORE DELEGATE CALLS
//
// Opens the store, loads DELEGATE once, then calls active_for_delegate
// CALLS times and prints the thread CPU time per call in nanoseconds as one
// JSON object {"ns_per_call": ..., "calls": ..., "active": ...}.

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/store.hpp"

namespace {

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quorix_python_bench_reference STORE DELEGATE CALLS\n";
        return 2;
    }
    int calls = 0;
    const std::string_view text(argv[3]);
    if (std::from_chars(text.data(), text.data() + text.size(), calls).ec != std::errc() || calls <= 0) {
        std::cerr << "CALLS must be a positive number\n";
        return 2;
    }
    auto store = quorix::identity::IdentityStore::open(argv[1]);
    if (!store) {
        std::cerr << store.error().message() << '\n';
        return 2;
    }
    auto delegate = store->load_by_name(argv[2]);
    if (!delegate) {
        std::cerr << delegate.error().message() << '\n';
        return 2;
    }
    bool active = false;
    const double start = thread_cpu_ns();
    for (int i = 0; i < calls; ++i) {
        auto grant = quorix::canonical::active_for_delegate(*store, *delegate);
        active = grant.has_value();
    }
    const double elapsed = thread_cpu_ns() - start;
    std::cout << quorix::Json{{"ns_per_call", elapsed / calls}, {"calls", calls}, {"active", active}}.dump() << '\n';
    return 0;
}
