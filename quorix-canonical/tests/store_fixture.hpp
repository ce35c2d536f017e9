#pragma once

// A temporary store that knows alice, carol and bot (public identities
// only), removed after each test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/store.hpp"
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

    std::string prefix_;
    std::filesystem::path root_;
    std::optional<identity::IdentityStore> store_;
    Party alice_{"alice"};
    Party carol_{"carol"};
    Party bot_{"bot"};
};

}  // namespace quorix::canonical::test
