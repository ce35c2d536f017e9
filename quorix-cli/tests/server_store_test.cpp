// A server's store: it holds the person's identity and trust, never the
// agents' certificates, and still refuses the grants it holds revocations
// of, whether the revocation was applied or is kept until a certificate
// that never comes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;

const std::string kUrl = "https://api.example.com/projects/acme/app";

class ServerStore : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"identity", "create", "--no-password", "alice"},
                 {"identity", "create", "--no-password", "bot", "--agent"},
             }) {
            ASSERT_EQ(laptop.q(args).status, 0);
        }
        const RunResult granted = laptop.q({"grant", "alice", "bot", "--permission", "push"});
        ASSERT_EQ(granted.status, 0) << granted.err;
        id = granted.out.substr(0, granted.out.size() - 1);
        ASSERT_EQ(laptop.q({"export", id, "-o", cert}).status, 0);
        ASSERT_EQ(laptop.q({"identity", "export", "alice", "-o", laptop.file("alice.json").string()}).status, 0);
        // The server: alice's identity and trust, nothing of bot's.
        ASSERT_EQ(server.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
        ASSERT_EQ(server.q({"trust", "add", "alice"}).status, 0);
        // Signed while the grant is bot's active one; verified once.
        fields = signed_fields();
    }

    // A request to kUrl signed by bot with its grant.
    std::vector<std::string> signed_fields() const {
        const RunResult r = laptop.q({"request", "sign", "--as", "bot", "POST", kUrl});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> args;
        std::size_t start = 0;
        while (start < r.out.size()) {
            const std::size_t end = r.out.find('\n', start);
            args.insert(args.end(), {"-H", r.out.substr(start, end - start)});
            start = end + 1;
        }
        return args;
    }
    RunResult verify_on_server() const {
        std::vector<std::string> args{"request", "verify", "--trusted-issuer", "alice", "--permission", "push",
                                      "POST",    kUrl};
        args.insert(args.end(), fields.begin(), fields.end());
        return server.q(args);
    }
    // Revokes the grant on the laptop and imports the revocation on the server.
    void revoke_and_send() const {
        ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 0);
        const std::string file = laptop.file("revocation.json").string();
        ASSERT_EQ(laptop.q({"export", "--revocation", id, "-o", file}).status, 0);
        const RunResult imported = server.q({"import", file});
        ASSERT_EQ(imported.status, 0) << imported.err;
        ASSERT_TRUE(std::filesystem::exists(server.store() / "delegations" / "pending" / (id + ".revocation.json")));
    }

    StoreFixture laptop;
    StoreFixture server;
    std::string id;
    std::vector<std::string> fields;
    std::string cert = laptop.file("grant.json").string();
};

TEST_F(ServerStore, ChecksAPresentedCertificateWithoutHoldingItsDelegate) {
    const RunResult allowed = server.q({"check", "--cert", cert, "bot", "push"});
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_THAT(allowed.out, HasSubstr("allowed"));
    const RunResult other = server.q({"check", "--cert", cert, "carol", "push"});
    EXPECT_EQ(other.status, 1);
    EXPECT_THAT(other.out, HasSubstr("is a grant to bot"));
    EXPECT_EQ(verify_on_server().status, 0);
}

TEST_F(ServerStore, RefusesAGrantWhoseRevocationItKeeps) {
    revoke_and_send();
    struct Case {
        const char* what;
        RunResult result;
        std::string says;
    };
    const std::vector<Case> cases{
        {"request verify", verify_on_server(), "keeps its delegator's revocation"},
        {"check --cert", server.q({"check", "--cert", cert, "bot", "push"}), "keeps its delegator's revocation"},
        {"verify", server.q({"verify", cert}), "not honoured here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.status, c.what == std::string("verify") ? 0 : 1) << c.what << c.result.out;
        EXPECT_THAT(c.result.out, HasSubstr(c.says)) << c.what;
    }
}

TEST_F(ServerStore, ADamagedKeptRevocationDenies) {
    revoke_and_send();
    write_file(server.store() / "delegations" / "pending" / (id + ".revocation.json"), "{\"@type\": ");
    const RunResult verified = verify_on_server();
    EXPECT_EQ(verified.status, 1);
    EXPECT_THAT(verified.out, HasSubstr("doubt denies"));
    const RunResult checked = server.q({"check", "--cert", cert, "bot", "push"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_THAT(checked.out, HasSubstr("doubt denies"));
}

// check --cert answers as the store's one check does: a revocation kept
// for the certificate is the reason (--json too) and the answer exits 1,
// with DELEGATE the name or the did:quorix the certificate gives its
// delegate; on the person's store, which filed the revocation, it is
// revoked there.
TEST_F(ServerStore, CheckOfACertificateWhoseRevocationIsKeptIsDeniedWithTheReason) {
    revoke_and_send();
    const nlohmann::json bot = laptop.qj({"identity", "show", "bot"});
    const nlohmann::json alice = laptop.qj({"identity", "show", "alice"});
    const std::string kept = "the certificate is not honoured: the grant " + id +
                             " is revoked: this store keeps its delegator's revocation of it (revoked at ";
    for (const std::string& delegate : {std::string("bot"), bot["did"].get<std::string>()}) {
        SCOPED_TRACE(delegate);
        const RunResult plain = server.q({"check", "--cert", cert, delegate, "push"});
        EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
        EXPECT_EQ(plain.out.rfind("denied: " + kept, 0), 0u) << plain.out;
        const RunResult json = server.q({"check", "--cert", cert, delegate, "push", "--json"});
        EXPECT_EQ(json.status, 1) << json.out << json.err;
        const nlohmann::json answer = json.json();
        EXPECT_EQ(answer["allowed"], false);
        EXPECT_EQ(answer["reason"].get<std::string>().rfind(kept, 0), 0u) << answer.dump();
        EXPECT_EQ(answer["stored_id"], id);
        EXPECT_EQ(answer["issuer"], alice["did"]);
    }
    const RunResult on_laptop = laptop.q({"check", "--cert", cert, "bot", "push"});
    EXPECT_EQ(on_laptop.status, 1);
    EXPECT_EQ(on_laptop.out,
              "denied: the certificate is not honoured: the grant " + id + " is revoked in this store\n");
}

}  // namespace
