// What a host checks of the trusted issuers' chains: every entry verified
// and continuing its chain, every attack of a database owner on it (a row
// deleted, a body replaced, an entry replayed from another feed, a fork, a
// checkpoint that contradicts the chain, names entries withheld or is dated
// ahead) denying that issuer's grants with a reason naming the sequence and
// leaving other issuers' as they are, repair, no downgrade, checkpoint
// signers from the trust list only, and a reconcile that reads only what
// differs.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain_writer.hpp"
#include "fake_engine.hpp"
#include "pg_server.hpp"
#include "feed_fixture.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/status.hpp"
#include "quorix/feed/sync.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace fs = std::filesystem;

// An engine that counts the rows it returns.
class CountingEngine final : public FeedEngine {
public:
    explicit CountingEngine(std::unique_ptr<FeedEngine> inner) : inner_(std::move(inner)) {}
    std::size_t rows = 0;

    FeedResult<void> init_schema() override { return inner_->init_schema(); }
    FeedResult<bool> publish(const PublishedDocument& d) override { return inner_->publish(d); }
    FeedResult<FeedHead> head() override { return inner_->head(); }
    FeedResult<std::vector<FeedRow>> rows_after(std::int64_t cursor, std::size_t limit, std::size_t max) override {
        return count(inner_->rows_after(cursor, limit, max));
    }
    FeedResult<int> schema_version() override { return inner_->schema_version(); }
    FeedResult<std::vector<ChainHead>> chain_heads() override { return inner_->chain_heads(); }
    FeedResult<std::vector<FeedRow>> chain_rows(std::string_view issuer, std::int64_t after_seq, std::int64_t after_row,
                                                std::size_t limit, std::size_t max) override {
        return count(inner_->chain_rows(issuer, after_seq, after_row, limit, max));
    }
    FeedResult<std::vector<FeedRow>> checkpoint_rows(std::string_view issuer, std::size_t limit) override {
        return count(inner_->checkpoint_rows(issuer, limit));
    }
    FeedResult<void> listen() override { return inner_->listen(); }
    FeedResult<bool> wait_for_notification(std::chrono::milliseconds t) override {
        return inner_->wait_for_notification(t);
    }

private:
    FeedResult<std::vector<FeedRow>> count(FeedResult<std::vector<FeedRow>> got) {
        if (got) rows += got->size();
        return got;
    }
    std::unique_ptr<FeedEngine> inner_;
};

class HostChain : public FeedStore {
protected:
    void SetUp() override {
        FeedStore::SetUp();
        ASSERT_TRUE(store_->add_public_identity(carol_.identity).has_value());
        trust_alice();
        ASSERT_TRUE(add_trusted_issuer(*store_, "carol").has_value());
        ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    }

    FeedResult<CatchUpReport> run(bool reconcile = false) {
        auto engine = FakeEngine::connect(feed_db_);
        EXPECT_TRUE(engine.has_value());
        CountingEngine counting(std::move(*engine));
        CatchUpOptions options;
        options.reconcile = reconcile;
        options.batch = batch_;
        auto report = catch_up(*store_, feed_, counting, options);
        rows_read_ = counting.rows;
        return report;
    }
    CatchUpReport caught_up(bool reconcile = false) {
        auto report = run(reconcile);
        EXPECT_TRUE(report.has_value()) << report.error().message();
        return report.value_or(CatchUpReport{});
    }
    FeedState state() { return *load_state(*store_, feed_.name); }
    const IssuerChain* chain_of(const FeedState& s, const Party& who) {
        for (const auto& c : s.chains) {
            if (c.issuer == who.did()) return &c;
        }
        return nullptr;
    }
    std::optional<std::string> reason(const Party& who, std::int64_t at = now_ms()) {
        return staleness(*store_, at, who.identity.id);
    }
    std::string prefix(const Party& who) {
        return "issuer " + who.identity.name + " (" + who.did() + ") on feed main: ";
    }

