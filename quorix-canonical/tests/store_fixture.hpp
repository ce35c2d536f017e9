#pragma once

// A temporary store that knows alice, carol and bot (public identities
// only), removed after each test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/trusted_issuers.hpp"
#include "support.hpp"

namespace quorix::canonical::test {

class StoreOfParties : public ::testing::Test {
protected:
    // `prefix` names the temporary directory ("/tmp/" + prefix + "-XXXXXX").
    explicit StoreOfParties(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        auto opened = identity::IdentityStore::open(root_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        store_.emplace(std::move(*opened));
        for (const Party* who : {&alice_, &carol_, &bot_}) {
            ASSERT_TRUE(store_->add_public_identity(who->identity).has_value());
        }
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Saves a certificate under its identifier, or under `name`.
    std::string store_grant(const Json& doc, std::optional<std::string> name = std::nullopt) {
        auto text = encode_for_storage(doc);
        EXPECT_TRUE(text.has_value());
        std::string stored = name ? *name : parse(doc)->id.to_base32();
        EXPECT_TRUE(store_->save_delegation(stored, *text).has_value());
        return stored;
    }

    // A push grant signed by `signer` to bot, issued at `issued` (to the
    // second), expiring at `expires`, limited to `projects` when any.
    Json push_grant_to_bot(const Party& signer, identity::UtcInstant issued,
                           std::optional<identity::UtcInstant> expires = std::nullopt,
                           std::vector<std::string> projects = {}) const {
        auto scope = identity::DelegationScope::builder().permission(identity::DelegationPermission::Push);
        for (auto& p : projects) {
            std::move(scope).project(std::move(p));
        }
        auto d = identity::Delegation::create(signer.identity, bot_.identity, std::move(scope).build());
        d.issued = issued.floor_seconds();
        d.id = identity::DelegationId::from_delegation_data(signer.identity.id, bot_.identity.id, d.issued);
        d.expires = expires;
        return mint(signer.identity, signer.key_pair, d);
    }

    // Adds `who` to the trust list of `store`.
    static void trust(const identity::IdentityStore& store, const Party& who) {
        auto listed = identity::read_trusted_issuers(store);
        ASSERT_TRUE(listed.has_value());
        listed->push_back(
            identity::TrustedIssuer{who.identity.name, who.public_key().to_did_key(), who.identity.id.to_did(), {}});
        ASSERT_TRUE(identity::write_trusted_issuers(store, *listed).has_value());
    }

    std::string prefix_;
    std::filesystem::path root_;
    std::optional<identity::IdentityStore> store_;
    Party alice_{"alice"};
    Party carol_{"carol"};
    Party bot_{"bot"};
};

}  // namespace quorix::canonical::test
