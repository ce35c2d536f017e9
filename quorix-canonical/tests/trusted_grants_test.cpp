// The trust rule of a store's own answers: with trusted issuers only their
// grants count; without, every issuer's; a trust list that cannot be read
// answers nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/trusted_grants.hpp"
#include "quorix/identity/trusted_issuers.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace id = quorix::identity;
namespace canonical = quorix::canonical;
using quorix::Json;
using quorix::canonical::test::Party;

class TrustedGrants : public quorix::canonical::test::StoreOfParties {
protected:
    TrustedGrants() : StoreOfParties("quorix-trusted-grants") {}

    Json grant(const Party& signer, id::UtcInstant issued) const {
        return push_grant_to_bot(signer, issued, issued.floor_seconds() + 24h);
    }
    std::string active(const id::PublicKey* issuer = nullptr) const {
        auto found = canonical::find_counted_active(*store_, bot_.identity, issuer);
        EXPECT_TRUE(found.has_value()) << found.error().message();
        return found && *found ? (*found)->stored_id : std::string("none");
    }

    id::UtcInstant now_ = id::utc_now();
};

TEST_F(TrustedGrants, OnlyTrustedIssuersGrantsCountOnceThereAreAny) {
    const Json alices = grant(alice_, now_ - 2h);
    const Json carols = grant(carol_, now_ - 1h);  // newer
    const std::string alice_id = store_grant(alices);
    const std::string carol_id = store_grant(carols);
    const auto alice_delegation = *canonical::verify_self_contained(alices);
    const auto carol_delegation = *canonical::verify_self_contained(carols);

    EXPECT_EQ(active(), carol_id);
    EXPECT_EQ(active(&carol_.public_key()), carol_id);
    EXPECT_TRUE(*canonical::counts_issuer(*store_, carol_delegation));

    trust(*store_, alice_);
    EXPECT_EQ(active(), alice_id);
    EXPECT_EQ(active(&alice_.public_key()), alice_id);
    EXPECT_EQ(active(&carol_.public_key()), "none");  // --issuer narrows, never widens
    EXPECT_TRUE(*canonical::counts_issuer(*store_, alice_delegation));
    EXPECT_FALSE(*canonical::counts_issuer(*store_, carol_delegation));

    trust(*store_, carol_);
    EXPECT_EQ(active(), carol_id);
}

TEST_F(TrustedGrants, ATrustListThatCannotBeReadAnswersNothing) {
    store_grant(grant(alice_, now_ - 1h));
    trust(*store_, alice_);
    std::ofstream(id::trusted_issuers_path(*store_), std::ios::trunc) << "[[issuer]]\nlabel = 1\n";
    auto found = canonical::find_counted_active(*store_, bot_.identity);
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message().find("trusted-issuers.toml"), std::string::npos) << found.error().message();
    EXPECT_FALSE(canonical::counts_issuer(*store_, *canonical::verify_self_contained(grant(alice_, now_))));
}

}  // namespace