    // alice's entries 1 (a grant to bot) and 2 (another grant) with a
    // checkpoint, carol's entry 1 (a grant) with one: caught up, whole.
    void honest_start() {
        first_ = grant(alice_, bot_, -10s);
        second_ = grant(alice_, bot_, -5s);
        feed_db_->append(alice_chain_.entry(certificate_row(first_)));
        feed_db_->append(alice_chain_.entry(certificate_row(second_)));
        feed_db_->append(alice_chain_.checkpoint());
        feed_db_->append(carol_chain_.entry(certificate_row(grant(carol_, bot_, -3s))));
        feed_db_->append(carol_chain_.checkpoint());
        caught_up();
        ASSERT_EQ(reason(alice_), std::nullopt);
        ASSERT_EQ(reason(carol_), std::nullopt);
    }

    Party carol_{"carol"};
    std::shared_ptr<FakeFeed> feed_db_ = std::make_shared<FakeFeed>();
    ChainWriter alice_chain_{alice_, "fake-feed-1"};
    ChainWriter carol_chain_{carol_, "fake-feed-1"};
    quorix::Json first_;
    quorix::Json second_;
    std::size_t batch_ = 3;
    std::size_t rows_read_ = 0;
};

TEST_F(HostChain, AnHonestChainIsAppliedAndCheckpointedPerIssuer) {
    // Unchained rows: completeness rests on the database, as before.
    const quorix::Json early = grant(alice_, bot_, -20s);
    feed_db_->append(certificate_row(early));
    caught_up();
    EXPECT_FALSE(state().chained);
    EXPECT_EQ(staleness(*store_, now_ms()), std::nullopt);

    const quorix::Json granted = grant(alice_, bot_, -10s);
    feed_db_->append(alice_chain_.entry(certificate_row(granted)));
    feed_db_->append(alice_chain_.entry(revocation_row(alice_, granted)));
    feed_db_->append(alice_chain_.checkpoint());
    caught_up();
    const FeedState after = state();
    EXPECT_TRUE(after.chained);
    const IssuerChain* chain = chain_of(after, alice_);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->applied, 2);
    EXPECT_EQ(chain->applied_hash, alice_chain_.head());
    EXPECT_EQ(chain->checkpoint_seq, 2);
    EXPECT_EQ(chain->checkpoint_signer, alice_.did_key());
    EXPECT_EQ(chain->broken, "");
    EXPECT_TRUE(revoked(granted));
    EXPECT_EQ(fs::file_size(root_ / "feeds" / "main.chains" / (alice_.identity.id.to_base32() + ".hashes")), 2u * 72);

    // alice's grants count; carol, trusted on a chained feed without a
    // checkpoint, is denied, saying so; the store-wide question names her.
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_EQ(reason(carol_), prefix(carol_) + "has no checkpoint yet");
    EXPECT_EQ(staleness(*store_, now_ms()), prefix(carol_) + "has no checkpoint yet");
    EXPECT_EQ(reason(mallory_), "issuer " + mallory_.did() +
                                    " on feed main: not a trusted issuer of this store, and only trusted issuers' "
                                    "chains are followed");
    // No newer checkpoint: denied once the bound passes.
    const std::int64_t later = *chain->checkpoint_time_ms + 61000;
    EXPECT_EQ(reason(alice_, later), prefix(alice_) + "last checkpoint (#2) is 61 s old; the limit is 60 s");

    // The status says the same, per issuer.
    auto status = feed_status(*store_, std::nullopt, now_ms());
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->feeds.size(), 1u);
    const FeedStatus& feed = status->feeds[0];
    ASSERT_EQ(feed.issuers.size(), 2u);
    EXPECT_EQ(feed.issuers[0].issuer, alice_.did());
    EXPECT_EQ(feed.issuers[0].chain->applied, 2);
    EXPECT_EQ(feed.issuers[0].stale, std::nullopt);
    EXPECT_EQ(feed.issuers[1].stale, prefix(carol_) + "has no checkpoint yet");
    EXPECT_FALSE(status->all_well());
}

