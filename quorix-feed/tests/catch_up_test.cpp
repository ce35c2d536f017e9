// Catching up with a feed: rows applied in order through the filing
// operations, bad rows passed over without touching the store, only
// certificates for this store from trusted issuers, revocations that wait
// for their certificate, feeds replaced or restored, and a store that fails
// keeping the cursor where it was.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "feed_fixture.hpp"
#include "pg_server.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/sync.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace fs = std::filesystem;
namespace canonical = quorix::canonical;
using Action = RowOutcome::Action;

class CatchUp : public FeedStore {
protected:
    FeedResult<CatchUpReport> run(bool reconcile = false) {
        auto engine = FakeEngine::connect(feed_db_);
        EXPECT_TRUE(engine.has_value());
        CatchUpOptions options;
        options.reconcile = reconcile;
        options.batch = batch_;
        options.on_row = [this](const RowOutcome& outcome) { outcomes_.push_back(outcome); };
        outcomes_.clear();
        return catch_up(*store_, feed_, **engine, options);
    }
    FeedState state() { return *load_state(*store_, feed_.name); }
    std::vector<std::string> pending() { return *store_->list_pending_revocations(); }

    std::shared_ptr<FakeFeed> feed_db_ = std::make_shared<FakeFeed>();
    std::vector<RowOutcome> outcomes_;
    std::size_t batch_ = 3;  // several batches in most tests
};

// The names of the files under a store's delegations directory.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CatchUp, ApplyRowDecidesWhatIsForThisStore) {
    trust_alice();
    const auto trusted = *list_trusted_issuers(*store_);
    const Party outsider("outsider");  // not an identity of this store
    const quorix::Json ours = grant(alice_, bot_);
    const quorix::Json from_mallory = grant(mallory_, bot_);
    const quorix::Json for_outsider = grant(alice_, outsider);
    quorix::Json edited = ours;
    edited["delegateName"] = "bot2";
    FeedRow forged = certificate_row(ours);
    forged.body = edited.dump();
    // mallory's revocation of alice's grant, with columns that say so.
    FeedRow wrong_signer = revocation_row(mallory_, ours);
    wrong_signer.delegator = mallory_.did();
    // A revocation by an untrusted delegator of a grant this store does not hold.
    FeedRow foreign_revocation = revocation_row(mallory_, from_mallory);

    struct Case {
        const char* label;
        FeedRow row;
        Action action;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"forged", forged, Action::Refused, "not a valid certificate"},
        {"untrusted issuer", certificate_row(from_mallory), Action::NotForHere, "is not a trusted issuer"},
        {"foreign delegate", certificate_row(for_outsider), Action::NotForHere, "is no identity of this store"},
        {"foreign revocation", foreign_revocation, Action::NotForHere, "no certificate of it is stored here"},
        {"valid", certificate_row(ours), Action::Applied, "stored the grant of " + alice_.did() + " to " + bot_.did()},
        {"valid again", certificate_row(ours), Action::Unchanged, "stored already"},
        {"wrong signer", wrong_signer, Action::Refused, "not signed by the delegator of the stored certificate"},
        {"revocation", revocation_row(alice_, ours), Action::Applied, "revoked"},
    };
    std::int64_t seq = 0;
    for (auto c : cases) {
        SCOPED_TRACE(c.label);
        c.row.seq = ++seq;
        auto outcome = apply_row(*store_, trusted, c.row);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(outcome->action, c.action) << outcome->reason;
        EXPECT_EQ(outcome->seq, seq);
        EXPECT_NE(outcome->reason.find(c.reason), std::string::npos) << outcome->reason;
    }
    EXPECT_TRUE(stored(ours));
    EXPECT_TRUE(revoked(ours));
    EXPECT_FALSE(stored(from_mallory));
    EXPECT_FALSE(stored(for_outsider));
    EXPECT_TRUE(pending().empty());
}

