// verify_self_contained_parsed must give exactly what verify_self_contained
// gives, for intact documents and for every kind of fault after parsing.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "../src/delegation_internal.hpp"
#include "quorix/canonical/delegation.hpp"
#include "support.hpp"

namespace {

using quorix::Json;
namespace canonical = quorix::canonical;
namespace id = quorix::identity;
using canonical::test::Party;

struct Case {
    const char* what;
    std::function<Json(Json, const Party& delegator, const Party& other)> edit;
};

TEST(SelfContainedParsed, SameResultAsSelfContainedVerification) {
    const Party delegator("delegator");
    const Party delegate("delegate");
    const Party other("other");
    auto delegation = id::Delegation::create(delegator.identity, delegate.identity,
                                             id::DelegationScope::builder().view("review/*").build());
    delegation.expires = id::utc_now() + std::chrono::hours(1);
    const Json minted = canonical::mint(delegator.identity, delegator.key_pair, delegation);

    const Case cases[] = {
        {"intact", [](Json d, const Party&, const Party&) { return d; }},
        {"scope widened after signing",
         [](Json d, const Party&, const Party&) {
             d["scope"]["views"].push_back("*");
             return d;
         }},
        {"content hash replaced",
         [](Json d, const Party&, const Party&) {
             d["contentHash"] = "blake3:00";
             return d;
         }},
        {"signed by another key that it names as delegator",
         [](Json d, const Party&, const Party& o) {
             d["delegatorKey"] = o.public_key().to_did_key();
             return canonical::test::resign(std::move(d), o);
         }},
        {"delegator DID of another key, re-signed",
         [](Json d, const Party& signer, const Party& o) {
             d["delegator"] = o.did();
             return canonical::test::resign(std::move(d), signer);
         }},
        {"delegate DID of another key, re-signed",
         [](Json d, const Party& signer, const Party& o) {
             d["delegate"] = o.did();
             return canonical::test::resign(std::move(d), signer);
         }},
        {"malformed delegateKey, re-signed",
         [](Json d, const Party& signer, const Party&) {
             d["delegateKey"] = "did:key:z0";
             return canonical::test::resign(std::move(d), signer);
         }},
        {"malformed delegatorKey",
         [](Json d, const Party&, const Party&) {
             d["delegatorKey"] = "did:key:x";
             return d;
         }},
        {"issue time moved, re-signed",
         [](Json d, const Party& signer, const Party&) {
             d["issued"] = "2001-01-01T00:00:00Z";
             return canonical::test::resign(std::move(d), signer);
         }},
        {"proof removed",
         [](Json d, const Party&, const Party&) {
             d.erase("proof");
             return d;
         }},
    };
    // One memo serves every case, in two rounds, as it serves a whole store.
    canonical::detail::DidKeyMemo memo;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const Json document = c.edit(minted, delegator, other);
            auto parsed = canonical::parse(document);
            ASSERT_TRUE(parsed.has_value()) << c.what;
            const auto expected = canonical::verify_self_contained(document);
            for (auto* m : {static_cast<canonical::detail::DidKeyMemo*>(nullptr), &memo}) {
                const auto actual = canonical::detail::verify_self_contained_parsed(document, *parsed, m);
                ASSERT_EQ(actual.has_value(), expected.has_value()) << c.what;
                if (expected) {
                    EXPECT_EQ(*actual, *expected) << c.what;
                } else {
                    EXPECT_EQ(actual.error().message(), expected.error().message()) << c.what;
                }
            }
        }
    }
    // The intact document verifies; the faults do not.
    EXPECT_TRUE(canonical::verify_self_contained(minted).has_value());
}

TEST(DidKeyMemo, AnswersAsReadingAfresh) {
    const Party a("a");
    const Party b("b");
    const Party c("c");
    const std::string texts[] = {
        a.public_key().to_did_key(), b.public_key().to_did_key(),
        a.public_key().to_did_key(), "did:key:z0",
        c.public_key().to_did_key(), "did:key:z0",
        b.public_key().to_did_key(), "not a key",
        a.public_key().to_did_key(),
    };
    canonical::detail::DidKeyMemo memo;
    for (const auto& text : texts) {
        const auto expected = id::PublicKey::from_did_key(text);
        const auto actual = memo.read(text);
        ASSERT_EQ(actual.has_value(), expected.has_value()) << text;
        if (expected) {
            EXPECT_EQ(*actual, *expected) << text;
        } else {
            EXPECT_EQ(actual.error().message(), expected.error().message()) << text;
        }
    }
}

}  // namespace
