#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/proof.hpp"
#include "quorix/identity/codec.hpp"
#include "quorix/identity/delegation.hpp"
#include "support.hpp"

namespace quorix::canonical {
namespace {

using namespace std::chrono_literals;
using identity::Delegation;
using identity::DelegationId;
using identity::DelegationPermission;
using identity::DelegationScope;
using identity::UtcInstant;
using test::error_of;
using test::Party;
using test::resign;

UtcInstant whole_seconds(UtcInstant instant) { return instant.floor_seconds(); }

UtcInstant at(std::chrono::year_month_day day, std::chrono::seconds time) {
    return UtcInstant(std::chrono::sys_days(day)) + time;
}

class CertificateTest : public ::testing::Test {
protected:
    CertificateTest() : delegation(make_delegation()) {}

    Delegation make_delegation() const {
        DelegationScope scope = DelegationScope::builder()
                                    .permission(DelegationPermission::Read)
                                    .permission(DelegationPermission::Push)
                                    .server("https://code.example.net")
                                    .project("core/*")
                                    .max_changes(5)
                                    .build();
        Delegation d = Delegation::create(delegator.identity, delegate.identity, std::move(scope));
        // Sub-second parts that the document must drop.
        d.issued = whole_seconds(d.issued) + 123456789ns;
        d.id = DelegationId::from_delegation_data(delegator.identity.id, delegate.identity.id, d.issued);
        d.expires = d.issued + 3600s + 500ms;
        d.software_agent = "agent-runner 2.1";
        return d;
    }

    Json minted() const { return mint(delegator.identity, delegator.key_pair, delegation); }

    // The minted document edited and signed again by the delegator.
    Json edited(const std::function<void(Json&)>& edit) const {
        Json document = minted();
        edit(document);
        return resign(std::move(document), delegator);
    }

