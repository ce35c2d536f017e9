// The quorix program with a PostgreSQL feed of the test's own: a person's
// machine (laptop) publishes, an agent's host follows. What is published is
// only ever applied once it verifies, and a host that cannot show that it is
// up to date denies.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/identity/store.hpp"
#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using quorix::feed::testing::TestPostgres;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// `quorix feed follow` running in the background until stopped.
class Follower {
public:
    Follower(const StoreFixture& store, const std::filesystem::path& log) : log_(log) {
        std::vector<std::string> args{QUORIX_PROGRAM, "--store", store.store().string(), "feed", "follow"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawn(&pid_, QUORIX_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Follower() {
        if (pid_ > 0) {
            (void)stop();
        }
    }
    bool running() const { return pid_ > 0; }
    // SIGTERM, then the exit status (128 + signal when it was killed).
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return 128 + SIGKILL;
    }
    std::string log() const { return read_file(log_); }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

// Waits (generously: the tests also run under sanitizers on a loaded
// machine) until `done` holds; how fast it holds is for the benchmarks.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The person's machine (alice, with her key) and the agent's host (bot,
// with its key; alice's public record, trusted as an issuer), both with the
// feed "main" of one database.
class Feed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pg.start());
        ASSERT_EQ(laptop.q({"identity", "create", "--no-password", "alice"}).status, 0);
        ASSERT_EQ(host.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);
        ASSERT_EQ(host.q({"identity", "export", "bot", "-o", host.file("bot.json").string()}).status, 0);
        ASSERT_EQ(laptop.q({"identity", "import", host.file("bot.json").string()}).status, 0);
        ASSERT_EQ(laptop.q({"identity", "export", "alice", "-o", laptop.file("alice.json").string()}).status, 0);
        ASSERT_EQ(host.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
        const RunResult init = laptop.q({"feed", "init", pg.url()});
        ASSERT_EQ(init.status, 0) << init.err;
        add_feed(laptop);
        add_feed(host);
        const RunResult trusted = host.q({"trust", "add", "alice"});
        ASSERT_EQ(trusted.status, 0) << trusted.err;
    }
    void add_feed(const StoreFixture& store, const std::string& staleness = "60s") {
        const RunResult added = store.q({"feed", "add", "main", pg.url(), "--max-staleness", staleness});
        ASSERT_EQ(added.status, 0) << added.err;
    }
    std::string grant(std::vector<std::string> extra = {"--publish"}) {
        std::vector<std::string> args{"grant", "alice", "bot", "--permission", "push"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = laptop.q(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 52);
    }
    RunResult follow_once(const StoreFixture& store) const { return store.q({"feed", "follow", "--once"}); }
    RunResult check() const { return host.q({"check", "bot", "push"}); }
    bool revoked_on_host(const std::string& id) const {
        return std::filesystem::exists(host.store() / "delegations" / (id + ".revocation.json"));
    }

    TestPostgres pg;
    StoreFixture laptop;
    StoreFixture host;
};

TEST_F(Feed, ARevocationOnTheLaptopReachesTheFollowingHost) {
    const std::string id = grant();
    ASSERT_EQ(follow_once(host).status, 0);
    ASSERT_EQ(check().status, 0) << check().err;

    Follower follower(host, host.file("follow.log"));
    ASSERT_TRUE(follower.running());
    const auto revoked = laptop.qj({"revoke", "alice", id});
    ASSERT_EQ(revoked["published"].size(), 1u);
    EXPECT_EQ(revoked["published"][0]["feed"], "main");
    EXPECT_EQ(revoked["published"][0]["added"], 1);

    ASSERT_TRUE(eventually([&] { return check().status == 1; })) << follower.log();
    EXPECT_THAT(check().out, HasSubstr("denied"));
    EXPECT_EQ(follower.stop(), 0) << "SIGTERM stops the follower cleanly";
    EXPECT_THAT(follower.log(), HasSubstr("applied revocation"));
    EXPECT_THAT(follower.log(), HasSubstr(id));
}

TEST_F(Feed, AFollowerWhoseConnectionIsKilledMissesNoRevocation) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(grant({"--publish", "--expires-in", std::to_string(10 + i) + "h"}));
    }
    ASSERT_EQ(follow_once(host).status, 0);
    Follower follower(host, host.file("follow.log"));
    ASSERT_TRUE(eventually([&] { return pg.terminate_listeners() > 0; })) << "the follower never connected";
    for (const auto& id : ids) {
        ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 0);
        pg.terminate_listeners();
    }
    for (const auto& id : ids) {
        EXPECT_TRUE(eventually([&] { return revoked_on_host(id); })) << id << "\n" << follower.log();
    }
    EXPECT_EQ(follower.stop(), 0);
}

