// The revocation check of a store that does not hold the certificates it
// is shown: a server's store keeps the person's identity and the
// revocations it receives, and refuses the grants they revoke.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/request/verification.hpp"
#include "support.hpp"

namespace quorix::request {
namespace {

class ServerStoreRevocations : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorix-request-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        auto opened = identity::IdentityStore::open(root_ / "store");
        ASSERT_TRUE(opened.has_value());
        store_.emplace(std::move(*opened));
        // The person's identity, and nothing of the agent's.
        ASSERT_TRUE(store_->add_public_identity(issuer_.identity).has_value());
        ASSERT_TRUE(store_->add_public_identity(carol_.identity).has_value());
        policy_.trusted_issuers = {issuer_.public_key()};
        policy_.permission = identity::DelegationPermission::Push;
        policy_.project = "acme/app";
        policy_.view = "main";
        policy_.revocations = &revocations_.emplace(*store_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    GrantPresenter presenter() const {
        auto made = GrantPresenter::create(delegate_.key_pair, grant_);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    Verdict present(const GrantPresenter& signer) {
        return RequestVerifier(replay_, &cache_).verify(test::signed_by(signer, test::example_request()), policy_);
    }
    void keep(const test::Party& signer, const identity::DelegationId& id) {
        auto prepared = canonical::prepare_revocation(
            canonical::mint_revocation(signer.identity, signer.key_pair, id, std::string("key lost")).dump());
        ASSERT_TRUE(prepared.has_value());
        auto kept = canonical::import_revocation(*store_, std::move(*prepared));
        ASSERT_TRUE(kept.has_value()) << kept.error().message();
        ASSERT_EQ(kept->outcome, canonical::RevocationImport::Outcome::Pending);
    }

    test::Party issuer_{"alice"};
    test::Party carol_{"carol"};
    test::Party delegate_{"build-bot"};
    std::string grant_ =
        test::grant_text(issuer_, delegate_,
                         identity::DelegationScope::builder().permission(identity::DelegationPermission::Push).build());
    std::filesystem::path root_;
    std::optional<identity::IdentityStore> store_;
    std::optional<StoreRevocations> revocations_;
    VerifyPolicy policy_;
    // The keys are made with the fixture: no verifier can have accepted a
    // request signed by them before, so the cache remembers from the start.
    ReplayCache replay_{ReplayCache::kDefaultCapacity, identity::UtcInstant()};
    CertificateCache cache_;
};

TEST_F(ServerStoreRevocations, AKeptRevocationRefusesThePresentedGrant) {
    const GrantPresenter signer = presenter();
    const Verdict before = present(signer);
    EXPECT_EQ(before.status, 200) << before.reason;

    keep(issuer_, signer.delegation().id);
    const Verdict revoked = present(signer);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_NE(revoked.reason.find("keeps its delegator's revocation"), std::string::npos) << revoked.reason;

    // Damaged where it waits: doubt denies.
    const std::string own = signer.delegation().id.to_base32();
    ASSERT_TRUE(store_->remove_pending_revocation(own).has_value());
    ASSERT_TRUE(store_->save_new_pending_revocation(own, "{").has_value());
    const Verdict damaged = present(signer);
    EXPECT_EQ(damaged.status, 401);
    EXPECT_NE(damaged.reason.find("doubt denies"), std::string::npos) << damaged.reason;
}

TEST_F(ServerStoreRevocations, AKeptRevocationOfAnotherSignerRefusesThePresentedGrantAndSaysWhy) {
    const GrantPresenter signer = presenter();
    keep(carol_, signer.delegation().id);
    const Verdict verdict = present(signer);
    EXPECT_EQ(verdict.status, 401);
    EXPECT_NE(verdict.reason.find("does not verify against the key of the certificate's delegator"), std::string::npos)
        << verdict.reason;
}

}  // namespace
}  // namespace quorix::request
