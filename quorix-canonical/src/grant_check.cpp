#include "quorix/canonical/grant_check.hpp"

#include <utility>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/trusted_grants.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::canonical {

namespace id = quorix::identity;

namespace {

// The number of characters of a stored identifier that `grants` shows.
constexpr std::size_t kShortIdLength = 12;

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

std::string expiry_text(const id::Delegation& delegation) {
    return delegation.expires ? id::format_rfc3339_fraction(*delegation.expires) : std::string("never");
}

// Whether `delegation`, verified against the delegator key it names, is
// signed by `issuer`: that key is its issuer.
bool issued_by(const id::Delegation& delegation, const id::PublicKey& issuer) {
    auto key = delegator_public_key(delegation);
    return key && *key == issuer;
}

// Whether a stored grant is one a check may answer from: from an issuer the
// store counts, and signed by the asked issuer's key when one is asked for.
bool counts(const StoredDelegation& entry, const std::optional<id::PublicKey>& issuer, const CountedIssuers& counted) {
    return counted.counts(entry.delegation) && (!issuer || issued_by(entry.delegation, *issuer));
}

// The delegate's newest grant among those that count, usable or not.
CanonicalResult<std::optional<StoredDelegation>> newest_grant(const id::IdentityStore& store,
                                                              const id::Identity& delegate,
                                                              const std::optional<id::PublicKey>& issuer,
                                                              const CountedIssuers& counted) {
    auto list = load_for_delegate(store, delegate);
    if (!list) {
        return std::unexpected(list.error());
    }
    for (auto& entry : *list) {
        if (counts(entry, issuer, counted)) {
            return std::optional<StoredDelegation>(std::move(entry));
        }
    }
    return std::optional<StoredDelegation>();
}

// The delegate's active grant among those that count.
CanonicalResult<std::optional<StoredDelegation>> counted_active(const id::IdentityStore& store,
                                                                const id::Identity& delegate,
                                                                const std::optional<id::PublicKey>& issuer,
                                                                const CountedIssuers& counted) {
    return find_counted_active(store, delegate, counted, issuer ? &*issuer : nullptr);
}

// A denial, about `grant` when there is one.
GrantAnswer denial(std::string reason, const StoredDelegation* grant = nullptr) {
    GrantAnswer answer;
    answer.reason = std::move(reason);
    if (grant != nullptr) {
        answer.stored_id = grant->stored_id;
        answer.issuer = grant->delegation.delegator;
    }
    return answer;
}

std::unexpected<GrantCheckError> certificates_error(CanonicalError error) {
    return std::unexpected(GrantCheckError{GrantCheckError::Step::Certificates, std::nullopt, std::move(error)});
}

// The grant to answer from when no presented certificate is given, or the
// denial that says why there is none.
using Candidate = std::expected<StoredDelegation, GrantAnswer>;

std::expected<Candidate, GrantCheckError> stored_candidate(const id::IdentityStore& store, const id::Identity& delegate,
                                                           const std::optional<id::PublicKey>& issuer,
                                                           const std::string& issuer_label,
                                                           const KnownIdentities& known,
                                                           const CountedIssuers& counted) {
    if (issuer && !counted.counts(*issuer)) {
        // Asking for an issuer narrows the issuers counted, never widens them.
        return Candidate(std::unexpected(
            denial(issuer_label + " is not a trusted issuer of this store: no grant of theirs counts here")));
    }
    auto found = counted_active(store, delegate, issuer, counted);
    if (!found) {
        return certificates_error(std::move(found.error()));
    }
    if (*found) {
        return Candidate(std::move(**found));
    }
    if (issuer) {
        // The issuer has no usable grant: say whose grant is active.
        auto any = counted_active(store, delegate, std::nullopt, counted);
        if (!any) {
            return certificates_error(std::move(any.error()));
        }
        if (*any) {
            return Candidate(std::unexpected(denial("the active grant was not issued by " + issuer_label +
                                                        " (issued by " + issuer_description(known, (*any)->delegation) +
                                                        "), and no usable grant from " + issuer_label + " is stored",
                                                    &**any)));
        }
    }
    // No usable grant: the newest one that counts says why, when there is
    // one (a newer grant from an issuer the store does not count is no
    // grant of this delegate here).
    auto newest = newest_grant(store, delegate, issuer, counted);
    if (!newest) {
        return certificates_error(std::move(newest.error()));
    }
    if (*newest) {
        const StoredDelegation& grant = **newest;
        const std::string named = "its grant " + short_stored_id(grant.stored_id);
        if (grant.locally_revoked) {
            return Candidate(std::unexpected(denial(named + " is revoked", &grant)));
        }
        if (grant.delegation.is_expired()) {
            return Candidate(std::unexpected(denial(named + " expired at " + expiry_text(grant.delegation), &grant)));
        }
    }
    return Candidate(
        std::unexpected(denial(issuer ? "no active grant from " + issuer_label : std::string("no active grant"))));
}

// Who the check is about: an identity of the store, or, for a presented
// certificate only, the name the asker gave (a store without that identity).
struct Delegate {
    const id::Identity* identity = nullptr;
    std::string_view name;

