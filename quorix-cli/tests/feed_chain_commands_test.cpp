// The person's machine with a PostgreSQL feed of the test's own: what
// `grant --publish` and `revoke` publish becomes alice's chain on the feed;
// a second machine of alice (a copy of the store) is refused until
// `feed push` took the feed's entries in; `feed push` repairs what the
// database lost and chains what was published without the key; `feed
// checkpoint` states the head.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pg_server.hpp"
#include "schema_v1.hpp"
#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using quorix::feed::testing::TestPostgres;
using ::testing::HasSubstr;

class ChainCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pg.start());
        ASSERT_EQ(laptop.q({"identity", "create", "--no-password", "alice"}).status, 0);
        ASSERT_EQ(laptop.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);
        ASSERT_EQ(laptop.q({"feed", "init", pg.url()}).status, 0);
        const RunResult added = laptop.q({"feed", "add", "main", pg.url()});
        ASSERT_EQ(added.status, 0) << added.err;
    }
    // The desktop: alice's store copied as it is now (her key with it).
    void copy_to_desktop() {
        std::filesystem::remove_all(desktop.store());
        std::filesystem::copy(laptop.store(), desktop.store(), std::filesystem::copy_options::recursive);
    }
    std::string grant(const StoreFixture& store, std::vector<std::string> extra = {"--publish"}) {
        std::vector<std::string> args{"grant", "alice", "bot", "--permission", "push"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = store.q(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 52);
    }
    // alice's entries on the feed, "kind:sequence" in row order.
    std::vector<std::string> entries() const {
        const auto r =
            pg.exec("SELECT kind || ':' || issuer_seq FROM quorix_feed.documents WHERE entry <> '' ORDER BY seq");
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<std::string> out;
        for (const auto& row : r.rows) out.push_back(row[0]);
        return out;
    }
    std::string count(const std::string& where) const {
        return pg.exec("SELECT count(*) FROM quorix_feed.documents WHERE " + where).value();
    }
    // What the owner of the database can do with the triggers off.
    void as_owner(const std::string& sql) const {
        const auto r = pg.exec("SET session_replication_role = replica; " + sql);
        ASSERT_TRUE(r.ok) << r.error;
    }

    TestPostgres pg;
    StoreFixture laptop;
    StoreFixture desktop;
};

TEST_F(ChainCommands, GrantAndRevokeBecomeEntriesEachWithACheckpoint) {
    const std::string id = grant(laptop);
    const RunResult revoked = laptop.q({"revoke", "alice", id, "--json"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(revoked.json()["published"][0]["chained"], 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"certificate:1", "revocation:2"}));
    EXPECT_EQ(count("kind = 'checkpoint'"), "2");
    EXPECT_EQ(pg.exec("SELECT issuer_seq FROM quorix_feed.documents ORDER BY seq DESC LIMIT 1").value(), "2");
    EXPECT_EQ(pg.exec("SELECT entry_seq FROM quorix_feed.chain_heads").value(), "2");
}

