// Grants of several issuers to one delegate, who issued them as the store
// knows it, importing certificates from outside and the names a revocation
// is filed under.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace id = quorix::identity;
namespace canonical = quorix::canonical;
using quorix::Json;

using quorix::canonical::test::Party;

class GrantOperations : public quorix::canonical::test::StoreOfParties {
protected:
    GrantOperations() : StoreOfParties("quorix-grant-operations") {}

    // A certificate signed by `signer` to bot, issued at `issued`.
    Json grant(const Party& signer, id::UtcInstant issued) const { return push_grant_to_bot(signer, issued); }

    std::optional<std::string> active_of(const Party* issuer) {
        auto found = issuer != nullptr
                         ? canonical::find_active_for_delegate(*store_, bot_.identity, issuer->key_pair.public_key())
                         : canonical::find_active_for_delegate(*store_, bot_.identity);
        EXPECT_TRUE(found.has_value());
        return found && *found ? std::optional<std::string>((*found)->stored_id) : std::nullopt;
    }

    id::UtcInstant now_ = id::utc_now();
};

// Alice and carol both grant bot: without an issuer the newer grant is
// active, with one each issuer's own; revoking one leaves the other.
TEST_F(GrantOperations, TwoIssuersGrantOneDelegate) {
    const std::string by_alice = store_grant(grant(alice_, now_ - 2h));
    const std::string by_carol = store_grant(grant(carol_, now_ - 1h));

    auto listed = canonical::load_for_delegate(*store_, bot_.identity);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].stored_id, by_carol);
    EXPECT_EQ((*listed)[1].stored_id, by_alice);
    auto known = canonical::KnownIdentities::of(*store_);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->issuer_of((*listed)[0].delegation), "carol");
    EXPECT_EQ(known->issuer_of((*listed)[1].delegation), "alice");

    Party stranger("stranger");
    struct Case {
        const Party* issuer;
        std::optional<std::string> before;  // both usable
        std::optional<std::string> after;   // carol's revoked
    };
    const std::vector<Case> cases{
        {nullptr, by_carol, by_alice},
        {&alice_, by_alice, by_alice},
        {&carol_, by_carol, std::nullopt},
        {&stranger, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(active_of(c.issuer), c.before) << (c.issuer ? c.issuer->identity.name : "any");
    }
    ASSERT_TRUE(store_->save_revocation(by_carol, "").has_value());
    for (const auto& c : cases) {
        EXPECT_EQ(active_of(c.issuer), c.after) << (c.issuer ? c.issuer->identity.name : "any");
    }
    listed = canonical::load_for_delegate(*store_, bot_.identity);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_TRUE((*listed)[0].locally_revoked);
    EXPECT_FALSE((*listed)[1].locally_revoked);
}

// A key the store does not know signs a newer grant that calls its issuer
// "alice": it is nobody the store knows, and alice's own grant is still
// hers to select.
TEST_F(GrantOperations, AStrangerNamingItselfAliceIsNotAlice) {
    Party impostor("alice");
    const std::string real = store_grant(grant(alice_, now_ - 2h));
    const std::string fake = store_grant(grant(impostor, now_ - 1h));

    auto known = canonical::KnownIdentities::of(*store_);
    ASSERT_TRUE(known.has_value());
    auto listed = canonical::load_for_delegate(*store_, bot_.identity);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].stored_id, fake);
    EXPECT_EQ((*listed)[0].delegation.delegator_name, "alice");  // what the certificate claims
    EXPECT_EQ(known->issuer_of((*listed)[0].delegation), std::nullopt);
    EXPECT_EQ(known->issuer_of((*listed)[1].delegation), "alice");
    EXPECT_EQ(known->name_of(impostor.key_pair.public_key()), std::nullopt);

    EXPECT_EQ(active_of(nullptr), fake);
    EXPECT_EQ(active_of(&alice_), real);
}

// Clocks differ a little; a certificate dated further ahead is refused and
// nothing is stored.
TEST_F(GrantOperations, ImportRefusesACertificateIssuedAheadOfTheClock) {
    struct Case {
        std::chrono::seconds ahead;
        bool accepted;
    };
    const std::vector<Case> cases{
        {-3600s, true},
        {240s, true},
        {360s, false},
        {24h, false},
    };
    for (const auto& c : cases) {
        const Json doc = grant(alice_, id::utc_now() + c.ahead);
        auto prepared = canonical::prepare_import(doc.dump());
        ASSERT_EQ(prepared.has_value(), c.accepted) << c.ahead.count();
        if (!c.accepted) {
            EXPECT_TRUE(prepared.error().is(canonical::CanonicalError::Kind::Verification));
            EXPECT_NE(prepared.error().message().find("more than 5 minutes after this machine's clock"),
                      std::string::npos)
                << prepared.error().message();
            continue;
        }
        auto imported = canonical::store_import(*store_, std::move(*prepared));
        ASSERT_TRUE(imported.has_value()) << imported.error().message();
        EXPECT_TRUE(imported->newly_stored);
    }
    auto listed = store_->list_delegations();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 2u);
}