TEST_F(Feed, AHostThatCannotConfirmDeniesUntilItHasCaughtUp) {
    ASSERT_EQ(host.q({"feed", "remove", "main"}).status, 0);
    add_feed(host, "2s");
    grant();
    const RunResult before = check();
    EXPECT_EQ(before.status, 1) << "never confirmed: " << before.out;
    EXPECT_THAT(before.out, HasSubstr("revocations from feed main were never confirmed"));

    Follower follower(host, host.file("follow.log"));
    // (The checkpoints come from the person's machine, as its timer sends
    // them: the one of the grant may be too old already for a 2 s bound.)
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(laptop.q({"feed", "checkpoint"}).status, 0);
        return check().status == 0;
    })) << follower.log();
    ASSERT_TRUE(pg.stop());
    ASSERT_TRUE(eventually([&] { return check().status == 1; })) << follower.log();
    // The grant came chained, with a checkpoint: it is that checkpoint that
    // grows old.
    const RunResult stale = check();
    EXPECT_THAT(stale.out, HasSubstr("on feed main: last checkpoint (#1) is"));
    EXPECT_THAT(stale.out, HasSubstr("the limit is 2 s"));
    const auto active = host.q({"active", "bot", "--json"});
    EXPECT_EQ(active.status, 1);
    EXPECT_THAT(active.out, HasSubstr("the limit is 2 s"));

    ASSERT_TRUE(pg.start_again());
    // Fresh again once a new checkpoint reaches the host (the person's
    // machine publishes one on every publication and from its timer).
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(laptop.q({"feed", "checkpoint"}).status, 0);
        return check().status == 0;
    })) << follower.log();
    EXPECT_EQ(follower.stop(), 0);
}

TEST_F(Feed, ARevocationPublishedBeforeItsCertificateRevokesItOnArrival) {
    const std::string id = grant({});  // stored on the laptop only
    const RunResult revoked = laptop.q({"revoke", "alice", id});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    const RunResult first = follow_once(host);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_FALSE(std::filesystem::exists(host.store() / "delegations" / (id + ".json")));

    const auto pushed = laptop.qj({"feed", "push"});
    EXPECT_EQ(pushed["pushed"][0]["certificates"], 1);
    EXPECT_EQ(pushed["pushed"][0]["already"], 1) << "the revocation was published already";
    ASSERT_EQ(follow_once(host).status, 0);
    EXPECT_TRUE(std::filesystem::exists(host.store() / "delegations" / (id + ".json")));
    EXPECT_TRUE(revoked_on_host(id));
    EXPECT_EQ(check().status, 1);
}

