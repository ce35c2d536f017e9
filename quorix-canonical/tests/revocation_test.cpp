#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/proof.hpp"
#include "quorix/identity/delegation.hpp"
#include "support.hpp"

namespace quorix::canonical {
namespace {

using namespace std::chrono_literals;
using identity::Delegation;
using identity::DelegationScope;
using identity::UtcInstant;
using test::error_of;
using test::Party;
using test::resign;

class RevocationTest : public ::testing::Test {
protected:
    RevocationTest()
        : delegation(Delegation::create(delegator.identity, delegate.identity, DelegationScope::default_scope())) {}

    Json revoke(std::optional<std::string> reason) const {
        return mint_revocation(delegator.identity, delegator.key_pair, delegation.id, std::move(reason));
    }

    Json edited(const std::function<void(Json&)>& edit) const {
        Json document = revoke("key rotated");
        edit(document);
        return resign(std::move(document), delegator);
    }

    Party delegator{"alice"};
    Party delegate{"build-bot"};
    Party stranger{"mallory"};
    Delegation delegation;
};

TEST_F(RevocationTest, RoundTrip) {
    const UtcInstant before = identity::utc_now().floor_seconds();
    const Json document = revoke("key rotated");
    const UtcInstant after = identity::utc_now();

    EXPECT_EQ(document["@context"], "https://quorix.example.org/ns/ctx.jsonld");
    EXPECT_EQ(document["@type"], "DelegationRevocation");
    EXPECT_EQ(document["delegation"], delegation.id.to_urn());
    EXPECT_EQ(document["delegator"], delegator.did());
    EXPECT_EQ(document["attributedTo"], delegator.did());
    EXPECT_EQ(document["reason"], "key rotated");
    EXPECT_EQ(document.size(), 9u);
    const std::string revoked_text = document["revokedAt"].get<std::string>();
    EXPECT_EQ(revoked_text.size(), 20u);
    EXPECT_EQ(revoked_text.back(), 'Z');

    const auto verified = verify_revocation(document, delegator.public_key());
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(verified->delegation, delegation.id.to_urn());
    EXPECT_EQ(verified->delegator, delegator.did());
    EXPECT_EQ(verified->reason, "key rotated");
    EXPECT_EQ(verified->revoked_at, verified->revoked_at.floor_seconds());
    EXPECT_GE(verified->revoked_at, before);
    EXPECT_LE(verified->revoked_at, after);
    EXPECT_EQ(rfc3339(verified->revoked_at), revoked_text);
}

TEST_F(RevocationTest, CertificateIsNotARevocation) {
    const Json certificate = mint(delegator.identity, delegator.key_pair, delegation);
    EXPECT_EQ(error_of(verify_revocation(certificate, delegator.public_key())),
              CanonicalError::proof("expected a DelegationRevocation document, got AgentDelegation"));
    EXPECT_EQ(error_of(verify(revoke(std::nullopt), delegator.public_key())),
              CanonicalError::proof("expected a AgentDelegation document, got DelegationRevocation"));
    EXPECT_EQ(error_of(verify_revocation(Json::array(), delegator.public_key())),
              CanonicalError::proof("document is not a JSON object"));
    Json untyped = revoke(std::nullopt);
    untyped.erase("@type");
    EXPECT_EQ(error_of(verify_revocation(untyped, delegator.public_key())),
              CanonicalError::proof("document has no @type (expected DelegationRevocation)"));
}

TEST_F(RevocationTest, AnotherKeyFailsAtTheProof) {
    EXPECT_EQ(
        error_of(verify_revocation(revoke(std::nullopt), stranger.public_key())),
        CanonicalError::verification("Verification failed: signature error: Verification equation was not satisfied"));
    Json changed = revoke("r");
    changed["delegation"] = "urn:quorix:delegation:other";
    EXPECT_EQ(error_of(verify_revocation(changed, delegator.public_key())).kind(), CanonicalError::Kind::HashMismatch);
}

TEST_F(RevocationTest, ReasonAbsentOrEmpty) {
    const Json without = revoke(std::nullopt);
    EXPECT_FALSE(without.contains("reason"));
    const auto verified_without = verify_revocation(without, delegator.public_key());
    ASSERT_TRUE(verified_without.has_value());
    EXPECT_FALSE(verified_without->reason.has_value());

    const Json empty = revoke("");
    ASSERT_TRUE(empty.contains("reason"));
    EXPECT_EQ(empty["reason"], "");
    const auto verified_empty = verify_revocation(empty, delegator.public_key());
    ASSERT_TRUE(verified_empty.has_value());
    EXPECT_EQ(verified_empty->reason, "");

    const auto numeric = verify_revocation(edited([](Json& d) { d["reason"] = 3; }), delegator.public_key());
    ASSERT_TRUE(numeric.has_value());
    EXPECT_FALSE(numeric->reason.has_value());
}

TEST_F(RevocationTest, DelegationTextIsTakenAsWritten) {
    for (const std::string& text : std::vector<std::string>{"not a urn", "", delegation.id.to_base32()}) {
        const auto verified =
            verify_revocation(edited([&](Json& d) { d["delegation"] = text; }), delegator.public_key());
        ASSERT_TRUE(verified.has_value()) << text;
        EXPECT_EQ(verified->delegation, text);
    }
}

TEST_F(RevocationTest, RevokedAtWithFractionAndOffset) {
    const auto verified = verify_revocation(edited([](Json& d) { d["revokedAt"] = "2025-03-04T07:06:07.25+02:00"; }),
                                            delegator.public_key());
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(verified->revoked_at,
              UtcInstant(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4)) + 5h + 6min + 7s + 250ms);
}

TEST_F(RevocationTest, SameSecondGivesIdenticalDocuments) {
    // Retried only when the clock crossed a second between the two mints.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Json first = revoke("done");
        const Json second = revoke("done");
        if (first["revokedAt"] == second["revokedAt"]) {
            EXPECT_EQ(first, second);
            return;
        }
    }
    FAIL() << "the clock crossed a second on every attempt";
}