TEST_F(ChainCommands, ASecondMachineIsRefusedUntilPushTookTheFeedsEntriesIn) {
    copy_to_desktop();
    grant(laptop);
    grant(laptop);
    // The desktop has not seen the laptop's entries: nothing forks.
    const RunResult refused = desktop.q({"grant", "alice", "bot", "--permission", "read", "--publish"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_THAT(refused.err,
                HasSubstr("feed main holds entries #1 to #2 of alice that this store has not taken in (published "
                          "from another machine?); `quorix feed push main` takes them in first"));
    EXPECT_THAT(refused.err, HasSubstr("kept in the outbox"));
    EXPECT_EQ(entries().size(), 2u);

    const RunResult pushed = desktop.q({"feed", "push", "--json"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    const auto chain = pushed.json()["pushed"][0]["chains"][0];
    EXPECT_EQ(chain["name"], "alice");
    EXPECT_EQ(chain["taken_in"], 2);
    EXPECT_EQ(chain["chained"], 1);
    EXPECT_EQ(chain["head"], 3);
    EXPECT_EQ(chain["checkpoint"], true);
    EXPECT_EQ(count("entry <> '' AND issuer_seq = 3"), "1");

    // Each machine in turn: the laptop is behind now, and catches up the same way.
    const RunResult behind = laptop.q({"grant", "alice", "bot", "--permission", "read", "--publish"});
    EXPECT_EQ(behind.status, 3);
    EXPECT_THAT(behind.err, HasSubstr("holds entry #3 of alice that this store has not taken in"));
    const RunResult caught = laptop.q({"feed", "push"});
    ASSERT_EQ(caught.status, 0) << caught.err;
    EXPECT_THAT(caught.out, HasSubstr("main: chain of alice at #4: 1 entry taken in, 1 document chained, "
                                      "checkpoint published"));
    grant(laptop);
    EXPECT_EQ(entries().size(), 5u);
    // One entry per sequence: no fork.
    EXPECT_EQ(pg.exec("SELECT count(DISTINCT issuer_seq) FROM quorix_feed.documents WHERE entry <> ''").value(), "5");
}

TEST_F(ChainCommands, PushRepairsARestoredOrTamperedFeed) {
    grant(laptop);
    grant(laptop);
    const std::string third = grant(laptop);
    // A row deleted by the database's owner: push puts exactly it back.
    as_owner("DELETE FROM quorix_feed.documents WHERE issuer_seq = 2 AND entry <> ''");
    const RunResult repaired = laptop.q({"feed", "push", "--json"});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.json()["pushed"][0]["chains"][0]["republished"], 1);
    EXPECT_EQ(count("entry <> '' AND issuer_seq = 2"), "1");
    // A body replaced by another document of alice's: re-published with its own.
    as_owner(
        "UPDATE quorix_feed.documents SET body = (SELECT body FROM quorix_feed.documents WHERE issuer_seq = 1 AND "
        "entry <> '') WHERE issuer_seq = 3 AND entry <> ''");
    const RunResult replaced = laptop.q({"feed", "push", "--json"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.json()["pushed"][0]["chains"][0]["republished"], 1);
    EXPECT_EQ(count("entry <> '' AND issuer_seq = 3 AND stored_id = '" + third + "' AND body LIKE '%" +
                    third.substr(0, 20) + "%'"),
              "1");

    // A database restored from a dump older than the laptop's chain: the
    // next publication puts the lost entries back first.
    as_owner(
        "DELETE FROM quorix_feed.documents WHERE issuer_seq >= 2; UPDATE quorix_feed.chain_heads SET entry_seq = 1, "
        "entry_hash = (SELECT entry_hash FROM quorix_feed.documents WHERE issuer_seq = 1 AND entry <> '' LIMIT 1)");
    const RunResult next = laptop.q({"grant", "alice", "bot", "--permission", "read", "--publish", "--json"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("lacked 2 entries of this store's chain"));
    EXPECT_EQ(next.json()["published"][0]["restored"], 2);
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"certificate:1", "certificate:2", "certificate:3", "certificate:4"}));
}

TEST_F(ChainCommands, WithoutTheKeyPushPublishesUnchainedAndTheKeyedPushChains) {
    // bob's key is protected, and no password is at hand.
    const std::string password = laptop.password_file("pw", "correct horse");
    ASSERT_EQ(laptop.q({"identity", "create", "bob", "--password-file", password}).status, 0);
    const RunResult granted = laptop.q({"grant", "bob", "bot", "--permission", "push", "--password-file", password});
    ASSERT_EQ(granted.status, 0) << granted.err;
    const RunResult unkeyed = laptop.q({"feed", "push"});
    ASSERT_EQ(unkeyed.status, 0) << unkeyed.err;
    EXPECT_THAT(unkeyed.out, HasSubstr("1 document published unchained, waiting for the key of bob"));
    EXPECT_EQ(count("entry = '' AND kind = 'certificate'"), "1");
    EXPECT_EQ(count("entry <> ''"), "0");

    const RunResult keyed = laptop.q({"feed", "push", "--password-file", password, "--json"});
    ASSERT_EQ(keyed.status, 0) << keyed.err;
    const auto chains = keyed.json()["pushed"][0]["chains"];
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0]["name"], "bob");
    EXPECT_EQ(chains[0]["chained"], 1);
    EXPECT_EQ(chains[0]["waiting_for_key"], 0);
    EXPECT_EQ(count("entry <> '' AND issuer_seq = 1"), "1");
    EXPECT_EQ(count("kind = 'checkpoint'"), "1");
}

TEST_F(ChainCommands, CheckpointOnThePersonsMachine) {
    // Nothing published yet: a checkpoint only for an identity named.
    const RunResult nothing = laptop.q({"feed", "checkpoint"});
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_THAT(nothing.out, HasSubstr("no chain of this store's identities here"));
    const RunResult zero = laptop.q({"feed", "checkpoint", "--as", "alice"});
    EXPECT_EQ(zero.status, 0) << zero.err;
    EXPECT_EQ(pg.exec("SELECT issuer_seq FROM quorix_feed.documents WHERE kind = 'checkpoint'").value(), "0");

    copy_to_desktop();
    grant(laptop);
    const RunResult stated = laptop.q({"feed", "checkpoint", "main", "--json"});
    EXPECT_EQ(stated.status, 0) << stated.err;
    EXPECT_EQ(stated.json()["checkpoints"][0]["chains"][0]["head"], 1);
    EXPECT_EQ(stated.json()["checkpoints"][0]["chains"][0]["checkpoint"], true);
    // (The same second's checkpoint of the same head is the same row.)
    EXPECT_EQ(count("kind = 'checkpoint' AND issuer_seq = 1 AND body LIKE '%FeedCheckpoint%'"), "1");

    // The desktop is behind: it may not state a head it has not taken in.
    const RunResult behind = desktop.q({"feed", "checkpoint"});
    EXPECT_EQ(behind.status, 1);
    EXPECT_THAT(behind.err, HasSubstr("holds entry #1 of alice that this store has not taken in"));
    EXPECT_EQ(count("kind = 'checkpoint' AND issuer_seq = 0"), "1");

    EXPECT_EQ(laptop.q({"feed", "checkpoint", "--as", "nobody"}).status, 2);
    EXPECT_EQ(laptop.q({"feed", "checkpoint", "elsewhere"}).status, 1);
}

