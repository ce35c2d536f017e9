#pragma once

// The issuers a store trusts: "feeds/trusted-issuers.toml", one [[issuer]]
// table (`label`, `did_key`, `identity`, and `checkpoints_by` when it names
// anyone) each. A feed imports only their certificates, and once the list
// names anyone, the store's own answers (which grant is active, whether one
// allows something, which one a request presents) count only their grants;
// a store without the file, or with an empty list, counts every issuer.
//
// The file is a side record of the store (IdentityStore::read_side_record):
// read bounded, without blocking, only when the store's owner could have
// written it, and replaced atomically. A key this library does not write,
// a value of the wrong type, a did_key and identity that do not belong
// together, or a checkpoint signer that is not a did:key text, is a
// Serialization error whose text names the file ("FILE: `key` ..."):
// nothing is guessed. Writers that read, change and write back the list
// hold the lock of "feeds/" (lock_side_records).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/identity/error.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::identity {

inline constexpr std::string_view kTrustedIssuersDir = "feeds";
inline constexpr std::string_view kTrustedIssuersFile = "trusted-issuers.toml";

struct TrustedIssuer {
    std::string label;     // the name it was added by (a store identity's name), or the did:key text
    std::string did_key;   // its public key
    std::string identity;  // its did:quorix identifier (derived from the key)
    // did:key texts of the keys that may sign checkpoints of this issuer's
    // feed chains besides its own: for a fleet whose person is not always
    // online, a service host's key. Such a key signs nothing else that
    // counts: grants, revocations and chain entries verify only against
    // the issuer's own key. Not counted by counted_issuers().
    std::vector<std::string> checkpoint_signers;
};

// The path of the list, for messages.
std::string trusted_issuers_path(const IdentityStore& store);

// The list as written; empty when there is no file. The store's error when
// the file cannot be read; Serialization (see above) for one that is not
// such a list.
IdentityResult<std::vector<TrustedIssuer>> read_trusted_issuers(const IdentityStore& store);

// Replaces the list; the store's error.
IdentityResult<void> write_trusted_issuers(const IdentityStore& store, const std::vector<TrustedIssuer>& issuers);

// The keys of the issuers whose grants this store's answers count: the
// list's keys, or nothing (every issuer counts) when the list is empty or
// missing. The errors of read_trusted_issuers: a list that cannot be read
// counts nobody, and the caller must refuse to answer.
IdentityResult<std::optional<std::vector<PublicKey>>> counted_issuers(const IdentityStore& store);

}  // namespace quorix::identity
