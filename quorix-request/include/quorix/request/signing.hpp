#pragma once

// Signing a request as the delegate of a grant (RFC 9421, alg "ed25519").
//
// The signature, labelled "quorix", covers "@method", "@target-uri",
// "content-digest" when the request has a body, and the grant field
// ("quorix-grant"), with the parameters created, expires, nonce (16 random
// bytes, base64url), alg="ed25519", keyid (the delegate's did:key) and
// tag="quorix-grant":
//
//   Quorix-Grant: eyJAY29udGV4dCI6...
//   Content-Digest: sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:
//   Signature-Input: quorix=("@method" "@target-uri" "content-digest" "quorix-grant");created=1700000000;expires=1700000060;nonce="...";alg="ed25519";keyid="did:key:z6Mk...";tag="quorix-grant"
//   Signature: quorix=:...:

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/identity/keypair.hpp"
#include "quorix/identity/signing.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/request/error.hpp"
#include "quorix/request/grant_field.hpp"
#include "quorix/request/message.hpp"

namespace quorix::request {

inline constexpr std::string_view kSignatureLabel = "quorix";
inline constexpr std::string_view kSignatureTag = "quorix-grant";
inline constexpr std::string_view kAlgorithm = "ed25519";
inline constexpr std::chrono::seconds kDefaultValidity{60};
// The longest a signature may be valid; verifiers refuse longer ones.
inline constexpr std::chrono::seconds kMaxValidity{300};

struct SignOptions {
    std::optional<identity::UtcInstant> created;  // now, in whole seconds, when not given
    std::chrono::seconds validity = kDefaultValidity;
    std::optional<std::string> nonce;  // 16 random bytes in base64url when not given
};

// One grant held by its delegate, ready to sign any number of requests.
// Borrows the key pair, which must outlive it.
class GrantPresenter {
public:
    // Checks once that `certificate_text` is admitted, verifies
    // self-contained and names `delegate_key`'s public key as its delegate;
    // the error says which failed. Neither expiry nor trust is checked: the
    // server decides those.
    static RequestResult<GrantPresenter> create(const identity::KeyPair& delegate_key,
                                                std::string_view certificate_text);

    // The header fields to add to the request: Quorix-Grant, Content-Digest
    // when the body is not empty, Signature-Input and Signature, in that
    // order. Errors: a request of the wrong shape (check_request_shape), a
    // target URI that parse_target_uri refuses, a validity outside 1 s to
    // kMaxValidity, or a nonce that is not printable ASCII.
    RequestResult<std::vector<HttpField>> sign(const HttpRequest& request, const SignOptions& options = {}) const;

    const identity::Delegation& delegation() const noexcept { return delegation_; }
    const std::string& grant_field() const noexcept { return grant_field_; }

private:
    GrantPresenter(const identity::KeyPair& key, identity::Delegation delegation, std::string grant_field)
        : signer_(key),
          delegation_(std::move(delegation)),
          grant_field_(std::move(grant_field)),
          keyid_(key.public_key().to_did_key()) {}

    identity::Signer signer_;
    identity::Delegation delegation_;
    std::string grant_field_;
    std::string keyid_;
};

}  // namespace quorix::request
