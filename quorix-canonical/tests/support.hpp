#pragma once

// Helpers shared by the canonical-library tests.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "quorix/canonical/error.hpp"
#include "quorix/canonical/proof.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"

namespace quorix::canonical {

// Lets GoogleTest show errors as text.
inline void PrintTo(const CanonicalError& error, std::ostream* out) { *out << error.message(); }

}  // namespace quorix::canonical

namespace quorix::canonical::test {

// An identity together with the key pair that signs for it.
struct Party {
    identity::KeyPair key_pair;
    identity::Identity identity;

    explicit Party(std::string name)
        : key_pair(identity::KeyPair::generate()),
          identity(identity::Identity::create(std::move(name), key_pair.public_key())) {}

    const identity::PublicKey& public_key() const { return key_pair.public_key(); }
    std::string did() const { return identity.id.to_did(); }
};

// Signs a document again after it was edited, as its signer would.
inline Json resign(Json document, const Party& signer) {
    return attest_value(std::move(document), signer.identity, signer.key_pair);
}

template <class T>
CanonicalError error_of(const CanonicalResult<T>& result) {
    if (result.has_value()) {
        ADD_FAILURE() << "expected an error, got a value";
        return CanonicalError::lift("<no error>");
    }
    return result.error();
}

}  // namespace quorix::canonical::test
