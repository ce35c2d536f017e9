// The check of a delegate's grant against a question: allowed only as
// asked, denials that name the grant they are about, the issuer asked for,
// the trust list, and a presented certificate (revocations kept for it
// included, on a store that does not hold its delegate).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/grant_check.hpp"
#include "quorix/identity/store.hpp"
#include "quorix/identity/time.hpp"
#include "quorix/identity/trusted_issuers.hpp"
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
        return push_grant_to_bot(signer, now_ - ago, expires, std::move(projects));
    }

    canonical::GrantAnswer ask(const canonical::GrantQuestion& question,
                               const canonical::GrantCheckOptions& with = {}) {
        auto answer = canonical::check_grant(*store_, bot_.identity, question, with);
        EXPECT_TRUE(answer.has_value());
        return answer ? *answer : canonical::GrantAnswer{};
    }

    void revoke(const std::string& stored_id) { ASSERT_TRUE(store_->save_revocation(stored_id, "").has_value()); }

    // `document` as a presented certificate read from "grant.json".
    static canonical::PresentedCertificate present(const Json& document) {
        auto verified = canonical::verify_self_contained(document);
        EXPECT_TRUE(verified.has_value());
        return canonical::PresentedCertificate{"grant.json",
                                               canonical::PresentedCertificate::Verified{*verified, document}};
    }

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

// A store that does not honour one issuer's grants denies those, naming the
// grant, and answers from another issuer's grant as before.
TEST_F(GrantCheck, AnIssuerWhoseGrantsAreNotHonouredDeniesOnlyItsGrants) {
    const std::string by_alice = store_grant(grant(alice_, 1h));
    canonical::GrantCheckOptions with;
    std::vector<std::string> asked;
    with.issuer_not_honoured = [&](const id::IdentityId& issuer) -> std::optional<std::string> {
        asked.push_back(issuer.to_did());
        if (issuer == alice_.identity.id) return "issuer alice on feed main: entry #6 is missing";
        return std::nullopt;
    };
    const auto denied = ask(kPush, with);
    EXPECT_FALSE(denied.allowed);
    EXPECT_EQ(denied.reason, "issuer alice on feed main: entry #6 is missing");
    EXPECT_EQ(denied.stored_id, by_alice);
    EXPECT_EQ(asked, std::vector<std::string>{alice_.identity.id.to_did()});

    canonical::GrantCheckOptions from_carol = with;
    from_carol.issuer = carol_.public_key();
    store_grant(grant(carol_, 30min));
    EXPECT_TRUE(ask(kPush, from_carol).allowed) << ask(kPush, from_carol).reason;
}

// A presented certificate answers instead of the store's grants: it must
// name the delegate, not be revoked here, not be expired, and be the asked
// issuer's.
TEST_F(GrantCheck, APresentedCertificate) {
    const Json doc = grant(alice_, 1h);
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
    EXPECT_EQ(ask(kPush, with).reason, "the certificate is not honoured: the grant " +
                                           canonical::parse(doc)->id.to_base32() + " is revoked in this store");

    const canonical::PresentedCertificate faulty{"grant.json", std::unexpected("grant.json does not verify: x")};
    with.presented = &faulty;
    EXPECT_EQ(ask(kPush, with).text(), "denied: grant.json does not verify: x");
}

