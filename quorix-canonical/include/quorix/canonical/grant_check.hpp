#pragma once

// Whether a delegate may do something, asked of a store: the one decision
// behind the quorix command's `check` and Python's Store.check, which only
// render the answer it gives.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/error.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::canonical {

// What is asked: a permission, and each of the server, project and view it
// is wanted for that the asker names.
struct GrantQuestion {
    identity::DelegationPermission permission = identity::DelegationPermission::Read;
    std::optional<std::string> server;
    std::optional<std::string> project;
    std::optional<std::string> view;
};

// Why a question cannot be asked: a project or view name that would leave
// its place when read as a path ("project" or "view", and the library's
// sentence).
struct QuestionFault {
    std::string argument;
    std::string text;
};
std::expected<void, QuestionFault> check_question(const GrantQuestion& question);

// A certificate presented instead of the store's grants (a file given to the
// command), as its caller read it.
struct PresentedCertificate {
    struct Verified {
        identity::Delegation delegation;  // verify_self_contained of the document
        Json document;                    // as admitted
    };
    std::string source;  // how answers name it: the file's name
    // The certificate, or the caller's sentence why it could not be admitted
    // or verified (a denial, naming `source`).
    std::expected<Verified, std::string> verified;
};

// How a check is asked beyond the question.
struct GrantCheckOptions {
    // Only grants signed by this key answer (and a presented certificate
    // must verify against it).
    std::optional<identity::PublicKey> issuer;
    // Checked instead of the store's grants.
    const PresentedCertificate* presented = nullptr;
    // Why the store honours no grant now (its feeds are stale), when it
    // does not; every answer is then a denial with this reason.
    std::optional<std::string> not_honoured;
};

// A limit of the grant that the question did not ask about: "servers",
// "projects" or "views", its noun in sentences, and the grant's patterns.
struct UncheckedLimit {
    std::string key;
    std::string noun;
    std::vector<std::string> values;
};

// The answer. `allowed` only when what was asked is allowed as asked: a
// grant whose scope covers the question but holds limits the question did
// not name (`unchecked` not empty) allows it only within those limits, which
// is not allowed.
struct GrantAnswer {
    bool allowed = false;
    // "granted by ISSUER" when allowed, else why not ("no active grant",
    // "its grant ID is revoked", "project P is outside the active grant",
    // "allowed only for project acme/*; no project was asked (granted by
    // alice)", ...).
    std::string reason;
    // The grant the answer is about (stored identifier and delegator
    // did:quorix), when there is one.
    std::optional<std::string> stored_id;
    std::optional<std::string> issuer;
    // Set when the grant's scope covered the question: the limits it did not
    // ask about (empty when allowed).
    std::optional<std::vector<UncheckedLimit>> unchecked;

    // The answer as one line: "allowed", "allowed only for LIMITS; no NOUNS
    // was asked", or "denied: " and the reason.
    std::string text() const;
};

// Why a check could not be answered (never a denial): a question that
// cannot be asked, or a store whose identities or certificates cannot be
// listed.
struct GrantCheckError {
    enum class Step { Question, Identities, Certificates };
    Step step = Step::Certificates;
    std::optional<QuestionFault> question;  // Question
    std::optional<CanonicalError> error;    // Identities, Certificates
};

// The answer to `question` for `delegate`, from the store as it is now: its
// active grant (of `options.issuer` when given), or the presented
// certificate (addressed to the delegate, not revoked by this store, not
// expired, and the issuer's when one is given), then the grant's scope
// against the question. A denial names the grant it is about when there is
// one: a delegate whose newest grant is revoked or expired is told so.
std::expected<GrantAnswer, GrantCheckError> check_grant(const identity::IdentityStore& store,
                                                        const identity::Identity& delegate,
                                                        const GrantQuestion& question,
                                                        const GrantCheckOptions& options = {});

// The grant a check answers from: the delegate's newest usable grant among
// those that count (signed by `issuer` when one is given), or nothing; the
// error of load_for_delegate when the store cannot be listed.
CanonicalResult<std::optional<StoredDelegation>> active_grant(const identity::IdentityStore& store,
                                                              const identity::Identity& delegate,
                                                              const std::optional<identity::PublicKey>& issuer = {});

// Whether this store revokes a presented certificate, or cannot tell (doubt
// revokes).
bool presented_certificate_revoked(const identity::IdentityStore& store, const identity::Delegation& certificate);

// Who issued a grant, for sentences: the name of the stored identity holding
// the delegator key, else that did:key followed by "(not a known
// identity)".
std::string issuer_description(const KnownIdentities& known, const identity::Delegation& delegation);

// The first characters of a stored identifier that listings show for it.
std::string short_stored_id(const std::string& stored_id);

}  // namespace quorix::canonical