TEST_F(ChainCommands, CheckpointOnAServiceHostHoldingACheckpointSignersKey) {
    StoreFixture& host = desktop;
    ASSERT_EQ(host.q({"identity", "create", "--no-password", "svc"}).status, 0);
    ASSERT_EQ(laptop.q({"identity", "export", "alice", "-o", laptop.file("alice.json").string()}).status, 0);
    ASSERT_EQ(host.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
    ASSERT_EQ(host.q({"feed", "add", "main", pg.url()}).status, 0);
    const RunResult trusted = host.q({"trust", "add", "alice", "--checkpoints-by", "svc"});
    ASSERT_EQ(trusted.status, 0) << trusted.err;
    grant(laptop);
    grant(laptop);
    const RunResult vouched = host.q({"feed", "checkpoint", "--json"});
    ASSERT_EQ(vouched.status, 0) << vouched.err;
    const auto chain = vouched.json()["checkpoints"][0]["chains"][0];
    EXPECT_EQ(chain["name"], "alice");
    EXPECT_EQ(chain["signed_by"], "svc");
    EXPECT_EQ(chain["head"], 2);
    EXPECT_EQ(chain["checkpoint"], true);
    const RunResult text = host.q({"feed", "checkpoint"});
    EXPECT_THAT(text.out,
                HasSubstr("main: checkpoint of the chain of alice at #2, as this host holds it, signed by svc"));
    // The laptop's checkpoint of #2 and the host's (the same second's is one row).
    EXPECT_GE(std::stoi(count("kind = 'checkpoint' AND issuer_seq = 2")), 2);
    // The host caught up on the way.
    EXPECT_GT(host.q({"feed", "status", "--json"}).json()["feeds"][0]["cursor"].get<int>(), 0);
}

TEST_F(ChainCommands, PushMigratesAFeedOfTheFirstSchemaOnceItsOwnerRanInit) {
    // A feed made by the first version, published to as before: unchained.
    ASSERT_TRUE(pg.exec("CREATE DATABASE old_feed").ok);
    const std::string url = pg.url(TestPostgres::kSuperuser, "old_feed");
    {
        quorix::feed::testing::SqlSession session(url);
        const auto made = session.exec(quorix::feed::testing::kSchemaV1);
        ASSERT_TRUE(made.ok) << made.error;
    }
    ASSERT_EQ(laptop.q({"feed", "remove", "main"}).status, 0);
    ASSERT_EQ(laptop.q({"feed", "add", "main", url}).status, 0);
    const std::string first = grant(laptop);
    grant(laptop);
    ASSERT_EQ(laptop.q({"revoke", "alice", first}).status, 0);
    const RunResult old = laptop.q({"feed", "push"});
    ASSERT_EQ(old.status, 0) << old.err;
    EXPECT_THAT(old.out, HasSubstr("the feed has no chains (schema version 1)"));
    const auto in_old = [&](const std::string& sql) {
        quorix::feed::testing::SqlSession session(url);
        return session.exec(sql).value();
    };
    EXPECT_EQ(in_old("SELECT count(*) FROM quorix_feed.documents"), "3");

    // Migrated by its owner; one push chains every document, then a checkpoint.
    ASSERT_EQ(laptop.q({"feed", "init", url}).status, 0);
    const RunResult migrated = laptop.q({"feed", "push", "--json"});
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    const auto chain = migrated.json()["pushed"][0]["chains"][0];
    EXPECT_EQ(chain["chained"], 3);
    EXPECT_EQ(chain["head"], 3);
    EXPECT_EQ(chain["checkpoint"], true);
    EXPECT_EQ(in_old("SELECT string_agg(kind || ':' || issuer_seq, ',' ORDER BY seq) FROM quorix_feed.documents "
                     "WHERE entry <> ''"),
              "certificate:1,certificate:2,revocation:3");
    EXPECT_EQ(in_old("SELECT count(*) FROM quorix_feed.documents WHERE kind = 'checkpoint' AND issuer_seq = 3"), "1");
    // The rows of before stay, unchained.
    EXPECT_EQ(in_old("SELECT count(*) FROM quorix_feed.documents WHERE entry = '' AND kind <> 'checkpoint'"), "3");
}

}  // namespace