TEST_F(Feed, OnlyTheValidRowAmongHostileOnesApplies) {
    const std::string id = grant();
    ASSERT_EQ(follow_once(host).status, 0);
    ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 0);
    const std::string revocation = laptop.q({"export", id, "--revocation"}).out;
    ASSERT_THAT(revocation, HasSubstr("DelegationRevocation"));
    // Keep the real revocation back, and put hostile rows before it.
    ASSERT_TRUE(pg.exec("DELETE FROM quorix_feed.documents WHERE kind = 'revocation'").ok ||
                pg.exec("ALTER TABLE quorix_feed.documents DISABLE TRIGGER USER; "
                        "DELETE FROM quorix_feed.documents WHERE kind = 'revocation'; "
                        "ALTER TABLE quorix_feed.documents ENABLE TRIGGER USER")
                    .ok);
    // A revocation by someone who is not the delegator: mallory's own key.
    ASSERT_EQ(laptop.q({"identity", "create", "--no-password", "mallory"}).status, 0);
    auto store = quorix::identity::IdentityStore::open(laptop.store());
    ASSERT_TRUE(store);
    auto mallory = store->load_by_name("mallory");
    ASSERT_TRUE(mallory);
    auto secret = store->load_secret_key(*mallory);
    ASSERT_TRUE(secret);
    const quorix::identity::KeyPair pair(std::move(*secret));
    auto delegation_id = quorix::identity::DelegationId::from_base32(id);
    ASSERT_TRUE(delegation_id);
    const std::string wrong_signer =
        quorix::canonical::mint_revocation(*mallory, pair, *delegation_id, std::string("mine now")).dump();
    std::string forged = revocation;
    const auto at = forged.find("\"revokedAt\"");
    ASSERT_NE(at, std::string::npos);
    forged[forged.find("20", at)] = '3';  // another time than the one signed
    auto alice_identity = store->load_by_name("alice");
    ASSERT_TRUE(alice_identity);
    const std::string alice = alice_identity->id.to_did();
    auto insert = [&](const std::string& kind, const std::string& delegator, const std::string& body) {
        const auto r = pg.exec("INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body) VALUES ('" +
                               kind + "', '" + id + "', '" + delegator + "', convert_to($doc$" + body +
                               "$doc$, 'UTF8'))");
        ASSERT_TRUE(r.ok) << r.error;
    };
    insert("revocation", alice, forged);
    insert("revocation", mallory->id.to_did(), wrong_signer);
    insert("revocation", alice, "{\"not\": json");
    insert("revocation", alice, std::string(300000, ' ') + revocation);
    insert("revocation", alice, revocation);

    const RunResult caught_up = host.q({"feed", "follow", "--once"});
    ASSERT_EQ(caught_up.status, 0) << caught_up.err;
    EXPECT_THAT(caught_up.out, HasSubstr("refused"));
    EXPECT_TRUE(revoked_on_host(id));
    // The revocation's own entry (#2) is gone: alice's chain is broken on
    // the host (feed status says so, exit 1) until `feed push` repairs it.
    const RunResult status = host.q({"feed", "status", "--json"});
    EXPECT_EQ(status.status, 1) << status.out;
    EXPECT_EQ(status.json()["feeds"][0]["refused"], 4) << caught_up.out;
    ASSERT_EQ(laptop.q({"feed", "push"}).status, 0);
    ASSERT_EQ(host.q({"feed", "follow", "--once"}).status, 0);
    const RunResult repaired = host.q({"feed", "status"});
    EXPECT_EQ(repaired.status, 0) << repaired.out;
    const auto revoked = host.qj({"grants", "bot"});
    ASSERT_EQ(revoked["grants"].size(), 1u);
    EXPECT_EQ(revoked["grants"][0]["status"], "revoked");
}

TEST_F(Feed, ARevocationThatCannotBePublishedIsFiledHereAndPushedLater) {
    const std::string id = grant();
    ASSERT_EQ(follow_once(host).status, 0);
    ASSERT_TRUE(pg.stop());
    const RunResult revoked = laptop.q({"revoke", "alice", id});
    EXPECT_EQ(revoked.status, 3);
    EXPECT_THAT(revoked.err, HasSubstr("revoked here, not published to main: "));
    EXPECT_THAT(revoked.err, HasSubstr("kept in the outbox: the next publishing command, `quorix feed push` or "
                                       "`quorix feed follow` publishes it"));
    EXPECT_TRUE(std::filesystem::exists(laptop.store() / "delegations" / (id + ".revocation.json")));

    ASSERT_TRUE(pg.start_again());
    const auto pushed = laptop.qj({"feed", "push", "main"});
    EXPECT_EQ(pushed["pushed"][0]["outbox_published"], 1) << "the kept revocation goes first";
    EXPECT_EQ(pushed["pushed"][0]["revocations"], 0) << "and push finds it in the feed";
    const auto again = laptop.qj({"feed", "push", "main"});
    EXPECT_EQ(again["pushed"][0]["outbox_published"], 0);
    EXPECT_EQ(again["pushed"][0]["revocations"], 0) << "pushing is idempotent";
    ASSERT_EQ(follow_once(host).status, 0);
    EXPECT_TRUE(revoked_on_host(id));
}