TEST_F(CatchUp, BadRowsArePassedOverAndALaterValidRowApplies) {
    trust_alice();
    const quorix::Json ours = grant(alice_, bot_);
    FeedRow oversized = certificate_row(ours);
    oversized.body = std::string(kMaxFeedDocumentSize + 1, ' ');
    FeedRow neither = certificate_row(ours);
    neither.kind = "note";
    FeedRow garbage = certificate_row(ours);
    garbage.body = "\xff\xfe not json";
    quorix::Json edited = ours;
    edited["delegateName"] = "bot2";
    FeedRow forged = certificate_row(ours);
    forged.body = edited.dump();
    for (const auto& row : {oversized, neither, garbage, forged}) feed_db_->append(row);
    const auto valid_seq = feed_db_->append(certificate_row(ours));

    auto report = run();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->rows, 5u);
    EXPECT_EQ(report->refused, 4u);
    EXPECT_EQ(report->applied, 1u);
    EXPECT_EQ(report->to, valid_seq);
    EXPECT_FALSE(report->restarted);
    ASSERT_EQ(outcomes_.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(outcomes_[i].action, Action::Refused) << outcomes_[i].reason;
    EXPECT_EQ(outcomes_[4].action, Action::Applied);
    EXPECT_TRUE(stored(ours));
    EXPECT_FALSE(revoked(ours));

    const FeedState saved = state();
    EXPECT_EQ(saved.cursor, valid_seq);
    EXPECT_EQ(saved.refused, 4u);
    EXPECT_EQ(saved.feed_id, "fake-feed-1");
    ASSERT_TRUE(saved.confirmed_at_ms.has_value());
    EXPECT_EQ(*saved.confirmed_at_ms, report->confirmed_at_ms);

    // Nothing new: nothing read, the confirmation moves on.
    auto again = run();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rows, 0u);
    EXPECT_GE(again->confirmed_at_ms, report->confirmed_at_ms);
    // A reconcile reads every row again; refusals are not counted twice.
    auto reconciled = run(true);
    ASSERT_TRUE(reconciled.has_value());
    EXPECT_EQ(reconciled->rows, 5u);
    EXPECT_EQ(reconciled->applied, 0u);
    EXPECT_EQ(state().refused, 4u);
    EXPECT_EQ(state().cursor, valid_seq);
    EXPECT_TRUE(state().reconciled_at_ms.has_value());
}

TEST_F(CatchUp, RevocationBeforeItsCertificateRevokesItOnArrival) {
    trust_alice();
    const quorix::Json ours = grant(alice_, bot_);
    feed_db_->append(revocation_row(alice_, ours));
    auto first = run();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].action, Action::Pending) << outcomes_[0].reason;
    EXPECT_EQ(pending().size(), 1u);

    feed_db_->append(certificate_row(ours));
    auto second = run();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].action, Action::Applied);
    EXPECT_NE(outcomes_[0].reason.find("revoked at once"), std::string::npos) << outcomes_[0].reason;
    EXPECT_TRUE(stored(ours));
    EXPECT_TRUE(revoked(ours));
    EXPECT_TRUE(pending().empty());
}

TEST_F(CatchUp, UntrustedRevocationsNeverWaitAndForgedOnesNeverApply) {
    trust_alice();
    const quorix::Json ours = grant(alice_, bot_);
    // Claims alice as its delegator, signed by mallory.
    quorix::Json document = quorix::Json::parse(revocation_of(mallory_, id_of(ours)));
    document["delegator"] = alice_.did();
    FeedRow forged = revocation_row(alice_, ours, document.dump());
    feed_db_->append(forged);
    for (int i = 0; i < 5; ++i)
        feed_db_->append(revocation_row(mallory_, grant(mallory_, bot_, -std::chrono::seconds(i))));
    auto report = run();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_EQ(outcomes_.size(), 6u);
    EXPECT_EQ(outcomes_[0].action, Action::Refused) << outcomes_[0].reason;
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(outcomes_[i].action, Action::NotForHere) << outcomes_[i].reason;
    EXPECT_TRUE(pending().empty());

    // The certificate arrives: the forged revocation did not wait for it.
    feed_db_->append(certificate_row(ours));
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(stored(ours));
    EXPECT_FALSE(revoked(ours));
}

