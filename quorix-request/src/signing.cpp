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

Result<GrantPresenter> GrantPresenter::create(const identity::KeyPair& delegate_key,
                                              std::string_view certificate_text) {
    std::string field = base64url_encode(certificate_text);
    auto grant = read_grant_field(field);
    if (!grant) {
        return std::unexpected(grant.error());
    }
    if (!(grant->delegate_key == delegate_key.public_key())) {
        return fail("the certificate is a grant to " + grant->delegation.delegate_name + " (" +
                    grant->delegation.delegate_key + "), not to the key " +
                    delegate_key.public_key().to_did_key());
    }
    return GrantPresenter(delegate_key, std::move(*grant), std::move(field));
}

Result<std::vector<HttpField>> GrantPresenter::sign(const HttpRequest& request, const SignOptions& options) const {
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
    const std::int64_t created =
        identity::unix_seconds_floor(options.created ? *options.created : identity::utc_now());

    // The request as the server will see it: with the fields added here.
    HttpRequest signed_request;
    signed_request.method = request.method;
    signed_request.target_uri = request.target_uri;
    signed_request.fields.reserve(request.fields.size() + 2);
    for (const auto& field : request.fields) {
        // A grant field or digest of the caller's own would be covered
        // twice; the ones added here replace them.
        std::string lower = field.name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        if (lower == kGrantComponent || lower == "content-digest") {
            continue;
        }
        signed_request.fields.push_back(field);
    }
    std::vector<HttpField> added;
    added.push_back({std::string(kGrantField), grant_field_});
    sf::InnerList params;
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
    for (const auto& field : added) {
        signed_request.fields.push_back(field);
    }
    auto base = signature_base(signed_request, *target, params);
    if (!base) {
        return std::unexpected(base.error());
    }
    const identity::Signature signature =
        signer_.sign(std::span(reinterpret_cast<const std::uint8_t*>(base->data()), base->size()));
    const auto& bytes = signature.as_bytes();
    added.push_back({"Signature-Input", std::string(kSignatureLabel) + "=" + sf::serialize_inner_list(params)});
    added.push_back({"Signature", std::string(kSignatureLabel) + "=:" + identity::codec::base64_encode(bytes) + ":"});
    return added;
}

}  // namespace quorix::request
