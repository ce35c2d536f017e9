// 7. Presenting a grant with a request: verifying a signed request with its
// certificate cached and uncached, and signing one, each against the bare
// libsodium operation on the same signature base (the bytes the request's
// signature covers: for verification, the base of the very request
// verified, so that both read bytes equally far from the cache), timed
// interleaved by the thread's CPU time. Verification also with the
// revocation check of a server's store that keeps 1,000 revocations of
// grants it never held.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <time.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/request/signing.hpp"
#include "quorix/request/structured_fields.hpp"
#include "quorix/request/verification.hpp"
#include "support.hpp"

namespace {

// How many revocations of grants it never held the server's store keeps:
// the check finds a grant's by name, so the figure does not grow with it.
constexpr std::size_t kServerStoreRevocations = 1000;

namespace id = quorix::identity;
namespace rq = quorix::request;
namespace qb = quorix_bench;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An issuer, a delegate with its grant, and requests signed ahead of time:
// each verification needs a nonce of its own.
struct RequestWorld {
    id::KeyPair issuer_keys = id::KeyPair::generate();
    id::Identity issuer = id::Identity::create("alice", issuer_keys.public_key());
    id::KeyPair delegate_keys = id::KeyPair::generate();
    id::Identity delegate = id::Identity::create("build-bot", delegate_keys.public_key());
    std::string certificate;
    std::unique_ptr<rq::GrantPresenter> presenter;
    rq::HttpRequest unsigned_request;
    std::vector<rq::HttpRequest> signed_requests;
    rq::VerifyPolicy policy;
    // Each signed request's signature base and signature, for the bare
    // verification of the same bytes.
    std::vector<std::string> bases;
    std::vector<std::array<std::uint8_t, 64>> signatures;
    std::array<std::uint8_t, 64> sodium_secret{};  // seed and public key, as libsodium keeps them

    RequestWorld() {
        auto scope = id::DelegationScope::builder()
                         .permission(id::DelegationPermission::Record)
                         .server(qb::kStagingServer)
                         .project("acme/project")
                         .view("review/*")
                         .build();
        auto delegation = id::Delegation::create(issuer, delegate, std::move(scope));
        delegation.expires = delegation.issued + std::chrono::hours(24);
        auto text = quorix::canonical::encode_for_storage(quorix::canonical::mint(issuer, issuer_keys, delegation));
        if (!text) qb::die("the grant cannot be encoded");
        certificate = *text;
        auto made = rq::GrantPresenter::create(delegate_keys, certificate);
        if (!made) qb::die("the grant cannot be presented: " + made.error().message());
        presenter = std::make_unique<rq::GrantPresenter>(std::move(*made));
        unsigned_request.method = "POST";
        unsigned_request.target_uri = std::string(qb::kStagingServer) + "/projects/acme/project/changes?view=review/1";
        unsigned_request.fields = {{"Content-Type", "application/json"}, {"User-Agent", "build-bot/1.0"}};
        unsigned_request.body = R"({"change":{"id":42,"files":["src/main.cpp","README.md"],"message":"fix"}})";
        policy.trusted_issuers = {issuer_keys.public_key()};
        policy.permission = id::DelegationPermission::Record;
        policy.project = "acme/project";
        policy.view = "review/1";
        for (int i = 0; i < 512; ++i) signed_requests.push_back(sign());

        for (const auto& request : signed_requests) {
            auto input = rq::sf::parse_dictionary(*rq::field_value(request, "signature-input"));
            auto sig = rq::sf::parse_dictionary(*rq::field_value(request, "signature"));
            auto target = rq::parse_target_uri(request.target_uri);
            if (!input || !sig || !target) qb::die("the signed request does not parse");
            bases.push_back(*rq::signature_base(request, *target, input->front().list));
            std::array<std::uint8_t, 64> bytes{};
            std::copy(sig->front().item.value.text.begin(), sig->front().item.value.text.end(), bytes.begin());
            signatures.push_back(bytes);
        }
        std::array<std::uint8_t, 32> public_key{};
        crypto_sign_seed_keypair(public_key.data(), sodium_secret.data(), delegate_keys.secret().as_bytes().data());
    }

    rq::HttpRequest sign() const {
        auto fields = presenter->sign(unsigned_request);
        if (!fields) qb::die("the request cannot be signed: " + fields.error().message());
        rq::HttpRequest out = unsigned_request;
        out.fields.insert(out.fields.end(), fields->begin(), fields->end());
        return out;
    }