TEST_F(CatchUp, AReconcileAppliesWhatATrustAddedLaterAllows) {
    const quorix::Json ours = grant(alice_, bot_);
    feed_db_->append(certificate_row(ours));
    feed_db_->append(revocation_row(alice_, ours));
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(outcomes_[0].action, Action::NotForHere);
    EXPECT_FALSE(stored(ours));

    trust_alice();
    auto report = run(true);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->applied, 2u);  // the certificate, then the revocation after it
    EXPECT_TRUE(stored(ours));
    EXPECT_TRUE(revoked(ours));
    EXPECT_EQ(state().cursor, 2);

    // A second reconcile finds everything applied.
    auto again = run(true);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(outcomes_.size(), 2u);
    EXPECT_EQ(outcomes_[0].action, Action::Unchanged);
    EXPECT_EQ(outcomes_[1].action, Action::Unchanged);
}

TEST_F(CatchUp, AReplacedOrRestoredFeedIsReadAgainFromTheStart) {
    trust_alice();
    const quorix::Json first = grant(alice_, bot_, -10s);
    const quorix::Json second = grant(alice_, bot_, -20s);
    const quorix::Json third = grant(alice_, bot_, -30s);
    feed_db_->append(certificate_row(first));
    feed_db_->append(certificate_row(second));
    feed_db_->append(certificate_row(third));
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(state().cursor, 3);

    // Restored from a backup holding one row, then given a revocation:
    // the head (2) is below the cursor (3).
    feed_db_->truncate(1);
    feed_db_->append(revocation_row(alice_, second));
    auto restored = run();
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_TRUE(restored->restarted);
    EXPECT_EQ(restored->rows, 2u);
    EXPECT_TRUE(revoked(second));
    EXPECT_EQ(state().cursor, 2);

    // Another feed altogether, its head at the cursor: read from the first row.
    std::vector<FeedRow> rows{revocation_row(alice_, first)};
    feed_db_->replace("fake-feed-2", rows);
    feed_db_->append(certificate_row(third));
    auto replaced = run();
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    EXPECT_TRUE(replaced->restarted);
    EXPECT_TRUE(revoked(first));
    EXPECT_EQ(state().feed_id, "fake-feed-2");
    EXPECT_EQ(state().cursor, 2);
}

// A database restored from an older copy and grown past the cursor again:
// the head is above the cursor, but the row at the cursor is another one,
// and the revocation published in between is below it.
TEST_F(CatchUp, ARestoredFeedGrownPastTheCursorIsReadAgainFromTheStart) {
    trust_alice();
    const quorix::Json first = grant(alice_, bot_, -10s);
    const quorix::Json third = grant(alice_, bot_, -30s);
    for (const auto& g : {first, grant(alice_, bot_, -20s), third}) feed_db_->append(certificate_row(g));
    ASSERT_TRUE(run().has_value());
    ASSERT_EQ(state().cursor, 3);
    ASSERT_EQ(state().body_sha256, FakeFeed::sha256_hex(*certificate_row(third).body));

    feed_db_->truncate(1);
    feed_db_->append(revocation_row(alice_, first));  // #2, below the cursor
    feed_db_->append(certificate_row(grant(alice_, bot_, -40s)));
    const quorix::Json last = grant(alice_, bot_, -50s);
    feed_db_->append(certificate_row(last));  // #4, past the cursor
    auto restored = run();
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_TRUE(restored->restarted);
    EXPECT_NE(restored->reread_reason.find("row #3 is another one"), std::string::npos) << restored->reread_reason;
    EXPECT_EQ(restored->rows, 4u);
    EXPECT_TRUE(revoked(first));
    EXPECT_TRUE(stored(last));
    EXPECT_EQ(state().cursor, 4);
    EXPECT_EQ(state().body_sha256, FakeFeed::sha256_hex(*certificate_row(last).body));

    // The same feed as applied: only what is new is read.
    auto again = run();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->restarted);
    EXPECT_TRUE(again->reread_reason.empty());
    EXPECT_EQ(again->rows, 0u);
}