// A store whose trust list names alice answers only from her grants: a
// newer, broader grant from carol is no active grant, no reason for a
// denial, and no presented certificate that counts; asking for carol
// narrows to nobody.
TEST_F(GrantCheck, AStoreWithTrustedIssuersAnswersOnlyFromTheirGrants) {
    const std::string alices = store_grant(grant(alice_, 2h, {"docs/*"}));
    const Json carols_doc = grant(carol_, 1h);
    const std::string carols = store_grant(carols_doc);
    EXPECT_TRUE(ask(kPush).allowed);  // no trust list: every issuer counts
    EXPECT_EQ(ask(kPush).stored_id, carols);

    trust(*store_, alice_);
    auto answer = ask(kPush);
    EXPECT_FALSE(answer.allowed);
    EXPECT_EQ(answer.text(), "allowed only for project docs/*; no project was asked");
    EXPECT_EQ(answer.stored_id, alices);
    EXPECT_EQ(canonical::active_grant(*store_, bot_.identity).value()->stored_id, alices);

    canonical::GrantCheckOptions from_carol;
    from_carol.issuer = carol_.public_key();
    EXPECT_EQ(ask(kPush, from_carol).text(),
              "denied: carol is not a trusted issuer of this store: no grant of theirs counts here");
    EXPECT_FALSE(canonical::active_grant(*store_, bot_.identity, carol_.public_key()).value().has_value());

    // Her grant revoked, the delegate is told so: carol's grant is not one
    // of its grants here.
    revoke(alices);
    answer = ask(kPush);
    EXPECT_EQ(answer.reason, "its grant " + alices.substr(0, 12) + " is revoked");
    EXPECT_EQ(answer.stored_id, alices);

    const auto presented = present(carols_doc);
    canonical::GrantCheckOptions with;
    with.presented = &presented;
    answer = ask(kPush, with);
    EXPECT_EQ(answer.reason, "the certificate was issued by carol, who is not a trusted issuer of this store");
    EXPECT_EQ(answer.stored_id, carols);

    // A trust list that cannot be read answers nothing.
    std::filesystem::remove(id::trusted_issuers_path(*store_));
    std::filesystem::create_directory(id::trusted_issuers_path(*store_));
    auto unread = canonical::check_grant(*store_, bot_.identity, kPush);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().step, canonical::GrantCheckError::Step::TrustedIssuers);
}

// A server's store holds alice's identity and trust, never bot's or its
// certificates: a certificate presented to it is checked for the delegate
// it names, and refused by the revocation the store keeps for it (verified
// against the certificate's delegator key) or by one it cannot check.
TEST_F(GrantCheck, AServersStoreChecksAPresentedCertificateAndHonoursTheRevocationItKeeps) {
    std::filesystem::create_directories(root_ / "server");
    auto opened = id::IdentityStore::open(root_ / "server");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const id::IdentityStore& server = *opened;
    ASSERT_TRUE(server.add_public_identity(alice_.identity).has_value());
    trust(server, alice_);

    const Json doc = grant(alice_, 1h);
    const auto delegation = *canonical::verify_self_contained(doc);
    const std::string own = delegation.id.to_base32();
    const auto presented = present(doc);
    canonical::GrantCheckOptions with;
    with.presented = &presented;
    auto on_server = [&](std::string_view delegate) {
        auto answer = canonical::check_grant(server, delegate, kPush, with);
        EXPECT_TRUE(answer.has_value());
        return answer ? *answer : canonical::GrantAnswer{};
    };
    EXPECT_TRUE(on_server("bot").allowed) << on_server("bot").text();
    EXPECT_TRUE(on_server(bot_.identity.id.to_did()).allowed);
    EXPECT_EQ(on_server("carol").reason,
              "grant.json is a grant to bot (" + bot_.identity.id.to_did() + "), not to carol");
    auto without = canonical::check_grant(server, "bot", kPush);
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error().step, canonical::GrantCheckError::Step::Delegate);

    auto prepared = canonical::prepare_revocation(
        canonical::mint_revocation(alice_.identity, alice_.key_pair, delegation.id, std::string("key lost")).dump());
    ASSERT_TRUE(prepared.has_value());
    auto kept = canonical::import_revocation(server, std::move(*prepared));
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    ASSERT_EQ(kept->outcome, canonical::RevocationImport::Outcome::Pending);
    auto answer = on_server("bot");
    EXPECT_FALSE(answer.allowed);
    EXPECT_EQ(answer.reason.rfind("the certificate is not honoured: the grant " + own +
                                      " is revoked: this store keeps its delegator's revocation of it (revoked at ",
                                  0),
              0u)
        << answer.reason;
    EXPECT_EQ(answer.stored_id, own);
    EXPECT_EQ(answer.issuer, alice_.did());
    EXPECT_EQ(canonical::presented_certificate_revoked(server, delegation), answer.reason);

    // Damaged where it waits: doubt denies.
    ASSERT_TRUE(server.remove_pending_revocation(own).has_value());
    ASSERT_TRUE(server.save_new_pending_revocation(own, "{").has_value());
    answer = on_server("bot");
    EXPECT_FALSE(answer.allowed);
    EXPECT_NE(answer.reason.find("doubt denies"), std::string::npos) << answer.reason;
}

}  // namespace
