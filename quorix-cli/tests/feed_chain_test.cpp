// The feed as a signed log, tried as its database's owner would: the quorix
// program on a person's machine (alice's laptop, publishing to a
// publish-only feed), a second person's machine (carol's desk) and an
// agent's host (bot and bot2, trusting alice and carol) on a PostgreSQL
// server of the test's own. Whatever the owner does to alice's rows, the
// host either holds every document alice published up to a recent
// checkpoint, or denies alice's grants, naming the entry at fault, while
// carol's grants stay as they are; and `quorix feed push` on the laptop
// makes the chain whole again.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/feed/chain.hpp"
#include "quorix/identity/store.hpp"
#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using quorix::feed::testing::SqlSession;
using quorix::feed::testing::TestPostgres;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace qi = quorix::identity;
namespace qc = quorix::canonical;

// `quorix feed follow` running in the background until stopped or killed.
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
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;
    ~Follower() {
        if (pid_ > 0) {
            kill();
        }
    }
    bool running() const { return pid_ > 0; }
    // SIGKILL: no handler runs, nothing is finished or saved.
    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    std::string log() const { return read_file(log_); }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

// Waits (generously: the tests also run under sanitizers on a loaded
// machine) until `done` holds; how fast it holds is for the benchmarks.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A text member of a command's JSON output, "" when there is none.
std::string field(const RunResult& r, const std::string& name) {
    try {
        return r.json().at(name).get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

// The stores and the database, and what alice and carol published before
// the database's owner turns against them:
//   alice: #1 the grant to bot (push), #2 to #4 three grants to bot2, #5 and
//          #6 the revocations of the first two of those, each publication
//          followed by a checkpoint of the new head;
//   carol: #1 her grant to bot (record).
class ChainFeed : public ::testing::Test {
public:
    // The host's max staleness; what a test changes in prepare() is done
    // before anything is published.
    virtual std::string host_staleness() const { return "60s"; }
    virtual void prepare() {}

    void SetUp() override {
        ASSERT_TRUE(pg.start());
        ASSERT_EQ(laptop.q({"identity", "create", "--no-password", "alice"}).status, 0);
        ASSERT_EQ(desk.q({"identity", "create", "--no-password", "carol"}).status, 0);
        for (const std::string agent : {"bot", "bot2"}) {
            ASSERT_EQ(host.q({"identity", "create", "--no-password", agent, "--agent"}).status, 0);
            ASSERT_EQ(host.q({"identity", "export", agent, "-o", host.file(agent + ".json").string()}).status, 0);
            for (const auto* store : {&laptop, &desk}) {
                ASSERT_EQ(store->q({"identity", "import", host.file(agent + ".json").string()}).status, 0);
            }
        }
        ASSERT_EQ(laptop.q({"identity", "export", "alice", "-o", laptop.file("alice.json").string()}).status, 0);
        ASSERT_EQ(desk.q({"identity", "export", "carol", "-o", desk.file("carol.json").string()}).status, 0);
        ASSERT_EQ(host.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
        ASSERT_EQ(host.q({"identity", "import", desk.file("carol.json").string()}).status, 0);
        alice = laptop.qj({"identity", "show", "alice"})["did"].get<std::string>();
        carol = desk.qj({"identity", "show", "carol"})["did"].get<std::string>();

        const RunResult init = laptop.q({"feed", "init", pg.url()});
        ASSERT_EQ(init.status, 0) << init.err;
        ASSERT_TRUE(pg.exec("CREATE ROLE alice_laptop LOGIN IN ROLE quorix_feed_publisher").ok);
        ASSERT_TRUE(pg.exec("CREATE ROLE carol_desk LOGIN IN ROLE quorix_feed_publisher").ok);
        add_publish_only(laptop, "main", pg.url("alice_laptop"));
        add_publish_only(desk, "main", pg.url("carol_desk"));
        const RunResult added = host.q({"feed", "add", "main", pg.url(), "--max-staleness", host_staleness()});
        ASSERT_EQ(added.status, 0) << added.err;
        for (const std::string issuer : {"alice", "carol"}) {
            const RunResult trusted = host.q({"trust", "add", issuer});
            ASSERT_EQ(trusted.status, 0) << trusted.err;
        }
        prepare();
        if (HasFatalFailure()) {
            return;
        }

        granted = grant(laptop, "alice", "bot", "push");
        carols = grant(desk, "carol", "bot", "record");
        for (const std::string hours : {"10h", "11h", "12h"}) {
            side.push_back(grant(laptop, "alice", "bot2", "read", hours));
        }
        for (int i = 0; i < 2; ++i) {
            const RunResult revoked = laptop.q({"revoke", "alice", side[i]});
            ASSERT_EQ(revoked.status, 0) << revoked.err;
        }
        ASSERT_EQ(alice_head(), 6) << "every publication of alice is an entry of her chain";
        refresh_carol();
        const RunResult caught_up = follow_once(host);
        ASSERT_EQ(caught_up.status, 0) << caught_up.out << caught_up.err;
        if (host_staleness() != "60s" && check_alice().status != 0) {
            // A short bound may have passed since alice's last publication
            // on a slow machine: her laptop states its head anew.
            ASSERT_TRUE(eventually([&] {
                laptop.q({"feed", "checkpoint"});
                refresh_carol();
                follow_once(host);
                return check_alice().status == 0 && check_carol().status == 0;
            })) << check_alice().out;
        }
        const RunResult allowed = check_alice();
        ASSERT_EQ(allowed.status, 0) << allowed.out << allowed.err << caught_up.out;
        ASSERT_EQ(check_carol().status, 0) << check_carol().out;
        ASSERT_TRUE(revoked_on_host(side[0]) && revoked_on_host(side[1]));
    }

    static void add_publish_only(const StoreFixture& store, const std::string& name, const std::string& url) {
        const RunResult added = store.q({"feed", "add", name, url, "--publish-only"});
        ASSERT_EQ(added.status, 0) << added.err;
    }

    // A published grant's identifier.
    static std::string grant(const StoreFixture& store, const std::string& issuer, const std::string& delegate,
                             const std::string& permission, const std::string& expires = "24h") {
        const RunResult r = store.q(
            {"grant", issuer, delegate, "--permission", permission, "--expires-in", expires, "--publish", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return field(r, "stored_id");
    }

    RunResult follow_once(const StoreFixture& store) const { return store.q({"feed", "follow", "--once"}); }
    RunResult check_alice() const { return host.q({"check", "bot", "push", "--issuer", "alice"}); }
    RunResult check_carol() const { return host.q({"check", "bot", "record", "--issuer", "carol"}); }
    bool revoked_on_host(const std::string& id) const {
        return std::filesystem::exists(host.store() / "delegations" / (id + ".revocation.json"));
    }
    // A checkpoint of carol's chain, made now on her desk, read by the host:
    // with a short staleness bound her grants need one before each question.
    void refresh_carol() const {
        const RunResult stated = desk.q({"feed", "checkpoint"});
        EXPECT_EQ(stated.status, 0) << stated.out << stated.err;
    }

    // SQL as the database's owner (its superuser). With `replica`, the
    // feed's triggers (append-only, numbering, heads) do not run.
    quorix::feed::testing::SqlResult owner(const std::string& sql, bool replica = false,
                                           const std::string& database = "postgres") const {
        SqlSession session(pg.url(TestPostgres::kSuperuser, database));
        const auto r = session.exec((replica ? "SET session_replication_role = replica; " : "") + sql);
        EXPECT_TRUE(r.ok) << sql << "\n" << r.error;
        return r;
    }
    std::vector<std::vector<std::string>> owner_rows(const std::string& sql) const { return owner(sql).rows; }
    // Alice's highest entry as the database's table of heads has it.
    std::int64_t alice_head() const {
        const auto r = owner("SELECT entry_seq FROM quorix_feed.chain_heads WHERE issuer = '" + alice + "'");
        return r.value().empty() ? 0 : std::atoll(r.value().c_str());
    }
    // The condition of alice's entry rows (not checkpoints) of sequence `n`.
    std::string alice_entry(std::int64_t n) const {
        return "issuer = '" + alice + "' AND kind <> 'checkpoint' AND issuer_seq = " + std::to_string(n);
    }
    // The newest rows withheld: every row of alice's chain from entry
    // `from` on, and the table of heads set back to what it said before
    // them, as a database restored or kept back would show it.
    void withhold_from(std::int64_t from) const {
        owner("DELETE FROM quorix_feed.documents WHERE issuer = '" + alice +
                  "' AND issuer_seq >= " + std::to_string(from) +
                  "; UPDATE quorix_feed.chain_heads SET entry_seq = " + std::to_string(from - 1) +
                  ", entry_hash = (SELECT entry_hash FROM quorix_feed.documents WHERE " + alice_entry(from - 1) +
                  "), checkpoint_row = (SELECT max(seq) FROM quorix_feed.documents WHERE issuer = '" + alice +
                  "' AND kind = 'checkpoint') WHERE issuer = '" + alice + "'",
              true);
    }

    // An identity and its key pair, read from a store (alice's on the
    // laptop, the checkpoint signer's on its service host).
    struct Signer {
        qi::Identity identity;
        qi::KeyPair key;
    };
    static std::optional<Signer> signer_of(const StoreFixture& store, const std::string& name) {
        auto opened = qi::IdentityStore::open(store.store());
        if (!opened) {
            return std::nullopt;
        }
        auto identity = opened->load_by_name(name);
        if (!identity) {
            return std::nullopt;
        }
        auto secret = opened->load_secret_key(*identity);
        if (!secret) {
            return std::nullopt;
        }
        return Signer{std::move(*identity), qi::KeyPair(std::move(*secret))};
    }

    TestPostgres pg;
    StoreFixture laptop;  // alice
    StoreFixture desk;    // carol
    StoreFixture host;    // bot, bot2
    std::string alice;    // did:quorix
    std::string carol;
    std::string granted;            // alice's grant to bot
    std::string carols;             // carol's grant to bot
    std::vector<std::string> side;  // alice's grants to bot2; the first two revoked
};

// What an attack leaves the host with: after one catch-up (with
// `after_bound`, once the host's staleness bound has passed since the last
// checkpoint it holds), alice's grants denied, the reason in `check` and in
// `feed status` naming `names` (one of them) and saying `says`; once `feed
// push` has repaired the chain, allowed again with the revocations
// `revoked` applied. An attack that must leave the grant allowed (`denied`
// false) runs `then` instead of the repair, `says` in what the catch-up
// printed.
struct Outcome {
    std::vector<std::string> names;
    std::vector<std::string> revoked;
    std::string says = {};
    bool after_bound = false;
    bool denied = true;
    std::function<void()> then = {};
};

::testing::Matcher<std::string> names_one_of(const std::vector<std::string>& names) {
    std::vector<::testing::Matcher<std::string>> any;
    for (const auto& n : names) {
        any.push_back(HasSubstr(n));
    }
    return ::testing::AnyOfArray(any);
}

class Attack;

struct AttackRow {
    const char* name;
    std::string staleness;           // the host's bound
    bool second_feed = false;        // the laptop also publishes to the feed "other" (database feed2)
    bool checkpoint_signer = false;  // the host lets "ckpt" of a service host sign alice's checkpoints
    std::function<Outcome(Attack&)> attack;
};

void PrintTo(const AttackRow& row, std::ostream* out) { *out << row.name; }

class Attack : public ChainFeed, public ::testing::WithParamInterface<AttackRow> {
public:
    std::string host_staleness() const override { return GetParam().staleness; }
    void prepare() override {
        if (GetParam().second_feed) {
            ASSERT_TRUE(pg.exec("CREATE DATABASE feed2").ok);
            const RunResult init = laptop.q({"feed", "init", pg.url(TestPostgres::kSuperuser, "feed2")});
            ASSERT_EQ(init.status, 0) << init.err;
            add_publish_only(laptop, "other", pg.url("alice_laptop", "feed2"));
        }
        if (GetParam().checkpoint_signer) {
            // A service host holding only a key that signs alice's
            // checkpoints, reading the feed.
            ASSERT_EQ(service.q({"identity", "create", "--no-password", "ckpt"}).status, 0);
            ASSERT_EQ(service.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
            const RunResult added = service.q({"feed", "add", "main", pg.url()});
            ASSERT_EQ(added.status, 0) << added.err;
            ckpt_key = service.qj({"identity", "show", "ckpt"})["public_key"].get<std::string>();
            const RunResult trusted = host.q({"trust", "add", "alice", "--checkpoints-by", ckpt_key});
            ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
            const RunResult service_trust = service.q({"trust", "add", "alice", "--checkpoints-by", ckpt_key});
            ASSERT_EQ(service_trust.status, 0) << service_trust.out << service_trust.err;
        }
    }

    // The laptop revokes alice's third grant to bot2: entry #7.
    std::string revoke_third() {
        const RunResult revoked = laptop.q({"revoke", "alice", side[2]});
        EXPECT_EQ(revoked.status, 0) << revoked.err;
        EXPECT_EQ(alice_head(), 7);
        return side[2];
    }

    StoreFixture service;  // the checkpoint signer's host
    std::string ckpt_key;  // its did:key
};

TEST_P(Attack, IsDetectedByTheHostAndRepairedByFeedPush) {
    const AttackRow& row = GetParam();
    const Outcome expected = row.attack(*this);
    ASSERT_FALSE(HasFailure()) << "the attack could not be made";

    std::string printed;
    auto caught_up = [&] {
        const RunResult once = follow_once(host);
        printed += once.out + once.err;
        return once;
    };
    if (!expected.denied) {
        const RunResult once = caught_up();
        EXPECT_EQ(once.status, 0) << printed;
        EXPECT_THAT(printed, HasSubstr(expected.says));
        const RunResult allowed = check_alice();
        EXPECT_EQ(allowed.status, 0) << allowed.out << printed;
        if (expected.then) {
            expected.then();
        }
        return;
    }
    // The host denies alice's grants (at once, or for a head withheld, once
    // its staleness bound has passed), naming the entry at fault.
    if (expected.after_bound) {
        ASSERT_TRUE(eventually([&] {
            caught_up();
            return check_alice().status == 1;
        })) << printed;
    } else {
        const RunResult once = caught_up();
        EXPECT_EQ(once.status, 0) << printed;
    }
    const RunResult denied = check_alice();
    EXPECT_EQ(denied.status, 1) << denied.out << printed;
    EXPECT_THAT(denied.out, HasSubstr("denied")) << printed;
    EXPECT_THAT(denied.out, names_one_of(expected.names)) << printed;
    EXPECT_THAT(denied.out, HasSubstr(expected.says));
    const RunResult status = host.q({"feed", "status"});
    EXPECT_EQ(status.status, 1) << status.out;
    EXPECT_THAT(status.out, names_one_of(expected.names));
    EXPECT_THAT(status.out, HasSubstr(expected.says));
    // Carol's chain is whole: her grant stays allowed.
    refresh_carol();
    caught_up();
    const RunResult carols_grant = check_carol();
    EXPECT_EQ(carols_grant.status, 0) << carols_grant.out << printed;

    const RunResult pushed = laptop.q({"feed", "push"});
    EXPECT_EQ(pushed.status, 0) << pushed.out << pushed.err;
    const bool allowed = eventually([&] {
        caught_up();
        return check_alice().status == 0;
    });
    EXPECT_TRUE(allowed) << check_alice().out << "\n" << pushed.out << printed;
    for (const auto& id : expected.revoked) {
        EXPECT_TRUE(revoked_on_host(id)) << id;
    }
    refresh_carol();
    caught_up();
    const RunResult whole = host.q({"feed", "status"});
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_EQ(check_carol().status, 0);
}

const AttackRow kAttacks[] = {
    {"ARevocationDeletedWhileNewerRowsArrive", "60s", false, false,
     [](Attack& t) {
         const std::string revoked = t.revoke_third();
         t.owner("DELETE FROM quorix_feed.documents WHERE " + t.alice_entry(7), true);
         ChainFeed::grant(t.laptop, "alice", "bot2", "read", "13h");  // #8
         return Outcome{{"#7"}, {revoked}};
     }},
    {"TheNewestRowsWithheld", "5s", false, false,
     [](Attack& t) {
         const std::string revoked = t.revoke_third();
         t.withhold_from(7);
         return Outcome{{"#6"}, {revoked}, "", true};
     }},
    {"EveryEntryDeletedAndTheDocumentsLeftUnchained", "5s", false, false,
     [](Attack& t) {
         const std::string revoked = t.revoke_third();
         // A downgrade: alice's documents up to #6 as unchained rows, her
         // chain gone (entries, checkpoints, head), the revocation of #7
         // with it.
         t.owner(
             "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, delegate, body) SELECT kind, "
             "stored_id, delegator, delegate, body FROM quorix_feed.documents WHERE issuer = '" +
             t.alice + "' AND kind <> 'checkpoint' AND issuer_seq <= 6 ORDER BY seq");
         t.owner("DELETE FROM quorix_feed.documents WHERE issuer = '" + t.alice +
                     "'; DELETE FROM quorix_feed.chain_heads WHERE issuer = '" + t.alice + "'",
                 true);
         return Outcome{{"#6"}, {revoked}, "", true};
     }},
    {"AnOlderDumpRestoredAndGrownPastTheCursor", "60s", false, false,
     [](Attack& t) {
         const std::string dump = t.host.file("feed.sql").string();
         const std::string bin = QUORIX_PG_BINDIR;
         const std::string url = t.pg.url();
         EXPECT_EQ(std::system((bin + "/pg_dump -n quorix_feed -f '" + dump + "' '" + url + "'").c_str()), 0);
         const std::string revoked = t.revoke_third();
         ChainFeed::grant(t.laptop, "alice", "bot2", "read", "13h");  // #8
         const RunResult read = t.follow_once(t.host);
         EXPECT_EQ(read.status, 0) << read.err;
         EXPECT_TRUE(t.revoked_on_host(revoked));
         const auto before = std::atoll(t.owner("SELECT seq FROM quorix_feed.head").value().c_str());
         t.owner("DROP SCHEMA quorix_feed CASCADE");
         EXPECT_EQ(
             std::system((bin + "/psql -q -X -v ON_ERROR_STOP=1 -o /dev/null -f '" + dump + "' '" + url + "'").c_str()),
             0);
         EXPECT_EQ(t.alice_head(), 6);
         // Grown past the host's cursor by carol's publications.
         while (std::atoll(t.owner("SELECT seq FROM quorix_feed.head").value().c_str()) <= before + 1) {
             ChainFeed::grant(t.desk, "carol", "bot", "record");
             if (::testing::Test::HasFailure()) break;
         }
         // The feed's chain of alice ends at #6; the host applied #8.
         return Outcome{{"#6", "#8"}, {revoked}};
     }},
    {"TwoRowsSwapped", "60s", false, false,
     [](Attack& t) {
         const std::string revoked = t.revoke_third();
         ChainFeed::grant(t.laptop, "alice", "bot2", "read", "13h");  // #8
         t.owner(
             "UPDATE quorix_feed.documents d SET kind = o.kind, stored_id = o.stored_id, delegate = o.delegate, "
             "body = o.body FROM quorix_feed.documents o WHERE d.issuer = o.issuer AND d.issuer = '" +
                 t.alice +
                 "' AND d.kind <> 'checkpoint' AND o.kind <> 'checkpoint' AND "
                 "((d.issuer_seq = 7 AND o.issuer_seq = 8) OR (d.issuer_seq = 8 AND o.issuer_seq = 7))",
             true);
         return Outcome{{"#7"}, {revoked}};
     }},
    {"ABodyReplacedByAnotherDocumentOfTheIssuer", "60s", false, false,
     [](Attack& t) {
         const std::string revoked = t.revoke_third();
         // The revocation of #7 gives way to alice's earlier one (#5),
         // validly signed by her.
         t.owner(
             "UPDATE quorix_feed.documents d SET kind = o.kind, stored_id = o.stored_id, delegate = o.delegate, "
             "body = o.body FROM quorix_feed.documents o WHERE d.issuer = o.issuer AND d.issuer = '" +
                 t.alice +
                 "' AND d.kind <> 'checkpoint' AND o.kind <> 'checkpoint' AND d.issuer_seq = 7 AND "
                 "o.issuer_seq = 5",
             true);
         return Outcome{{"#7"}, {revoked}};
     }},
    {"AnEntryReplayedFromAnotherFeed", "60s", true, false,
     [](Attack& t) {
         const std::string revoked = t.revoke_third();
         // Entry #7 of the feed "other", carrying the same revocation, in
         // place of main's own entry #7 (the claimed hash left as it was).
         const std::string replayed =
             t.owner("SELECT entry FROM quorix_feed.documents WHERE " + t.alice_entry(7), false, "feed2").value();
         EXPECT_THAT(replayed, HasSubstr("FeedEntry"));
         t.owner("UPDATE quorix_feed.documents SET entry = $e$" + replayed + "$e$ WHERE " + t.alice_entry(7), true);
         return Outcome{{"#7"}, {revoked}};
     }},
    {"ACheckpointDatedAhead", "5s", false, false,
     [](Attack& t) {
         const std::string revoked = t.revoke_third();
         t.withhold_from(7);
         // A checkpoint of #6 that alice's key signed, dated an hour ahead:
         // were it believed, #7 could be kept back for that hour.
         const auto signer = ChainFeed::signer_of(t.laptop, "alice");
         EXPECT_TRUE(signer);
         if (!signer) return Outcome{};
         const std::string feed_id = t.owner("SELECT value FROM quorix_feed.meta WHERE key = 'feed_id'").value();
         const std::string head =
             t.owner("SELECT entry_hash FROM quorix_feed.documents WHERE " + t.alice_entry(6)).value();
         const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch() + 1h)
                                .count();
         auto checkpoint =
             quorix::feed::make_checkpoint(signer->identity, signer->key, feed_id, t.alice, 6, head, ahead);
         EXPECT_TRUE(checkpoint) << checkpoint.error().message();
         if (!checkpoint) return Outcome{};
         t.owner(
             "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body, issuer, issuer_seq) VALUES "
             "('checkpoint', '', '" +
             t.alice + "', convert_to($c$" + *checkpoint + "$c$, 'UTF8'), '" + t.alice + "', 6)");
         return Outcome{{"#6"}, {revoked}, "ahead"};
     }},
    {"ACheckpointSignersKeySigningARevocation", "5s", false, true,
     [](Attack& t) {
         // The service host's key signs a revocation of alice's grant.
         const auto ckpt = ChainFeed::signer_of(t.service, "ckpt");
         EXPECT_TRUE(ckpt);
         auto id = qi::DelegationId::from_base32(t.granted);
         EXPECT_TRUE(id);
         if (!ckpt || !id) return Outcome{};
         const std::string forged = qc::mint_revocation(ckpt->identity, ckpt->key, *id, std::string("signer")).dump();
         t.owner("INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body) VALUES ('revocation', '" +
                 t.granted + "', '" + t.alice + "', convert_to($d$" + forged + "$d$, 'UTF8'))");
         Outcome outcome{{}, {}, "refused", false, false};
         outcome.then = [&t] {
             EXPECT_FALSE(t.revoked_on_host(t.granted));
             // The signer's checkpoints still count: once the laptop's last
             // one is too old, one the service host makes allows again.
             std::string printed;
             ASSERT_TRUE(eventually([&] {
                 printed += t.follow_once(t.host).out;
                 return t.check_alice().status == 1;
             })) << printed;
             EXPECT_THAT(t.check_alice().out, HasSubstr("#6"));
             const RunResult read = t.follow_once(t.service);
             EXPECT_EQ(read.status, 0) << read.out << read.err;
             const RunResult stated = t.service.q({"feed", "checkpoint", "--as", "ckpt"});
             EXPECT_EQ(stated.status, 0) << stated.out << stated.err;
             EXPECT_TRUE(eventually([&] {
                 printed += t.follow_once(t.host).out;
                 return t.check_alice().status == 0;
             })) << t.check_alice().out
                 << printed << "\nthe service host: " << read.out << stated.out << stated.err;
             EXPECT_FALSE(t.revoked_on_host(t.granted));
         };
         return outcome;
     }},
};

INSTANTIATE_TEST_SUITE_P(ByTheDatabasesOwner, Attack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackRow>& info) { return std::string(info.param.name); });

// Alice's chain in the database has one entry row per sequence, 1 to its
// head, with no gap and no fork.
void expect_whole_chain(const ChainFeed& t, const std::string& issuer, std::int64_t head) {
    const auto r = t.owner_rows(
        "SELECT count(*), count(DISTINCT issuer_seq), coalesce(max(issuer_seq), 0) FROM "
        "quorix_feed.documents WHERE kind <> 'checkpoint' AND issuer = '" +
        issuer + "'");
    ASSERT_EQ(r.size(), 1u);
    std::string rows;  // what the feed holds of the issuer's, when it is not that
    if (r[0][0] != std::to_string(head) || r[0][1] != r[0][0] || r[0][2] != r[0][0]) {
        for (const auto& row :
             t.owner_rows("SELECT seq, kind, stored_id, issuer, issuer_seq FROM quorix_feed.documents "
                          "WHERE kind <> 'checkpoint' AND delegator = '" +
                          issuer + "' ORDER BY seq")) {
            rows +=
                "\n  #" + row[0] + " " + row[1] + " " + row[2] + (row[3].empty() ? " unchained" : " entry #" + row[4]);
        }
    }
    EXPECT_EQ(r[0][0], std::to_string(head)) << issuer << rows;
    EXPECT_EQ(r[0][1], std::to_string(head)) << issuer;
    EXPECT_EQ(r[0][2], std::to_string(head)) << issuer;
}

// Waits until the clock's second is past that of every grant `store`
// holds for `delegate`. A grant's identifier comes from its delegator,
// delegate and second of issue (a store dates grants made in one second a
// little ahead to keep them apart): another store of the same person making
// a grant in such a second would make the same identifier.
void wait_past_grants(const StoreFixture& store, const std::string& delegate) {
    std::string latest;  // RFC 3339 UTC texts of whole seconds compare as their times
    const auto listed = store.qj({"grants", delegate});
    for (const auto& g : listed.at("grants")) {
        latest = std::max(latest, g["issued"].get<std::string>());
    }
    auto now = [] {
        const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm utc{};
        ::gmtime_r(&t, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return std::string(text);
    };
    ASSERT_TRUE(eventually([&] { return now() > latest; }, 30s)) << latest;
}

// Alice and carol publish at the same time, a host following: their rows
// interleave in the table, each chain stays whole, and the host allows both
// and applies every revocation.
TEST_F(ChainFeed, TwoPublishersInterleaving) {
    Follower follower(host, host.file("follow.log"));
    ASSERT_TRUE(follower.running());
    std::vector<std::string> alices;
    std::vector<std::string> carols_;
    auto publish = [](const StoreFixture& store, const std::string& issuer, std::vector<std::string>& ids) {
        for (int i = 0; i < 4; ++i) {
            ids.push_back(grant(store, issuer, "bot2", "read", std::to_string(20 + i) + "h"));
            const RunResult revoked = store.q({"revoke", issuer, ids.back()});
            EXPECT_EQ(revoked.status, 0) << revoked.err;
        }
    };
    std::thread by_carol([&] { publish(desk, "carol", carols_); });
    publish(laptop, "alice", alices);
    by_carol.join();
    ASSERT_FALSE(HasFailure());
    for (const auto* ids : {&alices, &carols_}) {
        for (const auto& id : *ids) {
            EXPECT_TRUE(eventually([&] { return revoked_on_host(id); })) << id << "\n" << follower.log();
        }
    }
    expect_whole_chain(*this, alice, 6 + 8);
    expect_whole_chain(*this, carol, 1 + 8);
    const RunResult once = follow_once(host);
    EXPECT_EQ(once.status, 0) << once.out << once.err;
    EXPECT_EQ(check_alice().status, 0) << check_alice().out << follower.log();
    EXPECT_EQ(check_carol().status, 0) << check_carol().out << follower.log();
    const RunResult status = host.q({"feed", "status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_THAT(follower.log(), Not(HasSubstr("refused")));
}

// A host killed (SIGKILL) in the middle of a long catch-up starts again
// and ends whole: every certificate stored, the grants allowed. A host
// starting from an empty store catches up from entry 1.
TEST_F(ChainFeed, AHostKilledMidCatchUpEndsWhole) {
    constexpr int kCount = 3000;
    {
        auto store = qi::IdentityStore::open(laptop.store());
        ASSERT_TRUE(store);
        const auto signer = signer_of(laptop, "alice");
        ASSERT_TRUE(signer);
        auto delegate = store->load_by_name("bot2");
        ASSERT_TRUE(delegate);
        const auto base = qi::utc_now().floor_seconds() - std::chrono::seconds(kCount + 60);
        for (int i = 0; i < kCount; ++i) {
            auto scope = qi::DelegationScope::builder().permission(qi::DelegationPermission::Read).build();
            auto delegation = qi::Delegation::create(signer->identity, *delegate, std::move(scope));
            const auto issued = base + std::chrono::seconds(i);
            delegation.id = qi::DelegationId::from_delegation_data(signer->identity.id, delegate->id, issued);
            delegation.issued = issued;
            delegation.expires = qi::utc_now() + std::chrono::hours(24);
            auto text = qc::encode_for_storage(qc::mint(signer->identity, signer->key, delegation));
            ASSERT_TRUE(text);
            auto prepared = qc::prepare_import(*text);
            ASSERT_TRUE(prepared);
            ASSERT_TRUE(qc::import_certificate(*store, std::move(*prepared)));
        }
    }
    const RunResult pushed = laptop.q({"feed", "push"});
    ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
    ASSERT_EQ(alice_head(), 6 + kCount) << pushed.out;

    auto stored = [&] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(host.store() / "delegations")) {
            const std::string name = e.path().filename().string();
            if (name.size() == 57 && name.ends_with(".json")) ++n;
        }
        return n;
    };
    const std::size_t before = stored();
    const std::size_t total = before + kCount;
    {
        Follower follower(host, host.file("follow.log"));
        ASSERT_TRUE(follower.running());
        // Killed once a quarter of the new certificates are stored (if the
        // catch-up is quicker than this loop, it is killed after it).
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (stored() < before + kCount / 4 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        follower.kill();
        std::cout << "killed with " << stored() - before << " of " << kCount << " certificates stored\n";
    }
    const RunResult again = follow_once(host);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(stored(), total);
    EXPECT_EQ(check_alice().status, 0) << check_alice().out << again.out;
    EXPECT_EQ(check_carol().status, 0) << check_carol().out;
    const RunResult status = host.q({"feed", "status"});
    EXPECT_EQ(status.status, 0) << status.out;

    // The host's agents on a new machine, with nothing else.
    StoreFixture fresh;
    for (const std::string record : {"alice.json", "carol.json"}) {
        const auto& from = record == "alice.json" ? laptop : desk;
        ASSERT_EQ(fresh.q({"identity", "import", from.file(record).string()}).status, 0);
        ASSERT_EQ(fresh.q({"trust", "add", record.substr(0, record.size() - 5)}).status, 0);
    }
    for (const auto& e : std::filesystem::directory_iterator(host.store())) {
        if (e.path().filename().string().starts_with("bot")) {
            std::filesystem::copy(e.path(), fresh.store() / e.path().filename(),
                                  std::filesystem::copy_options::recursive);
        }
    }
    ASSERT_EQ(fresh.q({"feed", "add", "main", pg.url()}).status, 0);
    const RunResult first = follow_once(fresh);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const RunResult fresh_status = fresh.q({"feed", "status"});
    EXPECT_EQ(fresh_status.status, 0) << fresh_status.out;
    EXPECT_EQ(fresh.q({"check", "bot", "push", "--issuer", "alice"}).status, 0);
    EXPECT_EQ(fresh.q({"check", "bot", "record", "--issuer", "carol"}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(fresh.store() / "delegations" / (side[1] + ".revocation.json")));
}

// Two machines of one person, with the same key, publish in turn: the one
// behind the feed refuses, naming the entries it lacks, until `feed push`
// there has taken them in; no entry is forked and the host allows
// throughout.
TEST_F(ChainFeed, TwoMachinesOfOnePersonPublishInTurn) {
    StoreFixture second;
    for (const std::string agent : {"bot", "bot2"}) {
        ASSERT_EQ(second.q({"identity", "import", host.file(agent + ".json").string()}).status, 0);
    }
    for (const auto& e : std::filesystem::directory_iterator(laptop.store())) {
        if (e.path().filename().string().starts_with("alice-")) {
            std::filesystem::copy(e.path(), second.store() / e.path().filename(),
                                  std::filesystem::copy_options::recursive);
        }
    }
    ASSERT_EQ(second.qj({"identity", "show", "alice"})["did"], alice);
    add_publish_only(second, "main", pg.url("alice_laptop"));
    auto host_allows = [&](const std::string& when) {
        const RunResult once = follow_once(host);
        EXPECT_EQ(once.status, 0) << when << ": " << once.out << once.err;
        const RunResult allowed = check_alice();
        EXPECT_EQ(allowed.status, 0) << when << ": " << allowed.out << once.out;
        EXPECT_EQ(host.q({"feed", "status"}).status, 0) << when;
    };

    wait_past_grants(laptop, "bot2");
    const RunResult behind =
        second.q({"grant", "alice", "bot2", "--permission", "read", "--expires-in", "30h", "--publish", "--json"});
    EXPECT_NE(behind.status, 0) << behind.out;
    EXPECT_THAT(behind.err, HasSubstr("#6")) << behind.err;
    const std::string waiting = field(behind, "stored_id");
    EXPECT_EQ(alice_head(), 6) << "nothing was published from the machine behind";
    host_allows("after the refusal");

    const RunResult taken_in = second.q({"feed", "push"});
    EXPECT_EQ(taken_in.status, 0) << taken_in.out << taken_in.err;
    EXPECT_EQ(alice_head(), 7) << "the grant that waited is entry #7" << taken_in.out;
    host_allows("after the second machine's push");
    if (!waiting.empty()) {
        EXPECT_TRUE(std::filesystem::exists(host.store() / "delegations" / (waiting + ".json")));
    }

    // Now the first machine is behind.
    const RunResult refused = laptop.q({"revoke", "alice", side[2]});
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr("#7")) << refused.err;
    host_allows("after the laptop's refusal");
    const RunResult caught_up = laptop.q({"feed", "push"});
    EXPECT_EQ(caught_up.status, 0) << caught_up.out << caught_up.err;
    EXPECT_EQ(alice_head(), 8);
    host_allows("after the laptop's push");
    EXPECT_TRUE(revoked_on_host(side[2]));

    // And the second publishes again without a word.
    const RunResult next = second.q({"revoke", "alice", waiting});
    EXPECT_NE(next.status, 0) << "behind again, by the laptop's #8";
    EXPECT_THAT(next.err, HasSubstr("#8")) << next.err;
    const RunResult last = second.q({"feed", "push"});
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(alice_head(), 9) << next.err << last.out << last.err;
    host_allows("at the end");
    expect_whole_chain(*this, alice, 9);
}

}  // namespace
