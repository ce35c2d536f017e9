#pragma once

// What the Python package does with the libraries, written without Python
// objects so that it runs with the interpreter lock released. Each operation
// follows the quorix command for the same task; failures come back as
// values, raised by the caller once it holds the lock again.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/grant_check.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/request/message.hpp"

namespace quorix::python {

struct Failure {
    ErrorClass kind = ErrorClass::Error;
    std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(ErrorClass kind, std::string message) {
    return std::unexpected(Failure{kind, std::move(message)});
}

// Raises the failure as its Python exception (the interpreter lock held).
[[noreturn]] void raise_failure(const Failure& failure);

// The store at `root`. Without `create` only an existing store (a directory
// holding config.toml), and nothing is written: NotFoundError for a
// missing directory or one that is not a store. With `create` also a new
// store in a missing or empty directory; StoreError for a directory that
// holds other files.
Outcome<identity::IdentityStore> open_store(const std::filesystem::path& root, bool create);
// The store directory under the command line's rule, without an explicit
// one; StoreError when the environment names none. It reads the process
// environment, which Python threads change under the interpreter lock: call
// it with the lock held.
Outcome<std::filesystem::path> default_store_location();

// NotFoundError "Identity not found: NAME" for an unknown name.
Outcome<identity::Identity> find_identity(const identity::IdentityStore& store, std::string_view name);
Outcome<std::vector<identity::Identity>> list_identities(const identity::IdentityStore& store);
// The identity of the store whose did:quorix text is `did`.
Outcome<identity::Identity> find_identity_by_did(const identity::IdentityStore& store, std::string_view did);

struct NewIdentity {
    std::string name;
    bool agent = false;
    std::optional<std::string> email;
    std::optional<std::string> delegated_by;  // the name of an identity of the store
    std::optional<std::string> usage;
    bool allow_confusable = false;  // a name that looks like another identity's
};
// A fresh key pair, saved with its secret key (protected when a password is
// given).
Outcome<identity::Identity> create_identity(const identity::IdentityStore& store, const NewIdentity& request,
                                            std::optional<std::string_view> password);

// InvalidArgument "unknown permission 'x' (expected one of ...)".
Outcome<identity::DelegationPermission> read_permission(std::string_view name);

struct GrantRequest {
    identity::DelegationScope scope;
    std::optional<std::chrono::microseconds> expires_in;
    std::optional<std::string> software_agent;
};
// Issued now by `issuer` to `delegate`, minted, checked against the issuer's
// key, encoded for storage and saved under its identifier; never replacing
// a stored certificate or a revoked one (the grant is then minted again in
// the next second). With the issuer's grant to the delegate it supersedes.
Outcome<canonical::IssuedGrant> issue_grant(const identity::IdentityStore& store, const identity::Identity& issuer,
                                            const identity::Identity& delegate, const GrantRequest& request,
                                            std::optional<std::string_view> password);

struct RevocationResult {
    std::string stored_id;
    canonical::DelegationRevocation revocation;
    Json document;
    // Revoked: filed as markers (or kept, as the first); Pending: kept
    // until the certificate it revokes is imported.
    enum class Filed { Revoked, Pending };
    Filed filed = Filed::Revoked;
};
// `grant_id` is the stored identifier (base32) or the URN of a delegation.
// The stored certificate must verify and have `issuer` as its delegator. The
// revocation is filed under every name of the grant (revocation_names); a
// grant revoked already keeps its first revocation, which is returned.
Outcome<RevocationResult> revoke_grant(const identity::IdentityStore& store, const identity::Identity& issuer,
                                       std::string_view grant_id, const std::optional<std::string>& reason,
                                       std::optional<std::string_view> password);

// Admitted, verified self-contained, encoded for storage and saved under its
// identifier; the same certificate stored already is fine, a different one
// under that identifier is an AlreadyExistsError and stays. A certificate
// issued more than five minutes after this machine's clock is a
// VerificationError, and so is one from an issuer the store does not trust
// (when it has trusted issuers) unless `untrusted`.
Outcome<canonical::StoredDelegation> import_certificate(const identity::IdentityStore& store, std::string_view bytes,
                                                        bool untrusted = false);

// A certificate (imported as import_certificate does) or a revocation
// (verified against the delegator of the certificate it revokes, or kept
// until that certificate is imported; VerificationError when it is not
// its delegator's).
using ImportedDocument = std::variant<canonical::StoredDelegation, RevocationResult>;
Outcome<ImportedDocument> import_document(const identity::IdentityStore& store, std::string_view bytes,
                                          bool untrusted = false);

// The certificates that expired more than `expired_for` ago, removed with
// their markers (only listed with dry_run).
Outcome<std::vector<canonical::PrunedCertificate>> prune(const identity::IdentityStore& store,
                                                         std::chrono::seconds expired_for, bool dry_run);

Outcome<std::vector<canonical::StoredDelegation>> grants_for(const identity::IdentityStore& store,
                                                             const identity::Identity& delegate);

// The delegate's active grant as a check answers from it (canonical's
// active_grant), of `issuer_key` when one is given, or nothing; a store that
// cannot be listed is a failure, not "no active grant".
Outcome<std::optional<canonical::StoredDelegation>> active_grant(
    const identity::IdentityStore& store, const identity::Identity& delegate,
    const std::optional<identity::PublicKey>& issuer_key = std::nullopt);

// The answer of `quorix check` to the question, read from the store now (its
// feeds' staleness included). InvalidArgument for a project or view that
// cannot be asked, StoreError for a store that cannot be listed.
Outcome<canonical::GrantAnswer> check_grant(const identity::IdentityStore& store, const identity::Identity& delegate,
                                            const canonical::GrantQuestion& question,
                                            const std::optional<identity::PublicKey>& issuer_key);

// Admitted, then verified against `issuer_key`, or self-contained without one.
// With a store, locally_revoked says whether that store holds a revocation
// of it (canonical::presented_revocation: applied, kept, or in doubt).
Outcome<canonical::StoredDelegation> verify_document(std::string_view bytes,
                                                     const std::optional<identity::PublicKey>& issuer_key,
                                                     const identity::IdentityStore* store = nullptr);

Outcome<Json> admit(std::string_view bytes);

// The storage text of an admitted certificate document.
Outcome<std::string> storage_text(const Json& document);

// The header fields that present a grant of `delegate` with the request,
// signed with the delegate's secret key: the grant `certificate` when one is
// given (its admitted document), else the delegate's active grant
// (NotFoundError when there is none). InvalidArgumentError for a request
// the signer refuses (a relative URI, a bad field) or a validity outside 1
// to 300 seconds.
Outcome<std::vector<request::HttpField>> sign_request(const identity::IdentityStore& store,
                                                      const identity::Identity& delegate,
                                                      const std::optional<Json>& certificate,
                                                      const request::HttpRequest& http, std::chrono::seconds validity,
                                                      std::optional<std::string_view> password);

}  // namespace quorix::python