TEST_F(RevocationTest, FailuresInStepOrder) {
    const std::string bad_did = "did:quorix:lowercase";
    struct Case {
        const char* label;
        std::function<void(Json&)> edit;
        CanonicalError error;
    };
    const std::vector<Case> cases = {
        {"no delegator", [](Json& d) { d.erase("delegator"); },
         CanonicalError::proof("document is missing 'delegator'")},
        {"delegator a number", [](Json& d) { d["delegator"] = 1; },
         CanonicalError::proof("document is missing 'delegator'")},
        {"delegator malformed", [&](Json& d) { d["delegator"] = bad_did; },
         CanonicalError::verification("delegator DID is malformed: " +
                                      identity::IdentityId::from_did(bad_did).error().message())},
        {"delegator as did:key", [&](Json& d) { d["delegator"] = delegator.public_key().to_did_key(); },
         CanonicalError::verification(
             "delegator DID is malformed: " +
             identity::IdentityId::from_did(delegator.public_key().to_did_key()).error().message())},
        {"delegator names another identity", [&](Json& d) { d["delegator"] = stranger.did(); },
         CanonicalError::verification("revocation delegator DID does not match the verifying key")},
        {"no delegation", [](Json& d) { d.erase("delegation"); },
         CanonicalError::proof("document is missing 'delegation'")},
        {"no revokedAt", [](Json& d) { d.erase("revokedAt"); },
         CanonicalError::proof("document is missing 'revokedAt'")},
        {"revokedAt null", [](Json& d) { d["revokedAt"] = nullptr; },
         CanonicalError::proof("document is missing 'revokedAt'")},
        {"revokedAt not a time", [](Json& d) { d["revokedAt"] = "2025-03-04"; },
         CanonicalError::proof("'revokedAt' is not a valid RFC 3339 time: " +
                               identity::parse_rfc3339("2025-03-04").error().text())},
        {"delegator before delegation",
         [&](Json& d) {
             d["delegator"] = stranger.did();
             d.erase("delegation");
         },
         CanonicalError::verification("revocation delegator DID does not match the verifying key")},
        {"delegation before revokedAt",
         [](Json& d) {
             d.erase("delegation");
             d.erase("revokedAt");
         },
         CanonicalError::proof("document is missing 'delegation'")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(verify_revocation(edited(c.edit), delegator.public_key())), c.error) << c.label;
    }
}

}  // namespace
}  // namespace quorix::canonical