// A state written before the row at the cursor was recorded: every row is
// read once (a revocation hidden below the cursor applies), refusals are
// not counted twice, and the row is recorded from then on.
TEST_F(CatchUp, AStateWithoutTheRowAtItsCursorReadsEveryRowOnce) {
    trust_alice();
    const quorix::Json ours = grant(alice_, bot_);
    feed_db_->append(certificate_row(ours));
    feed_db_->append(FeedRow{0, "note", "x", "y", "z", 1, std::string("x"), "", ""});
    ASSERT_TRUE(run().has_value());
    feed_db_->truncate(0);
    feed_db_->append(certificate_row(ours));
    feed_db_->append(revocation_row(alice_, ours));
    feed_db_->append(FeedRow{0, "note", "x", "y", "z", 1, std::string("x"), "", ""});
    FeedState old = state();
    ASSERT_EQ(old.cursor, 2);
    ASSERT_EQ(old.refused, 1u);
    old.body_sha256.reset();
    ASSERT_TRUE(save_state(*store_, feed_.name, old).has_value());

    auto report = run();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_FALSE(report->restarted);
    EXPECT_NE(report->reread_reason.find("does not record which row is at the cursor #2"), std::string::npos)
        << report->reread_reason;
    EXPECT_EQ(report->rows, 3u);
    EXPECT_TRUE(revoked(ours));
    EXPECT_EQ(state().cursor, 3);
    EXPECT_EQ(state().refused, 2u);  // the row past the old cursor only
    EXPECT_TRUE(state().body_sha256.has_value());
    auto again = run();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rows, 0u);
    EXPECT_TRUE(again->reread_reason.empty());
}

// The same with a real database: dropped and created again under the same
// feed identifier, as a restore of an older dump leaves it, and given more
// rows than the host had read.
TEST_F(CatchUp, ARestoredPostgresFeedGrownPastTheCursorIsReadAgain) {
    quorix::feed::testing::TestPostgres pg;
    ASSERT_TRUE(pg.start());
    auto engine = connect_postgres(pg.url());
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    ASSERT_TRUE((*engine)->init_schema().has_value());
    trust_alice();
    auto publish = [&](const FeedRow& row) {
        const DocumentKind kind = row.kind == "certificate" ? DocumentKind::Certificate : DocumentKind::Revocation;
        auto added = (*engine)->publish(PublishedDocument{kind, row.stored_id, row.delegator, row.delegate, *row.body});
        ASSERT_TRUE(added.has_value()) << added.error().message();
    };
    auto catch_up_once = [&] { return catch_up(*store_, feed_, **engine, CatchUpOptions{}); };
    const quorix::Json first = grant(alice_, bot_, -10s);
    publish(certificate_row(first));
    publish(certificate_row(grant(alice_, bot_, -20s)));
    publish(certificate_row(grant(alice_, bot_, -30s)));
    ASSERT_TRUE(catch_up_once().has_value());
    ASSERT_EQ(state().cursor, 3);
    const std::string feed_id = state().feed_id;

    auto restored = pg.exec("DROP SCHEMA quorix_feed CASCADE");
    ASSERT_TRUE(restored.ok) << restored.error;
    ASSERT_TRUE((*engine)->init_schema().has_value());
    restored = pg.exec("UPDATE quorix_feed.meta SET value = '" + feed_id + "' WHERE key = 'feed_id'");
    ASSERT_TRUE(restored.ok) << restored.error;
    publish(certificate_row(first));
    publish(revocation_row(alice_, first));
    publish(certificate_row(grant(alice_, bot_, -40s)));
    const quorix::Json last = grant(alice_, bot_, -50s);
    publish(certificate_row(last));

    auto report = catch_up_once();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_TRUE(report->restarted);
    EXPECT_NE(report->reread_reason.find("row #3 is another one"), std::string::npos) << report->reread_reason;
    EXPECT_TRUE(revoked(first));
    EXPECT_TRUE(stored(last));
    EXPECT_EQ(state().feed_id, feed_id);
    EXPECT_EQ(state().cursor, 4);
    EXPECT_EQ(state().body_sha256, FakeFeed::sha256_hex(*certificate_row(last).body));
}