// The same certificate again is fine; another text under its identifier
// stays and is refused.
TEST_F(GrantOperations, ImportNeverReplacesAStoredCertificate) {
    const Json doc = grant(alice_, now_ - 1h);
    auto first = canonical::store_import(*store_, *canonical::prepare_import(doc.dump()));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->newly_stored);
    EXPECT_EQ(first->stored.stored_id, first->stored.delegation.id.to_base32());
    auto again = canonical::store_import(*store_, *canonical::prepare_import(doc.dump()));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->newly_stored);

    ASSERT_TRUE(store_->save_delegation(first->stored.stored_id, "{}").has_value());
    auto refused = canonical::store_import(*store_, *canonical::prepare_import(doc.dump()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().io_error(), std::errc::file_exists);
    EXPECT_EQ(store_->read_delegation(first->stored.stored_id), std::string("{}"));
}

// A revocation is filed under the stored name, the identifier's own name and
// every copy; an import of the certificate after that is stored revoked.
TEST_F(GrantOperations, RevocationNamesReachTheIdentifierAndEveryCopy) {
    const Json doc = grant(alice_, now_ - 1h);
    const std::string own = canonical::parse(doc)->id.to_base32();
    store_grant(doc, "held");
    store_grant(doc, "z-copy");
    store_grant(grant(alice_, now_ - 2h), "other");

    auto names = canonical::revocation_names(*store_, "held", canonical::parse(doc)->id);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"held", own, "z-copy"}));
    for (const auto& name : *names) {
        ASSERT_TRUE(store_->save_new_revocation(name, "{}").has_value());
    }

    auto imported = canonical::store_import(*store_, *canonical::prepare_import(doc.dump()));
    ASSERT_TRUE(imported.has_value());
    EXPECT_TRUE(imported->newly_stored);
    EXPECT_TRUE(imported->stored.locally_revoked);
    EXPECT_EQ(active_of(nullptr), "other");

    // Named by its identifier, the identifier comes once.
    names = canonical::revocation_names(*store_, own, canonical::parse(doc)->id);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{own, "held", "z-copy"}));
}

}  // namespace

namespace {

// A new grant names the issuer's grant to the delegate it supersedes: the
// one that was active from that issuer, when the new one takes its place.
TEST_F(GrantOperations, ANewGrantNamesTheGrantOfItsIssuerItSupersedes) {
    const id::UtcInstant now = id::utc_now();
    struct Case {
        const char* what;
        std::vector<std::pair<const Party*, id::UtcInstant>> before;  // grants stored first
        std::vector<std::size_t> revoked;                             // of them
        bool born_expired;
        std::optional<std::size_t> superseded;  // which of them
    };
    const std::vector<Case> cases{
        {"nothing before", {}, {}, false, std::nullopt},
        {"alice's grant", {{&alice_, now - 2h}}, {}, false, 0},
        {"alice's newer of two", {{&alice_, now - 3h}, {&alice_, now - 2h}}, {}, false, 1},
        {"only carol's", {{&carol_, now - 2h}}, {}, false, std::nullopt},
        {"alice's beside carol's newer one", {{&alice_, now - 3h}, {&carol_, now - 2h}}, {}, false, 0},
        {"alice's revoked", {{&alice_, now - 2h}}, {0}, false, std::nullopt},
        {"alice's older one after the newer was revoked", {{&alice_, now - 3h}, {&alice_, now - 2h}}, {1}, false, 0},
        {"alice's issued ahead of this clock", {{&alice_, now + 4min}}, {}, false, std::nullopt},
        {"a grant born expired", {{&alice_, now - 2h}}, {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(store_->delegations_dir());
        std::vector<std::string> stored;
        for (const auto& [signer, issued] : c.before) stored.push_back(store_grant(grant(*signer, issued)));
        for (const std::size_t i : c.revoked) ASSERT_TRUE(store_->save_revocation(stored[i], "revoked"));
        auto issued = canonical::store_new_grant(*store_, alice_.identity, alice_.key_pair, [&] {
            auto d = id::Delegation::create(
                alice_.identity, bot_.identity,
                id::DelegationScope::builder().permission(id::DelegationPermission::Read).build());
            if (c.born_expired) d.expires = d.issued - 1h;
            return std::optional<id::Delegation>(std::move(d));
        });
        ASSERT_TRUE(issued.has_value());
        ASSERT_EQ(issued->superseded.has_value(), c.superseded.has_value());
        if (c.superseded) {
            EXPECT_EQ(issued->superseded->stored_id, stored[*c.superseded]);
            EXPECT_TRUE(issued->superseded->delegation.scope.has_permission(id::DelegationPermission::Push));
            EXPECT_EQ(active_of(&alice_), issued->stored_id) << "the new grant is alice's active one";
        }
    }
}

}  // namespace
