#pragma once

// What the benchmarks share: one issuer and one agent made per process, the
// typical certificate they exchange, stores of N certificates built once per
// process and N, and plain OpenSSL and libsodium Ed25519 verifications to
// compare with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"

#if __has_include("quorix/canonical/delegation.hpp")
#define QUORIX_BENCH_HAS_CERTIFICATES 1
#else
#define QUORIX_BENCH_HAS_CERTIFICATES 0
#endif

#if __has_include("quorix/canonical/stored_delegation.hpp")
#define QUORIX_BENCH_HAS_LOOKUP 1
#else
#define QUORIX_BENCH_HAS_LOOKUP 0
#endif

namespace quorix_bench {

// The delegate name the lookup worker asks for.
inline constexpr const char* kDelegateName = "issuer+runner";
inline constexpr const char* kStagingServer = "https://staging.quorix.example.org";

struct World {
    quorix::identity::KeyPair issuer_keys;
    quorix::identity::Identity issuer;
    quorix::identity::Identity agent;
};

// Made on first use; lives for the process.
const World& world();

// Further agents of the issuer ("agent-0", "agent-1", ...), for stores
// shared by many delegates; made on first use, `count` at least.
const std::vector<quorix::identity::Identity>& agents(std::size_t count);

// Stops the process with a message (benchmarks have no error channel).
[[noreturn]] void die(const std::string& message);

// A directory under the system's temporary directory, removed with its
// contents at process exit.
std::filesystem::path scratch_dir();

// A plain Ed25519 verification with OpenSSL alone: the key object is made
// from the 32 raw bytes, the signature checked over the message, everything
// freed. Stops the process if the signature does not verify.
void plain_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                  std::span<const std::uint8_t> message);

// The same with libsodium alone (crypto_sign_verify_detached on the raw
// bytes). Stops the process if the signature does not verify.
void sodium_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                   std::span<const std::uint8_t> message);

// JSON documents of many small objects: an array of records like
// {"id":7,"name":"item-7","ok":true,"tags":["a","b"],"v":null}, padded with
// blanks to exactly `size` bytes.
std::string many_small_objects(std::size_t size);

#if QUORIX_BENCH_HAS_CERTIFICATES
// A certificate like the scenario fixture's: permission record, project
// "acme/project", the staging server, views "review/*", a day to expiry.
quorix::Json typical_certificate(quorix::identity::UtcInstant issued);
// The same, addressed to `delegate`.
quorix::Json typical_certificate_for(const quorix::identity::Identity& delegate, quorix::identity::UtcInstant issued);

// The bytes a plain verification of `document` needs.
struct PlainInput {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 64> signature;
    std::string message;  // canonical text of the signing view
};
PlainInput plain_input(const quorix::Json& document);
#endif

#if QUORIX_BENCH_HAS_LOOKUP
struct BenchStore {
    std::filesystem::path root;
    std::size_t count = 0;
    std::uintmax_t certificate_bytes = 0;  // total size of the certificate files
    std::vector<PlainInput> plain;         // one per certificate, in store order
};
// A store holding the issuer, the agent and `count` certificates for the
// agent, issued one second apart; built once per process and count.
const BenchStore& store_of(std::size_t count);
// Builds the store at `root` (which must not exist yet).
BenchStore build_store(const std::filesystem::path& root, std::size_t count, bool keep_plain);
// A store shared by `delegates` agents (agents()), `per_delegate`
// certificates each, issued one second apart and taking turns, and the
// identities of the issuer and of the first `saved_agents` agents. The
// plain inputs are those of agents()[0]'s certificates.
// With `journaled`, every file is then recorded in the delegate journal as
// the store's writers record what they write (once the file system's clock
// is past the files, so that no entry is racily clean).
BenchStore build_shared_store(const std::filesystem::path& root, std::size_t delegates, std::size_t per_delegate,
                              std::size_t saved_agents, bool journaled = false);
// Built once per process and shape, without the agents' identities, with
// or without the delegate journal.
const BenchStore& shared_store_of(std::size_t delegates, std::size_t per_delegate, bool journaled = true);
// Records every certificate file of the store at `root` in its delegate
// journal, as their writers would have.
void journal_store(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& files);
#endif

}  // namespace quorix_bench
