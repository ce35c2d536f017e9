// The quorix program as a child process: grant, check, active, grants and
// revoke against temporary stores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class GrantCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "carol"}).status, 0);
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot", "--agent", "--delegated-by", "alice"}).status, 0);
    }

    std::string grant(std::vector<std::string> args) {
        args.insert(args.begin(), "grant");
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 53u) << r.out;
        return r.out.substr(0, r.out.size() - 1);
    }

    std::filesystem::path certificate(const std::string& id) const {
        return f.store() / "delegations" / (id + ".json");
    }
    std::filesystem::path marker(const std::string& id) const {
        return f.store() / "delegations" / (id + ".revocation.json");
    }

    StoreFixture f;
};

TEST_F(GrantCommands, GrantStoresAVerifiedCertificateAndCheckAnswersFromIt) {
    const std::string id =
        grant({"alice", "bot", "--permission", "push", "--permission", "read", "--server", "https://Git.Example.org/",
               "--project", "acme/*", "--view", "review/*", "--expires-in", "2h", "--software-agent", "builder 1.0"});
    ASSERT_TRUE(std::filesystem::exists(certificate(id)));
    const std::string stored = read_file(certificate(id));
    EXPECT_THAT(stored, StartsWith("{\n  \"@context\""));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"push", "--server", "https://git.example.org", "--project", "acme/web", "--view", "review/x"},
         0,
         "allowed\n"},
        // A question that leaves limits of the grant unasked is not allowed as asked.
        {{"push"}, 1, "allowed only for server https://Git.Example.org/, project acme/*, view review/*"},
        {{"read", "--project", "acme/web", "--view", "review/x"}, 1, "allowed only for server"},
        {{"push", "--server", "https://git.example.org"}, 1, "allowed only for project acme/*, view review/*"},
        {{"record"}, 1, "denied: the active grant does not include record"},
        {{"admin"}, 1, "denied: the active grant does not include admin"},
        {{"push", "--server", "https://other.example.org"}, 1, "server https://other.example.org is outside"},
        {{"push", "--project", "other/web"}, 1, "project other/web is outside"},
        {{"push", "--view", "release/main"}, 1, "view release/main is outside"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"check", "bot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.says)) << testing::PrintToString(c.args);

        args.push_back("--json");
        const RunResult j = f.q(args);
        EXPECT_EQ(j.status, c.status);
        const auto answer = j.json();
        EXPECT_EQ(answer["allowed"], c.status == 0);
        EXPECT_EQ(answer["stored_id"], id);
    }

    const auto shown = f.qj({"active", "bot"});
    EXPECT_EQ(shown["active"], true);
    const auto& g = shown["grant"];
    EXPECT_EQ(g["stored_id"], id);
    EXPECT_EQ(g["id"], "urn:quorix:delegation:" + id);
    EXPECT_EQ(g["delegator_name"], "alice");
    EXPECT_EQ(g["software_agent"], "builder 1.0");
    EXPECT_EQ(g["scope"]["permissions"], nlohmann::json::array({"push", "read"}));
    EXPECT_EQ(g["scope"]["servers"], nlohmann::json::array({"https://Git.Example.org/"}));
    // Two hours after the issue second (both in whole seconds).
    ASSERT_TRUE(g["expires"].is_string());
    const std::string issued = g["issued"];
    const std::string expires = g["expires"];
    auto seconds_of_day = [](const std::string& t) {
        return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 + std::stoi(t.substr(17, 2));
    };
    EXPECT_EQ((seconds_of_day(expires) - seconds_of_day(issued) + 86400) % 86400, 2 * 3600);

    const RunResult readable = f.q({"active", "bot"});
    EXPECT_EQ(readable.status, 0);
    EXPECT_THAT(readable.out, HasSubstr(id));
    EXPECT_THAT(readable.out, HasSubstr("alice"));
}

// A grant for acme/* matches "acme/../evil" as a pattern, but a server that
// reads the name as a path lands in evil: such names are no question to ask.
TEST_F(GrantCommands, CheckRefusesProjectAndViewNamesThatClimbOut) {
    grant({"alice", "bot", "--permission", "push", "--project", "acme/*", "--view", "review/*"});
    struct Case {
        std::string option;
        std::string name;
        std::string says;
    };
    const std::vector<Case> cases{
        {"--project", "acme/../evil", "may not hold a \".\" or \"..\" segment"},
        {"--project", "acme/x/../../evil", "may not hold a \".\" or \"..\" segment"},
        {"--project", "acme/%2e%2e/evil", "percent-encoded"},
        {"--project", "acme/%2E./evil", "percent-encoded"},
        {"--project", "acme/web\n", "may not contain control characters"},
        {"--view", "review/../../etc", "may not hold a \".\" or \"..\" segment"},
        {"--view", "review/%2E%2E", "percent-encoded"},
    };
    for (const auto& c : cases) {
        const RunResult r = f.q({"check", "bot", "push", c.option, c.name});
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.name) << r.out;
        EXPECT_THAT(r.err, HasSubstr(c.option)) << testing::PrintToString(c.name);
        EXPECT_THAT(r.err, HasSubstr(c.says)) << testing::PrintToString(c.name);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(f.q({"check", "bot", "push", "--project", "acme/web", "--view", "review/x"}).status, 0);
}

TEST_F(GrantCommands, RepeatedOptionsTakeOneValueEachAnywhereOnTheLine) {
    const auto granted = f.qj({"grant", "--permission", "push", "--project", "a/*", "alice", "--project", "b/*", "bot",
                               "--permission", "pull"});
    EXPECT_EQ(granted["delegate_name"], "bot");
    EXPECT_EQ(granted["scope"]["permissions"], nlohmann::json::array({"push", "pull"}));
    EXPECT_EQ(granted["scope"]["projects"], nlohmann::json::array({"a/*", "b/*"}));
    // A second value after one option is not taken as another permission.
    EXPECT_EQ(f.q({"grant", "alice", "bot", "--permission", "push", "read"}).status, 2);
}

