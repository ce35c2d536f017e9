// A host whose trust list names alice: its answers, and the grant its agent
// presents, count only alice's grants, and a stranger's certificate is
// stored only when asked for. Without a trust list every issuer counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;

class TrustedIssuers : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"identity", "create", "--no-password", "alice"},
                 {"identity", "create", "--no-password", "bot", "--agent"},
             }) {
            ASSERT_EQ(host.q(args).status, 0);
        }
        const RunResult granted = host.q({"grant", "alice", "bot", "--permission", "push"});
        ASSERT_EQ(granted.status, 0) << granted.err;
        alice_grant = granted.out.substr(0, granted.out.size() - 1);
        // A stranger's newer (issued in a later second), broader grant to bot,
        // made in a store of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_EQ(host.q({"identity", "export", "bot", "-o", host.file("bot.json").string()}).status, 0);
        ASSERT_EQ(stranger.q({"identity", "create", "--no-password", "mallory"}).status, 0);
        ASSERT_EQ(stranger.q({"identity", "import", host.file("bot.json").string()}).status, 0);
        const RunResult full = stranger.q({"grant", "mallory", "bot", "--permission", "full"});
        ASSERT_EQ(full.status, 0) << full.err;
        stranger_grant = full.out.substr(0, full.out.size() - 1);
        ASSERT_EQ(stranger.q({"export", stranger_grant, "-o", cert}).status, 0);
    }

    StoreFixture host;
    StoreFixture stranger;
    std::string alice_grant;
    std::string stranger_grant;
    std::string cert = stranger.file("full.json").string();
};

