// Text from outside (arguments, files) that is not well-formed UTF-8 is
// refused with an error value by the operations that can fail, and the
// canonical writer follows any nesting built in code.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/identity/delegation.hpp"
#include "support.hpp"

namespace {

using namespace quorix;
using canonical::test::Party;
using quorix::Json;

const std::string kBad = "acme/\xff";

TEST(CanonicalText, CheckNamesTheFirstFaultWithItsPointer) {
    struct Case {
        const char* label;
        Json value;
        std::string message;  // empty: no fault
    };
    const std::vector<Case> cases = {
        {"well-formed", Json::parse(R"({"a":[1,"\u00e9",{"b":null}],"c":1.5})"), ""},
        {"string in array", Json{{"scope", {{"projects", Json::array({"ok", kBad})}}}},
         "value has no canonical text: text that is not UTF-8 at \"/scope/projects/1\""},
        {"member name", Json{{"a", {{std::string("\xc0\xaf"), 1}}}},
         "value has no canonical text: a member name that is not UTF-8 at \"/a\""},
        {"escaped pointer tokens", Json{{"a/b", {{"c~d", kBad}}}},
         "value has no canonical text: text that is not UTF-8 at \"/a~1b/c~0d\""},
        {"encoded surrogate", Json(std::string("\xed\xa0\x80")),
         "value has no canonical text: text that is not UTF-8 at \"\""},
        {"infinite number", Json::array({std::numeric_limits<double>::infinity()}),
         "value has no canonical text: a number that is not finite at \"/0\""},
        {"binary", Json::binary({1, 2}), "value has no canonical text: a binary value at \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto checked = canonical::check_canonical_text(c.value);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.has_value());
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), canonical::CanonicalError::Kind::Proof);
        EXPECT_EQ(checked.error().text(), c.message);
    }
}

// Nesting far deeper than admission allows, built in code, is written in
// full: arrays, objects, and the two mixed.
TEST(CanonicalText, DeepNestingBuiltInCodeIsWrittenWithoutRecursion) {
    constexpr int kDepth = 100000;
    struct Case {
        const char* label;
        std::function<Json(Json)> wrap;
        std::string open;
        std::string close;
    };
    const std::vector<Case> cases = {
        {"arrays",
         [](Json inner) {
             Json outer = Json::array();
             outer.push_back(std::move(inner));
             return outer;
         },
         "[", "]"},
        {"objects",
         [](Json inner) {
             Json outer = Json::object();
             outer["k"] = std::move(inner);
             return outer;
         },
         "{\"k\":", "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json value = 1;
        for (int i = 0; i < kDepth; ++i) value = c.wrap(std::move(value));
        std::string expected;
        for (int i = 0; i < kDepth; ++i) expected += c.open;
        expected += "1";
        for (int i = 0; i < kDepth; ++i) expected += c.close;
        EXPECT_EQ(canonical::canonicalize(value), expected);
        EXPECT_TRUE(canonical::check_canonical_text(value).has_value());
    }
}

TEST(CanonicalText, MixedContainersKeepTheirOrderAndSeparators) {
    const Json value = Json::parse(R"({"b":[[],{},[1,[2,{"z":3,"a":[]}]]],"a":{"y":{},"x":[{}]},"c":"d"})");
    EXPECT_EQ(canonical::canonicalize(value), R"({"a":{"x":[{}],"y":{}},"b":[[],{},[1,[2,{"a":[],"z":3}]]],"c":"d"})");
}

class MintChecked : public ::testing::Test {
protected:
    Party issuer{"issuer"};
    Party agent{"agent"};

    identity::Delegation delegation(identity::DelegationScope scope) const {
        return identity::Delegation::create(issuer.identity, agent.identity, std::move(scope));
    }
};

TEST_F(MintChecked, RefusesEveryTextThatIsNotUtf8) {
    using identity::DelegationScope;
    struct Case {
        const char* label;
        std::function<void(identity::Delegation&)> spoil;
        const char* pointer;
    };
    const std::vector<Case> cases = {
        {"project",
         [](identity::Delegation& d) {
             d.scope.projects = {"ok/*", kBad};
         },
         "/scope/projects/1"},
        {"server", [](identity::Delegation& d) { d.scope.servers = {kBad}; }, "/scope/servers/0"},
        {"view", [](identity::Delegation& d) { d.scope.views = {kBad}; }, "/scope/views/0"},
        {"workspace", [](identity::Delegation& d) { d.scope.workspaces = {kBad}; }, "/scope/workspaces/0"},
        {"description", [](identity::Delegation& d) { d.scope.description = kBad; }, "/scope/description"},
        {"software agent", [](identity::Delegation& d) { d.software_agent = kBad; }, "/softwareAgent"},
        {"delegate name", [](identity::Delegation& d) { d.delegate_name = kBad; }, "/delegateName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        identity::Delegation d = delegation(DelegationScope::default_scope());
        c.spoil(d);
        auto minted = canonical::mint_checked(issuer.identity, issuer.key_pair, d);
        ASSERT_FALSE(minted.has_value());
        EXPECT_EQ(minted.error().kind(), canonical::CanonicalError::Kind::Proof);
        EXPECT_NE(minted.error().text().find(std::string(" at \"") + c.pointer + "\""), std::string::npos)
            << minted.error().text();
    }
}

TEST_F(MintChecked, WellFormedTextMintsAVerifiableCertificate) {
    identity::Delegation d = delegation(identity::DelegationScope::builder().project("acme/\u00e9*").build());
    d.software_agent = "bot \u2603";
    auto minted = canonical::mint_checked(issuer.identity, issuer.key_pair, d);
    ASSERT_TRUE(minted.has_value()) << minted.error().message();
    auto verified = canonical::verify(*minted, issuer.public_key());
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(verified->scope, d.scope);
    EXPECT_EQ(verified->software_agent, d.software_agent);
}

TEST_F(MintChecked, RevocationReasonMustBeUtf8) {
    const identity::Delegation d = delegation(identity::DelegationScope::default_scope());
    auto refused = canonical::mint_revocation_checked(issuer.identity, issuer.key_pair, d.id, "rotated \xfe");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "value has no canonical text: text that is not UTF-8 at \"/reason\"");

    for (const std::optional<std::string>& reason :
         {std::optional<std::string>(), std::optional<std::string>("r\u00e9")}) {
        auto minted = canonical::mint_revocation_checked(issuer.identity, issuer.key_pair, d.id, reason);
        ASSERT_TRUE(minted.has_value());
        auto verified = canonical::verify_revocation(*minted, issuer.public_key());
        ASSERT_TRUE(verified.has_value()) << verified.error().message();
        EXPECT_EQ(verified->reason, reason);
    }
}

}  // namespace
