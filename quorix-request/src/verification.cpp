#include "quorix/request/verification.hpp"

#include <algorithm>
#include <span>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/request/content_digest.hpp"
#include "quorix/request/structured_fields.hpp"

namespace quorix::request {

namespace {

constexpr std::size_t kMaxNonceLength = 128;
// Matching a name against a pattern takes the product of their lengths.
constexpr std::size_t kMaxAskedNameLength = 1024;

Verdict unauthorized(std::string reason) { return Verdict{401, std::move(reason), nullptr}; }

Verdict forbidden(std::string reason, std::shared_ptr<const VerifiedGrant> grant) {
    return Verdict{403, std::move(reason), std::move(grant)};
}

bool covers(const sf::InnerList& covered, std::string_view name) {
    return std::any_of(covered.items.begin(), covered.items.end(), [&](const sf::Item& item) {
        return item.parameters.empty() && item.value.kind == sf::BareItem::Kind::String && item.value.text == name;
    });
}

const sf::BareItem* parameter(const sf::InnerList& list, std::string_view key, sf::BareItem::Kind kind) {
    const sf::BareItem* found = sf::find(list.parameters, key);
    return found != nullptr && found->kind == kind ? found : nullptr;
}

std::string issuer_text(const identity::Delegation& delegation) {
    return quoted_text(delegation.delegator_name) + " (" + delegation.delegator_key + ")";
}

}  // namespace

std::optional<std::string> StoreRevocations::refusal(const VerifiedGrant& grant, identity::UtcInstant) const {
    auto status = canonical::presented_revocation(store_, grant.delegation);
    if (status.revoked()) return std::move(status.reason);
    return std::nullopt;
}

Verdict RequestVerifier::verify(const HttpRequest& request, const VerifyPolicy& policy,
                                identity::UtcInstant now) const {
    if (auto shape = check_request_shape(request); !shape) {
        return unauthorized("the request is malformed: " + shape.error().message());
    }
    auto target = parse_target_uri(request.target_uri);
    if (!target) {
        return unauthorized(target.error().message());
    }

    // The signature and its parameters.
    auto input_text = field_value(request, "signature-input");
    auto signature_text = field_value(request, "signature");
    if (!input_text || !signature_text) {
        return unauthorized("the request carries no signature (Signature-Input and Signature fields)");
    }
    auto inputs = sf::parse_dictionary(*input_text);
    if (!inputs) {
        return unauthorized("the Signature-Input field is malformed: " + inputs.error().message());
    }
    auto signatures = sf::parse_dictionary(*signature_text);
    if (!signatures) {
        return unauthorized("the Signature field is malformed: " + signatures.error().message());
    }
    const sf::Member* input = sf::find(*inputs, kSignatureLabel);
    if (input == nullptr && inputs->size() == 1) {
        input = &inputs->front();
    }
    if (input == nullptr) {
        return unauthorized("the request carries no signature labelled " + std::string(kSignatureLabel));
    }
    const sf::Member* signature_member = sf::find(*signatures, input->key);
    if (signature_member == nullptr) {
        return unauthorized("the Signature field has no signature labelled " + quoted_text(input->key));
    }
    if (!input->is_inner_list) {
        return unauthorized("the signature parameters of " + quoted_text(input->key) + " are not an inner list");
    }
    if (signature_member->is_inner_list || signature_member->item.value.kind != sf::BareItem::Kind::ByteSequence ||
        signature_member->item.value.text.size() != identity::Signature::kLength) {
        return unauthorized("the signature " + quoted_text(input->key) + " is not a byte sequence of 64 bytes");
    }
    const sf::InnerList& params = input->list;
    const sf::BareItem* created = parameter(params, "created", sf::BareItem::Kind::Integer);
    const sf::BareItem* expires = parameter(params, "expires", sf::BareItem::Kind::Integer);
    const sf::BareItem* nonce = parameter(params, "nonce", sf::BareItem::Kind::String);
    const sf::BareItem* keyid = parameter(params, "keyid", sf::BareItem::Kind::String);
    const sf::BareItem* tag = parameter(params, "tag", sf::BareItem::Kind::String);
    if (created == nullptr || expires == nullptr || nonce == nullptr || keyid == nullptr) {
        return unauthorized("the signature lacks one of the parameters created, expires, nonce and keyid");
    }
    if (tag == nullptr || tag->text != kSignatureTag) {
        return unauthorized("the signature is not tagged " + std::string(kSignatureTag));
    }
    if (const sf::BareItem* alg = sf::find(params.parameters, "alg");
        alg != nullptr && (alg->kind != sf::BareItem::Kind::String || alg->text != kAlgorithm)) {
        return unauthorized("the signature's algorithm is not ed25519");
    }
    if (nonce->text.empty() || nonce->text.size() > kMaxNonceLength) {
        return unauthorized("the nonce is empty or longer than " + std::to_string(kMaxNonceLength) + " characters");
    }

    // Freshness, with the clock skew allowed at both ends.
    const std::int64_t now_seconds = identity::unix_seconds_floor(now);
    const std::int64_t skew = policy.clock_skew.count();
    if (created->integer > now_seconds + skew) {
        return unauthorized("the signature was created " + std::to_string(created->integer - now_seconds) +
                            " s in the future, more than the allowed clock skew of " + std::to_string(skew) + " s");
    }
    if (expires->integer + skew < now_seconds) {
        return unauthorized("the signature expired " + std::to_string(now_seconds - expires->integer) +
                            " s ago, more than the allowed clock skew of " + std::to_string(skew) + " s");
    }
    if (expires->integer <= created->integer || expires->integer - created->integer > kMaxValidity.count()) {
        return unauthorized("the signature is valid for " + std::to_string(expires->integer - created->integer) +
                            " s; it must be 1 to " + std::to_string(kMaxValidity.count()) + " s");
    }

    // What the signature must cover.
    std::vector<std::string_view> required = {"@method", "@target-uri", kGrantComponent};
    if (!request.body.empty()) {
        required.push_back("content-digest");
    }
    for (const auto& name : policy.required_components) {
        required.push_back(name);
    }
    for (const auto name : required) {
        if (!covers(params, name)) {
            return unauthorized("the signature does not cover " + quoted_text(name));
        }
    }

    // The grant, verified once per certificate when a cache is given.
    auto grant_text = field_value(request, kGrantComponent);
    if (!grant_text) {
        return unauthorized(grant_text.error().message());
    }
    std::shared_ptr<const VerifiedGrant> grant;
    CertificateCache::Key cache_key{};
    if (cache_ != nullptr) {
        cache_key = cache_->key_of(*grant_text);
        grant = cache_->find(cache_key);
    }
    std::optional<GrantCertificate> certificate;
    if (!grant) {
        auto read = read_grant_field(*grant_text);
        if (!read) {
            return unauthorized(read.error().message());
        }
        certificate = std::move(*read);
    }
    const identity::Delegation& named = grant ? grant->delegation : certificate->delegation;
    if (keyid->text != named.delegate_key) {
        return unauthorized("the signature's keyid " + quoted_text(keyid->text) + " is not the grant's delegate key " +
                            named.delegate_key);
    }

    // The signature by the delegate's key over exactly the covered
    // components. A certificate seen first gets its key from this check,
    // which tests the key's point only when the signature fails.
    auto base = signature_base(request, *target, params);
    if (!base) {
        return unauthorized(base.error().message());
    }
    const auto message = std::span(reinterpret_cast<const std::uint8_t*>(base->data()), base->size());
    auto signature = identity::Signature::from_slice(std::span(
        reinterpret_cast<const std::uint8_t*>(signature_member->item.value.text.data()), identity::Signature::kLength));
    if (!signature) {
        return unauthorized("the signature does not verify with the grant's delegate key");
    }
    if (grant) {
        if (!grant->delegate_key.verify(message, *signature)) {
            return unauthorized("the signature does not verify with the grant's delegate key");
        }
    } else {
        auto key =
            identity::PublicKey::from_did_key_verifying(certificate->delegation.delegate_key, message, *signature);
        if (!key) {
            return unauthorized("the signature does not verify with the grant's delegate key");
        }
        grant = std::make_shared<const VerifiedGrant>(VerifiedGrant{
            std::move(certificate->delegation), certificate->delegator_key, *key, std::move(certificate->stored_id)});
        if (cache_ != nullptr) {
            cache_->insert(cache_key, grant);
        }
    }
    const identity::Delegation& delegation = grant->delegation;
    if (!request.body.empty() || covers(params, "content-digest")) {
        auto digest = field_value(request, "content-digest");
        if (!digest) {
            return unauthorized(digest.error().message());
        }
        if (auto matches = check_content_digest(*digest, request.body); !matches) {
            return unauthorized(matches.error().message());
        }
    }

    // The grant's own validity.
    const bool trusted =
        std::any_of(policy.trusted_issuers.begin(), policy.trusted_issuers.end(),
                    [&](const identity::PublicKey& key) { return key.as_bytes() == grant->delegator_key; });
    if (!trusted) {
        return unauthorized("the grant was issued by " + issuer_text(delegation) + ", who is not a trusted issuer");
    }
    if (delegation.is_expired_at(now)) {
        return unauthorized("the grant " + grant->stored_id + " expired at " + canonical::rfc3339(*delegation.expires));
    }
    if (policy.revocations != nullptr) {
        if (auto revoked = policy.revocations->refusal(*grant, now)) {
            return unauthorized(*revoked);
        }
    }

    // Once only: the nonce is remembered until the signature can no longer
    // be accepted, and a verifier may have accepted it from the clock skew
    // before its creation on.
    const std::string replay_key = keyid->text + " " + nonce->text;
    const auto earliest_use = identity::UtcInstant(std::chrono::seconds(created->integer - skew));
    const auto keep_until = identity::UtcInstant(std::chrono::seconds(expires->integer + skew));
    auto first = replay_.first_use(replay_key, earliest_use, keep_until, now);
    if (!first) {
        return unauthorized("cannot tell whether the request was seen before: " + first.error());
    }
    if (!*first) {
        return unauthorized("the request was seen before (its nonce was used already)");
    }

    // Whether the grant covers the request.
    const auto& scope = delegation.scope;
    if (!scope.has_permission(policy.permission)) {
        return forbidden("the grant does not include " + std::string(identity::to_string(policy.permission)), grant);
    }
    const std::string origin = target->origin();
    if (!scope.allows_server(origin)) {
        return forbidden("the server " + quoted_text(origin) + " is outside the grant", grant);
    }
    for (const auto& [noun, name, allows] :
         {std::tuple{"project", &policy.project, &identity::DelegationScope::allows_project},
          std::tuple{"view", &policy.view, &identity::DelegationScope::allows_view}}) {
        if (!*name) {
            continue;
        }
        if ((*name)->size() > kMaxAskedNameLength) {
            return forbidden(
                std::string("the ") + noun + " name is longer than " + std::to_string(kMaxAskedNameLength) + " bytes",
                grant);
        }
        if (auto askable = identity::check_asked_name(**name); !askable) {
            return forbidden(
                std::string("the ") + noun + " name " + quoted_text(**name) + " is refused: " + askable.error().text(),
                grant);
        }
        if (!(scope.*allows)(**name)) {
            return forbidden(std::string("the ") + noun + " " + quoted_text(**name) + " is outside the grant", grant);
        }
    }
    return Verdict{200,
                   "allowed: " + std::string(identity::to_string(policy.permission)) + " for " +
                       quoted_text(delegation.delegate_name) + ", granted by " + issuer_text(delegation),
                   grant};
}

}  // namespace quorix::request