    // Whether `delegation` is addressed to this delegate.
    bool addressed_by(const id::Delegation& delegation) const {
        if (identity != nullptr) {
            return delegation.delegate == identity->id.to_did();
        }
        return name == delegation.delegate_name || name == delegation.delegate;
    }
};

// The presented certificate to answer from, or the denial that says why it
// does not answer.
Candidate presented_candidate(const id::IdentityStore& store, const Delegate& delegate,
                              const PresentedCertificate& presented, const std::optional<id::PublicKey>& issuer,
                              const std::string& issuer_label, const KnownIdentities& known,
                              const CountedIssuers& counted) {
    if (!presented.verified) {
        return std::unexpected(denial(presented.verified.error()));
    }
    const id::Delegation& delegation = presented.verified->delegation;
    if (!delegate.addressed_by(delegation)) {
        return std::unexpected(denial(presented.source + " is a grant to " + delegation.delegate_name + " (" +
                                      delegation.delegate + "), not to " + std::string(delegate.name)));
    }
    StoredDelegation grant{delegation.id.to_base32(), delegation, presented.verified->document, false};
    // Every revocation the store holds for it, kept ones included, before
    // anything else: a revocation always wins.
    if (auto revoked = presented_certificate_revoked(store, delegation)) {
        grant.locally_revoked = true;
        return std::unexpected(denial(std::move(*revoked), &grant));
    }
    if (!counted.counts(delegation)) {
        return std::unexpected(denial("the certificate was issued by " + issuer_description(known, delegation) +
                                          ", who is not a trusted issuer of this store",
                                      &grant));
    }
    if (delegation.is_expired()) {
        return std::unexpected(denial("the certificate expired at " + expiry_text(delegation), &grant));
    }
    // Verified self-contained already: the key it names is its issuer.
    if (issuer && !issued_by(delegation, *issuer)) {
        return std::unexpected(denial("the certificate was not issued by " + issuer_label + " (issued by " +
                                          issuer_description(known, delegation) + ")",
                                      &grant));
    }
    return grant;
}

// The scope of `grant` against the question.
GrantAnswer scope_answer(const StoredDelegation& grant, const GrantQuestion& question, const std::string& what,
                         const KnownIdentities& known) {
    const auto& scope = grant.delegation.scope;
    if (!scope.has_permission(question.permission)) {
        return denial(what + " does not include " + id::to_string(question.permission), &grant);
    }
    if (question.server && !scope.allows_server(*question.server)) {
        return denial("server " + *question.server + " is outside " + what, &grant);
    }
    if (question.project && !scope.allows_project(*question.project)) {
        return denial("project " + *question.project + " is outside " + what, &grant);
    }
    if (question.view && !scope.allows_view(*question.view)) {
        return denial("view " + *question.view + " is outside " + what, &grant);
    }
    // Limits of the grant that the question did not ask about: allowed
    // without them would read as allowed everywhere.
    std::vector<UncheckedLimit> unchecked;
    auto note = [&](const char* key, const char* noun, const std::vector<std::string>& values, bool asked) {
        if (!asked && !values.empty()) {
            unchecked.push_back({key, noun, values});
        }
    };
    note("servers", "server", scope.servers, question.server.has_value());
    note("projects", "project", scope.projects, question.project.has_value());
    note("views", "view", scope.views, question.view.has_value());

    GrantAnswer answer = denial("granted by " + issuer_description(known, grant.delegation), &grant);
    answer.allowed = unchecked.empty();
    answer.unchecked = std::move(unchecked);
    if (!answer.allowed) {
        answer.reason = answer.text() + " (" + answer.reason + ")";
    }
    return answer;
}

std::unexpected<GrantCheckError> step_error(GrantCheckError::Step step, CanonicalError error) {
    return std::unexpected(GrantCheckError{step, std::nullopt, std::move(error)});
}

// check_grant, for a delegate that is an identity of the store or (with a
// presented certificate) only a name.
std::expected<GrantAnswer, GrantCheckError> check(const id::IdentityStore& store, Delegate delegate,
                                                  const GrantQuestion& question, const GrantCheckOptions& options) {
    if (auto askable = check_question(question); !askable) {
        return std::unexpected(GrantCheckError{GrantCheckError::Step::Question, askable.error(), std::nullopt});
    }
    // A store that follows a feed honours no grant, from the store or
    // presented, while it cannot show that it has every revocation published.
    if (options.not_honoured) {
        return denial(*options.not_honoured);
    }
    std::optional<id::Identity> found;
    if (delegate.identity == nullptr) {
        auto who = store.load_by_name(delegate.name);
        if (who) {
            found = std::move(*who);
            delegate.identity = &*found;
        } else if (!who.error().is(id::IdentityError::Kind::NotFound) || options.presented == nullptr) {
            const auto step = who.error().is(id::IdentityError::Kind::NotFound) ? GrantCheckError::Step::Delegate
                                                                                : GrantCheckError::Step::Identities;
            return step_error(step, CanonicalError::identity(std::move(who.error())));
        }
    }
    auto known = KnownIdentities::of(store);
    if (!known) {
        return step_error(GrantCheckError::Step::Identities, CanonicalError::identity(std::move(known.error())));
    }
    // One reading of the trust list answers the whole check.
    auto counted = CountedIssuers::of(store);
    if (!counted) {
        return step_error(GrantCheckError::Step::TrustedIssuers, CanonicalError::identity(std::move(counted.error())));
    }
    std::string issuer_label;
    if (options.issuer) {
        issuer_label = known->name_of(*options.issuer).value_or(options.issuer->to_did_key());
    }

    Candidate candidate = std::unexpected(GrantAnswer{});
    if (options.presented != nullptr) {
        candidate =
            presented_candidate(store, delegate, *options.presented, options.issuer, issuer_label, *known, *counted);
    } else {
        auto stored = stored_candidate(store, *delegate.identity, options.issuer, issuer_label, *known, *counted);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        candidate = std::move(*stored);
    }
    if (!candidate) {
        return std::move(candidate.error());
    }
    if (options.issuer_not_honoured) {
        // A verified grant's delegator reads.
        auto delegator = id::IdentityId::from_did(candidate->delegation.delegator);
        if (!delegator) {
            return denial("its delegator " + candidate->delegation.delegator + " is no did:quorix", &*candidate);
        }
        if (auto why = options.issuer_not_honoured(*delegator)) {
            return denial(std::move(*why), &*candidate);
        }
    }
    const std::string what = options.presented != nullptr ? "the certificate" : "the active grant";
    return scope_answer(*candidate, question, what, *known);
}

}  // namespace