    std::span<const std::uint8_t> base_bytes(std::size_t i) const {
        return {reinterpret_cast<const std::uint8_t*>(bases[i].data()), bases[i].size()};
    }
};

const RequestWorld& request_world() {
    static const RequestWorld world;
    return world;
}

void bare_verify(const RequestWorld& w, std::size_t i) {
    const auto message = w.base_bytes(i);
    if (crypto_sign_verify_detached(w.signatures[i].data(), message.data(), message.size(),
                                    w.delegate_keys.public_key().as_bytes().data()) != 0) {
        qb::die("the bare verification failed");
    }
}

void bare_sign(const RequestWorld& w) {
    std::array<std::uint8_t, 64> out{};
    const auto message = w.base_bytes(0);
    crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), w.sodium_secret.data());
    benchmark::DoNotOptimize(out);
}

// Subject and reference alternately, each timed by the thread's CPU time;
// `between` runs untimed after each pair.
template <class Subject, class Reference, class Between>
void interleaved(benchmark::State& state, Subject&& subject, Reference&& reference, Between&& between) {
    double subject_total = 0;
    double reference_total = 0;
    for (auto _ : state) {
        const double t0 = cpu_seconds();
        subject();
        const double t1 = cpu_seconds();
        reference();
        const double t2 = cpu_seconds();
        subject_total += t1 - t0;
        reference_total += t2 - t1;
        state.SetIterationTime(t1 - t0);
        between();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ratio"] = subject_total / reference_total;
    state.counters["ref_ns"] = reference_total / n * 1e9;
    state.counters["unit_ns"] = subject_total / n * 1e9;
}

// Verifies the signed requests in turn under `policy`, with a certificate
// cache when `cached`.
void verify_requests(benchmark::State& state, const rq::VerifyPolicy& policy, bool cached) {
    const RequestWorld& w = request_world();
    // The requests were signed before the caches are made; no verifier saw
    // them before.
    const auto fresh_cache = [] {
        return std::make_unique<rq::ReplayCache>(rq::ReplayCache::kDefaultCapacity, id::UtcInstant());
    };
    auto replay = fresh_cache();
    rq::CertificateCache cache;
    std::size_t next = 0;
    interleaved(
        state,
        [&] {
            const rq::RequestVerifier verifier(*replay, cached ? &cache : nullptr);
            const rq::Verdict verdict = verifier.verify(w.signed_requests[next], policy);
            if (!verdict.allowed()) qb::die("the signed request is refused: " + verdict.reason);
        },
        [&] { bare_verify(w, next); },
        [&] {
            if (++next == w.signed_requests.size()) {
                next = 0;
                replay = fresh_cache();
            }
        });
}

// A server's store: the issuer's identity, no certificate, and as many
// revocations of other grants kept aside as a store keeps. Its check of a
// presented grant finds the grant's marker and kept revocation by name.
struct ServerStore {
    std::optional<id::IdentityStore> store;
    std::optional<rq::StoreRevocations> revocations;

    ServerStore() {
        const RequestWorld& w = request_world();
        auto opened = id::IdentityStore::open(qb::scratch_dir() / "server-store");
        if (!opened) qb::die("the server's store cannot be opened: " + opened.error().message());
        store.emplace(std::move(*opened));
        if (!store->add_public_identity(w.issuer)) qb::die("the issuer cannot be saved");
        const id::UtcInstant base = id::utc_now() - std::chrono::hours(48);
        for (std::size_t i = 0; i < kServerStoreRevocations; ++i) {
            const auto other = id::DelegationId::from_delegation_data(
                w.issuer.id, w.delegate.id, base + std::chrono::seconds(static_cast<long>(i)));
            auto prepared = quorix::canonical::prepare_revocation(
                quorix::canonical::mint_revocation(w.issuer, w.issuer_keys, other, std::nullopt).dump());
            if (!prepared) qb::die("the revocation cannot be read");
            auto kept = quorix::canonical::import_revocation(*store, std::move(*prepared));
            if (!kept) qb::die("the revocation cannot be kept: " + kept.error().message());
        }
        revocations.emplace(*store);
    }
};

void verify_with_server_store(benchmark::State& state) {
    const RequestWorld& w = request_world();
    static const ServerStore server;
    rq::VerifyPolicy policy = w.policy;
    policy.revocations = &*server.revocations;
    verify_requests(state, policy, true);
}

void BM_RequestVerifyCached(benchmark::State& state) { verify_requests(state, request_world().policy, true); }
BENCHMARK(BM_RequestVerifyCached)->UseManualTime();

void BM_RequestVerifyUncached(benchmark::State& state) { verify_requests(state, request_world().policy, false); }
BENCHMARK(BM_RequestVerifyUncached)->UseManualTime();

void BM_RequestVerifyServerStore(benchmark::State& state) { verify_with_server_store(state); }
BENCHMARK(BM_RequestVerifyServerStore)->UseManualTime();

void BM_RequestSign(benchmark::State& state) {
    const RequestWorld& w = request_world();
    interleaved(
        state, [&] { benchmark::DoNotOptimize(w.presenter->sign(w.unsigned_request)); }, [&] { bare_sign(w); }, [] {});
}
BENCHMARK(BM_RequestSign)->UseManualTime();

}  // namespace