    Party delegator{"alice"};
    Party delegate{"build-bot"};
    Party stranger{"mallory"};
    Delegation delegation;
};

TEST_F(CertificateTest, MintedDocumentLayout) {
    const Json document = minted();
    EXPECT_EQ(document["@context"], "https://quorix.example.org/ns/ctx.jsonld");
    EXPECT_EQ(document["@type"], "AgentDelegation");
    EXPECT_EQ(document["@id"], delegation.id.to_urn());
    EXPECT_EQ(document["delegator"], delegator.did());
    EXPECT_EQ(document["delegatorKey"], delegator.public_key().to_did_key());
    EXPECT_EQ(document["delegatorName"], "alice");
    EXPECT_EQ(document["delegate"], delegate.did());
    EXPECT_EQ(document["delegateKey"], delegate.public_key().to_did_key());
    EXPECT_EQ(document["delegateName"], "build-bot");
    EXPECT_EQ(document["softwareAgent"], "agent-runner 2.1");
    EXPECT_EQ(document["scope"], delegation.scope.to_json());
    EXPECT_EQ(document["issued"], identity::format_rfc3339_seconds(delegation.issued));
    EXPECT_EQ(document["expires"], identity::format_rfc3339_seconds(*delegation.expires));
    EXPECT_EQ(document["attributedTo"], delegator.did());
    EXPECT_EQ(document.size(), 16u);
    EXPECT_EQ(rfc3339(at(std::chrono::year(2025) / 3 / 4, 5h + 6min + 7s) + 999999999ns), "2025-03-04T05:06:07Z");

    Delegation bare = delegation;
    bare.software_agent.reset();
    bare.expires.reset();
    const Json plain = mint(delegator.identity, delegator.key_pair, bare);
    EXPECT_FALSE(plain.contains("softwareAgent"));
    EXPECT_FALSE(plain.contains("expires"));
    EXPECT_EQ(plain.size(), 14u);
}

TEST_F(CertificateTest, RoundTripGivesTheDelegationWithWholeSeconds) {
    Delegation expected = delegation;
    expected.issued = whole_seconds(delegation.issued);
    expected.expires = whole_seconds(*delegation.expires);

    const auto verified = verify(minted(), delegator.public_key());
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(*verified, expected);
    EXPECT_EQ(parse(minted()), expected);
    EXPECT_EQ(verify_self_contained(minted()), expected);
    EXPECT_EQ(delegator_public_key(expected), delegator.public_key());
    EXPECT_EQ(delegate_public_key(expected), delegate.public_key());
}

TEST_F(CertificateTest, MintingIsDeterministic) {
    EXPECT_EQ(minted(), minted());
    Delegation renewal = delegation;
    renewal.issued += 1s;
    renewal.id = DelegationId::from_delegation_data(delegator.identity.id, delegate.identity.id, renewal.issued);
    EXPECT_NE(mint(delegator.identity, delegator.key_pair, renewal)["@id"], minted()["@id"]);
}

TEST_F(CertificateTest, BareBase32IdIsAccepted) {
    const Json document = edited([&](Json& d) { d["@id"] = delegation.id.to_base32(); });
    const auto verified = verify(document, delegator.public_key());
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(verified->id, delegation.id);
}

TEST_F(CertificateTest, MalformedIdRepeatsTheWholeText) {
    const std::string base32 = delegation.id.to_base32();
    std::string lower = base32;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::vector<std::string> ids = {
        "urn:quorix:delegation:" + lower,
        lower,
        base32 + "====",
        "urn:quorix:delegation:" + base32.substr(0, 51),
        base32 + "A",
        "URN:QUORIX:DELEGATION:" + base32,
        "",
    };
    for (const std::string& id : ids) {
        const Json document = edited([&](Json& d) { d["@id"] = id; });
        const CanonicalError expected = CanonicalError::proof("malformed delegation @id: " + id);
        EXPECT_EQ(error_of(parse(document)), expected) << id;
        EXPECT_EQ(error_of(verify(document, delegator.public_key())), expected) << id;
    }
}

TEST_F(CertificateTest, TypeChecks) {
    struct Case {
        const char* label;
        std::function<void(Json&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"array", [](Json& d) { d["@type"] = Json::array({"AgentDelegation"}); },
         "document has no @type (expected AgentDelegation)"},
        {"number", [](Json& d) { d["@type"] = 1; }, "document has no @type (expected AgentDelegation)"},
        {"absent", [](Json& d) { d.erase("@type"); }, "document has no @type (expected AgentDelegation)"},
        {"revocation", [](Json& d) { d["@type"] = "DelegationRevocation"; },
         "expected a AgentDelegation document, got DelegationRevocation"},
        {"other case", [](Json& d) { d["@type"] = "agentDelegation"; },
         "expected a AgentDelegation document, got agentDelegation"},
    };
    for (const Case& c : cases) {
        // Unsigned edits: the type check comes before the proof.
        Json document = minted();
        c.edit(document);
        EXPECT_EQ(error_of(parse(document)), CanonicalError::proof(c.message)) << c.label;
        EXPECT_EQ(error_of(verify(document, delegator.public_key())), CanonicalError::proof(c.message)) << c.label;
        EXPECT_EQ(error_of(verify_self_contained(document)), CanonicalError::proof(c.message)) << c.label;
    }
    for (const Json& not_object : {Json::array(), Json("AgentDelegation"), Json(nullptr)}) {
        EXPECT_EQ(error_of(parse(not_object)), CanonicalError::proof("document is not a JSON object"));
        EXPECT_EQ(error_of(verify(not_object, delegator.public_key())),
                  CanonicalError::proof("document is not a JSON object"));
    }
}

TEST_F(CertificateTest, OptionalMembers) {
    const auto no_expiry_null = verify(edited([](Json& d) { d["expires"] = nullptr; }), delegator.public_key());
    ASSERT_TRUE(no_expiry_null.has_value());
    EXPECT_FALSE(no_expiry_null->expires.has_value());

    const auto no_expiry = verify(edited([](Json& d) { d.erase("expires"); }), delegator.public_key());
    ASSERT_TRUE(no_expiry.has_value());
    EXPECT_FALSE(no_expiry->expires.has_value());

    EXPECT_EQ(error_of(verify(edited([](Json& d) { d["expires"] = 1700000000; }), delegator.public_key())),
              CanonicalError::proof("document is missing 'expires'"));

    const auto agent_number = verify(edited([](Json& d) { d["softwareAgent"] = 42; }), delegator.public_key());
    ASSERT_TRUE(agent_number.has_value());
    EXPECT_FALSE(agent_number->software_agent.has_value());

    const auto agent_empty = verify(edited([](Json& d) { d["softwareAgent"] = ""; }), delegator.public_key());
    ASSERT_TRUE(agent_empty.has_value());
    EXPECT_EQ(agent_empty->software_agent, "");
}

TEST_F(CertificateTest, IssuedTimes) {
    const auto no_offset = parse(edited([](Json& d) { d["issued"] = "2025-03-04T05:06:07"; }));
    const CanonicalError error = error_of(no_offset);
    EXPECT_EQ(error.kind(), CanonicalError::Kind::Proof);
    EXPECT_EQ(error.text().rfind("'issued' is not a valid RFC 3339 time: ", 0), 0u) << error.text();
    EXPECT_EQ(error, CanonicalError::proof("'issued' is not a valid RFC 3339 time: " +
                                           identity::parse_rfc3339("2025-03-04T05:06:07").error().text()));

    const auto offset = parse(edited([](Json& d) { d["issued"] = "2025-03-04T07:06:07+02:00"; }));
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(offset->issued, at(std::chrono::year(2025) / 3 / 4, 5h + 6min + 7s));

    const auto fraction = parse(edited([](Json& d) { d["expires"] = "2025-03-04T05:06:07.25-01:30"; }));
    ASSERT_TRUE(fraction.has_value());
    EXPECT_EQ(fraction->expires, at(std::chrono::year(2025) / 3 / 4, 6h + 36min + 7s) + 250ms);
}

// Issue and expiry instants anywhere in the years 0000 to 9999 are minted,
// verified and read back exactly (whole seconds, before 1970 included);
// offsets that move one past either end fail with the reader's text.
TEST_F(CertificateTest, InstantsAcrossTheWholeTextRange) {
    using std::chrono::year;
    struct Case {
        UtcInstant issued;
        UtcInstant expires;
        const char* issued_text;
        const char* expires_text;
    };
    const Case cases[] = {
        {UtcInstant::min(), UtcInstant::max(), "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"},
        {at(year(1) / 1 / 1, 0s), at(year(1600) / 2 / 29, 12h), "0001-01-01T00:00:00Z", "1600-02-29T12:00:00Z"},
        {at(year(1677) / 9 / 21, 12min + 43s) - 1s + 999ms, at(year(2262) / 4 / 11, 23h + 47min + 17s),
         "1677-09-21T00:12:42Z", "2262-04-11T23:47:17Z"},
        {at(year(1969) / 12 / 31, 23h + 59min + 59s) + 750ms, at(year(2300) / 1 / 1, 0s), "1969-12-31T23:59:59Z",
         "2300-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issued_text);
        Delegation d = delegation;
        d.issued = c.issued;
        d.expires = c.expires;
        d.id = DelegationId::from_delegation_data(delegator.identity.id, delegate.identity.id, d.issued);
        const Json document = mint(delegator.identity, delegator.key_pair, d);
        EXPECT_EQ(document.at("issued"), c.issued_text);
        EXPECT_EQ(document.at("expires"), c.expires_text);
        const auto verified = verify(document, delegator.public_key());
        ASSERT_TRUE(verified.has_value()) << verified.error().message();
        EXPECT_EQ(verified->issued, whole_seconds(c.issued));
        EXPECT_EQ(verified->expires, whole_seconds(c.expires));
        EXPECT_EQ(verified->id, d.id);
    }

    const std::string range = "time is out of the supported range (years 0000 to 9999)";
    const auto before = parse(edited([](Json& d) { d["issued"] = "0000-01-01T00:30:00+01:00"; }));
    EXPECT_EQ(error_of(before), CanonicalError::proof("'issued' is not a valid RFC 3339 time: " + range));
    const auto after = parse(edited([](Json& d) { d["expires"] = "9999-12-31T23:59:59-00:01"; }));
    EXPECT_EQ(error_of(after), CanonicalError::proof("'expires' is not a valid RFC 3339 time: " + range));
    const auto last = parse(edited([](Json& d) { d["expires"] = "9999-12-31T22:59:59.999999999-01:00"; }));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->expires, UtcInstant::max());
}

TEST_F(CertificateTest, AnotherKeyFailsAtTheProof) {
    EXPECT_EQ(
        error_of(verify(minted(), stranger.public_key())),
        CanonicalError::verification("Verification failed: signature error: Verification equation was not satisfied"));
}

TEST_F(CertificateTest, WidenedScopeFailsWithHashMismatch) {
    Json document = minted();
    document["scope"]["permissions"].push_back("admin");
    const CanonicalError error = error_of(verify(document, delegator.public_key()));
    EXPECT_EQ(error.kind(), CanonicalError::Kind::HashMismatch);
    EXPECT_EQ(error.expected(), document["contentHash"]);
    EXPECT_EQ(error.actual(), content_hash(hashing_view(document)));
}

TEST_F(CertificateTest, MovedIssueTimeWithTheOldIdentifier) {
    Delegation moved = delegation;
    moved.issued += 1s;
    const Json document = mint(delegator.identity, delegator.key_pair, moved);
    EXPECT_EQ(error_of(verify(document, delegator.public_key())),
              CanonicalError::verification("delegation @id does not match its delegator, delegate and issue time"));
    // Structure alone is fine.
    EXPECT_TRUE(parse(document).has_value());
}

TEST_F(CertificateTest, RelationsBetweenDidsKeysAndIdentifier) {
    const std::string bad_did = "did:quorix:not-base32";
    const std::string bad_key = "did:key:z6MkInvalid0";
    struct Case {
        const char* label;
        std::function<void(Json&)> edit;
        CanonicalError error;
    };
    const std::vector<Case> cases = {
        {"delegator DID malformed", [&](Json& d) { d["delegator"] = bad_did; },
         CanonicalError::verification("delegator DID is malformed: " +
                                      identity::IdentityId::from_did(bad_did).error().message())},
        {"delegator names another identity", [&](Json& d) { d["delegator"] = stranger.did(); },
         CanonicalError::verification("delegator DID does not match the verifying key")},
        {"delegatorKey malformed", [&](Json& d) { d["delegatorKey"] = bad_key; },
         CanonicalError::proof("malformed delegatorKey: " +
                               identity::PublicKey::from_did_key(bad_key).error().message())},
        {"delegatorKey names another key", [&](Json& d) { d["delegatorKey"] = stranger.public_key().to_did_key(); },
         CanonicalError::verification("delegatorKey does not match the verifying key")},
        {"delegateKey malformed", [&](Json& d) { d["delegateKey"] = bad_key; },
         CanonicalError::proof("malformed delegateKey: " +
                               identity::PublicKey::from_did_key(bad_key).error().message())},
        {"delegate DID malformed", [&](Json& d) { d["delegate"] = bad_did; },
         CanonicalError::verification("delegate DID is malformed: " +
                                      identity::IdentityId::from_did(bad_did).error().message())},
        {"delegate names another identity", [&](Json& d) { d["delegate"] = stranger.did(); },
         CanonicalError::verification("delegateKey does not match the delegate DID")},
        {"delegateKey names another key", [&](Json& d) { d["delegateKey"] = stranger.public_key().to_did_key(); },
         CanonicalError::verification("delegateKey does not match the delegate DID")},
        {"delegator DID given as did:key", [&](Json& d) { d["delegator"] = delegator.public_key().to_did_key(); },
         CanonicalError::verification(
             "delegator DID is malformed: " +
             identity::IdentityId::from_did(delegator.public_key().to_did_key()).error().message())},
        {"delegate and delegator swapped",
         [&](Json& d) {
             std::swap(d["delegate"], d["delegator"]);
             std::swap(d["delegateKey"], d["delegatorKey"]);
         },
         CanonicalError::verification("delegator DID does not match the verifying key")},
        {"both delegator fields misnamed, DID first",
         [&](Json& d) {
             d["delegator"] = stranger.did();
             d["delegatorKey"] = bad_key;
         },
         CanonicalError::verification("delegator DID does not match the verifying key")},
        {"delegateKey before delegate DID",
         [&](Json& d) {
             d["delegate"] = bad_did;
             d["delegateKey"] = bad_key;
         },
         CanonicalError::proof("malformed delegateKey: " +
                               identity::PublicKey::from_did_key(bad_key).error().message())},
    };
    for (const Case& c : cases) {
        const Json document = edited(c.edit);
        EXPECT_EQ(error_of(verify(document, delegator.public_key())), c.error) << c.label;
        EXPECT_TRUE(parse(document).has_value()) << c.label;
    }
}

TEST_F(CertificateTest, StructureFailuresInStepOrder) {
    struct Case {
        const char* label;
        std::function<void(Json&)> edit;
        CanonicalError error;
    };
    const auto missing = [](const char* key) {
        return CanonicalError::proof(std::string("document is missing '") + key + "'");
    };
    const std::vector<Case> cases = {
        {"no @id", [](Json& d) { d.erase("@id"); }, missing("@id")},
        {"@id a number", [](Json& d) { d["@id"] = 5; }, missing("@id")},
        {"no scope", [](Json& d) { d.erase("scope"); }, CanonicalError::proof("delegation carries no scope")},
        {"scope not an object", [](Json& d) { d["scope"] = "full"; },
         CanonicalError::proof("malformed delegation scope: " +
                               DelegationScope::from_json(Json("full")).error().text())},
        {"scope without permissions", [](Json& d) { d["scope"] = Json::object(); },
         CanonicalError::proof("malformed delegation scope: " +
                               DelegationScope::from_json(Json::object()).error().text())},
        {"scope null", [](Json& d) { d["scope"] = nullptr; },
         CanonicalError::proof("malformed delegation scope: " +
                               DelegationScope::from_json(Json(nullptr)).error().text())},
        {"no delegator", [](Json& d) { d.erase("delegator"); }, missing("delegator")},
        {"delegatorKey null", [](Json& d) { d["delegatorKey"] = nullptr; }, missing("delegatorKey")},
        {"no delegatorName", [](Json& d) { d.erase("delegatorName"); }, missing("delegatorName")},
        {"delegate an array", [](Json& d) { d["delegate"] = Json::array(); }, missing("delegate")},
        {"no delegateKey", [](Json& d) { d.erase("delegateKey"); }, missing("delegateKey")},
        {"no delegateName", [](Json& d) { d.erase("delegateName"); }, missing("delegateName")},
        {"no issued", [](Json& d) { d.erase("issued"); }, missing("issued")},
        {"issued null", [](Json& d) { d["issued"] = nullptr; }, missing("issued")},
        {"expires not a time", [](Json& d) { d["expires"] = "tomorrow"; },
         CanonicalError::proof("'expires' is not a valid RFC 3339 time: " +
                               identity::parse_rfc3339("tomorrow").error().text())},
        {"@id before scope",
         [](Json& d) {
             d.erase("@id");
             d.erase("scope");
         },
         missing("@id")},
        {"scope before names",
         [](Json& d) {
             d.erase("scope");
             d.erase("delegator");
         },
         CanonicalError::proof("delegation carries no scope")},
        {"names in order",
         [](Json& d) {
             d.erase("delegateName");
             d.erase("delegatorName");
         },
         missing("delegatorName")},
        {"names before times",
         [](Json& d) {
             d.erase("issued");
             d.erase("delegateKey");
         },
         missing("delegateKey")},
        {"issued before expires",
         [](Json& d) {
             d["issued"] = "x";
             d["expires"] = 1;
         },
         CanonicalError::proof("'issued' is not a valid RFC 3339 time: " +
                               identity::parse_rfc3339("x").error().text())},
    };
    for (const Case& c : cases) {
        Json unsigned_document = minted();
        c.edit(unsigned_document);
        EXPECT_EQ(error_of(parse(unsigned_document)), c.error) << c.label;
        // Signed or not, verify reaches the structure only after the proof.
        EXPECT_EQ(error_of(verify(unsigned_document, delegator.public_key())).kind(),
                  CanonicalError::Kind::HashMismatch)
            << c.label;
        EXPECT_EQ(error_of(verify(resign(unsigned_document, delegator), delegator.public_key())), c.error) << c.label;
    }
}

TEST_F(CertificateTest, SelfContainedVerification) {
    // Anyone may issue a certificate naming themselves as delegator.
    Delegation own = Delegation::create(stranger.identity, delegate.identity, DelegationScope::full());
    const Json document = mint(stranger.identity, stranger.key_pair, own);
    const auto verified = verify_self_contained(document);
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(verified->delegator, stranger.did());

    // A document signed by someone other than the delegator it names.
    const Json forged = mint(stranger.identity, stranger.key_pair, delegation);
    EXPECT_EQ(error_of(verify_self_contained(forged)).text(),
              "Verification failed: signature error: Verification equation was not satisfied");

    // An unreadable delegator key stops before the proof.
    Json bad_key = minted();
    bad_key["delegatorKey"] = "did:key:z";
    EXPECT_EQ(error_of(verify_self_contained(bad_key)),
              CanonicalError::proof("malformed delegatorKey: " +
                                    identity::PublicKey::from_did_key("did:key:z").error().message()));
    // So does a structural fault.
    Json no_scope = minted();
    no_scope.erase("scope");
    EXPECT_EQ(error_of(verify_self_contained(no_scope)), CanonicalError::proof("delegation carries no scope"));
    // A changed document fails at the proof.
    Json changed = minted();
    changed["delegateName"] = "other";
    EXPECT_EQ(error_of(verify_self_contained(changed)).kind(), CanonicalError::Kind::HashMismatch);

    // A delegator key that reads but is no curve point is found before the
    // proof as well, whether or not the proof holds anything else wrong.
    std::array<std::uint8_t, 32> off_curve{};
    for (off_curve[0] = 2; identity::PublicKey::from_bytes(off_curve).has_value(); ++off_curve[0]) {
    }
    std::vector<std::uint8_t> payload{0xED, 0x01};
    payload.insert(payload.end(), off_curve.begin(), off_curve.end());
    const std::string off_curve_key = "did:key:z" + identity::codec::base58_encode(payload);
    for (const bool hash_too : {false, true}) {
        Json off = minted();
        off["delegatorKey"] = off_curve_key;
        if (hash_too) off["contentHash"] = "blake3:00";
        EXPECT_EQ(error_of(verify_self_contained(off)),
                  CanonicalError::proof("malformed delegatorKey: " +
                                        identity::PublicKey::from_bytes(off_curve).error().message()))
            << hash_too;
    }
}

TEST_F(CertificateTest, ContextIsNotRead) {
    for (const Json& context : {Json(1), Json::array({"a", 2}), Json(nullptr), Json("https://elsewhere.example/")}) {
        const Json document = edited([&](Json& d) { d["@context"] = context; });
        EXPECT_TRUE(verify(document, delegator.public_key()).has_value()) << context.dump();
    }
    const Json without = edited([](Json& d) { d.erase("@context"); });
    EXPECT_TRUE(verify(without, delegator.public_key()).has_value());
    // But it is covered by the proof.
    Json changed = minted();
    changed["@context"] = "https://elsewhere.example/";
    EXPECT_EQ(error_of(verify(changed, delegator.public_key())).kind(), CanonicalError::Kind::HashMismatch);
}

TEST_F(CertificateTest, FieldReaders) {
    const Json document = Json::parse(R"({"s": "text", "n": 1, "z": null, "t": "2025-03-04T05:06:07Z"})");
    const Json::object_t& object = **as_object(document);
    EXPECT_EQ(string_field(object, "s"), "text");
    EXPECT_EQ(error_of(string_field(object, "n")), CanonicalError::proof("document is missing 'n'"));
    EXPECT_EQ(error_of(string_field(object, "absent")), CanonicalError::proof("document is missing 'absent'"));
    EXPECT_EQ(timestamp_field(object, "t"), at(std::chrono::year(2025) / 3 / 4, 5h + 6min + 7s));
    for (const char* key : {"z", "absent"}) {
        const auto instant = optional_timestamp_field(object, key);
        ASSERT_TRUE(instant.has_value()) << key;
        EXPECT_FALSE(instant->has_value()) << key;
    }
    EXPECT_EQ(error_of(optional_timestamp_field(object, "n")), CanonicalError::proof("document is missing 'n'"));
    EXPECT_EQ(error_of(optional_timestamp_field(object, "s")).text().rfind("'s' is not a valid RFC 3339 time: ", 0),
              0u);
    EXPECT_EQ(error_of(expect_type(document, "X")), CanonicalError::proof("document has no @type (expected X)"));
}

}  // namespace
}  // namespace quorix::canonical
