// The quorix program as a child process: request sign and request verify,
// each run a process of its own, as a server that starts one per request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;

const std::string kUrl = "https://api.example.com/projects/acme/app";

class RequestCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "alice"}).status, 0);
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "eve"}).status, 0);
        ASSERT_EQ(f.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);
        const RunResult granted = f.q({"grant", "alice", "bot", "--permission", "push", "--server",
                                       "https://api.example.com", "--project", "acme/*"});
        ASSERT_EQ(granted.status, 0) << granted.err;
        grant_id = granted.out.substr(0, granted.out.size() - 1);
        write_file(f.file("body"), R"({"change": 1})");
    }

    // The header fields request sign prints for POST kUrl with the body.
    std::vector<std::string> sign(const std::string& url = kUrl) {
        const RunResult r = f.q({"request", "sign", "--as", "bot", "POST", url, "-H", "Content-Type: application/json",
                                 "--body", f.file("body").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < r.out.size()) {
            const std::size_t end = r.out.find('\n', start);
            lines.push_back(r.out.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    RunResult verify(const std::vector<std::string>& fields, std::vector<std::string> extra = {},
                     const std::string& body = "body", const std::string& permission = "push") {
        std::vector<std::string> args{"request", "verify", "--trusted-issuer", "alice", "--permission", permission};
        if (std::find(extra.begin(), extra.end(), "--project") == extra.end()) {
            extra.insert(extra.end(), {"--project", "acme/app"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(),
                    {"POST", kUrl, "-H", "Content-Type: application/json", "--body", f.file(body).string()});
        for (const auto& field : fields) {
            args.push_back("-H");
            args.push_back(field);
        }
        return f.q(args);
    }

    StoreFixture f;
    std::string grant_id;
};

TEST_F(RequestCommands, SignPrintsTheFieldsAndVerifyAllowsThemOnce) {
    const std::vector<std::string> fields = sign();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_THAT(fields[0], ::testing::StartsWith("Quorix-Grant: "));
    EXPECT_EQ(fields[1],
              "Content-Digest: sha-256=:"
              "nU6r4bWG7teUMF2hV1atyfOIzIJD0uqcEyObpbfwasY=:");
    EXPECT_THAT(fields[2], HasSubstr(R"(tag="quorix-grant")"));

    const RunResult first = verify(fields);
    EXPECT_EQ(first.status, 0) << first.err << first.out;
    EXPECT_THAT(first.out, HasSubstr("allowed"));
    // A second process sees the nonce the first one kept in the store.
    const RunResult replayed = verify(fields);
    EXPECT_EQ(replayed.status, 1);
    EXPECT_THAT(replayed.out, HasSubstr("denied (401): the request was seen before"));
    EXPECT_TRUE(std::filesystem::exists(f.store() / "request-nonces"));
}

TEST_F(RequestCommands, VerifyRefusesWithTheStatusAndReason) {
    write_file(f.file("other-body"), R"({"change": 2})");
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string body;
        std::string permission;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"altered body", {}, "other-body", "push", 401, "does not match its Content-Digest"},
        {"untrusted issuer", {"--trusted-issuer", "eve"}, "body", "push", 0, "allowed"},
        {"permission outside", {}, "body", "admin", 403, "does not include admin"},
        {"project outside", {"--project", "other/app"}, "body", "push", 403, "outside the grant"},
        {"project climbing out", {"--project", "acme/../evil"}, "body", "push", 403, "is refused"},
        {"a required component not covered", {"--require", "content-type"}, "body", "push", 401, "does not cover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = c.extra;
        extra.push_back("--json");
        const RunResult r = verify(sign(), extra, c.body, c.permission);
        EXPECT_EQ(r.status, c.status == 0 ? 0 : 1) << r.err;
        const auto answer = r.json();
        EXPECT_EQ(answer["status"], c.status == 0 ? 200 : c.status);
        EXPECT_THAT(answer["reason"].get<std::string>(), HasSubstr(c.reason));
    }
    // Only eve trusted: alice's grant is refused.
    const RunResult r = f.q({"request", "verify", "--trusted-issuer", "eve", "--permission", "push", "POST", kUrl,
                             "--body", f.file("body").string(), "-H", sign()[0]});
    EXPECT_EQ(r.status, 1);
}

TEST_F(RequestCommands, ARevokedGrantIsRefusedAndAReplayCacheFileCanBeNamed) {
    const std::string cache = f.file("nonces").string();
    const std::vector<std::string> fields = sign();
    ASSERT_EQ(f.q({"revoke", "alice", grant_id}).status, 0);
    const RunResult r = verify(fields, {"--replay-cache", cache});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("revoked"));
}

// A store that follows a feed it cannot show to be up to date honours no
// grant presented with a request either; without the feed, it does.
TEST_F(RequestCommands, AStoreWhoseFeedIsStaleRefusesEveryGrant) {
    const std::vector<std::string> fields = sign();
    ASSERT_EQ(f.q({"feed", "add", "main", "postgresql://reader@127.0.0.1:1/feeds"}).status, 0);
    const RunResult stale = verify(fields);
    EXPECT_EQ(stale.status, 1);
    EXPECT_THAT(stale.out, HasSubstr("revocations from feed main were never confirmed"));
    ASSERT_EQ(f.q({"feed", "remove", "main"}).status, 0);
    const RunResult fresh = verify(sign());
    EXPECT_EQ(fresh.status, 0) << fresh.out;
}

// On a chained feed only the grants of an issuer whose chain is broken or
// stale are refused, with the reason: by request verify, check, active and
// feed status alike; another issuer's broken chain leaves them as they are.
TEST_F(RequestCommands, AChainedFeedRefusesOnlyTheGrantsOfAnIssuerWhoseChainIsBroken) {
    ASSERT_EQ(f.q({"trust", "add", "alice"}).status, 0);
    ASSERT_EQ(f.q({"trust", "add", "eve"}).status, 0);
    const auto did_of = [&](const std::string& name) {
        const auto list = f.qj({"trust", "list"});
        for (const auto& issuer : list["trusted"]) {
            if (issuer["label"] == name) return issuer["identity"].get<std::string>();
        }
        return std::string();
    };
    const std::string alice = did_of("alice");
    const std::string eve = did_of("eve");
    ASSERT_FALSE(alice.empty());
    ASSERT_EQ(f.q({"feed", "add", "main", "postgresql://reader@127.0.0.1:1/feeds"}).status, 0);
    const auto chain = [](const std::string& issuer, const std::string& broken) {
        const std::string hash = "blake3:" + std::string(64, 'a');
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string out = "\n[[chain]]\nissuer = \"" + issuer + "\"\napplied = 9\napplied_hash = \"" + hash +
                          "\"\nafter_row = 12\ncheckpoint_seq = 9\ncheckpoint_time_ms = " + std::to_string(now) +
                          "\ncheckpoint_signer = \"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK\"\n"
                          "checkpoint_row = 13\n";
        if (!broken.empty()) out += "broken = \"" + broken + "\"\ncontradicted = false\n";
        return out;
    };
    const auto write_state = [&](const std::string& chains) {
        write_file(f.store() / "feeds" / "main.state.toml",
                   "feed_id = \"feed-1\"\ncursor = 0\nrefused = 0\nchained = true\n" + chains);
    };
    const std::string missing = "entry #6 is missing (the feed holds #7 to #9)";
    const std::string reason = "issuer alice (" + alice + ") on feed main: " + missing;
    const std::vector<std::string> check{"check",     "bot",     "push", "--server", "https://api.example.com",
                                         "--project", "acme/app"};

    write_state(chain(alice, missing) + chain(eve, ""));
    const RunResult refused = verify(sign());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.out, HasSubstr(reason));
    const RunResult denied = f.q(check);
    EXPECT_EQ(denied.status, 1);
    EXPECT_THAT(denied.out, HasSubstr(reason));
    std::vector<std::string> check_json = check;
    check_json.push_back("--json");
    const auto denied_json = f.q(check_json).json();
    EXPECT_EQ(denied_json["reason"], reason);
    EXPECT_EQ(denied_json["stored_id"], grant_id) << "the denial names the grant";
    const RunResult inactive = f.q({"active", "bot"});
    EXPECT_EQ(inactive.status, 1);
    EXPECT_THAT(inactive.out, HasSubstr(reason));
    const RunResult status = f.q({"feed", "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_THAT(status.out, HasSubstr("issuer alice (" + alice + "): applied #9, checkpoint #9"));
    EXPECT_THAT(status.out, HasSubstr("denied: " + reason));
    EXPECT_THAT(status.out, HasSubstr("issuer eve (" + eve + "): applied #9, checkpoint #9"));
    const auto status_json = f.q({"feed", "status", "--json"}).json();
    ASSERT_EQ(status_json["feeds"][0]["issuers"].size(), 2u);
    EXPECT_EQ(status_json["feeds"][0]["chained"], true);
    EXPECT_EQ(status_json["feeds"][0]["issuers"][0]["broken"], missing);
    EXPECT_EQ(status_json["feeds"][0]["issuers"][0]["checkpoint"]["sequence"], 9);
    EXPECT_EQ(status_json["feeds"][0]["issuers"][1]["stale_reason"], nullptr);

    // eve's chain broken instead: alice's grant is honoured.
    write_state(chain(alice, "") + chain(eve, missing));
    const RunResult allowed = verify(sign());
    EXPECT_EQ(allowed.status, 0) << allowed.out;
    EXPECT_EQ(f.q(check).status, 0);
    EXPECT_EQ(f.q({"active", "bot"}).status, 0);
    EXPECT_EQ(f.q({"feed", "status"}).status, 1) << "eve's chain is still broken";

    // An unchained feed says so.
    write_file(f.store() / "feeds" / "main.state.toml", "feed_id = \"feed-1\"\ncursor = 0\nrefused = 0\n");
    EXPECT_THAT(f.q({"feed", "status"}).out,
                HasSubstr("unchained: completeness rests on the database until the first checkpoint"));
}

TEST_F(RequestCommands, ANamedReplayCacheIsKeptAcrossRuns) {
    const std::string cache = f.file("nonces").string();
    const std::vector<std::string> fields = sign();
    EXPECT_EQ(verify(fields, {"--replay-cache", cache}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(cache));
    EXPECT_FALSE(std::filesystem::exists(f.store() / "request-nonces"));
    EXPECT_EQ(verify(fields, {"--replay-cache", cache}).status, 1);
}

TEST_F(RequestCommands, UsageErrorsAreExitTwo) {
    const std::vector<std::vector<std::string>> lines{
        {"request", "sign", "--as", "bot", "POST", "/relative"},
        {"request", "sign", "--as", "bot", "POST", kUrl, "-H", "no colon"},
        {"request", "sign", "--as", "bot", "POST", kUrl, "--valid-for", "301"},
        {"request", "sign", "--as", "bot", "BAD METHOD", kUrl},
        {"request", "verify", "--trusted-issuer", "alice", "--permission", "fly", "POST", kUrl},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        const RunResult r = f.q(line);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

// Removing, emptying or replacing the file of the nonces does not let a
// captured request through again; a file others could write is refused.
TEST_F(RequestCommands, AResetReplayFileRefusesTheCapturedRequest) {
    const std::filesystem::path named = f.file("nonces");
    const struct {
        const char* name;
        std::filesystem::path file;
        std::function<void(const std::filesystem::path&)> change;
        std::string reason;
    } cases[] = {
        {"the store's nonces removed", f.store() / "request-nonces",
         [](const auto& file) { std::filesystem::remove(file); }, "was reset at"},
        {"the store's nonces emptied", f.store() / "request-nonces",
         [](const auto& file) { std::filesystem::resize_file(file, 0); }, "(it was found empty)"},
        {"a named file removed", named, [](const auto& file) { std::filesystem::remove(file); },
         "(it was found missing"},
        {"a named file replaced", named,
         [&](const auto& file) { write_file(file, "1 " + std::string(64, 'a') + "\n"); }, "(it was found replaced"},
        {"a named file made group-writable", named,
         [](const auto& file) {
             std::filesystem::permissions(file, std::filesystem::perms::group_write,
                                          std::filesystem::perm_options::add);
         },
         "is writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra;
        if (c.file == named) extra = {"--replay-cache", named.string()};
        const std::vector<std::string> fields = sign();
        const RunResult first = verify(fields, extra);
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        c.change(c.file);
        const RunResult replayed = verify(fields, extra);
        EXPECT_EQ(replayed.status, 1);
        EXPECT_THAT(replayed.out, HasSubstr("denied (401): cannot tell whether the request was seen before: "
                                            "the replay cache " +
                                            c.file.string()));
        EXPECT_THAT(replayed.out, HasSubstr(c.reason));
        std::filesystem::remove(c.file);
        std::filesystem::remove(c.file.string() + ".lock");
    }
}

// With issuers named by their did:key and a file for the nonces, verifying
// needs no store; naming an issuer, or keeping the nonces in the store,
// does.
TEST_F(RequestCommands, DidKeyIssuersAndAReplayFileNeedNoStore) {
    const std::string alice = f.qj({"identity", "show", "alice"})["public_key"];
    const std::vector<std::string> fields = sign();
    RunOptions no_store;
    no_store.env = {
        {"QUORIX_STORE", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", f.file("no-home").string()}};
    auto verify_without_store = [&](const std::string& issuer, std::vector<std::string> extra) {
        std::vector<std::string> args{"request", "verify", "--trusted-issuer", issuer, "--permission", "push"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(),
                    {"POST", kUrl, "-H", "Content-Type: application/json", "--body", f.file("body").string()});
        for (const auto& field : fields) {
            args.insert(args.end(), {"-H", field});
        }
        return run_quorix(args, no_store);
    };
    const std::string cache = f.file("nonces").string();
    const RunResult allowed = verify_without_store(alice, {"--replay-cache", cache});
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_THAT(allowed.out, HasSubstr("allowed: push"));
    EXPECT_THAT(allowed.err, HasSubstr("no revocation is checked"));
    EXPECT_FALSE(std::filesystem::exists(f.file("no-home")));
    const RunResult replayed = verify_without_store(alice, {"--replay-cache", cache});
    EXPECT_EQ(replayed.status, 1);
    EXPECT_THAT(replayed.out, HasSubstr("seen before"));

    const RunResult by_name = verify_without_store("alice", {"--replay-cache", cache});
    EXPECT_EQ(by_name.status, 3);
    EXPECT_THAT(by_name.err, HasSubstr("no store at"));
    const RunResult in_store = verify_without_store(alice, {});
    EXPECT_EQ(in_store.status, 3);
    EXPECT_THAT(in_store.err, HasSubstr("--replay-cache FILE lets request verify work without a store"));
}

TEST_F(RequestCommands, SigningWithoutAGrantSaysSo) {
    const RunResult r = f.q({"request", "sign", "--as", "eve", "GET", kUrl});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no active grant for eve"));
}

}  // namespace
