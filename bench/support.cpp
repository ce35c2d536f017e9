#include "support.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "quorix/identity/codec.hpp"
#include "quorix/identity/delegation.hpp"

#if QUORIX_BENCH_HAS_CERTIFICATES
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/proof.hpp"
#endif
#if QUORIX_BENCH_HAS_LOOKUP
#include "quorix/canonical/stored_delegation.hpp"
#endif

namespace quorix_bench {

namespace id = quorix::identity;

void die(const std::string& message) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", message.c_str());
    std::exit(2);
}

namespace {

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary directory");
        path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

[[maybe_unused]] void write_file(const std::filesystem::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
        die("cannot write " + path.string());
}

}  // namespace

std::filesystem::path scratch_dir() {
    static Scratch scratch;
    return scratch.path;
}

const World& world() {
    static const World w = [] {
        auto issuer_keys = id::KeyPair::generate();
        auto issuer = id::Identity::create("issuer", issuer_keys.public_key());
        auto agent_keys = id::KeyPair::generate();
        auto agent = id::Identity::builder(kDelegateName)
                         .identity_type(id::IdentityType::Agent)
                         .public_key(agent_keys.public_key())
                         .delegated_by(issuer.id)
                         .build();
        if (!agent) die(agent.error().message());
        return World{std::move(issuer_keys), std::move(issuer), std::move(*agent)};
    }();
    return w;
}

const std::vector<id::Identity>& agents(std::size_t count) {
    static std::mutex mutex;
    static std::vector<id::Identity> made;
    std::lock_guard lock(mutex);
    while (made.size() < count) {
        auto keys = id::KeyPair::generate();
        auto agent = id::Identity::builder("agent-" + std::to_string(made.size()))
                         .identity_type(id::IdentityType::Agent)
                         .public_key(keys.public_key())
                         .delegated_by(world().issuer.id)
                         .build();
        if (!agent) die(agent.error().message());
        made.push_back(std::move(*agent));
    }
    return made;
}

void plain_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                  std::span<const std::uint8_t> message) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) die("plain verification failed");
}

void sodium_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                   std::span<const std::uint8_t> message) {
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0)
        die("plain libsodium verification failed");
}

std::string many_small_objects(std::size_t size) {
    std::string out = "[";
    for (std::uint64_t i = 0;; ++i) {
        std::string item = "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(i) +
                           "\",\"ok\":" + (i % 2 == 0 ? "true" : "false") + ",\"tags\":[\"a\",\"b\"],\"v\":null}";
        // Room for the separator, this item and the closing bracket.
        if (out.size() + 1 + item.size() + 1 > size) break;
        if (i != 0) out.push_back(',');
        out += item;
    }
    out.append(size - out.size() - 1, ' ');
    out.push_back(']');
    return out;
}

#if QUORIX_BENCH_HAS_CERTIFICATES
quorix::Json typical_certificate(id::UtcInstant issued) { return typical_certificate_for(world().agent, issued); }

quorix::Json typical_certificate_for(const id::Identity& delegate, id::UtcInstant issued) {
    const World& w = world();
    auto scope = id::DelegationScope::builder()
                     .permission(id::DelegationPermission::Record)
                     .project("acme/project")
                     .server(kStagingServer)
                     .view("review/*")
                     .build();
    auto delegation = id::Delegation::create(w.issuer, delegate, std::move(scope));
    delegation.id = id::DelegationId::from_delegation_data(w.issuer.id, delegate.id, issued);
    delegation.issued = issued;
    delegation.expires = id::utc_now() + std::chrono::hours(24);
    return quorix::canonical::mint(w.issuer, w.issuer_keys, delegation);
}

PlainInput plain_input(const quorix::Json& document) {
    PlainInput in{};
    const auto key = id::PublicKey::from_did_key(document.at("delegatorKey").get<std::string>());
    if (!key) die(key.error().message());
    in.key = key->as_bytes();
    const auto signature =
        quorix::canonical::decode_proof_value(document.at("proof").at("proofValue").get<std::string>());
    if (!signature) die(signature.error().message());
    in.signature = signature->as_bytes();
    in.message = quorix::canonical::canonicalize(quorix::canonical::signing_view(document));
    return in;
}
#endif

