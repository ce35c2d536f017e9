// The check of a delegate's grant against a question: allowed only as
// asked, denials that name the grant they are about, the issuer asked for,
// and a presented certificate.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/grant_check.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace id = quorix::identity;
namespace canonical = quorix::canonical;
using quorix::Json;
using quorix::canonical::test::Party;

class GrantCheck : public quorix::canonical::test::StoreOfParties {
protected:
    GrantCheck() : StoreOfParties("quorix-grant-check") {}

    // A push grant from `signer` to bot issued `ago` before now, limited to
    // `projects`, expiring at `expires`.
    Json grant(const Party& signer, std::chrono::seconds ago, std::vector<std::string> projects = {},
               std::optional<id::UtcInstant> expires = std::nullopt) const {
        auto scope = id::DelegationScope::builder().permission(id::DelegationPermission::Push);
        for (auto& p : projects) {
            std::move(scope).project(std::move(p));
        }
        auto d = id::Delegation::create(signer.identity, bot_.identity, std::move(scope).build());
        d.issued = (now_ - ago).floor_seconds();
        d.id = id::DelegationId::from_delegation_data(signer.identity.id, bot_.identity.id, d.issued);
        d.expires = expires;
        return canonical::mint(signer.identity, signer.key_pair, d);
    }

    canonical::GrantAnswer ask(const canonical::GrantQuestion& question,
                               const canonical::GrantCheckOptions& with = {}) {
        auto answer = canonical::check_grant(*store_, bot_.identity, question, with);
        EXPECT_TRUE(answer.has_value());
        return answer ? *answer : canonical::GrantAnswer{};
    }

    void revoke(const std::string& stored_id) { ASSERT_TRUE(store_->save_revocation(stored_id, "").has_value()); }

    id::UtcInstant now_ = id::utc_now();
};

const canonical::GrantQuestion kPush{id::DelegationPermission::Push, std::nullopt, std::nullopt, std::nullopt};

// Whether the answer says "allowed" depends on the question covering every
// limit of the grant; the text and the limits left out are the same words
// the command prints.
TEST_F(GrantCheck, AllowedOnlyAsAsked) {
    const std::string id = store_grant(grant(alice_, 1h, {"docs/*"}));
    struct Case {
        std::optional<std::string> project;
        bool allowed;
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"docs/a", true, "allowed", "granted by alice"},
        {std::nullopt, false, "allowed only for project docs/*; no project was asked",
         "allowed only for project docs/*; no project was asked (granted by alice)"},
        {"src/a", false, "denied: project src/a is outside the active grant",
         "project src/a is outside the active grant"},
    };
    for (const auto& c : cases) {
        auto question = kPush;
        question.project = c.project;
        const auto answer = ask(question);
        EXPECT_EQ(answer.allowed, c.allowed) << answer.text();
        EXPECT_EQ(answer.text(), c.text);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.stored_id, id);
        EXPECT_EQ(answer.issuer, alice_.did());
    }
}

// A delegate whose newest grant is revoked or expired is told which, and
// "no active grant" stays for one that has none.
TEST_F(GrantCheck, DenialsNameTheNewestGrantThatIsNotUsable) {
    EXPECT_EQ(ask(kPush).text(), "denied: no active grant");
    EXPECT_EQ(ask(kPush).stored_id, std::nullopt);

    const id::UtcInstant past = id::parse_rfc3339("2001-02-03T04:05:06Z").value();
    const std::string expired = store_grant(grant(alice_, 3h, {}, past));
    auto answer = ask(kPush);
    EXPECT_FALSE(answer.allowed);
    EXPECT_EQ(answer.reason, "its grant " + expired.substr(0, 12) + " expired at " + id::format_rfc3339_fraction(past));
    EXPECT_EQ(answer.stored_id, expired);

    const std::string revoked = store_grant(grant(alice_, 2h));
    revoke(revoked);
    answer = ask(kPush);
    EXPECT_EQ(answer.reason, "its grant " + revoked.substr(0, 12) + " is revoked");
    EXPECT_EQ(answer.stored_id, revoked);

    // Asked of an issuer: that issuer's newest grant, or none from it.
    canonical::GrantCheckOptions from_carol;
    from_carol.issuer = carol_.public_key();
    EXPECT_EQ(ask(kPush, from_carol).reason, "no active grant from carol");
    const std::string by_carol = store_grant(grant(carol_, 1h));
    revoke(by_carol);
    canonical::GrantCheckOptions from_alice;
    from_alice.issuer = alice_.public_key();
    EXPECT_EQ(ask(kPush, from_alice).reason, "its grant " + revoked.substr(0, 12) + " is revoked");
    EXPECT_EQ(ask(kPush, from_carol).reason, "its grant " + by_carol.substr(0, 12) + " is revoked");

    // A usable grant answers again.
    store_grant(grant(alice_, 0s));
    EXPECT_TRUE(ask(kPush).allowed);
}

// A store that honours no grant now denies with its reason, whatever it
// holds; a question that cannot be asked is an error, not an answer.
TEST_F(GrantCheck, AStoreThatHonoursNoGrantAndAQuestionThatCannotBeAsked) {
    store_grant(grant(alice_, 1h));
    canonical::GrantCheckOptions stale;
    stale.not_honoured = "revocations from feed main were never confirmed";
    const auto answer = ask(kPush, stale);
    EXPECT_FALSE(answer.allowed);
    EXPECT_EQ(answer.text(), "denied: revocations from feed main were never confirmed");

    auto climbing = kPush;
    climbing.project = "docs/../etc";
    auto refused = canonical::check_grant(*store_, bot_.identity, climbing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().step, canonical::GrantCheckError::Step::Question);
    EXPECT_EQ(refused.error().question->argument, "project");
}

// A presented certificate answers instead of the store's grants: it must
// name the delegate, not be revoked here, not be expired, and be the asked
// issuer's.
TEST_F(GrantCheck, APresentedCertificate) {
    const Json doc = grant(alice_, 1h);
    auto present = [&](const Json& document) {
        auto verified = canonical::verify_self_contained(document);
        EXPECT_TRUE(verified.has_value());
        return canonical::PresentedCertificate{"grant.json",
                                               canonical::PresentedCertificate::Verified{*verified, document}};
    };
    const auto presented = present(doc);
    canonical::GrantCheckOptions with;
    with.presented = &presented;
    auto answer = ask(kPush, with);
    EXPECT_TRUE(answer.allowed) << answer.text();
    EXPECT_EQ(answer.stored_id, canonical::parse(doc)->id.to_base32());

    with.issuer = carol_.public_key();
    EXPECT_EQ(ask(kPush, with).reason, "the certificate was not issued by carol (issued by alice)");
    with.issuer = alice_.public_key();
    EXPECT_TRUE(ask(kPush, with).allowed);

    revoke(canonical::parse(doc)->id.to_base32());
    EXPECT_EQ(ask(kPush, with).reason, "the certificate is revoked in this store");

    const canonical::PresentedCertificate faulty{"grant.json", std::unexpected("grant.json does not verify: x")};
    with.presented = &faulty;
    EXPECT_EQ(ask(kPush, with).text(), "denied: grant.json does not verify: x");
}

}  // namespace