std::expected<void, QuestionFault> check_question(const GrantQuestion& question) {
    for (const auto& [argument, name] : {std::pair{"project", &question.project}, std::pair{"view", &question.view}}) {
        if (*name) {
            if (auto askable = id::check_asked_name(**name); !askable) {
                return std::unexpected(QuestionFault{argument, askable.error().text()});
            }
        }
    }
    return {};
}

std::string GrantAnswer::text() const {
    if (allowed) {
        return "allowed";
    }
    if (!unchecked || unchecked->empty()) {
        return "denied: " + reason;
    }
    std::vector<std::string> limits;
    std::string asked;
    for (std::size_t i = 0; i < unchecked->size(); ++i) {
        const UncheckedLimit& limit = (*unchecked)[i];
        limits.push_back(limit.noun + " " + join(limit.values));
        asked += (i == 0 ? "" : i + 1 == unchecked->size() ? " or " : ", ") + limit.noun;
    }
    return "allowed only for " + join(limits) + "; no " + asked + " was asked";
}

std::expected<GrantAnswer, GrantCheckError> check_grant(const id::IdentityStore& store, const id::Identity& delegate,
                                                        const GrantQuestion& question,
                                                        const GrantCheckOptions& options) {
    return check(store, Delegate{&delegate, delegate.name}, question, options);
}

std::expected<GrantAnswer, GrantCheckError> check_grant(const id::IdentityStore& store, std::string_view delegate,
                                                        const GrantQuestion& question,
                                                        const GrantCheckOptions& options) {
    return check(store, Delegate{nullptr, delegate}, question, options);
}

CanonicalResult<std::optional<StoredDelegation>> active_grant(const id::IdentityStore& store,
                                                              const id::Identity& delegate,
                                                              const std::optional<id::PublicKey>& issuer) {
    return find_counted_active(store, delegate, issuer ? &*issuer : nullptr);
}

std::optional<std::string> presented_certificate_revoked(const id::IdentityStore& store,
                                                         const id::Delegation& certificate) {
    auto revocation = presented_revocation(store, certificate);
    if (!revocation.revoked()) {
        return std::nullopt;
    }
    return "the certificate is not honoured: " + revocation.reason;
}

std::string issuer_description(const KnownIdentities& known, const id::Delegation& delegation) {
    if (auto name = known.issuer_of(delegation)) {
        return *name;
    }
    return delegation.delegator_key + " (not a known identity)";
}

std::string short_stored_id(const std::string& stored_id) { return stored_id.substr(0, kShortIdLength); }

}  // namespace quorix::canonical