// What a feed could not take waits in the store's outbox, `feed status`
// shows it (and exits 1), and the next publishing command publishes it
// first, before its own document.
TEST_F(Feed, WhatCouldNotBePublishedWaitsInTheOutboxForTheNextPublishingCommand) {
    const std::string id = grant();
    ASSERT_EQ(follow_once(host).status, 0);
    ASSERT_TRUE(pg.stop());
    ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 3);
    const RunResult waiting = laptop.q({"feed", "status", "--json"});
    EXPECT_EQ(waiting.status, 1) << waiting.err;
    const auto listed = waiting.json();
    ASSERT_EQ(listed["feeds"][0]["outbox"].size(), 1u) << waiting.out;
    EXPECT_EQ(listed["feeds"][0]["outbox"][0]["kind"], "revocation");
    EXPECT_EQ(listed["feeds"][0]["outbox"][0]["stored_id"], id);
    EXPECT_GE(listed["feeds"][0]["outbox"][0]["waiting_seconds"].get<int>(), 0);
    EXPECT_EQ(listed["all_well"], false);
    const RunResult text = laptop.q({"feed", "status"});
    EXPECT_THAT(text.out, HasSubstr("1 document waiting in the outbox"));
    EXPECT_THAT(text.out, HasSubstr("waiting in the outbox for main: revocation " + id));
    // Trying again while the database is away keeps it once.
    ASSERT_EQ(laptop.q({"grant", "alice", "bot", "--permission", "read", "--publish"}).status, 3);
    EXPECT_EQ(laptop.q({"feed", "status", "--json"}).json()["feeds"][0]["outbox"].size(), 2u);

    ASSERT_TRUE(pg.start_again());
    const auto next = laptop.qj({"grant", "alice", "bot", "--permission", "pull", "--publish"});
    EXPECT_EQ(next["published"][0]["outbox_published"], 2);
    EXPECT_EQ(next["published"][0]["added"], 1);
    ASSERT_EQ(follow_once(laptop).status, 0);  // the laptop reads the feed too: fresh
    const auto status = laptop.qj({"feed", "status"});
    EXPECT_TRUE(status["feeds"][0]["outbox"].empty());
    EXPECT_EQ(status["all_well"], true);
    ASSERT_EQ(follow_once(host).status, 0);
    EXPECT_TRUE(revoked_on_host(id));
}

// A publisher's follower publishes what waits in the outbox as soon as the
// database is back, without a command to do it.
TEST_F(Feed, APublishersFollowerPublishesWhatWaitsInTheOutbox) {
    const std::string id = grant();
    ASSERT_EQ(follow_once(host).status, 0);
    ASSERT_TRUE(pg.stop());
    ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 3);
    Follower publisher(laptop, laptop.file("follow.log"));
    ASSERT_TRUE(publisher.running());
    ASSERT_TRUE(pg.start_again());
    ASSERT_TRUE(eventually([&] { return laptop.q({"feed", "status"}).status == 0; })) << publisher.log();
    EXPECT_EQ(publisher.stop(), 0);
    EXPECT_THAT(publisher.log(), HasSubstr("1 document waiting in the outbox"));
    EXPECT_THAT(publisher.log(), HasSubstr("feed main: published 1 document kept in the outbox"));
    ASSERT_EQ(follow_once(host).status, 0);
    EXPECT_TRUE(revoked_on_host(id));
}

// `feed status` is a question: 0 only while every feed is fresh.
TEST_F(Feed, FeedStatusExitsOneWhileAFeedIsStale) {
    const RunResult never = host.q({"feed", "status"});
    EXPECT_EQ(never.status, 1) << never.out;
    EXPECT_THAT(never.out, HasSubstr("stale: grants are not honoured"));
    const RunResult never_json = host.q({"feed", "status", "--json"});
    EXPECT_EQ(never_json.status, 1);
    EXPECT_EQ(never_json.json()["feeds"][0]["fresh"], false);
    EXPECT_THAT(never_json.json()["feeds"][0]["stale_reason"].get<std::string>(), HasSubstr("never confirmed"));
    ASSERT_EQ(follow_once(host).status, 0);
    const RunResult fresh = host.q({"feed", "status"});
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_THAT(fresh.out, HasSubstr("fresh"));
}