#if QUORIX_BENCH_HAS_LOOKUP
BenchStore build_store(const std::filesystem::path& root, std::size_t count, bool keep_plain) {
    const World& w = world();
    auto store = id::IdentityStore::open(root);
    if (!store) die(store.error().message());
    if (auto saved = store->save(w.issuer); !saved) die(saved.error().message());
    if (auto saved = store->save(w.agent); !saved) die(saved.error().message());

    std::filesystem::create_directories(store->delegations_dir());
    BenchStore out;
    out.root = root;
    out.count = count;
    // Whole seconds, one apart, all in the past.
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(count + 60);
    for (std::size_t i = 0; i < count; ++i) {
        const id::UtcInstant issued = base + std::chrono::seconds(i);
        const quorix::Json document = typical_certificate(issued);
        auto text = quorix::canonical::encode_for_storage(document);
        if (!text) die(text.error().message());
        const std::string stored_id =
            id::DelegationId::from_delegation_data(w.issuer.id, w.agent.id, issued).to_base32();
        // Written directly where save_delegation puts it, without its flushes
        // to stable storage, so that building 10,000 files stays quick.
        write_file(store->delegation_path(stored_id), *text);
        out.certificate_bytes += text->size();
        if (keep_plain) out.plain.push_back(plain_input(document));
    }
    return out;
}

void journal_store(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    auto store = id::IdentityStore::open(root);
    if (!store) die(store.error().message());
    // Past the clock tick of the last file written.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& [stored_id, text] : files) {
        const auto document = quorix::Json::parse(text);
        store->note_delegation_file(stored_id, text, document.at("delegate").get<std::string>());
    }
}

BenchStore build_shared_store(const std::filesystem::path& root, std::size_t delegates, std::size_t per_delegate,
                              std::size_t saved_agents, bool journaled) {
    const World& w = world();
    const auto& all = agents(std::max(delegates, saved_agents));
    auto store = id::IdentityStore::open(root);
    if (!store) die(store.error().message());
    if (auto saved = store->save(w.issuer); !saved) die(saved.error().message());
    for (std::size_t d = 0; d < saved_agents; ++d) {
        if (auto saved = store->save(all[d]); !saved) die(saved.error().message());
    }
    std::filesystem::create_directories(store->delegations_dir());
    BenchStore out;
    out.root = root;
    out.count = delegates * per_delegate;
    const auto base = id::utc_now().floor_seconds() - std::chrono::seconds(out.count + 60);
    std::vector<std::pair<std::string, std::string>> written;
    for (std::size_t i = 0; i < out.count; ++i) {
        const id::Identity& delegate = all[i % delegates];
        const id::UtcInstant issued = base + std::chrono::seconds(i);
        const quorix::Json document = typical_certificate_for(delegate, issued);
        auto text = quorix::canonical::encode_for_storage(document);
        if (!text) die(text.error().message());
        const std::string stored_id =
            id::DelegationId::from_delegation_data(w.issuer.id, delegate.id, issued).to_base32();
        write_file(store->delegation_path(stored_id), *text);
        out.certificate_bytes += text->size();
        if (i % delegates == 0) out.plain.push_back(plain_input(document));
        if (journaled) written.emplace_back(stored_id, std::move(*text));
    }
    if (journaled) journal_store(root, written);
    return out;
}

const BenchStore& shared_store_of(std::size_t delegates, std::size_t per_delegate, bool journaled) {
    static std::mutex mutex;
    static std::map<std::tuple<std::size_t, std::size_t, bool>, std::unique_ptr<BenchStore>> stores;
    std::lock_guard lock(mutex);
    auto& slot = stores[{delegates, per_delegate, journaled}];
    if (!slot) {
        slot = std::make_unique<BenchStore>(
            build_shared_store(scratch_dir() / ("shared-" + std::to_string(delegates) + "x" +
                                                std::to_string(per_delegate) + (journaled ? "-journaled" : "")),
                               delegates, per_delegate, 0, journaled));
    }
    return *slot;
}

const BenchStore& store_of(std::size_t count) {
    static std::mutex mutex;
    static std::map<std::size_t, std::unique_ptr<BenchStore>> stores;
    std::lock_guard lock(mutex);
    auto& slot = stores[count];
    if (!slot) {
        slot =
            std::make_unique<BenchStore>(build_store(scratch_dir() / ("store-" + std::to_string(count)), count, true));
    }
    return *slot;
}
#endif

}  // namespace quorix_bench