TEST_F(TrustedIssuers, AnswersCountOnlyTrustedIssuersGrants) {
    ASSERT_EQ(host.q({"trust", "add", "alice"}).status, 0);
    const RunResult refused = host.q({"import", cert});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("is issued by mallory"));
    EXPECT_THAT(refused.err, HasSubstr("not a trusted issuer of this store"));
    EXPECT_THAT(refused.err, HasSubstr("--untrusted"));
    EXPECT_FALSE(std::filesystem::exists(host.store() / "delegations" / (stranger_grant + ".json")));
    const RunResult forced = host.q({"import", "--untrusted", cert});
    ASSERT_EQ(forced.status, 0) << forced.err;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;  // in the JSON reason, or the grant answered
    };
    const std::vector<Case> cases{
        {{"check", "bot", "full"}, 1, "does not include full"},
        {{"check", "bot", "push"}, 0, "granted by alice"},
        {{"check", "bot", "full", "--cert", cert}, 1, "who is not a trusted issuer of this store"},
        {{"check", "bot", "push", "--cert", cert}, 1, "who is not a trusted issuer of this store"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back("--json");
        const RunResult r = host.q(args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.out << r.err;
        EXPECT_THAT(r.json()["reason"].get<std::string>(), HasSubstr(c.says)) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(host.qj({"active", "bot"})["grant"]["stored_id"], alice_grant);
    const RunResult signed_request =
        host.q({"request", "sign", "--as", "bot", "POST", "https://api.example.com/x", "--json"});
    ASSERT_EQ(signed_request.status, 0) << signed_request.err;
    EXPECT_EQ(signed_request.json()["grant"], alice_grant);

    // Only alice's grants count: once hers is revoked, nothing is active.
    ASSERT_EQ(host.q({"revoke", "alice", alice_grant}).status, 0);
    EXPECT_EQ(host.q({"active", "bot"}).status, 1);
    EXPECT_EQ(host.q({"check", "bot", "full"}).status, 1);
    EXPECT_EQ(host.q({"request", "sign", "--as", "bot", "POST", "https://api.example.com/x"}).status, 1);
}

// Placed in the delegations directory by hand, past import: still not counted.
TEST_F(TrustedIssuers, AStrangersGrantPlacedByHandDoesNotCount) {
    ASSERT_EQ(host.q({"trust", "add", "alice"}).status, 0);
    std::filesystem::copy_file(cert, host.store() / "delegations" / (stranger_grant + ".json"));
    const auto listed = host.qj({"grants", "bot"})["grants"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["status"], "untrusted");  // the newer one
    EXPECT_EQ(listed[1]["status"], "active");
    const RunResult full = host.q({"check", "bot", "full"});
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_EQ(host.qj({"active", "bot"})["grant"]["stored_id"], alice_grant);
    const RunResult signed_request =
        host.q({"request", "sign", "--as", "bot", "POST", "https://api.example.com/x", "--json"});
    ASSERT_EQ(signed_request.status, 0) << signed_request.err;
    EXPECT_EQ(signed_request.json()["grant"], alice_grant);
}

TEST_F(TrustedIssuers, WithoutATrustListEveryIssuerCounts) {
    const RunResult imported = host.q({"import", cert});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const RunResult full = host.q({"check", "bot", "full", "--json"});
    EXPECT_EQ(full.status, 0) << full.out;
    EXPECT_THAT(full.json()["reason"].get<std::string>(), HasSubstr("granted by"));
    // Named by its key: the host does not know mallory.
    const std::string key = stranger.qj({"identity", "show", "mallory"})["public_key"];
    EXPECT_THAT(full.json()["reason"].get<std::string>(), HasSubstr(key));
    EXPECT_EQ(host.qj({"active", "bot"})["grant"]["stored_id"], stranger_grant);
}

// A checkpoint signer: named by a store identity or a did:key, added to an
// issuer trusted already, shown by add and list, and never an issuer too.
TEST(TrustCheckpointSigners, AddedShownAndKeptApartFromIssuers) {
    StoreFixture host;
    for (const std::string name : {"alice", "service", "bot"}) {
        ASSERT_EQ(host.q({"identity", "create", "--no-password", name}).status, 0);
    }
    const std::string service = host.qj({"identity", "show", "service"})["public_key"];
    StoreFixture elsewhere;
    ASSERT_EQ(elsewhere.q({"identity", "create", "--no-password", "spare"}).status, 0);
    const std::string spare = elsewhere.qj({"identity", "show", "spare"})["public_key"];

    const auto added = host.qj({"trust", "add", "alice", "--checkpoints-by", "service"});
    EXPECT_EQ(added["label"], "alice");
    EXPECT_EQ(added["checkpoints_by"], nlohmann::json::array({service}));
    // Trusted already: nothing new is Exists (exit 1), a new signer is added.
    const RunResult again = host.q({"trust", "add", "alice", "--checkpoints-by", service});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("is a trusted issuer already"));
    const RunResult more = host.q({"trust", "add", "alice", "--checkpoints-by", spare, "--checkpoints-by", "service"});
    ASSERT_EQ(more.status, 0) << more.err;
    const std::string alice_key = host.qj({"identity", "show", "alice"})["public_key"];
    EXPECT_EQ(more.out, "trusted: alice (" + alice_key + "), checkpoints also by " + service + ", " + spare + "\n");

    const auto listed = host.qj({"trust", "list"})["trusted"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["checkpoints_by"], nlohmann::json::array({service, spare}));
    const RunResult text = host.q({"trust", "list"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "alice  " + alice_key + "  checkpoints also by " + service + ", " + spare + "\n");
    std::string file;
    {
        std::ifstream in(host.store() / "feeds" / "trusted-issuers.toml");
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_THAT(file, HasSubstr("checkpoints_by = [\"" + service + "\", \"" + spare + "\"]\n"));

    // Both ways: a signer is no issuer, an issuer no signer.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"trust", "add", "service"}, "signs checkpoints of alice"},
        {{"trust", "add", spare}, "signs checkpoints of alice"},
        {{"trust", "add", "bot", "--checkpoints-by", "alice"}, "is a trusted issuer (as alice)"},
        {{"trust", "add", "alice", "--checkpoints-by", "alice"}, "is the issuer itself"},
        {{"trust", "add", "alice", "--checkpoints-by", "nobody"}, "neither an identity of this store nor a did:key"},
    };
    for (const auto& c : cases) {
        const RunResult r = host.q(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << r.out;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(host.qj({"trust", "list"})["trusted"], listed);  // nothing written

    // A checkpoint signer's grant counts for nothing.
    const RunResult granted = host.q({"grant", "service", "bot", "--permission", "push"});
    ASSERT_EQ(granted.status, 0) << granted.err;
    const RunResult check = host.q({"check", "bot", "push", "--json"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(host.q({"active", "bot"}).status, 1);
}

}  // namespace
