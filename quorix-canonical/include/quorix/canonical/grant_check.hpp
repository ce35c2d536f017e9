#pragma once

// Whether a delegate may do something, asked of a store: the one decision
// behind the quorix command's `check` and Python's Store.check, which only
// render the answer it gives. A store with trusted issuers
// (quorix/canonical/trusted_grants.hpp) answers only from their grants, and
// a presented certificate is refused by every revocation the store holds
// for it (presented_revocation in quorix/canonical/filing.hpp), kept ones
// included.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    // must verify against it); it narrows the issuers the store counts and
    // never widens them.
    std::optional<identity::PublicKey> issuer;
    // Checked instead of the store's grants.
    const PresentedCertificate* presented = nullptr;
    // Why the store honours no grant now (its feeds are stale), when it
    // does not; every answer is then a denial with this reason.
    std::optional<std::string> not_honoured;
    // Why the store does not honour grants of one issuer now (that issuer's
    // chain on a feed is broken, or not checkpointed recently enough), asked
    // of the delegator of the grant the check answers from once it is
    // chosen, before its scope: the answer is then a denial with this
    // reason, naming the grant. Nothing when they are honoured.
    std::function<std::optional<std::string>(const identity::IdentityId& issuer)> issuer_not_honoured;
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
// cannot be asked, a delegate named by no identity of the store when no
// certificate is presented, or a store whose identities, trust list or
// certificates cannot be read.
struct GrantCheckError {
    enum class Step { Question, Delegate, Identities, TrustedIssuers, Certificates };
    Step step = Step::Certificates;
    std::optional<QuestionFault> question;  // Question
    // Delegate (the store's NotFound), Identities, TrustedIssuers (the
    // store's error, naming the list), Certificates.
    std::optional<CanonicalError> error;
};

// The answer to `question` for `delegate`, from the store as it is now: its
// active grant among those the store counts (of `options.issuer` when
// given), or the presented certificate (addressed to the delegate, not
// revoked nor kept revoked by this store, from an issuer it counts, not
// expired, and the issuer's when one is given), then the grant's scope
// against the question. A denial names the grant it is about when there is
// one: a delegate whose newest counted grant is revoked or expired is told
// so.
std::expected<GrantAnswer, GrantCheckError> check_grant(const identity::IdentityStore& store,
                                                        const identity::Identity& delegate,
                                                        const GrantQuestion& question,
                                                        const GrantCheckOptions& options = {});

// The same, for the delegate as the asker names it (the command's
// DELEGATE). An identity of the store by that name is the delegate, as
// above. A store without one (a server's, which holds its issuers'
// identities and never the agents') can still check a presented
// certificate: `delegate` must then be the name or the did:quorix that the
// certificate gives its delegate. Without a presented certificate such a
// name is a Delegate error.
std::expected<GrantAnswer, GrantCheckError> check_grant(const identity::IdentityStore& store, std::string_view delegate,
                                                        const GrantQuestion& question,
                                                        const GrantCheckOptions& options = {});

// The grant a check answers from: the delegate's newest usable grant among
// those the store counts (find_counted_active: its trusted issuers' when it
// has any, and signed by `issuer` when one is given), or nothing; the error
// of load_for_delegate when the store cannot be listed, an Identity error
// naming the list when its trust list cannot be read.
CanonicalResult<std::optional<StoredDelegation>> active_grant(const identity::IdentityStore& store,
                                                              const identity::Identity& delegate,
                                                              const std::optional<identity::PublicKey>& issuer = {});

// Why this store does not honour a presented certificate: the sentence a
// check denies with ("the certificate is not honoured: " and the reason of
// presented_revocation) when the store holds a revocation of it, applied or
// kept, or cannot tell (doubt denies); nothing when it holds none.
std::optional<std::string> presented_certificate_revoked(const identity::IdentityStore& store,
                                                         const identity::Delegation& certificate);

// Who issued a grant, for sentences: the name of the stored identity holding
// the delegator key, else that did:key followed by "(not a known
// identity)".
std::string issuer_description(const KnownIdentities& known, const identity::Delegation& delegation);

// The first characters of a stored identifier that listings show for it.
std::string short_stored_id(const std::string& stored_id);

}  // namespace quorix::canonical