TEST_F(CatchUp, AStoreThatFailsKeepsTheCursorBeforeTheRowItCouldNotApply) {
    trust_alice();
    const quorix::Json first = grant(alice_, bot_, -10s);
    const quorix::Json second = grant(alice_, bot_, -20s);
    feed_db_->append(certificate_row(first));
    ASSERT_TRUE(run().has_value());
    ASSERT_EQ(state().cursor, 1);
    const auto before = state().confirmed_at_ms;

    feed_db_->append(FeedRow{0, "note", "x", "y", "z", 1, std::string("x"), "", ""});  // refused
    feed_db_->append(certificate_row(second));
    // A delegations directory that others could write to is refused.
    const fs::path delegations = root_ / "delegations";
    ASSERT_EQ(::chmod(delegations.c_str(), 0777), 0);
    auto failed = run();
    ::chmod(delegations.c_str(), 0755);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is(FeedError::Kind::Store)) << failed.error().message();
    EXPECT_EQ(state().cursor, 2);  // past the refused row, not past the certificate
    EXPECT_EQ(state().confirmed_at_ms, before);
    EXPECT_FALSE(stored(second));

    auto retried = run();
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_TRUE(stored(second));
    EXPECT_EQ(state().cursor, 3);
    EXPECT_EQ(state().refused, 1u);
}

// A revocation of a trusted issuer that the store cannot keep (here one
// larger than a kept revocation may be) is never passed over: the cursor
// stays before its row, which is read again, and until it is kept every
// grant of the store is denied through the feed's freshness, naming why.
TEST_F(CatchUp, ARevocationThatCannotBeKeptStopsTheFeedAndDeniesEveryGrant) {
    trust_alice();
    ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    const quorix::Json ours = grant(alice_, bot_);
    feed_db_->append(certificate_row(grant(alice_, bot_, -30s)));
    ASSERT_TRUE(run().has_value());
    ASSERT_FALSE(staleness(*store_).has_value());

    const quorix::Json elsewhere = grant(alice_, mallory_);  // a grant this store never holds
    const std::string huge = canonical::mint_revocation(alice_.identity, alice_.key_pair, id_of(elsewhere),
                                                        std::string(canonical::kMaxPendingRevocationSize, 'x'))
                                 .dump();
    feed_db_->append(revocation_row(alice_, elsewhere, huge));
    feed_db_->append(certificate_row(ours));
    auto stopped = run();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().is(FeedError::Kind::Store)) << stopped.error().message();
    EXPECT_NE(stopped.error().message().find("cannot be kept"), std::string::npos) << stopped.error().message();
    EXPECT_EQ(state().cursor, 1);  // not past the revocation
    EXPECT_FALSE(stored(ours));
    EXPECT_NE(state().unkept.find(id_of(elsewhere).to_base32()), std::string::npos) << state().unkept;
    const auto denied = staleness(*store_);
    ASSERT_TRUE(denied.has_value());
    EXPECT_NE(denied->find("are not all kept in this store"), std::string::npos) << *denied;
    EXPECT_NE(denied->find("row 2"), std::string::npos) << *denied;

    // Read again on every catch-up, and still denied.
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(state().cursor, 1);
    EXPECT_TRUE(staleness(*store_).has_value());
}

