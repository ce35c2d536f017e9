#pragma once

// The signing and checking step shared by certificates and revocations.
//
// Signing stamps "attributedTo", "contentHash" and "proof" onto an object.
// The content hash covers the object without "proof" and "contentHash" (the
// hashing view); the Ed25519 signature is made directly over the UTF-8 bytes
// of the RFC 8785 canonical text of the object without "proof" (the signing
// view). The proof object names the cryptosuite "eddsa-jcs-2022", but no proof
// configuration is hashed or signed: proofs made here are not interchangeable
// with proofs of the W3C cryptosuite algorithm.

#include <string>
#include <string_view>

#include "quorix/canonical/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/signing.hpp"

namespace quorix::canonical {

// A copy of the value without its "proof" member (a non-object is copied
// unchanged).
Json signing_view(const Json& value);

// A copy of the value without its "proof" and "contentHash" members (a
// non-object is copied unchanged).
Json hashing_view(const Json& value);

// Adds "attributedTo" (the signer's product DID, unless a non-empty string is
// already there), "contentHash" and "proof", replacing earlier ones. The
// identity names the signer; the key pair's secret signs. Whether the two
// belong together is not checked. A value that is not an object comes back
// unchanged. Cannot fail: the value must have a canonical text (every text
// UTF-8, see check_canonical_text), or the process stops in canonicalize.
Json attest_value(Json value, const identity::Identity& identity, const identity::KeyPair& key_pair);

// Checks, in order: object, string "contentHash", content hash, proof object,
// proof metadata, proof value, signature over the signing view with `key`,
// and that the verification method's DID names `key`.
CanonicalResult<void> verify_value(const Json& value, const identity::PublicKey& key);

// "z" followed by the base58btc text of the 64 signature bytes.
std::string encode_proof_value(const identity::Signature& signature);

// The inverse of encode_proof_value.
CanonicalResult<identity::Signature> decode_proof_value(std::string_view text);

}  // namespace quorix::canonical
