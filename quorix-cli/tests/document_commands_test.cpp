// The quorix program as a child process: verify, admit and canonicalize.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VerifyCommand : public ::testing::Test {
protected:
    void SetUp() override {
        alice = f.qj({"identity", "create", "--no-password", "alice"});
        carol = f.qj({"identity", "create", "--no-password", "carol"});
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);
        const auto granted = f.qj({"grant", "alice", "bot", "--permission", "push", "--expires-in", "1h"});
        id = granted["stored_id"];
        path = f.store() / "delegations" / (id + ".json");
    }

    StoreFixture f;
    nlohmann::json alice;
    nlohmann::json carol;
    std::string id;
    std::filesystem::path path;
};

TEST_F(VerifyCommand, AcceptsAnIntactCertificateWithOrWithoutAKey) {
    struct Case {
        std::vector<std::string> extra;
        bool self_contained;
    };
    const std::vector<Case> cases{
        {{}, true},
        {{"--issuer", "alice"}, false},
        {{"--key", alice["public_key"].get<std::string>()}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"verify", path.string(), "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = f.q(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = r.json();
        EXPECT_EQ(out["valid"], true);
        EXPECT_EQ(out["type"], "AgentDelegation");
        EXPECT_EQ(out["self_contained"], c.self_contained);
        EXPECT_EQ(out["id"], "urn:quorix:delegation:" + id);
        EXPECT_EQ(out["delegator"], alice["did"]);
        EXPECT_EQ(out["delegate_name"], "bot");
        EXPECT_EQ(out["scope"]["permissions"], nlohmann::json::array({"push"}));
    }
    const RunResult readable = f.q({"verify", path.string()});
    EXPECT_EQ(readable.status, 0);
    EXPECT_THAT(readable.out, StartsWith("valid AgentDelegation"));
    EXPECT_THAT(readable.out, HasSubstr("alice (" + alice["did"].get<std::string>() + ")"));
    // Standard input works as well.
    const RunResult piped = f.q({"verify", "-"}, RunOptions{{}, read_file(path)});
    EXPECT_EQ(piped.status, 0) << piped.err;
}

TEST_F(VerifyCommand, RejectsAWrongIssuerOrKey) {
    const std::vector<std::vector<std::string>> cases{
        {"--issuer", "carol"},
        {"--key", carol["public_key"].get<std::string>()},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> args{"verify", path.string(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = f.q(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(extra);
        EXPECT_EQ(r.json()["valid"], false);
        EXPECT_THAT(r.err, StartsWith("quorix: " + path.string() + ": certificate does not verify: "));
        EXPECT_THAT(r.err, HasSubstr("it was not issued by "));
        EXPECT_THAT(r.err, HasSubstr("(issued by alice, did:quorix:"));
    }
}

TEST_F(VerifyCommand, SaysWhenTheStoreHoldsTheCertificateAsRevoked) {
    ASSERT_EQ(f.q({"revoke", "alice", id}).status, 0);
    const RunResult r = f.q({"verify", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("valid signature; revoked in this store since 20"));
    const auto j = f.qj({"verify", path.string()});
    EXPECT_EQ(j["revoked_in_store"], true);
    EXPECT_TRUE(j["revoked_at"].is_string());
}

TEST_F(VerifyCommand, AMarkerForAnotherGrantRevokesButGivesNoDate) {
    const auto other = f.qj({"grant", "alice", "bot", "--permission", "read", "--expires-in", "2h"});
    const std::string other_id = other["stored_id"];
    ASSERT_EQ(f.q({"revoke", "alice", other_id}).status, 0);
    const auto delegations = f.store() / "delegations";
    std::filesystem::copy_file(delegations / (other_id + ".revocation.json"), delegations / (id + ".revocation.json"));
    const auto j = f.qj({"verify", path.string()});
    EXPECT_EQ(j["revoked_in_store"], true);
    EXPECT_TRUE(j["revoked_at"].is_null()) << j.dump();
    const RunResult r = f.q({"verify", path.string()});
    EXPECT_THAT(r.out, HasSubstr("valid signature; revoked in this store\n"));
}

TEST_F(VerifyCommand, ErrorsAreOneSentenceAndNameWhatIsWrong) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string says;
    };
    write_file(path, "\xef\xbb\xbf{}");
    const std::vector<Case> cases{
        {"byte order mark",
         {"admit"},
         "\xef\xbb\xbf{}",
         "(the input begins with a byte order mark, which JSON text must not)"},
        {"stored certificate",
         {"revoke", "alice", id},
         "",
         "stored certificate " + id + ": not admitted: Syntax at offset 0"},
        {"verified file",
         {"verify", path.string()},
         "",
         path.string() +
             ": not admitted: Syntax at offset 0: expected a JSON value (the input begins with a byte order mark"},
        {"imported file",
         {"import", path.string()},
         "",
         path.string() + " is not imported: not admitted: Syntax at offset 0: expected a JSON value (the input begins "
                         "with a byte order mark"},
    };
    for (const auto& c : cases) {
        const RunResult r = f.q(c.args, RunOptions{{}, c.input});
        EXPECT_EQ(r.status, 1) << c.name << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.name;
        EXPECT_EQ(r.err.find("not admitted: not admitted"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Syntax {"), std::string::npos) << r.err;
    }
}

TEST_F(VerifyCommand, RejectsTamperedAndMalformedDocuments) {
    const std::string original = read_file(path);
    struct Case {
        std::string name;
        std::string from;
        std::string to;
        std::string says;
    };
    const std::vector<Case> cases{
        {"widened scope", "\"push\"", "\"full\"", "certificate does not verify"},
        {"other delegate name", "\"delegateName\": \"bot\"", "\"delegateName\": \"bob\"",
         "certificate does not verify"},
        {"revocation type", "\"AgentDelegation\"", "\"DelegationRevocation\"", "a revocation names no key"},
        {"duplicate member", "\"delegateName\": \"bot\"", "\"delegateName\": \"bot\", \"delegateName\": \"bot\"",
         "not admitted: DuplicateMember"},
        {"broken JSON", "\"@context\"", "@context", "not admitted: Syntax at offset"},
    };
    for (const auto& c : cases) {
        std::string text = original;
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        text.replace(at, c.from.size(), c.to);
        const auto file = f.file("tampered.json");
        write_file(file, text);
        const RunResult r = f.q({"verify", file.string()});
        EXPECT_EQ(r.status, c.name == "revocation type" ? 2 : 1) << c.name << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.name;
    }
}

TEST_F(VerifyCommand, UnreadableFileIsAnInputFailure) {
    for (const auto& file : {f.file("absent.json"), f.store()}) {
        const RunResult r = f.q({"verify", file.string(), "--json"});
        EXPECT_EQ(r.status, 3) << file;
        EXPECT_THAT(r.err, StartsWith("quorix: cannot read "));
        EXPECT_EQ(r.json()["status"], 3);
    }
}

struct TextCase {
    std::string name;
    std::string input;
    int status;
    std::string output;  // standard output (readable) or a part of standard error
};

TEST(AdmitCommand, PrintsCanonicalTextOrTheAdmissionError) {
    const std::vector<TextCase> cases{
        {"object", "{ \"b\": 1, \"a\": [true, null, \"x\"] }", 0, "{\"a\":[true,null,\"x\"],\"b\":1}\n"},
        {"unicode", "{\"\\u00e9\": \"\\u20ac\"}", 0, "{\"\xC3\xA9\":\"\xE2\x82\xAC\"}\n"},
        {"syntax", "{\"a\" 1}", 1, "quorix: not admitted: Syntax at offset 5"},
        {"trailing", "{} {}", 1, "quorix: not admitted: TrailingContent at offset 3"},
        {"duplicate", "{\"a\":1,\"a\":2}", 1, "quorix: not admitted: DuplicateMember at offset"},
        {"unsafe integer", "[9007199254740993]", 1, "quorix: not admitted: UnsafeInteger"},
        {"empty", "", 1, "quorix: not admitted: Syntax at offset 0"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_quorix({"admit"}, RunOptions{{}, c.input});
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.output) << c.name;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_THAT(r.err, StartsWith(c.output)) << c.name;
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(AdmitCommand, JsonOutputCarriesKindOffsetAndReason) {
    const RunResult ok = run_quorix({"admit", "-", "--json"}, RunOptions{{}, "{\"b\":2,\"a\":1}"});
    ASSERT_EQ(ok.status, 0);
    EXPECT_EQ(ok.json(), (nlohmann::json{{"admitted", true}, {"canonical", "{\"a\":1,\"b\":2}"}}));

    const RunResult bad = run_quorix({"admit", "--json"}, RunOptions{{}, "[1,]"});
    EXPECT_EQ(bad.status, 1);
    const auto out = bad.json();
    EXPECT_EQ(out["admitted"], false);
    EXPECT_EQ(out["admission"]["kind"], "Syntax");
    EXPECT_EQ(out["admission"]["offset"], 3);
    EXPECT_FALSE(out["admission"]["reason"].get<std::string>().empty());

    // A number's fault names the number; admission gives it no place, so
    // none is claimed.
    const RunResult number = run_quorix({"admit"}, RunOptions{{}, "{\"a\":1e400}"});
    EXPECT_EQ(number.status, 1);
    EXPECT_EQ(number.err, "quorix: not admitted: UnsafeInteger: integer 1e400 is outside the exact range\n");
    const auto number_json = run_quorix({"admit", "--json"}, RunOptions{{}, "{\"a\":1e400}"}).json();
    EXPECT_EQ(number_json["admission"]["token"], "1e400");
    EXPECT_TRUE(number_json["admission"]["offset"].is_null());
}

TEST(AdmitCommand, ReadsAFileAndReportsAnUnreadableOne) {
    TempDir dir;
    write_file(dir.path() / "doc.json", "[3, 1, 2]");
    const RunResult r = run_quorix({"admit", (dir.path() / "doc.json").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[3,1,2]\n");
    const RunResult missing = run_quorix({"admit", (dir.path() / "missing.json").string()});
    EXPECT_EQ(missing.status, 3);
    EXPECT_THAT(missing.err, StartsWith("quorix: cannot read "));
}

TEST(CanonicalizeCommand, PrintsTheRfc8785Text) {
    const std::vector<TextCase> cases{
        {"sorted keys", "{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}}", 0, "{\"a\":{\"c\":{},\"d\":[]},\"b\":1}\n"},
        {"numbers", "[1.0, 1e3, -7, 9007199254740991]", 0, "[1,1000,-7,9007199254740991]\n"},
        {"fraction", "[-0.5]", 1, "quorix: not admitted: NonIntegerNumber"},
        {"escapes", "[\"\\u0041\\n\\\"\"]", 0, "[\"A\\n\\\"\"]\n"},
        {"scalar", " true ", 0, "true\n"},
        {"malformed", "{\"a\":", 1, "quorix: not admitted: Syntax"},
        {"empty", "", 1, "quorix: not admitted: Syntax"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_quorix({"canonicalize"}, RunOptions{{}, c.input});
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.output) << c.name;
        } else {
            EXPECT_THAT(r.err, StartsWith(c.output)) << c.name;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name;
        }
    }
    const RunResult j = run_quorix({"canonicalize", "--json"}, RunOptions{{}, "{\"z\":0,\"y\":[2,1]}"});
    ASSERT_EQ(j.status, 0);
    EXPECT_EQ(j.json()["canonical"], "{\"y\":[2,1],\"z\":0}");
}

}  // namespace