TEST_F(CatchUp, RowsOutOfOrderAreADatabaseError) {
    class Backwards : public FakeEngine {
    public:
        using FakeEngine::FakeEngine;
        FeedResult<std::vector<FeedRow>> rows_after(std::int64_t, std::size_t, std::size_t) override {
            FeedRow row;
            row.seq = 1;  // the same row, whatever the cursor
            row.kind = "note";
            return std::vector<FeedRow>{row};
        }
    };
    feed_db_->append(FeedRow{});
    feed_db_->append(FeedRow{});
    Backwards engine(feed_db_);
    CatchUpOptions options;
    options.batch = 1;
    auto report = catch_up(*store_, feed_, engine, options);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().is(FeedError::Kind::Database));
    EXPECT_EQ(state().cursor, 1);
}

// Many rows read at once are flushed to disk together (and the next ones
// read and verified while they are applied): they apply exactly
// as they do one by one, a row seeing what the rows before it in the same
// read wrote (a revocation its certificate, a certificate the revocation
// that waited for it), and nothing of the batch is left behind.
TEST_F(CatchUp, RowsReadManyAtOnceApplyAsTheyDoOneByOne) {
    trust_alice();
    std::vector<quorix::Json> grants;
    for (int i = 0; i < 12; ++i) grants.push_back(grant(alice_, bot_, -std::chrono::seconds(10 * i)));
    feed_db_->append(revocation_row(alice_, grants[11]));  // before its certificate
    for (const auto& g : grants) feed_db_->append(certificate_row(g));
    for (int i = 0; i < 4; ++i) feed_db_->append(revocation_row(alice_, grants[static_cast<std::size_t>(i)]));
    feed_db_->append(revocation_row(mallory_, grants[5]));  // a wrong signer
    feed_db_->append(certificate_row(grant(mallory_, bot_)));
    feed_db_->append(FeedRow{0, "note", "x", "y", "z", 1, std::string("x"), "", ""});
    feed_db_->append(certificate_row(grants[0]));  // again
    const std::int64_t last = feed_db_->append(revocation_row(alice_, grants[0]));  // again

    // The same feed into a second store, one row at a time.
    const fs::path other_root = root_.string() + "-one-by-one";
    auto other = quorix::identity::IdentityStore::open(other_root);
    ASSERT_TRUE(other.has_value());
    for (const Party* who : {&alice_, &mallory_, &bot_}) ASSERT_TRUE(other->add_public_identity(who->identity));
    ASSERT_TRUE(add_trusted_issuer(*other, "alice").has_value());
    auto engine = FakeEngine::connect(feed_db_);
    ASSERT_TRUE(engine.has_value());
    std::vector<RowOutcome> one_by_one;
    CatchUpOptions options;
    options.batch = 1;
    options.on_row = [&](const RowOutcome& outcome) { one_by_one.push_back(outcome); };
    ASSERT_TRUE(catch_up(*other, feed_, **engine, options).has_value());

    batch_ = 16;  // a batch flushed together, the rest read while it is applied
    auto report = run();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->rows, 22u);
    ASSERT_EQ(outcomes_.size(), one_by_one.size());
    for (std::size_t i = 0; i < outcomes_.size(); ++i) {
        EXPECT_EQ(outcomes_[i].action, one_by_one[i].action) << i << ": " << outcomes_[i].reason;
        EXPECT_EQ(outcomes_[i].reason, one_by_one[i].reason) << i;
    }
    EXPECT_EQ(outcomes_[12].action, Action::Applied);
    EXPECT_NE(outcomes_[12].reason.find("revoked at once"), std::string::npos) << outcomes_[12].reason;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(revoked(grants[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(revoked(grants[11]));
    EXPECT_FALSE(revoked(grants[5]));
    EXPECT_EQ(files_under(root_ / "delegations"), files_under(other_root / "delegations"));
    EXPECT_EQ(state().cursor, last);
    EXPECT_EQ(state().refused, 2u);
    fs::remove_all(other_root);
}

}  // namespace
