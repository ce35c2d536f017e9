#pragma once

// Grants and signed requests for the request library's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorix/canonical/delegation.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/request/message.hpp"
#include "quorix/request/signing.hpp"

namespace quorix::request::test {

// An identity together with the key pair that signs for it.
struct Party {
    identity::KeyPair key_pair;
    identity::Identity identity;

    explicit Party(std::string name)
        : key_pair(identity::KeyPair::generate()),
          identity(identity::Identity::create(std::move(name), key_pair.public_key())) {}

    const identity::PublicKey& public_key() const { return key_pair.public_key(); }
};

// The storage text of a grant from `issuer` to `delegate`, issued
// `issued_ago` before now and expiring `expires_in` after now.
inline std::string grant_text(const Party& issuer, const Party& delegate, identity::DelegationScope scope,
                              std::chrono::seconds expires_in = std::chrono::hours(1),
                              std::chrono::seconds issued_ago = std::chrono::seconds(0)) {
    auto delegation = identity::Delegation::create(issuer.identity, delegate.identity, std::move(scope));
    delegation.issued = (identity::utc_now() - issued_ago).floor_seconds();
    delegation.id =
        identity::DelegationId::from_delegation_data(issuer.identity.id, delegate.identity.id, delegation.issued);
    delegation.expires = (identity::utc_now() + expires_in).floor_seconds();
    auto text = canonical::encode_for_storage(canonical::mint(issuer.identity, issuer.key_pair, delegation));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

inline HttpRequest example_request() {
    HttpRequest request;
    request.method = "POST";
    request.target_uri = "https://api.example.com/projects/acme/app?permission=push";
    request.fields = {{"Content-Type", "application/json"}, {"Date", "Tue, 20 Apr 2021 02:07:55 GMT"}};
    request.body = R"({"change": 1})";
    return request;
}

// The request with the fields the presenter adds.
inline HttpRequest signed_by(const GrantPresenter& presenter, HttpRequest request, const SignOptions& options = {}) {
    auto added = presenter.sign(request, options);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message());
    for (auto& field : added.value_or(std::vector<HttpField>{})) {
        request.fields.push_back(std::move(field));
    }
    return request;
}

// Replaces the value of every field named `name` (any letter case), or adds
// one.
inline void set_field(HttpRequest& request, std::string_view name, std::string value) {
    bool found = false;
    for (auto it = request.fields.begin(); it != request.fields.end();) {
        std::string lower = it->name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string wanted(name);
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == wanted) {
            if (found) {
                it = request.fields.erase(it);
                continue;
            }
            it->value = value;
            found = true;
        }
        ++it;
    }
    if (!found) {
        request.fields.push_back({std::string(name), std::move(value)});
    }
}

inline std::string get_field(const HttpRequest& request, std::string_view name) {
    auto value = field_value(request, name);
    return value.value_or("");
}

}  // namespace quorix::request::test