// Each attack of the database's owner on alice's chain: her grants denied
// with the reason, carol's untouched, and allowed again once repaired.
TEST_F(HostChain, EveryAttackOnAChainDeniesItsIssuerUntilRepaired) {
    struct Case {
        const char* label;
        // Rows written after a whole start; returns the rows that repair it.
        std::function<std::vector<FeedRow>()> attack;
        std::string reason;  // after the prefix; "" for a harmless one
    };
    const std::vector<Case> cases = {
        {"one row deleted while newer rows arrive",
         [this] {
             const FeedRow third = alice_chain_.entry(revocation_row(alice_, first_));
             const std::int64_t gone = feed_db_->append(third);
             feed_db_->append(alice_chain_.entry(certificate_row(grant(alice_, bot_, -2s))));
             feed_db_->append(alice_chain_.entry(certificate_row(grant(alice_, bot_, -1s))));
             feed_db_->append(alice_chain_.checkpoint());
             feed_db_->remove(gone);
             return std::vector<FeedRow>{third};
         },
         "entry #3 is missing (the feed holds #4 to #5)"},
        {"a body replaced by another document of the issuer",
         [this] {
             const FeedRow third = alice_chain_.entry(revocation_row(alice_, first_));
             const std::int64_t row = feed_db_->append(third);
             feed_db_->replace_body(row, text_of(grant(alice_, bot_, -1s)));
             feed_db_->append(alice_chain_.checkpoint());
             return std::vector<FeedRow>{third};
         },
         "entry #3 does not match its document"},
        {"an entry replayed from another feed",
         [this] {
             const FeedRow row = revocation_row(alice_, first_);
             feed_db_->append(alice_chain_.entry_at(row, 3, alice_chain_.head(), "another-feed"));
             return std::vector<FeedRow>{alice_chain_.entry(row), alice_chain_.checkpoint()};
         },
         "entry #3 belongs to another feed"},
        {"two entries of one sequence (a fork)",
         [this] {
             feed_db_->append(
                 alice_chain_.entry_at(revocation_row(alice_, first_), 2, alice_chain_.hash_of(1), "fake-feed-1"));
             // The issuer's next checkpoint vouches for the chain applied.
             return std::vector<FeedRow>{alice_chain_.checkpoint()};
         },
         "two entries #2 signed by the issuer (a fork)"},
        {"the newest entries withheld under a checkpoint",
         [this] {
             const FeedRow third = alice_chain_.entry(revocation_row(alice_, first_));
             const FeedRow fourth = alice_chain_.entry(certificate_row(grant(alice_, bot_, -1s)));
             feed_db_->append(alice_chain_.checkpoint());
             return std::vector<FeedRow>{third, fourth};
         },
         "checkpoint #4 names entries this host cannot read: #3 to #4"},
        {"a checkpoint that contradicts the chain",
         [this] {
             feed_db_->append(alice_chain_.checkpoint(std::nullopt, nullptr, 2, alice_chain_.hash_of(1)));
             return std::vector<FeedRow>{alice_chain_.checkpoint()};
         },
         "checkpoint #2 contradicts the chain applied here (entry #2 applied is another)"},
        {"a checkpoint dated ahead",
         [this] {
             feed_db_->append(alice_chain_.checkpoint(now_ms() + 600000));
             return std::vector<FeedRow>{alice_chain_.checkpoint()};
         },
         "checkpoint #2 is dated "},
        {"two rows swapped (harmless: entries are read in the chain's order)",
         [this] {
             const std::int64_t a = feed_db_->append(alice_chain_.entry(revocation_row(alice_, first_)));
             const std::int64_t b = feed_db_->append(alice_chain_.entry(certificate_row(grant(alice_, bot_, -1s))));
             feed_db_->append(alice_chain_.checkpoint());
             feed_db_->swap_rows(a, b);
             return std::vector<FeedRow>{};
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        feed_db_ = std::make_shared<FakeFeed>();
        alice_chain_ = ChainWriter(alice_, "fake-feed-1");
        carol_chain_ = ChainWriter(carol_, "fake-feed-1");
        honest_start();
        const std::vector<FeedRow> repair = c.attack();
        const CatchUpReport report = caught_up();
        const auto denied = reason(alice_);
        if (c.reason.empty()) {
            EXPECT_EQ(denied, std::nullopt);
            EXPECT_TRUE(revoked(first_));
            continue;
        }
        ASSERT_TRUE(denied.has_value());
        EXPECT_EQ(denied->substr(0, prefix(alice_).size() + c.reason.size()), prefix(alice_) + c.reason);
        EXPECT_EQ(reason(carol_), std::nullopt) << "another issuer's grants are as they were";
        ASSERT_EQ(report.chain_changes.size(), 1u);
        EXPECT_EQ(report.chain_changes[0].issuer, alice_.did());
        EXPECT_EQ(prefix(alice_) + report.chain_changes[0].broken, *denied);
        // Still denied at the next catch-up, with nothing new.
        caught_up();
        EXPECT_EQ(reason(alice_), denied);

        for (const auto& row : repair) feed_db_->append(row);
        const CatchUpReport repaired = caught_up();
        EXPECT_EQ(reason(alice_), std::nullopt);
        ASSERT_EQ(repaired.chain_changes.size(), 1u);
        EXPECT_EQ(repaired.chain_changes[0].broken, "");
        EXPECT_EQ(reason(carol_), std::nullopt);
    }
}

TEST_F(HostChain, ARevocationOfABrokenChainStillApplies) {
    honest_start();
    const FeedRow third = alice_chain_.entry(certificate_row(grant(alice_, bot_, -2s)));
    (void)third;  // withheld
    feed_db_->append(alice_chain_.entry(revocation_row(alice_, second_)));
    caught_up();
    EXPECT_EQ(reason(alice_), prefix(alice_) + "entry #3 is missing (the feed holds #4)");
    EXPECT_TRUE(revoked(second_)) << "a verified revocation always applies";
    // An unchained one too.
    feed_db_->append(revocation_row(alice_, first_));
    caught_up();
    EXPECT_TRUE(revoked(first_));
}

TEST_F(HostChain, NoDowngradeWhenEveryRowVanishesOrTheFeedIsReplaced) {
    honest_start();
    const std::int64_t checkpointed = *chain_of(state(), alice_)->checkpoint_time_ms;
    feed_db_->truncate(0);
    feed_db_->append(certificate_row(grant(mallory_, bot_)));  // grown again, unchained
    const CatchUpReport restored = caught_up();
    EXPECT_TRUE(restored.restarted);
    EXPECT_TRUE(state().chained);
    EXPECT_EQ(chain_of(state(), alice_)->applied, 2);
    // Confirming the unchained rows does not make alice fresh: the entry
    // applied at her head is gone from the feed, and her grants are denied
    // at once, not only once her last checkpoint ages.
    const std::string gone =
        prefix(alice_) +
        "entry #2 applied here is no longer in the feed (its chain there ends at #0: a database restored from an "
        "older copy?)";
    EXPECT_EQ(reason(alice_), gone);
    EXPECT_EQ(reason(alice_, checkpointed + 61000), gone);

    // Another feed: nothing applied from the old one counts there.
    feed_db_->replace("fake-feed-2", {certificate_row(grant(alice_, bot_, -1s))});
    caught_up();
    EXPECT_TRUE(state().chained);
    EXPECT_EQ(chain_of(state(), alice_)->applied, 0);
    EXPECT_EQ(reason(alice_), prefix(alice_) + "has no checkpoint yet");
}

TEST_F(HostChain, AnUntrustedIssuersChainIsNotFollowed) {
    ChainWriter mallory_chain(mallory_, "fake-feed-1");
    feed_db_->append(mallory_chain.entry(certificate_row(grant(mallory_, bot_))));
    feed_db_->append(mallory_chain.checkpoint());
    caught_up();
    EXPECT_FALSE(state().chained);
    EXPECT_TRUE(state().chains.empty() || chain_of(state(), mallory_) == nullptr);
    EXPECT_EQ(staleness(*store_, now_ms()), std::nullopt);
}

TEST_F(HostChain, OnlyTheTrustListsCheckpointSignersCount) {
    feed_db_->append(alice_chain_.entry(certificate_row(grant(alice_, bot_))));
    feed_db_->append(alice_chain_.checkpoint(std::nullopt, &mallory_));
    const CatchUpReport refused = caught_up();
    EXPECT_EQ(reason(alice_), prefix(alice_) + "has no checkpoint yet");
    ASSERT_EQ(refused.chain_notes.size(), 1u);
    EXPECT_NE(refused.chain_notes[0].find("signed by " + mallory_.did_key() +
                                          ", which is neither the issuer's key nor one of its checkpoint signers"),
              std::string::npos)
        << refused.chain_notes[0];

    ASSERT_TRUE(add_trusted_issuer(*store_, "alice", {mallory_.did_key()}).has_value());
    feed_db_->append(alice_chain_.checkpoint(std::nullopt, &mallory_));
    caught_up();
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_EQ(chain_of(state(), alice_)->checkpoint_signer, mallory_.did_key());
}

TEST_F(HostChain, AReconcileOfAChainedFeedReadsOnlyWhatDiffers) {
    batch_ = 200;
    for (int i = 0; i < 60; ++i) {
        feed_db_->append(alice_chain_.entry(certificate_row(grant(alice_, bot_, -std::chrono::seconds(100 + i)))));
    }
    feed_db_->append(alice_chain_.checkpoint());
    feed_db_->append(carol_chain_.entry(certificate_row(grant(carol_, bot_))));
    feed_db_->append(carol_chain_.checkpoint());
    caught_up();
    EXPECT_GE(rows_read_, 63u);
    ASSERT_EQ(reason(alice_), std::nullopt);

    // Nothing changed: the row at the cursor, and the chain heads.
    const fs::path state_file = root_ / "feeds" / "main.state.toml";
    const auto written = fs::last_write_time(state_file);
    caught_up(true);
    EXPECT_EQ(rows_read_, 1u);
    // Nothing changed and the state was confirmed a moment ago: it is left
    // as it is (a reconcile by heads records no time of its own).
    EXPECT_EQ(fs::last_write_time(state_file), written);
    EXPECT_FALSE(state().reconciled_at_ms.has_value());

    // One issuer's head moved behind the follower's back (a new checkpoint
    // row it did not read in order): only that is read.
    feed_db_->set_chain_head(ChainHead{carol_.did(), 1, carol_chain_.head(), 999});
    caught_up(true);
    EXPECT_LE(rows_read_, 3u);
    EXPECT_EQ(reason(carol_), std::nullopt);

    // A feed never chained is reconciled by reading it again.
    FeedState unchained = state();
    unchained.chained = false;
    unchained.chains.clear();
    ASSERT_TRUE(save_state(*store_, feed_.name, unchained).has_value());
    caught_up(true);
    EXPECT_GE(rows_read_, 63u);
}

TEST_F(HostChain, AHostStartingFromAnEmptyStoreCatchesUpFromEntryOne) {
    honest_start();
    ASSERT_TRUE(remove_feed(*store_, feed_.name).has_value());
    EXPECT_FALSE(fs::exists(root_ / "feeds" / "main.chains"));
    ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    caught_up();
    EXPECT_EQ(chain_of(state(), alice_)->applied, 2);
    EXPECT_EQ(reason(alice_), std::nullopt);
}

// A host killed between writing the hashes of entries and saving the state
// that counts them: the lines beyond the state are cut off and written again.
TEST_F(HostChain, AHistoryLongerThanItsStateIsCutBack) {
    honest_start();
    const fs::path history = root_ / "feeds" / "main.chains" / (alice_.identity.id.to_base32() + ".hashes");
    std::ofstream(history, std::ios::app) << "blake3:" << std::string(64, 'f') << "\n";
    feed_db_->append(alice_chain_.entry(revocation_row(alice_, first_)));
    feed_db_->append(alice_chain_.checkpoint());
    caught_up();
    EXPECT_EQ(fs::file_size(history), 3u * 72);
    EXPECT_EQ(chain_of(state(), alice_)->applied, 3);
    EXPECT_EQ(reason(alice_), std::nullopt);
    // The third line is entry #3's: a checkpoint of #3 agrees with it.
    feed_db_->append(alice_chain_.checkpoint(std::nullopt, nullptr, 3));
    feed_db_->append(alice_chain_.entry(certificate_row(grant(alice_, bot_, -1s))));
    feed_db_->append(alice_chain_.checkpoint(std::nullopt, nullptr, 3, alice_chain_.hash_of(3)));
    caught_up();
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_TRUE(revoked(first_));
}

TEST_F(HostChain, AnUnreadableHistoryIsNeverTakenAsWhole) {
    honest_start();
    const fs::path history = root_ / "feeds" / "main.chains" / (alice_.identity.id.to_base32() + ".hashes");
    fs::resize_file(history, 72);  // entry #2's hash gone
    // A duplicate of entry #1 to compare, and a checkpoint of #1.
    feed_db_->append(alice_chain_.checkpoint(std::nullopt, nullptr, 1));
    const CatchUpReport report = caught_up();
    ASSERT_FALSE(report.chain_notes.empty());
    EXPECT_NE(report.chain_notes[0].find("cannot be read"), std::string::npos) << report.chain_notes[0];
    // Read again from entry 1 and verified: whole, with the newest checkpoint.
    EXPECT_EQ(chain_of(state(), alice_)->applied, 2);
    EXPECT_EQ(fs::file_size(history), 2u * 72);

    // A file others may write is not believed: the chain is read again
    // from entry 1 into a file of the store's owner.
    ASSERT_EQ(::chmod(history.c_str(), 0666), 0);
    const CatchUpReport again = caught_up();
    ASSERT_FALSE(again.chain_notes.empty());
    EXPECT_NE(again.chain_notes[0].find("is writable by group or others"), std::string::npos) << again.chain_notes[0];
    EXPECT_EQ(fs::status(history).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_EQ(chain_of(state(), alice_)->applied, 2);
    EXPECT_EQ(reason(alice_), std::nullopt);
}

// The same on the real database: the owner deletes a row with its triggers
// off while newer rows keep arriving; the host denies alice's grants naming
// the sequence, and allows again once the entry is published again. A
// reconcile reads only the row at its cursor.
TEST_F(HostChain, APostgresFeedWithARowDeletedByItsOwnerIsDetectedAndRepaired) {
    quorix::feed::testing::TestPostgres pg;
    ASSERT_TRUE(pg.start());
    auto connected = connect_postgres(pg.url());
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    FeedEngine& engine = **connected;
    ASSERT_TRUE(engine.init_schema().has_value());
    const std::string feed_id = engine.head()->feed_id;
    ChainWriter chain(alice_, feed_id);
    auto publish = [&](const FeedRow& row) {
        DocumentKind kind = DocumentKind::Certificate;
        if (row.kind == "revocation") kind = DocumentKind::Revocation;
        if (row.kind == "checkpoint") kind = DocumentKind::Checkpoint;
        auto added = engine.publish(PublishedDocument{kind, row.stored_id, row.delegator, row.delegate, *row.body,
                                                      row.issuer, row.issuer_seq, row.entry, row.entry_hash});
        ASSERT_TRUE(added.has_value()) << added.error().message();
    };
    auto once = [&](bool reconcile = false) {
        CatchUpOptions options;
        options.reconcile = reconcile;
        auto report = catch_up(*store_, feed_, engine, options);
        EXPECT_TRUE(report.has_value()) << report.error().message();
    };
    publish(chain.entry(certificate_row(first_ = grant(alice_, bot_, -10s))));
    publish(chain.entry(certificate_row(grant(alice_, bot_, -5s))));
    publish(chain.checkpoint());
    once();
    ASSERT_EQ(reason(alice_), std::nullopt);

    const FeedRow third = chain.entry(revocation_row(alice_, first_));
    publish(third);
    auto deleted = pg.exec(
        "SET session_replication_role = replica; DELETE FROM quorix_feed.documents WHERE issuer_seq = 3 AND kind = "
        "'revocation'; SET session_replication_role = origin");
    ASSERT_TRUE(deleted.ok) << deleted.error;
    publish(chain.entry(certificate_row(grant(alice_, bot_, -1s))));
    publish(chain.checkpoint());
    once();
    EXPECT_EQ(reason(alice_), prefix(alice_) + "entry #3 is missing (the feed holds #4)");
    EXPECT_FALSE(revoked(first_));

    publish(third);  // feed push on the person's machine
    once();
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_TRUE(revoked(first_));
    EXPECT_EQ(chain_of(state(), alice_)->applied, 4);

    CountingEngine counting(std::move(*connected));
    CatchUpOptions reconcile;
    reconcile.reconcile = true;
    ASSERT_TRUE(catch_up(*store_, feed_, counting, reconcile).has_value());
    EXPECT_EQ(counting.rows, 1u);
}

}  // namespace
