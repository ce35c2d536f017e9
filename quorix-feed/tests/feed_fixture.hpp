#pragma once

// A temporary store for the feed tests: alice (who issues grants and is a
// trusted issuer once a test says so), mallory (never trusted) and bot
// (the delegate, an identity of this store), all public identities; with
// helpers to make certificates, revocations and the rows that carry them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/feed/config.hpp"
#include "quorix/feed/engine.hpp"
#include "quorix/identity/delegation.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"
#include "quorix/identity/store.hpp"

namespace quorix::feed::test {

using namespace std::chrono_literals;

// An identity with the key pair that signs for it.
struct Party {
    identity::KeyPair key_pair;
    identity::Identity identity;

    explicit Party(std::string name)
        : key_pair(identity::KeyPair::generate()),
          identity(identity::Identity::create(std::move(name), key_pair.public_key())) {}

    std::string did() const { return identity.id.to_did(); }
    std::string did_key() const { return key_pair.public_key().to_did_key(); }
};

// A certificate of `signer` to `delegate`, issued `offset` from now.
inline Json grant(const Party& signer, const Party& delegate, std::chrono::seconds offset = 0s) {
    auto d = identity::Delegation::create(
        signer.identity, delegate.identity,
        identity::DelegationScope::builder().permission(identity::DelegationPermission::Push).build());
    d.issued = (identity::utc_now() + offset).floor_seconds();
    d.expires = d.issued + 24h;
    d.id = identity::DelegationId::from_delegation_data(signer.identity.id, delegate.identity.id, d.issued);
    return canonical::mint(signer.identity, signer.key_pair, d);
}

inline std::string text_of(const Json& certificate) { return *canonical::encode_for_storage(certificate); }
inline identity::DelegationId id_of(const Json& certificate) { return canonical::parse(certificate)->id; }

// A revocation of `of`, signed by `signer`.
inline std::string revocation_of(const Party& signer, const identity::DelegationId& of) {
    return canonical::mint_revocation(signer.identity, signer.key_pair, of, std::string("rotated")).dump();
}

// The row a publisher writes for a certificate, and for its revocation.
inline FeedRow certificate_row(const Json& certificate) {
    const auto d = *canonical::parse(certificate);
    FeedRow row;
    row.kind = "certificate";
    row.stored_id = d.id.to_base32();
    row.delegator = d.delegator;
    row.delegate = d.delegate;
    row.body = text_of(certificate);
    row.body_size = static_cast<std::int64_t>(row.body->size());
    return row;
}
inline FeedRow revocation_row(const Party& signer, const Json& certificate, std::optional<std::string> body = {}) {
    const auto d = *canonical::parse(certificate);
    FeedRow row;
    row.kind = "revocation";
    row.stored_id = d.id.to_base32();
    row.delegator = d.delegator;
    row.delegate = d.delegate;
    row.body = body ? *body : revocation_of(signer, d.id);
    row.body_size = static_cast<std::int64_t>(row.body->size());
    return row;
}

class FeedStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/quorix-feed-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        auto opened = identity::IdentityStore::open(root_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        store_.emplace(std::move(*opened));
        for (const Party* who : {&alice_, &mallory_, &bot_}) {
            ASSERT_TRUE(store_->add_public_identity(who->identity).has_value());
        }
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void trust_alice() { ASSERT_TRUE(add_trusted_issuer(*store_, "alice").has_value()); }

    bool stored(const Json& certificate) const {
        return store_->read_delegation(id_of(certificate).to_base32()).has_value();
    }
    bool revoked(const Json& certificate) const {
        return *store_->has_revocation_marker(id_of(certificate).to_base32());
    }

    std::filesystem::path root_;
    std::optional<identity::IdentityStore> store_;
    Party alice_{"alice"};
    Party mallory_{"mallory"};
    Party bot_{"bot"};
    FeedConfig feed_{"main", "postgresql://localhost/quorix", 60s};
};

}  // namespace quorix::feed::test
