#include "quorix/request/signing.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <span>

#include "quorix/identity/codec.hpp"
#include "quorix/request/content_digest.hpp"
#include "quorix/request/structured_fields.hpp"

namespace quorix::request {

namespace {

std::string random_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

RequestResult<GrantPresenter> GrantPresenter::create(const identity::KeyPair& delegate_key,
                                                     std::string_view certificate_text) {
    std::string field = base64url_encode(certificate_text);
    auto grant = read_grant_field(field);
    if (!grant) {
        return std::unexpected(grant.error());
    }
    const std::string key_text = delegate_key.public_key().to_did_key();
    if (grant->delegation.delegate_key != key_text) {
        return fail("the certificate is a grant to " + quoted_text(grant->delegation.delegate_name) + " (" +
                    grant->delegation.delegate_key + "), not to the key " + key_text);
    }
    return GrantPresenter(delegate_key, std::move(grant->delegation), std::move(field));
}

RequestResult<std::vector<HttpField>> GrantPresenter::sign(const HttpRequest& request,
                                                           const SignOptions& options) const {
    if (options.validity < std::chrono::seconds(1) || options.validity > kMaxValidity) {
        return fail("a signature is valid for 1 to " + std::to_string(kMaxValidity.count()) + " seconds, not " +
                    std::to_string(options.validity.count()));
    }
    const std::string nonce = options.nonce ? *options.nonce : random_nonce();
    if (nonce.empty() || std::any_of(nonce.begin(), nonce.end(), [](char c) { return c < 0x20 || c > 0x7e; })) {
        return fail("the nonce is not printable ASCII");
    }
    if (auto shape = check_request_shape(request); !shape) {
        return std::unexpected(shape.error());
    }
    auto target = parse_target_uri(request.target_uri);
    if (!target) {
        return std::unexpected(target.error());
    }
    const std::int64_t created = identity::unix_seconds_floor(options.created ? *options.created : identity::utc_now());

    std::vector<HttpField> added;
    added.reserve(4);
    added.push_back({std::string(kGrantField), grant_field_});
    sf::InnerList params;
    params.items.reserve(4);
    params.items.push_back({sf::BareItem::of_string("@method"), {}});
    params.items.push_back({sf::BareItem::of_string("@target-uri"), {}});
    if (!request.body.empty()) {
        added.push_back({std::string(kContentDigestField), content_digest(request.body)});
        params.items.push_back({sf::BareItem::of_string("content-digest"), {}});
    }
    params.items.push_back({sf::BareItem::of_string(std::string(kGrantComponent)), {}});
    params.parameters = {
        {"created", sf::BareItem::of_integer(created)},
        {"expires", sf::BareItem::of_integer(created + options.validity.count())},
        {"nonce", sf::BareItem::of_string(nonce)},
        {"alg", sf::BareItem::of_string(std::string(kAlgorithm))},
        {"keyid", sf::BareItem::of_string(keyid_)},
        {"tag", sf::BareItem::of_string(std::string(kSignatureTag))},
    };
    const std::string serialized_params = sf::serialize_inner_list(params);

    // The signature base of these components (as signature_base writes it
    // for the request with the added fields, which replace any of the
    // caller's own of the same names), built without copying the request.
    std::string base;
    base.reserve(grant_field_.size() + request.target_uri.size() + serialized_params.size() + 160);
    base += "\"@method\": ";
    base += request.method;
    base += "\n\"@target-uri\": ";
    base += request.target_uri;
    if (!request.body.empty()) {
        base += "\n\"content-digest\": ";
        base += added.back().value;
    }
    base += "\n\"";
    base += kGrantComponent;
    base += "\": ";
    base += grant_field_;
    base += "\n\"@signature-params\": ";
    base += serialized_params;
    const identity::Signature signature =
        signer_.sign(std::span(reinterpret_cast<const std::uint8_t*>(base.data()), base.size()));
    const auto& bytes = signature.as_bytes();
    added.push_back({"Signature-Input", std::string(kSignatureLabel) + "=" + serialized_params});
    added.push_back({"Signature", std::string(kSignatureLabel) + "=:" + identity::codec::base64_encode(bytes) + ":"});
    return added;
}

}  // namespace quorix::request