// The follower says where it starts: the cursor, and whose certificates
// it may import; and a stored grant's log line names who granted it to whom.
TEST_F(Feed, TheFollowerSaysWhatItFollowsAndWhatItStored) {
    grant();
    Follower follower(host, host.file("follow.log"));
    ASSERT_TRUE(follower.running());
    ASSERT_TRUE(eventually([&] { return check().status == 0; })) << follower.log();
    EXPECT_EQ(follower.stop(), 0);
    const auto trusted = host.qj({"trust", "list"})["trusted"][0];
    const std::string log = follower.log();
    EXPECT_THAT(log, HasSubstr("feed main: following from the first row"));
    EXPECT_THAT(log, HasSubstr("trusted issuers: alice (" + trusted["did_key"].get<std::string>() + ")"));
    EXPECT_THAT(log, HasSubstr("stored the grant of " + trusted["identity"].get<std::string>() + " to did:quorix:"));
}

// The README's recipe: the person's machine has a login that may only
// publish, and records the feed as publish-only; its own grants keep
// working, what it revokes reaches the host.
TEST_F(Feed, APublishOnlyFeedLeavesThePersonsMachineWorking) {
    ASSERT_TRUE(pg.exec("CREATE ROLE alice_laptop LOGIN IN ROLE quorix_feed_publisher").ok);
    ASSERT_EQ(laptop.q({"feed", "remove", "main"}).status, 0);
    // Recorded as a follower would record it, every grant of this store is
    // denied until the feed is read; the publisher's login may read it (a
    // person's machine reads its own chain's head before it publishes).
    const RunResult as_reader = laptop.q({"feed", "add", "main", pg.url("alice_laptop")});
    ASSERT_EQ(as_reader.status, 0) << as_reader.err;
    ASSERT_EQ(laptop.q({"grant", "alice", "alice", "--permission", "read"}).status, 0);
    EXPECT_EQ(laptop.q({"check", "alice", "read"}).status, 1);
    const RunResult read = laptop.q({"feed", "follow", "--once"});
    EXPECT_EQ(read.status, 0) << read.err;
    ASSERT_EQ(laptop.q({"feed", "remove", "main"}).status, 0);

    const RunResult usage =
        laptop.q({"feed", "add", "main", pg.url("alice_laptop"), "--publish-only", "--max-staleness", "30s"});
    EXPECT_EQ(usage.status, 2);
    const RunResult added = laptop.q({"feed", "add", "main", pg.url("alice_laptop"), "--publish-only"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_THAT(added.out, HasSubstr("publish only"));
    EXPECT_EQ(laptop.qj({"feed", "list"})["feeds"][0]["publish_only"], true);
    const RunResult checked = laptop.q({"check", "alice", "read"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    const std::string id = grant();
    const RunResult revoked = laptop.q({"revoke", "alice", id});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    const RunResult status = laptop.q({"feed", "status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_THAT(status.out, HasSubstr("main: publish only here (never read)"));
    const RunResult once = laptop.q({"feed", "follow", "--once"});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_THAT(once.out, HasSubstr("publish only here, nothing read"));
    ASSERT_EQ(follow_once(host).status, 0);
    EXPECT_TRUE(revoked_on_host(id));
    EXPECT_EQ(check().status, 1);
}

TEST_F(Feed, CertificatesComeOnlyFromTrustedIssuers) {
    ASSERT_EQ(host.q({"trust", "remove", "alice"}).status, 0);
    const std::string id = grant();
    const RunResult untrusted = follow_once(host);
    ASSERT_EQ(untrusted.status, 0) << untrusted.err;
    EXPECT_FALSE(std::filesystem::exists(host.store() / "delegations" / (id + ".json")));

    const auto trusted = host.qj({"trust", "add", "alice"});
    EXPECT_THAT(trusted["did_key"].get<std::string>(), HasSubstr("did:key:"));
    EXPECT_EQ(host.qj({"trust", "list"})["trusted"].size(), 1u);
    const std::string later = grant({"--publish", "--expires-in", "2h"});
    ASSERT_EQ(follow_once(host).status, 0);
    EXPECT_TRUE(std::filesystem::exists(host.store() / "delegations" / (later + ".json")));
    EXPECT_EQ(check().status, 0);
}

// A server's store follows the feed with alice's identity and trust only:
// it never stores bot's certificate, keeps the revocation it reads, and
// refuses the revoked grant when a request presents it.
TEST_F(Feed, AServerFollowingTheFeedRefusesAGrantItNeverHeldOnceRevoked) {
    StoreFixture server;
    ASSERT_EQ(server.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
    add_feed(server);
    ASSERT_EQ(server.q({"trust", "add", "alice"}).status, 0);
    const std::string id = grant();
    ASSERT_EQ(laptop.q({"export", id, "-o", laptop.file("grant.json").string()}).status, 0);
    ASSERT_EQ(follow_once(host).status, 0);
    const std::string url = "https://api.example.com/x";
    const RunResult signed_request = host.q({"request", "sign", "--as", "bot", "POST", url});
    ASSERT_EQ(signed_request.status, 0) << signed_request.err;
    std::vector<std::string> verify{"request", "verify", "--trusted-issuer", "alice", "--permission", "push",
                                    "POST",    url};
    for (std::size_t start = 0; start < signed_request.out.size();) {
        const std::size_t end = signed_request.out.find('\n', start);
        verify.insert(verify.end(), {"-H", signed_request.out.substr(start, end - start)});
        start = end + 1;
    }

    ASSERT_EQ(follow_once(server).status, 0);
    EXPECT_FALSE(std::filesystem::exists(server.store() / "delegations" / (id + ".json")));
    const std::vector<std::string> check_cert{"check", "--cert", laptop.file("grant.json").string(), "bot", "push"};
    EXPECT_EQ(server.q(check_cert).status, 0);

    ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 0);
    const RunResult caught_up = follow_once(server);
    ASSERT_EQ(caught_up.status, 0) << caught_up.err;
    EXPECT_TRUE(std::filesystem::exists(server.store() / "delegations" / "pending" / (id + ".revocation.json")));
    const RunResult refused = server.q(verify);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_THAT(refused.out, HasSubstr("keeps its delegator's revocation"));
    const RunResult denied = server.q(check_cert);
    EXPECT_EQ(denied.status, 1) << denied.out;
    EXPECT_THAT(denied.out, HasSubstr("keeps its delegator's revocation"));
}

TEST(FeedConfiguration, APasswordNeverReachesTheStore) {
    StoreFixture store;
    ASSERT_EQ(store.q({"identity", "create", "--no-password", "alice"}).status, 0);
    for (const std::string url : {"postgresql://u:hunter2@db.example/feeds", "host=db.example password=hunter2"}) {
        const RunResult r = store.q({"feed", "add", "main", url});
        EXPECT_EQ(r.status, 2) << url;
        EXPECT_THAT(r.err, HasSubstr("pgpass"));
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("hunter2")));
    }
    for (const std::string url : {"postgresql://u@db.example/feeds?sslkey=/k/u.key&sslpassword=hunter2",
                                  "host=db.example sslkey=/k/u.key sslpassword=hunter2"}) {
        const RunResult r = store.q({"feed", "add", "main", url});
        EXPECT_EQ(r.status, 2) << url;
        EXPECT_THAT(r.err, HasSubstr("sslpassword"));
        EXPECT_THAT(r.err, HasSubstr("service file"));
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("hunter2")));
        EXPECT_FALSE(std::filesystem::exists(store.store() / "feeds" / "main.feed.toml")) << url;
    }
    EXPECT_EQ(store.q({"feed", "add", "main", "postgresql://u@db.example/feeds", "--max-staleness", "30s"}).status, 0);
    const auto list = store.qj({"feed", "list"});
    ASSERT_EQ(list["feeds"].size(), 1u);
    EXPECT_EQ(list["feeds"][0]["max_staleness_seconds"], 30);
    EXPECT_EQ(store.q({"feed", "add", "main", "postgresql://u@db.example/feeds"}).status, 1) << "taken";
    // A store with a feed that was never followed honours nothing; without
    // it, everything is as before.
    ASSERT_EQ(store.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);
    ASSERT_EQ(store.q({"grant", "alice", "bot"}).status, 0);
    EXPECT_EQ(store.q({"check", "bot", "read"}).status, 1);
    EXPECT_EQ(store.q({"grant", "alice", "bot", "--publish"}).status, 3) << "the database is not there";
    ASSERT_EQ(store.q({"feed", "remove", "main"}).status, 0);
    EXPECT_EQ(store.q({"check", "bot", "read"}).status, 0);
    EXPECT_EQ(store.q({"grant", "alice", "bot", "--publish"}).status, 2) << "no feed to publish to";
}

}  // namespace
