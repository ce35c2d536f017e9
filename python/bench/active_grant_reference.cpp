// The C++ side of the Python package's speed row: the same call that
// Store.active_grant makes, timed the same way.
//
//   quorix_python_bench_reference populate STORE N
//   quorix_python_bench_reference time STORE DELEGATE CALLS
//
// populate writes the identities "issuer" and "runner" and N certificates
// from the one to the other, issued one second apart in the past and
// expiring in a day, the way the quorix command files them (mint, verify,
// storage text, save under the identifier).
//
// time opens the store, loads DELEGATE once, then calls active_for_delegate
// CALLS times and prints the thread CPU time per call in nanoseconds as one
// JSON object {"ns_per_call": ..., "calls": ..., "active": ...}.

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/store.hpp"

namespace {

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

namespace id = quorix::identity;
namespace qc = quorix::canonical;

int positive(std::string_view text) {
    int n = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc() || n <= 0) {
        return 0;
    }
    return n;
}

int populate(const id::IdentityStore& store, int count) {
    id::KeyPair issuer_keys = id::KeyPair::generate();
    id::KeyPair runner_keys = id::KeyPair::generate();
    auto issuer = id::Identity::builder("issuer").public_key(issuer_keys.public_key()).build();
    auto runner = id::Identity::builder("runner")
                      .public_key(runner_keys.public_key())
                      .identity_type(id::IdentityType::Agent)
                      .build();
    if (!issuer || !runner || !store.save_with_secret(*issuer, issuer_keys.secret()) ||
        !store.save_with_secret(*runner, runner_keys.secret())) {
        std::cerr << "cannot save the identities\n";
        return 2;
    }
    const id::UtcInstant now = id::utc_now().floor_seconds();
    for (int i = 0; i < count; ++i) {
        auto scope =
            id::DelegationScope::builder().permission(id::DelegationPermission::Push).project("acme/*").build();
        auto delegation = id::Delegation::create(*issuer, *runner, std::move(scope));
        delegation.issued = now - std::chrono::seconds(count - i);
        delegation.id = id::DelegationId::from_delegation_data(issuer->id, runner->id, delegation.issued);
        delegation.expires = now + std::chrono::hours(24);
        const quorix::Json document = qc::mint(*issuer, issuer_keys, delegation);
        auto verified = qc::verify(document, issuer->public_key);
        auto text = qc::encode_for_storage(document);
        if (!verified || !text || !store.save_delegation(verified->id.to_base32(), *text)) {
            std::cerr << "cannot file certificate " << i << '\n';
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (!((mode == "populate" && argc == 4) || (mode == "time" && argc == 5))) {
        std::cerr << "usage: quorix_python_bench_reference populate STORE N\n"
                     "       quorix_python_bench_reference time STORE DELEGATE CALLS\n";
        return 2;
    }
    auto store = id::IdentityStore::open(argv[2]);
    if (!store) {
        std::cerr << store.error().message() << '\n';
        return 2;
    }
    if (mode == "populate") {
        const int count = positive(argv[3]);
        return count > 0 ? populate(*store, count) : 2;
    }
    const int calls = positive(argv[4]);
    if (calls == 0) {
        std::cerr << "CALLS must be a positive number\n";
        return 2;
    }
    auto delegate = store->load_by_name(argv[3]);
    if (!delegate) {
        std::cerr << delegate.error().message() << '\n';
        return 2;
    }
    bool active = false;
    const double start = thread_cpu_ns();
    for (int i = 0; i < calls; ++i) {
        auto grant = qc::active_for_delegate(*store, *delegate);
        active = grant.has_value();
    }
    const double elapsed = thread_cpu_ns() - start;
    std::cout << quorix::Json{{"ns_per_call", elapsed / calls}, {"calls", calls}, {"active", active}}.dump() << '\n';
    return 0;
}