TEST_F(GrantCommands, GrantJsonDescribesTheCertificateWithExpiryFromTheDuration) {
    const auto granted = f.qj({"grant", "alice", "bot", "--expires-in", "90m"});
    EXPECT_EQ(granted["scope"]["permissions"], nlohmann::json::array({"read"}));
    EXPECT_EQ(granted["delegate_name"], "bot");
    const std::string issued = granted["issued"];
    const std::string expires = granted["expires"];
    // The certificate carries whole seconds; ninety minutes apart.
    auto seconds_of_day = [](const std::string& t) {
        return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 + std::stoi(t.substr(17, 2));
    };
    EXPECT_EQ((seconds_of_day(expires) - seconds_of_day(issued) + 86400) % 86400, 90 * 60);

    const auto fixed = f.qj({"grant", "carol", "bot", "--expires", "2099-05-06T07:08:09+02:00"});
    EXPECT_EQ(fixed["expires"], "2099-05-06T05:08:09Z");
}

TEST_F(GrantCommands, RevokeEndsTheGrantAndIsRecordedAsAVerifiableRevocation) {
    const std::string id = grant({"alice", "bot", "--permission", "push"});
    ASSERT_EQ(f.q({"check", "bot", "push"}).status, 0);

    const auto revoked = f.qj({"revoke", "alice", id, "--reason", "laptop lost"});
    EXPECT_EQ(revoked["stored_id"], id);
    EXPECT_EQ(revoked["delegation"], "urn:quorix:delegation:" + id);
    EXPECT_EQ(revoked["reason"], "laptop lost");
    ASSERT_TRUE(std::filesystem::exists(marker(id)));

    const RunResult after = f.q({"check", "bot", "push"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.out, "denied: its grant " + id.substr(0, 12) + " is revoked\n");
    const RunResult none = f.q({"active", "bot"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "no active grant\n");
    EXPECT_EQ(f.q({"active", "bot", "--json"}).json()["active"], false);

    const auto listed = f.qj({"grants", "bot"});
    ASSERT_EQ(listed["grants"].size(), 1u);
    EXPECT_EQ(listed["grants"][0]["status"], "revoked");

    const RunResult verified = f.q({"verify", marker(id).string(), "--issuer", "alice", "--json"});
    ASSERT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.json()["reason"], "laptop lost");
    EXPECT_EQ(verified.json()["type"], "DelegationRevocation");
    const RunResult by_other = f.q({"verify", marker(id).string(), "--issuer", "carol"});
    EXPECT_EQ(by_other.status, 1);
}

TEST_F(GrantCommands, RevokeRefusesAnIssuerThatIsNotTheDelegator) {
    const std::string id = grant({"alice", "bot"});
    const RunResult r = f.q({"revoke", "carol", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("carol is not the delegator of " + id));
    EXPECT_FALSE(std::filesystem::exists(marker(id)));
    EXPECT_EQ(f.q({"check", "bot", "read"}).status, 0);
}

TEST_F(GrantCommands, RevokeOfAnUnknownCertificateIsAStoreFailure) {
    const RunResult r = f.q({"revoke", "alice", "NOSUCHGRANT"});
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.err, HasSubstr("no stored certificate NOSUCHGRANT"));
    EXPECT_FALSE(std::filesystem::exists(marker("NOSUCHGRANT")));
}

TEST_F(GrantCommands, TamperedCertificateIsNeitherListedNorRevocable) {
    const std::string id = grant({"alice", "bot", "--permission", "read"});
    std::string text = read_file(certificate(id));
    const auto at = text.find("\"read\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "\"full\"");
    write_file(certificate(id), text);

    EXPECT_TRUE(f.qj({"grants", "bot"})["grants"].empty());
    EXPECT_EQ(f.q({"check", "bot", "read"}).status, 1);

    const RunResult revoke = f.q({"revoke", "alice", id});
    EXPECT_EQ(revoke.status, 1);
    EXPECT_THAT(revoke.err, HasSubstr("does not verify"));
    EXPECT_FALSE(std::filesystem::exists(marker(id)));

    write_file(certificate(id), "{\"scope\": 1, \"scope\": 2}");
    const RunResult malformed = f.q({"revoke", "alice", id});
    EXPECT_EQ(malformed.status, 1);
    EXPECT_THAT(malformed.err, HasSubstr("not admitted"));
}

TEST_F(GrantCommands, ExpiredGrantsAreListedButNeverActive) {
    const std::string old_valid = grant({"alice", "bot", "--permission", "push", "--expires-in", "1d"});
    const std::string newer_expired =
        grant({"carol", "bot", "--permission", "full", "--expires", "2001-01-01T00:00:00Z", "--allow-expired"});

    const auto listed = f.qj({"grants", "bot"});
    ASSERT_EQ(listed["grants"].size(), 2u);
    std::map<std::string, std::string> status;
    for (const auto& g : listed["grants"]) {
        status[g["stored_id"]] = g["status"];
    }
    EXPECT_EQ(status[newer_expired], "expired");
    EXPECT_EQ(status[old_valid], "active");

    EXPECT_EQ(f.qj({"active", "bot"})["grant"]["stored_id"], old_valid);
    EXPECT_EQ(f.q({"check", "bot", "admin"}).status, 1);
    EXPECT_EQ(f.q({"check", "bot", "push"}).status, 0);

    const RunResult readable = f.q({"grants", "bot", "--long"});
    EXPECT_THAT(readable.out, HasSubstr(newer_expired + "  expired"));
    EXPECT_THAT(readable.out, HasSubstr(old_valid + "  active"));
    const RunResult compact = f.q({"grants", "bot"});
    EXPECT_THAT(compact.out, HasSubstr(newer_expired.substr(0, 12) + "  expired     2001-01-01 00:00  carol  full"));
    EXPECT_THAT(compact.out, HasSubstr(old_valid.substr(0, 12) + "  active      20"));
}

TEST_F(GrantCommands, NewestUsableGrantIsActiveAndOlderOnesAreSuperseded) {
    const std::string read_grant = grant({"alice", "bot", "--permission", "read"});
    const std::string push_grant = grant({"carol", "bot", "--permission", "push"});
    const auto listed = f.qj({"grants", "bot"});
    ASSERT_EQ(listed["grants"].size(), 2u);
    // Newest issue second first; within one second the smaller stored name.
    const auto& a = listed["grants"][0];
    const auto& b = listed["grants"][1];
    EXPECT_TRUE(a["issued"] > b["issued"] || (a["issued"] == b["issued"] && a["stored_id"] < b["stored_id"]));
    EXPECT_EQ(a["status"], "active");
    EXPECT_EQ(b["status"], "superseded");
    // Only the active grant answers.
    const bool push_active = a["stored_id"] == push_grant;
    EXPECT_EQ(f.q({"check", "bot", "push"}).status, push_active ? 0 : 1);
    EXPECT_EQ(f.q({"check", "bot", "read"}).status, push_active ? 1 : 0);
    EXPECT_EQ(f.qj({"active", "bot"})["grant"]["stored_id"], push_active ? push_grant : read_grant);
}

// A grant that takes the place of the delegate's active grant from the same
// issuer says so on standard error, naming that grant and its scope; the
// JSON result carries it as "superseded".
TEST_F(GrantCommands, GrantSaysWhichGrantOfTheIssuerItSupersedes) {
    const RunResult first = f.q({"grant", "alice", "bot", "--permission", "push", "--project", "acme/*"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const std::string pushing = first.out.substr(0, 52);
    // Another issuer's grant supersedes none of alice's.
    const RunResult by_carol = f.q({"grant", "carol", "bot", "--json"});
    ASSERT_EQ(by_carol.status, 0) << by_carol.err;
    EXPECT_EQ(by_carol.err, "");
    EXPECT_TRUE(by_carol.json()["superseded"].is_null());

    const RunResult second = f.q({"grant", "alice", "bot", "--permission", "read", "--json"});
    ASSERT_EQ(second.status, 0) << second.err;
    const auto result = second.json();
    ASSERT_TRUE(result["superseded"].is_object());
    EXPECT_EQ(result["superseded"]["stored_id"], pushing);
    EXPECT_EQ(result["superseded"]["scope"]["projects"], nlohmann::json::array({"acme/*"}));
    const auto expires = f.qj({"show", pushing})["certificate"]["expires"].get<std::string>();
    EXPECT_THAT(second.err, StartsWith("quorix: this grant supersedes " + pushing.substr(0, 12) +
                                       ", the grant of alice to bot active until now (permissions [push]; servers "
                                       "any; projects [acme/*]; views any, expires "));
    EXPECT_THAT(second.err, testing::EndsWith(", expires " + expires + ")\n"));
    EXPECT_EQ(second.err.find('\n'), second.err.size() - 1) << second.err;
    EXPECT_EQ(f.qj({"active", "bot", "--issuer", "alice"})["grant"]["stored_id"], result["stored_id"]);

    // A grant born expired takes no one's place.
    const RunResult expired =
        f.q({"grant", "alice", "bot", "--expires", "2020-01-01T00:00:00Z", "--allow-expired", "--json"});
    ASSERT_EQ(expired.status, 0) << expired.err;
    EXPECT_EQ(expired.err, "");
    EXPECT_TRUE(expired.json()["superseded"].is_null());
}

TEST_F(GrantCommands, CheckWithIssuerNeedsTheActiveGrantToVerifyAgainstThatKey) {
    grant({"carol", "bot", "--permission", "push"});
    const RunResult by_alice = f.q({"check", "bot", "push", "--issuer", "alice"});
    EXPECT_EQ(by_alice.status, 1);
    EXPECT_THAT(by_alice.out, HasSubstr("denied: the active grant was not issued by alice"));
    EXPECT_EQ(f.q({"check", "bot", "push", "--issuer", "carol"}).status, 0);
    const RunResult unknown = f.q({"check", "bot", "push", "--issuer", "nobody"});
    EXPECT_EQ(unknown.status, 3);
}

TEST_F(GrantCommands, GrantFailuresStoreNothing) {
    const RunResult unknown_issuer = f.q({"grant", "nobody", "bot"});
    EXPECT_EQ(unknown_issuer.status, 3);
    const RunResult unknown_delegate = f.q({"grant", "alice", "nobody"});
    EXPECT_EQ(unknown_delegate.status, 3);
    EXPECT_THAT(unknown_delegate.err, HasSubstr("Identity not found: nobody"));
    EXPECT_FALSE(std::filesystem::exists(f.store() / "delegations") &&
                 !std::filesystem::is_empty(f.store() / "delegations"));
}

TEST_F(GrantCommands, RevokeReachesEveryStoredCopyOfTheGrant) {
    const std::string id = grant({"alice", "bot", "--permission", "push"});
    const auto copy = f.store() / "delegations" / (id + " (copy).json");
    std::filesystem::copy_file(certificate(id), copy);

    const RunResult revoked = f.q({"revoke", "alice", id, "--reason", "rotated"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_THAT(revoked.out, HasSubstr("revoked " + id + "\n"));
    EXPECT_THAT(revoked.out, HasSubstr("also revoked 1 stored copy of the same grant: " + id + " (copy)"));
    EXPECT_TRUE(std::filesystem::exists(marker(id)));
    EXPECT_TRUE(std::filesystem::exists(marker(id + " (copy)")));
    EXPECT_EQ(read_file(marker(id)), read_file(marker(id + " (copy)")));

    EXPECT_EQ(f.q({"check", "bot", "push", "--issuer", "alice"}).status, 1);
    const auto listed = f.qj({"grants", "bot"});
    for (const auto& g : listed["grants"]) {
        EXPECT_EQ(g["status"], "revoked") << g.dump();
    }
}

TEST_F(GrantCommands, SecondRevocationKeepsTheFirstAndWritesNothing) {
    const std::string id = grant({"alice", "bot"});
    ASSERT_EQ(f.q({"revoke", "alice", id, "--reason", "first"}).status, 0);
    const std::string first = read_file(marker(id));
    const auto first_json = nlohmann::json::parse(first);

    const RunResult again = f.q({"revoke", "alice", id, "--reason", "second"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr(id + " is already revoked since "));
    EXPECT_THAT(again.out, HasSubstr("(reason: first)"));
    EXPECT_EQ(read_file(marker(id)), first);
    const auto answer = f.qj({"revoke", "alice", id});
    EXPECT_EQ(answer["already_revoked"], true);
    EXPECT_EQ(answer["reason"], "first");
    EXPECT_TRUE(answer["revoked_files"].empty());
    EXPECT_EQ(read_file(marker(id)), first);

    // A copy made after the revocation gets that same first revocation.
    std::filesystem::copy_file(certificate(id), f.store() / "delegations" / "late.json");
    const RunResult late = f.q({"revoke", "alice", id, "--reason", "third"});
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_THAT(late.out, HasSubstr(id + " was already revoked since "));
    EXPECT_THAT(late.out, HasSubstr("also revoked 1 stored copy of the same grant: late"));
    EXPECT_EQ(read_file(marker("late")), first);
    EXPECT_EQ(read_file(marker(id)), first);
}

TEST_F(GrantCommands, GrantsWithinOneSecondNeverReplaceOrInheritARevocation) {
    // Grant, revoke and grant again at once: the second grant is a new one
    // (the next second), never born revoked; the first stays as it was.
    const std::string first = grant({"alice", "bot", "--permission", "push"});
    const std::string first_text = read_file(certificate(first));
    ASSERT_EQ(f.q({"revoke", "alice", first}).status, 0);
    const std::string second = grant({"alice", "bot", "--permission", "push"});
    const std::string third = grant({"alice", "bot", "--permission", "read"});
    EXPECT_NE(second, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(read_file(certificate(first)), first_text);
    EXPECT_TRUE(std::filesystem::exists(certificate(second)));
    EXPECT_FALSE(std::filesystem::exists(marker(second)));
    EXPECT_FALSE(std::filesystem::exists(marker(third)));
    EXPECT_EQ(f.q({"check", "bot", "read", "--issuer", "alice"}).status, 0);
    EXPECT_EQ(f.qj({"grants", "bot"})["grants"].size(), 3u);
}

TEST_F(GrantCommands, IdentifiersAreAcceptedBareOrAsUrnInAnyLetterCase) {
    const std::string id = grant({"alice", "bot"});
    std::string lower = id;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const std::string& form : {lower, "urn:quorix:delegation:" + id, "URN:Quorix:Delegation:" + lower}) {
        const RunResult r = f.q({"revoke", "alice", form});
        EXPECT_EQ(r.status, 0) << form << r.err;
        EXPECT_THAT(r.out, HasSubstr(id)) << form;
    }
    EXPECT_TRUE(std::filesystem::exists(marker(id)));
}

// The 12 characters grants shows name the grant in every command that takes
// a stored identifier, as does any unique beginning of 8 or more; one that
// begins several stored names is refused naming them, and a name stored
// exactly as typed is taken as it is.
TEST_F(GrantCommands, AUniqueBeginningOfAnIdentifierNamesTheGrant) {
    const std::string id = grant({"alice", "bot", "--permission", "push"});
    const std::string shown = id.substr(0, 12);
    ASSERT_THAT(f.q({"grants", "bot"}).out, StartsWith(shown + "  active"));
    std::string lower = shown;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const std::string& given : {shown, id.substr(0, 8), lower, "urn:quorix:delegation:" + shown}) {
        const auto show = f.q({"show", given, "--json"});
        EXPECT_EQ(show.status, 0) << given << show.err;
        EXPECT_EQ(show.json()["stored_id"], id) << given;
        const auto exported = f.q({"export", given});
        EXPECT_EQ(exported.status, 0) << given << exported.err;
        EXPECT_EQ(exported.out, read_file(certificate(id)) + "\n") << given;
        const auto signed_request =
            f.q({"request", "sign", "--as", "bot", "--grant", given, "GET", "https://x.example/"});
        EXPECT_EQ(signed_request.status, 0) << given << signed_request.err;
    }
    // Seven characters are too few to stand for a grant.
    const RunResult few = f.q({"show", id.substr(0, 7)});
    EXPECT_EQ(few.status, 3);
    EXPECT_THAT(few.err, HasSubstr("no stored certificate " + id.substr(0, 7)));

    // A copy under a name that begins the same: the beginning is ambiguous,
    // the whole identifier still exact.
    const std::string copy = id + "-copy";
    std::filesystem::copy_file(certificate(id), certificate(copy));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", shown},
          {"export", shown},
          {"revoke", "alice", shown},
          {"request", "sign", "--as", "bot", "--grant", shown, "GET", "https://x.example/"}}) {
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.err, "quorix: '" + shown + "' begins 2 stored certificate names (" + id + ", " + copy +
                             "); give more of the identifier\n")
            << testing::PrintToString(args);
    }
    EXPECT_FALSE(std::filesystem::exists(marker(id)));
    EXPECT_EQ(f.qj({"show", id})["stored_id"], id);
    const RunResult revoked = f.q({"revoke", "alice", id.substr(0, 52) + "-c"});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_THAT(revoked.out, HasSubstr("revoked " + copy));
    EXPECT_TRUE(std::filesystem::exists(marker(copy)));
}

TEST_F(GrantCommands, GrantsExpireAfterADayUnlessToldOtherwise) {
    auto seconds_between = [](const std::string& from, const std::string& to) {
        auto at = [](const std::string& t) {
            return std::stoll(t.substr(8, 2)) * 86400 + std::stoi(t.substr(11, 2)) * 3600 +
                   std::stoi(t.substr(14, 2)) * 60 + std::stoi(t.substr(17, 2));
        };
        return at(to) - at(from);
    };
    const auto by_default = f.qj({"grant", "alice", "bot"});
    ASSERT_TRUE(by_default["expires"].is_string());
    const long long day = seconds_between(by_default["issued"], by_default["expires"]);
    EXPECT_TRUE(day == 86400 || day < 0) << by_default.dump();  // a month boundary reads negative
    EXPECT_EQ(f.qj({"grant", "carol", "bot", "--no-expiry"})["expires"], nullptr);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"--expires", "2001-01-01T00:00:00Z"}, 2, "is in the past; give --allow-expired"},
        {{"--expires", "2001-01-01"}, 2, "--expires '2001-01-01' is not an RFC 3339 time: "},
        {{"--expires-in", "3000000d"}, 2, "duration '3000000d' is too long"},
        {{"--expires-in", "soon"}, 2, "soon"},
        {{"--no-expiry", "--expires-in", "1h"}, 2, "excludes"},
        {{"--no-expiry", "--expires", "2099-01-01T00:00:00Z"}, 2, "excludes"},
        {{"--expires", "2001-01-01T00:00:00Z", "--allow-expired"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"grant", "alice", "bot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(f.qj({"grants", "bot"})["grants"].size(), 3u);
}

TEST_F(GrantCommands, AllowedNamesTheLimitsTheQuestionDidNotAsk) {
    grant({"alice", "bot", "--permission", "push", "--server", "https://git.example.org", "--project", "acme/*"});
    struct Case {
        std::vector<std::string> args;
        std::string says;
        std::vector<std::string> unchecked;
    };
    const std::vector<Case> cases{
        {{},
         "allowed only for server https://git.example.org, project acme/*; no server or project was asked\n",
         {"projects", "servers"}},
        {{"--project", "acme/web"},
         "allowed only for server https://git.example.org; no server was asked\n",
         {"servers"}},
        {{"--server", "https://git.example.org", "--project", "acme/web"}, "allowed\n", {}},
        {{"--server", "https://git.example.org", "--view", "any"},
         "allowed only for project acme/*; no project was asked\n",
         {"projects"}},
    };
    // Exit 0 only when what was asked is allowed as asked: an answer that
    // holds only within limits the question left out must not pass
    // `quorix check ... && act`, in text or in JSON.
    for (const auto& c : cases) {
        const bool as_asked = c.unchecked.empty();
        std::vector<std::string> args{"check", "bot", "push"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, as_asked ? 0 : 1) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.says);
        args.push_back("--json");
        const RunResult j = f.q(args);
        EXPECT_EQ(j.status, as_asked ? 0 : 1) << testing::PrintToString(c.args);
        const auto answer = j.json();
        EXPECT_EQ(answer["allowed"], as_asked) << answer.dump();
        EXPECT_THAT(answer["reason"].get<std::string>(), HasSubstr("granted by alice")) << answer.dump();
        if (!as_asked) {
            EXPECT_THAT(answer["reason"].get<std::string>(), StartsWith(c.says.substr(0, c.says.size() - 1)));
        }
        std::vector<std::string> keys;
        for (const auto& [key, value] : answer["unchecked_limits"].items()) {
            keys.push_back(key);
        }
        EXPECT_EQ(keys, c.unchecked) << answer.dump();
    }
}

TEST_F(GrantCommands, RevokeSaysWhatIsActiveAfterwardsAndWarnsWhenItIsBroader) {
    const std::string broad = grant({"alice", "bot", "--permission", "full", "--no-expiry"});
    const std::string narrow = grant({"alice", "bot", "--permission", "read", "--project", "acme/*"});
    const RunResult r = f.q({"revoke", "alice", narrow});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("active now for bot: " + broad + " from alice, permissions [full]"));
    EXPECT_THAT(r.err, HasSubstr("warning: the grant active now for bot allows more than the revoked one"));

    const std::string narrower = grant({"alice", "bot", "--permission", "read", "--project", "acme/*"});
    const auto answer = f.qj({"revoke", "alice", narrower});
    EXPECT_EQ(answer["active_after"]["stored_id"], broad);
    EXPECT_EQ(answer["active_after"]["broader_than_revoked"], true);

    // --all: every unrevoked grant of that issuer to that delegate, and only those.
    const std::string from_carol = grant({"carol", "bot", "--permission", "pull"});
    const RunResult all = f.q({"revoke", "--all", "alice", "bot"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_THAT(all.out, HasSubstr("revoked " + broad));
    EXPECT_THAT(all.out, HasSubstr("active now for bot: " + from_carol + " from carol"));
    EXPECT_TRUE(std::filesystem::exists(marker(broad)));
    EXPECT_FALSE(std::filesystem::exists(marker(from_carol)));
    EXPECT_EQ(f.q({"check", "bot", "full"}).status, 1);
    EXPECT_EQ(f.q({"check", "bot", "pull"}).status, 0);
    const auto again = f.qj({"revoke", "--all", "alice", "bot"});
    EXPECT_TRUE(again["revoked"].empty());
}

TEST_F(GrantCommands, RevokeAllRevokesAGrantWithItsCopiesOnce) {
    const std::string id = grant({"alice", "bot", "--permission", "push"});
    std::filesystem::copy_file(certificate(id), f.store() / "delegations" / (id + " (copy).json"));
    const auto all = f.qj({"revoke", "--all", "alice", "bot"});
    ASSERT_EQ(all["revoked"].size(), 1u) << all.dump();
    EXPECT_EQ(all["revoked"][0]["revoked_files"].size(), 2u) << all.dump();
    EXPECT_EQ(all["revoked"][0]["already_revoked"], false);
}

TEST_F(GrantCommands, GrantsFitEightyColumnsAndLongShowsEverything) {
    const std::string wide = grant({"alice", "bot", "--permission", "push", "--permission", "read", "--permission",
                                    "manage_views", "--server", "https://git.example.org", "--project",
                                    "acme/a-rather-long-project-name-*", "--project", "acme/other/*"});
    const std::string plain = grant({"carol", "bot", "--no-expiry"});
    const RunResult listed = f.q({"grants", "bot"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < listed.out.size()) {
        const auto end = listed.out.find('\n', start);
        const std::string line = listed.out.substr(start, end - start);
        EXPECT_LE(line.size(), 80u) << line;
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 2u);
    // Issued in the same second, either may be the active one.
    EXPECT_THAT(listed.out, HasSubstr(plain.substr(0, 12) + "  "));
    EXPECT_THAT(listed.out, HasSubstr("  no expiry         carol  read  anywhere\n"));
    EXPECT_THAT(listed.out, HasSubstr(wide.substr(0, 12) + "  "));
    EXPECT_THAT(listed.out, HasSubstr("  alice  push, read, manage_views  ...\n"));

    const RunResult full = f.q({"grants", "bot", "--long"});
    EXPECT_EQ(full.status, 0);
    EXPECT_THAT(full.out, HasSubstr(wide + "  "));
    EXPECT_THAT(full.out, HasSubstr("  from alice  issued "));
    EXPECT_THAT(full.out, HasSubstr("projects [acme/a-rather-long-project-name-*, acme/other/*]"));
}

// A certificate the store refuses to read is skipped by every lookup;
// grants says so, with why, instead of leaving it out without a word.
TEST_F(GrantCommands, GrantsShowsTheCertificatesTheStoreSkipsAndWhy) {
    namespace fs = std::filesystem;
    const std::string kept = grant({"alice", "bot", "--permission", "read"});
    EXPECT_EQ(f.qj({"grants", "bot"})["skipped"], nlohmann::json::array());
    EXPECT_EQ(f.q({"grants", "bot"}).out.find("skipped"), std::string::npos);
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& planted)> plant;  // gives the file skipped
        std::string reason;                                      // with the file's path for {}
    };
    const std::vector<Case> cases{
        {"group-writable",
         [](const fs::path& p) {
             fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
             return p;
         },
         "{} is writable by group or others (chmod go-w {} if you trust it)"},
        {"other-writable",
         [](const fs::path& p) {
             fs::permissions(p, fs::perms::others_write, fs::perm_options::add);
             return p;
         },
         "{} is writable by group or others (chmod go-w {} if you trust it)"},
        {"too large",
         [](const fs::path& p) {
             fs::resize_file(p, 20971521);
             return p;
         },
         "file too large for the store: {}"},
        {"a directory",
         [](const fs::path& p) {
             const fs::path dir = p.parent_path() / "planted-dir.json";
             fs::create_directory(dir);
             return dir;
         },
         "not a regular file: {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = grant({"carol", "bot", "--permission", "push"});
        const fs::path skipped = c.plant(certificate(id));
        std::string reason = c.reason;
        for (auto at = reason.find("{}"); at != std::string::npos; at = reason.find("{}")) {
            reason.replace(at, 2, skipped.string());
        }
        const RunResult listed = f.q({"grants", "bot"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_THAT(listed.out, HasSubstr("skipped: " + reason + "\n"));
        EXPECT_THAT(listed.out, HasSubstr(kept.substr(0, 12) + "  "));
        const auto json = f.qj({"grants", "bot"});
        ASSERT_EQ(json["skipped"].size(), 1u);
        EXPECT_EQ(json["skipped"][0]["file"], skipped.string());
        EXPECT_EQ(json["skipped"][0]["reason"], reason);
        fs::remove_all(skipped);
        fs::remove(certificate(id));
    }
    EXPECT_EQ(f.qj({"grants", "bot"})["skipped"], nlohmann::json::array());
}

// Alice and carol both grant bot. Whichever grant is newer is the active
// one; --issuer answers from each issuer's own grant, and revoking carol's
// leaves alice's.
TEST_F(GrantCommands, TwoIssuersGrantOneDelegate) {
    const std::string by_alice = grant({"alice", "bot", "--permission", "push", "--project", "acme/*"});
    const std::string by_carol = grant({"carol", "bot", "--permission", "read"});

    const auto listed = f.qj({"grants", "bot"});
    ASSERT_EQ(listed["grants"].size(), 2u) << listed.dump();
    std::map<std::string, std::string> issuer_of;
    for (const auto& g : listed["grants"]) {
        issuer_of[g["stored_id"]] = g["known_issuer"];
    }
    EXPECT_EQ(issuer_of[by_alice], "alice");
    EXPECT_EQ(issuer_of[by_carol], "carol");
    const RunResult lines = f.q({"grants", "bot"});
    EXPECT_THAT(lines.out, HasSubstr("  alice  push  project acme/*\n"));
    EXPECT_THAT(lines.out, HasSubstr("  carol  read  anywhere\n"));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> both{
        {{"check", "bot", "push", "--issuer", "alice", "--project", "acme/web"}, 0, "allowed"},
        {{"check", "bot", "read", "--issuer", "carol"}, 0, "allowed"},
        {{"check", "bot", "push", "--issuer", "carol"}, 1, "denied: the active grant does not include push"},
        {{"active", "bot", "--issuer", "alice"}, 0, "grant:    " + by_alice},
        {{"active", "bot", "--issuer", "carol"}, 0, "grant:    " + by_carol},
    };
    for (const auto& c : both) {
        const RunResult r = f.q(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }

    ASSERT_EQ(f.q({"revoke", "carol", by_carol}).status, 0);
    const std::vector<Case> after{
        {{"check", "bot", "push", "--issuer", "alice", "--project", "acme/web"}, 0, "allowed"},
        {{"check", "bot", "push", "--project", "acme/web"}, 0, "allowed"},
        {{"check", "bot", "read", "--issuer", "carol"},
         1,
         "denied: the active grant was not issued by carol (issued by alice), and no usable grant from carol"},
        {{"active", "bot"}, 0, "grant:    " + by_alice},
        {{"active", "bot", "--issuer", "carol"}, 1, "no active grant from carol"},
    };
    for (const auto& c : after) {
        const RunResult r = f.q(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }
    std::map<std::string, std::string> status_of;
    const auto relisted = f.qj({"grants", "bot"});
    for (const auto& g : relisted["grants"]) {
        status_of[g["stored_id"]] = g["status"];
    }
    EXPECT_EQ(status_of[by_alice], "active");
    EXPECT_EQ(status_of[by_carol], "revoked");
}

// A key this store does not know signs a grant to bot that calls its issuer
// "alice": it is shown by its did:key as not a known identity, never as
// alice's, and --issuer alice answers from alice's own grant.
TEST_F(GrantCommands, AStrangersGrantIsNeverShownAsThePersons) {
    const std::string real = grant({"alice", "bot", "--permission", "push"});
    StoreFixture elsewhere;
    ASSERT_EQ(f.q({"identity", "export", "bot", "-o", f.file("bot.json").string()}).status, 0);
    ASSERT_EQ(elsewhere.q({"identity", "import", f.file("bot.json").string()}).status, 0);
    ASSERT_EQ(elsewhere.q({"identity", "create", "--no-password", "alice"}).status, 0);
    const RunResult minted = elsewhere.q({"grant", "alice", "bot", "--permission", "admin"});
    ASSERT_EQ(minted.status, 0) << minted.err;
    const std::string fake = minted.out.substr(0, 52);
    ASSERT_EQ(elsewhere.q({"export", fake, "-o", f.file("fake.json").string()}).status, 0);
    const std::string stranger_key = elsewhere.qj({"identity", "show", "alice"})["public_key"];

    const RunResult imported = f.q({"import", f.file("fake.json").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_THAT(imported.out, HasSubstr("(from " + stranger_key + " (not a known identity) to bot)"));

    const RunResult listed = f.q({"grants", "bot"});
    EXPECT_THAT(listed.out, HasSubstr(fake.substr(0, 12)));
    EXPECT_THAT(listed.out, HasSubstr("  unknown " + stranger_key.substr(8, 10) + "  admin  anywhere\n"));
    EXPECT_THAT(listed.out, HasSubstr("  alice  push  anywhere\n"));
    const RunResult full = f.q({"grants", "bot", "--long"});
    EXPECT_THAT(full.out, HasSubstr(fake + "  "));
    EXPECT_THAT(full.out, HasSubstr("from " + stranger_key + " (not a known identity)"));
    const auto listed_json = f.qj({"grants", "bot"});
    for (const auto& g : listed_json["grants"]) {
        EXPECT_EQ(g["known_issuer"], g["stored_id"] == real ? nlohmann::json("alice") : nlohmann::json(nullptr))
            << g.dump();
    }

    const RunResult checked = f.q({"check", "bot", "push", "--issuer", "alice"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(f.q({"check", "bot", "admin", "--issuer", "alice"}).status, 1);
    EXPECT_EQ(f.qj({"active", "bot", "--issuer", "alice"})["grant"]["stored_id"], real);
    // Whichever is newer is active; the stranger's is named by its key.
    const RunResult active = f.q({"active", "bot"});
    if (active.out.find(fake) != std::string::npos) {
        EXPECT_THAT(active.out, HasSubstr("issuer:   " + stranger_key + " (not a known identity)"));
        EXPECT_EQ(f.qj({"check", "bot", "admin"})["reason"], "granted by " + stranger_key + " (not a known identity)");
    } else {
        EXPECT_THAT(active.out, HasSubstr("issuer:   alice ("));
    }
}

// A certificate moved to another file name and revoked under that name: its
// identifier is revoked too, so the same certificate imported again is
// stored revoked and allows nothing.
TEST_F(GrantCommands, RevocationFollowsTheGrantNotItsFileName) {
    const std::string id = grant({"alice", "bot", "--permission", "push"});
    ASSERT_EQ(f.q({"export", id, "-o", f.file("g.json").string()}).status, 0);
    std::filesystem::rename(certificate(id), certificate("held"));

    const RunResult revoked = f.q({"revoke", "alice", "held"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_THAT(revoked.out, HasSubstr("revoked held\n"));
    EXPECT_THAT(revoked.out, HasSubstr("also revoked its identifier " + id));
    EXPECT_TRUE(std::filesystem::exists(marker(id)));
    EXPECT_EQ(read_file(marker(id)), read_file(marker("held")));

    const RunResult imported = f.q({"import", f.file("g.json").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_THAT(imported.out, HasSubstr("it is revoked in this store"));
    const RunResult checked = f.q({"check", "bot", "push"});
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_EQ(checked.out, "denied: its grant " + id.substr(0, 12) + " is revoked\n");

    // A store revoked before under the file name alone gets the identifier
    // marked by revoking again, with the first revocation's text.
    std::filesystem::remove(marker(id));
    std::filesystem::remove(certificate(id));
    const RunResult again = f.q({"revoke", "alice", "held"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("held was already revoked since"));
    EXPECT_EQ(read_file(marker(id)), read_file(marker("held")));
}

// A denial says why the delegate has no active grant: its newest grant is
// revoked or expired, named as `grants` shows it; "no active grant" is for a
// delegate that has none.
TEST_F(GrantCommands, ADenialNamesTheNewestGrantThatIsRevokedOrExpired) {
    ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot2", "--agent"}).status, 0);
    const std::string expired =
        grant({"alice", "bot", "--permission", "push", "--expires", "2001-01-01T00:00:00Z", "--allow-expired"});
    const std::string revoked = grant({"carol", "bot2", "--permission", "push"});
    ASSERT_EQ(f.q({"revoke", "carol", revoked}).status, 0);
    const std::string listed = f.q({"grants", "bot2"}).out;
    ASSERT_EQ(listed.substr(0, 12), revoked.substr(0, 12)) << listed;

    struct Case {
        std::vector<std::string> args;
        std::string says;
        std::optional<std::string> stored_id;
    };
    const std::vector<Case> cases{
        {{"check", "bot", "push"},
         "denied: its grant " + expired.substr(0, 12) + " expired at 2001-01-01T00:00:00",
         expired},
        {{"check", "bot2", "push"}, "denied: its grant " + revoked.substr(0, 12) + " is revoked\n", revoked},
        {{"check", "bot2", "push", "--issuer", "carol"},
         "denied: its grant " + revoked.substr(0, 12) + " is revoked\n",
         revoked},
        {{"check", "bot2", "push", "--issuer", "alice"}, "denied: no active grant from alice\n", std::nullopt},
        {{"check", "carol", "push"}, "denied: no active grant\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const RunResult r = f.q(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.out, StartsWith(c.says)) << testing::PrintToString(c.args);
        auto args = c.args;
        args.push_back("--json");
        const auto answer = f.q(args).json();
        EXPECT_EQ(answer["allowed"], false);
        EXPECT_EQ(answer["stored_id"], c.stored_id ? nlohmann::json(*c.stored_id) : nlohmann::json(nullptr))
            << answer.dump();
    }
}

TEST_F(GrantCommands, AStoreThatCannotBeListedIsAStoreFailureNotADenial) {
    grant({"alice", "bot"});
    const auto dir = f.store() / "delegations";
    std::filesystem::remove_all(dir);
    write_file(dir, "not a directory");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "bot", "read"}, std::vector<std::string>{"active", "bot"},
          std::vector<std::string>{"grants", "bot"}, std::vector<std::string>{"grant", "alice", "bot"}}) {
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, 3) << testing::PrintToString(args) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(dir.string()));
    }
    EXPECT_EQ(read_file(dir), "not a directory");
}

// A grant under a hidden name is honoured, so it can be revoked by any name
// the listing gives and by its identifier, whatever its file is called. One
// whose file name leaves no room for a marker is refused, naming the file
// and what to do, after every other name of the grant is marked.
TEST_F(GrantCommands, AGrantUnderAnyFileNameCanBeRevoked) {
    const std::string hidden = grant({"alice", "bot", "--permission", "push"});
    std::filesystem::rename(certificate(hidden), certificate(".hidden"));
    ASSERT_EQ(f.q({"check", "bot", "push"}).status, 0);
    const RunResult by_name = f.q({"revoke", "alice", ".hidden"});
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_TRUE(std::filesystem::exists(marker(".hidden")));
    EXPECT_EQ(f.q({"check", "bot", "push"}).status, 1);

    const std::string other = grant({"alice", "bot", "--permission", "push"});
    std::filesystem::rename(certificate(other), certificate(".other"));
    ASSERT_EQ(f.q({"check", "bot", "push"}).status, 0);
    const RunResult by_id = f.q({"revoke", "alice", other});
    ASSERT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_EQ(read_file(marker(".other")), read_file(marker(other)));
    EXPECT_EQ(f.q({"check", "bot", "push"}).status, 1);

    const std::string last = grant({"alice", "bot", "--permission", "push"});
    const std::string stem(245, 'x');
    std::filesystem::rename(certificate(last), certificate(stem));
    ASSERT_EQ(f.q({"check", "bot", "push"}).status, 0);  // no marker: not revoked
    const RunResult refused = f.q({"revoke", "alice", last});
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr(certificate(stem).string()));
    EXPECT_THAT(refused.err, HasSubstr("rename it"));
    EXPECT_TRUE(std::filesystem::exists(marker(last)));
    std::filesystem::rename(certificate(stem), certificate("renamed"));
    const RunResult renamed = f.q({"revoke", "alice", last});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_TRUE(std::filesystem::exists(marker("renamed")));
    EXPECT_EQ(f.q({"check", "bot", "push"}).status, 1);
}

}  // namespace
