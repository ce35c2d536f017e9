#include "quorix/canonical/grant_check.hpp"

#include <utility>

#include "quorix/canonical/delegation.hpp"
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

// Whether a stored grant is one a check may answer from: signed by the
// asked issuer's key when one is asked for.
bool counts(const StoredDelegation& entry, const std::optional<id::PublicKey>& issuer) {
    if (!issuer) {
        return true;
    }
    // Verified against the delegator key it names: that key is its issuer.
    auto key = delegator_public_key(entry.delegation);
    return key && *key == *issuer;
}

// The delegate's newest grant among those that count, usable or not.
CanonicalResult<std::optional<StoredDelegation>> newest_grant(const id::IdentityStore& store,
                                                              const id::Identity& delegate,
                                                              const std::optional<id::PublicKey>& issuer) {
    auto list = load_for_delegate(store, delegate);
    if (!list) {
        return std::unexpected(list.error());
    }
    for (auto& entry : *list) {
        if (counts(entry, issuer)) {
            return std::optional<StoredDelegation>(std::move(entry));
        }
    }
    return std::optional<StoredDelegation>();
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
                                                           const KnownIdentities& known) {
    auto found = active_grant(store, delegate, issuer);
    if (!found) {
        return certificates_error(std::move(found.error()));
    }
    if (*found) {
        return Candidate(std::move(**found));
    }
    if (issuer) {
        // The issuer has no usable grant: say whose grant is active.
        auto any = active_grant(store, delegate);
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
    // No usable grant: the newest one says why, when there is one.
    auto newest = newest_grant(store, delegate, issuer);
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

// The presented certificate to answer from, or the denial that says why it
// does not answer.
Candidate presented_candidate(const id::IdentityStore& store, const id::Identity& delegate,
                              const PresentedCertificate& presented, const std::optional<id::PublicKey>& issuer,
                              const std::string& issuer_label, const KnownIdentities& known) {
    if (!presented.verified) {
        return std::unexpected(denial(presented.verified.error()));
    }
    const id::Delegation& delegation = presented.verified->delegation;
    if (delegation.delegate != delegate.id.to_did()) {
        return std::unexpected(denial(presented.source + " is a grant to " + delegation.delegate_name + " (" +
                                      delegation.delegate + "), not to " + delegate.name));
    }
    StoredDelegation grant{delegation.id.to_base32(), delegation, presented.verified->document, false};
    grant.locally_revoked = presented_certificate_revoked(store, delegation);
    if (grant.locally_revoked) {
        return std::unexpected(denial("the certificate is revoked in this store", &grant));
    }
    if (delegation.is_expired()) {
        return std::unexpected(denial("the certificate expired at " + expiry_text(delegation), &grant));
    }
    if (issuer) {
        if (auto verified = verify(grant.document, *issuer); !verified) {
            return std::unexpected(denial("the certificate was not issued by " + issuer_label + " (issued by " +
                                              issuer_description(known, delegation) + ")",
                                          &grant));
        }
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
    if (auto askable = check_question(question); !askable) {
        return std::unexpected(GrantCheckError{GrantCheckError::Step::Question, askable.error(), std::nullopt});
    }
    // A store that follows a feed honours no grant, from the store or
    // presented, while it cannot show that it has every revocation published.
    if (options.not_honoured) {
        return denial(*options.not_honoured);
    }
    auto known = KnownIdentities::of(store);
    if (!known) {
        return std::unexpected(GrantCheckError{GrantCheckError::Step::Identities, std::nullopt,
                                               CanonicalError::identity(std::move(known.error()))});
    }
    std::string issuer_label;
    if (options.issuer) {
        issuer_label = known->name_of(*options.issuer).value_or(options.issuer->to_did_key());
    }

    Candidate candidate = std::unexpected(GrantAnswer{});
    if (options.presented != nullptr) {
        candidate = presented_candidate(store, delegate, *options.presented, options.issuer, issuer_label, *known);
    } else {
        auto stored = stored_candidate(store, delegate, options.issuer, issuer_label, *known);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        candidate = std::move(*stored);
    }
    if (!candidate) {
        return std::move(candidate.error());
    }
    const std::string what = options.presented != nullptr ? "the certificate" : "the active grant";
    return scope_answer(*candidate, question, what, *known);
}

CanonicalResult<std::optional<StoredDelegation>> active_grant(const id::IdentityStore& store,
                                                              const id::Identity& delegate,
                                                              const std::optional<id::PublicKey>& issuer) {
    return issuer ? find_active_for_delegate(store, delegate, *issuer) : find_active_for_delegate(store, delegate);
}

bool presented_certificate_revoked(const id::IdentityStore& store, const id::Delegation& certificate) {
    return store.is_revoked_locally(certificate.id.to_base32());
}

std::string issuer_description(const KnownIdentities& known, const id::Delegation& delegation) {
    if (auto name = known.issuer_of(delegation)) {
        return *name;
    }
    return delegation.delegator_key + " (not a known identity)";
}

std::string short_stored_id(const std::string& stored_id) { return stored_id.substr(0, kShortIdLength); }

}  // namespace quorix::canonical
