// Following a feed: it stops when asked, rides out lost connections without
// missing a row, and ends only for what retrying cannot mend.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chain_writer.hpp"
#include "fake_engine.hpp"
#include "feed_fixture.hpp"
#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/sync.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;

// Runs follow() on a second thread against an in-memory feed while the test body changes that feed
// and waits for the effect in the store or the log. stop_ and ended_ are atomic and log_ has its
// mutex; result_ has no lock, so a test may read it only after the thread is joined.
class Follow : public FeedStore {
protected:
    void SetUp() override {
        FeedStore::SetUp();
        ::alarm(120);  // a follower that never stops fails the program instead of hanging it
    }
    // A failed ASSERT leaves the test body with the follower still running, so it is stopped here
    // too. Destroying a std::thread that is still joinable would end the whole program.
    void TearDown() override {
        stop_ = true;
        // Not joinable when the test has already called stop_and_join or never called start.
        if (thread_.joinable()) thread_.join();
        ::alarm(0);
        // Comes last, because the follower uses the store until it is joined.
        FeedStore::TearDown();
    }

    // The heartbeat and the longest backoff are short so that the waits below end quickly. The
    // result points into the fixture (stop flag, log), so it must not outlive it.
    FollowOptions options() {
        FollowOptions o;
        o.stop = &stop_;
        o.heartbeat = std::chrono::milliseconds(20);
        o.max_backoff = std::chrono::milliseconds(500);
        // Runs on whichever thread runs follow(), while the test may be searching log_; hence the
        // lock.
        o.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        };
        // Holds its own reference to the feed as it is when options() is called. Each reconnect
        // reaches that same FakeFeed, so rows appended during an outage are there afterwards.
        o.connector = [db = feed_db_](const FeedConfig&) { return FakeEngine::connect(db); };
        return o;
    }
    // options() is evaluated on the calling thread, before the new thread exists. An earlier run
    // must have been joined first, since assigning to a joinable std::thread terminates the
    // program, and stop_ must be false again.
    void start() {
        thread_ = std::thread([this, o = options()] {
            result_ = follow(*store_, feed_, o);
            // Set after result_, so a true value means the result is already in place.
            ended_ = true;
        });
    }
    // Needs a start() before it: joining a thread that does not run throws. The join is also what
    // makes reading result_ here free of a race.
    FeedResult<void> stop_and_join() {
        stop_ = true;
        thread_.join();
        return result_;
    }
    // Waits until `done` holds, as long as the watchdog lets it.
    template <class Done>
    void wait_until(Done done) {
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Matches any part of a line, so callers can leave out what varies. It takes log_mutex_
    // itself, and a caller that already holds that mutex would deadlock.
    bool logged(const std::string& part) {
        std::lock_guard lock(log_mutex_);
        for (const auto& line : log_) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    std::shared_ptr<FakeFeed> feed_db_ = std::make_shared<FakeFeed>();
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};  // follow returned
    std::thread thread_;
    FeedResult<void> result_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// One line when an issuer's chain breaks, and one when it is whole again.
TEST_F(Follow, LogsAnIssuersChainBreakingAndBecomingWholeAgain) {
    trust_alice();
    ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    ChainWriter chain(alice_, "fake-feed-1");
    const quorix::Json ours = grant(alice_, bot_, -5s);
    feed_db_->append(chain.entry(certificate_row(ours)));
    // Made now so that it takes number 2 in the chain, but held back: the feed first shows #1 and
    // #3 only.
    const FeedRow missing = chain.entry(certificate_row(grant(alice_, bot_, -4s)));
    feed_db_->append(chain.entry(revocation_row(alice_, ours)));
    start();
    const std::string broken = "feed main: issuer alice (" + alice_.did() +
                               "): chain broken, its grants are denied here: entry #2 is missing (the feed holds #3)";
    wait_until([&] { return logged(broken); });
    // Entry #2 arrives in a later row than #3, so the follower cannot rely on row order. Once #2
    // is there, both apply, which is why the line awaited below names #3.
    feed_db_->append(missing);
    feed_db_->append(chain.checkpoint());
    wait_until(
        [&] { return logged("feed main: issuer alice (" + alice_.did() + "): chain whole again (entry #3 applied)"); });
    // A whole chain alone does not make alice's grants fresh; a checkpoint is needed as well, so
    // this is waited for separately.
    wait_until([&] { return staleness(*store_, now_ms(), alice_.identity.id) == std::nullopt; });
    EXPECT_TRUE(stop_and_join().has_value());
    std::lock_guard lock(log_mutex_);
    // The follower may read the feed many times while the gap lasts, yet the break must be logged
    // once and not at each read.
    EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                            [&](const std::string& line) { return line.find("chain broken") != std::string::npos; }),
              1);
}

TEST_F(Follow, AppliesNewRowsConfirmsFreshnessAndStopsWhenAsked) {
    trust_alice();
    ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    EXPECT_TRUE(staleness(*store_).has_value());  // never confirmed
    const quorix::Json ours = grant(alice_, bot_);
    start();
    // The feed is still empty here: a read that finds no rows confirms freshness too.
    wait_until([&] { return load_state(*store_, feed_.name)->confirmed_at_ms.has_value(); });
    EXPECT_EQ(staleness(*store_), std::nullopt);

    feed_db_->append(certificate_row(ours));
    wait_until([&] { return stored(ours); });
    feed_db_->append(revocation_row(alice_, ours));
    wait_until([&] { return revoked(ours); });
    // The confirmation keeps moving with the heartbeat.
    const auto first = *load_state(*store_, feed_.name)->confirmed_at_ms;
    wait_until([&] { return *load_state(*store_, feed_.name)->confirmed_at_ms > first; });

    auto result = stop_and_join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // Rows are numbered from 1, so the certificate is #1 and the revocation #2.
    EXPECT_TRUE(logged("feed main #1: applied certificate " + id_of(ours).to_base32()));
    EXPECT_TRUE(logged("feed main #2: applied revocation " + id_of(ours).to_base32()));
    // The whole run, with its waits and new rows, used a single connection.
    EXPECT_EQ(feed_db_->connections(), 1);
    EXPECT_TRUE(load_state(*store_, feed_.name)->reconciled_at_ms.has_value());  // the first catch-up reconciles
}

TEST_F(Follow, ADatabaseThatCannotNotifyIsReadAtEveryHeartbeat) {
    trust_alice();
    ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    // With LISTEN refused, no notification can wake the follower, so new rows are found only by
    // reading at the heartbeat.
    feed_db_->set_standby(true);
    const quorix::Json ours = grant(alice_, bot_);
    start();
    feed_db_->append(certificate_row(ours));
    wait_until([&] { return stored(ours); });
    // Appended only once the certificate is stored, so it comes in as a new row on a feed that is
    // already being followed.
    feed_db_->append(revocation_row(alice_, ours));
    wait_until([&] { return revoked(ours); });
    EXPECT_EQ(staleness(*store_), std::nullopt);
    auto result = stop_and_join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(logged("cannot listen"));
    EXPECT_EQ(feed_db_->connections(), 1) << "a refused LISTEN is no reason to reconnect";
}

TEST_F(Follow, ReconnectsAfterLostConnectionsAndMissesNothing) {
    trust_alice();
    std::vector<quorix::Json> grants;
    // Offsets of 0, -10, up to -50 seconds give six different grants, each of which can be revoked
    // by itself.
    for (int i = 0; i < 6; ++i) grants.push_back(grant(alice_, bot_, -std::chrono::seconds(10 * i)));
    for (const auto& g : grants) feed_db_->append(certificate_row(g));
    start();
    // The last grant sits in row #6, so once it is stored the rows before it have been read as
    // well.
    wait_until([&] { return stored(grants.back()); });

    // The database goes away while revocations are published.
    feed_db_->set_down(true);
    for (std::size_t i = 0; i < 3; ++i) feed_db_->append(revocation_row(alice_, grants[i]));
    // The outage must be noticed before it ends. Without this wait the database could be back
    // before the follower tried to connect, and nothing would have been tested.
    wait_until([&] { return logged("cannot connect"); });
    feed_db_->set_down(false);
    wait_until([&] { return revoked(grants[0]) && revoked(grants[1]) && revoked(grants[2]); });
    EXPECT_TRUE(logged("connection restored"));

    // Connections that break in the middle of a catch-up.
    for (std::size_t i = 3; i < 6; ++i) {
        // Failures are armed before each append, so they strike around the time the follower
        // fetches the new row.
        feed_db_->fail_next(2);
        feed_db_->append(revocation_row(alice_, grants[i]));
    }
    wait_until([&] { return revoked(grants[3]) && revoked(grants[4]) && revoked(grants[5]); });
    auto result = stop_and_join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // How many reconnects happen depends on timing, so only a lower bound is checked.
    EXPECT_GE(feed_db_->connections(), 2);
    EXPECT_TRUE(logged("connection lost"));
    // Six certificates and six revocations make twelve rows; a cursor at 12 means that none was
    // left unread behind the failures.
    EXPECT_EQ(load_state(*store_, feed_.name)->cursor, 12);
}

TEST_F(Follow, AReplacedFeedIsLoggedAndReadAgain) {
    trust_alice();
    const quorix::Json ours = grant(alice_, bot_);
    feed_db_->append(certificate_row(grant(alice_, bot_, -30s)));
    feed_db_->append(certificate_row(grant(alice_, bot_, -40s)));
    start();
    // The follower must have recorded the first feed before the swap, or there would be nothing
    // for the new feed to differ from.
    wait_until([&] { return load_state(*store_, feed_.name)->cursor == 2; });
    // The new feed holds one row while the cursor stands at 2. Going on from the old cursor would
    // never reach that row, so it is stored only if reading starts over.
    feed_db_->replace("fake-feed-2", {certificate_row(ours)});
    wait_until([&] { return stored(ours); });
    ASSERT_TRUE(stop_and_join().has_value());
    EXPECT_TRUE(
        logged("feed main: the feed is another one than the one followed so far (a database replaced); "
               "every row was read again"));
    EXPECT_EQ(load_state(*store_, feed_.name)->feed_id, "fake-feed-2");
}

TEST_F(Follow, TheFirstLineSaysWhatIsFollowedFromWhereAndWhoseCertificatesComeIn) {
    start();
    wait_until([&] { return logged("feed main: "); });
    ASSERT_TRUE(stop_and_join().has_value());
    EXPECT_TRUE(
        logged("feed main: following from the first row, max staleness 60 s; trusted issuers: none "
               "(no certificate is imported; revocations apply to the certificates stored here)"));

    trust_alice();
    feed_db_->append(certificate_row(grant(alice_, bot_)));
    // A state with a feed id and the default cursor 0, so the next run reads the row just appended
    // and moves the cursor to 1.
    FeedState state;
    state.feed_id = "fake-feed-1";
    ASSERT_TRUE(save_state(*store_, feed_.name, state).has_value());
    {
        // Drops the lines of the first run, so that the checks below see only what the later runs
        // wrote.
        std::lock_guard lock(log_mutex_);
        log_.clear();
    }
    // stop_and_join leaves the flag raised, and follow() returns at once when it finds it so.
    stop_ = false;
    start();
    wait_until([&] { return load_state(*store_, feed_.name)->cursor == 1; });
    ASSERT_TRUE(stop_and_join().has_value());
    stop_ = false;
    start();
    wait_until([&] { return logged("following from #1"); });
    ASSERT_TRUE(stop_and_join().has_value());
    EXPECT_TRUE(
        logged("feed main: following from #1 of feed fake-feed-1, max staleness 60 s; trusted issuers: "
               "alice (" +
               alice_.did_key() + ")"));
    // Written by the run that read row #1. The log was not cleared between that run and the last
    // one, so the line is still there.
    EXPECT_TRUE(logged("stored the grant of " + alice_.did() + " to " + bot_.did()));
}

// A revocation the store cannot keep is no reason to end: the follower
// reads its row again after a pause, and every grant is denied meanwhile.
TEST_F(Follow, ARevocationThatCannotBeKeptIsReadAgainUntilItIs) {
    trust_alice();
    ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    // This grant is never put on the feed, so its revocation arrives for a certificate the store
    // does not hold and has to be kept as pending.
    const quorix::Json elsewhere = grant(alice_, mallory_);
    // The reason text alone is as long as the limit for a pending revocation, so with the JSON
    // around it the document is over the limit.
    const std::string huge =
        quorix::canonical::mint_revocation(alice_.identity, alice_.key_pair, id_of(elsewhere),
                                           std::string(quorix::canonical::kMaxPendingRevocationSize, 'x'))
            .dump();
    feed_db_->append(certificate_row(grant(alice_, bot_)));
    feed_db_->append(revocation_row(alice_, elsewhere, huge));
    start();
    // A second such line proves that the row was read again. Checking ended_ as well lets the test
    // fail on the result below, instead of waiting for the alarm, if follow() gives up.
    wait_until([&] {
        std::lock_guard lock(log_mutex_);
        return ended_ || std::count_if(log_.begin(), log_.end(), [](const std::string& line) {
                             return line.find("cannot be kept") != std::string::npos;
                         }) >= 2;
    });
    auto result = stop_and_join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The certificate in row #1 is applied, but the cursor does not pass row #2, which is what
    // brings the revocation back at the next read.
    EXPECT_EQ(load_state(*store_, feed_.name)->cursor, 1);
    const auto denied = staleness(*store_);
    ASSERT_TRUE(denied.has_value());
    EXPECT_NE(denied->find("not all kept"), std::string::npos) << *denied;
}

TEST_F(Follow, EndsForWhatRetryingCannotMend) {
    trust_alice();
    // A store that fails.
    const std::filesystem::path delegations = root_ / "delegations";
    std::filesystem::create_directories(delegations);
    // A directory that everyone can write to makes the store fail. chmod is used because the mode
    // of a newly created directory is subject to the umask.
    ASSERT_EQ(::chmod(delegations.c_str(), 0777), 0);
    feed_db_->append(certificate_row(grant(alice_, bot_)));
    auto o = options();
    // Called on the test's own thread with stop_ still false, so returning at all shows that
    // follow() ended by itself.
    auto result = follow(*store_, feed_, o);
    ::chmod(delegations.c_str(), 0755);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(FeedError::Kind::Store)) << result.error().message();
    // The row that could not be stored is not counted as read, so a later run would start with it.
    EXPECT_EQ(load_state(*store_, feed_.name)->cursor, 0);

    // A connection that can never be made.
    o.connector = [](const FeedConfig&) -> FeedResult<std::unique_ptr<FeedEngine>> {
        // The kind of error decides: an invalid argument ends follow(), while the lost connections
        // in the tests above are retried.
        return feed_fail(FeedError::Kind::InvalidArgument, "not a connection string");
    };
    result = follow(*store_, feed_, o);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(FeedError::Kind::InvalidArgument));

    // Stopped before anything: returns at once.
    stop_ = true;
    // Built anew to get the working connector back, so that the raised flag is the only reason to
    // return.
    o = options();
    EXPECT_TRUE(follow(*store_, feed_, o).has_value());
    // Only the first call connected: the second failed in its own connector, and the third stopped
    // before connecting.
    EXPECT_EQ(feed_db_->connections(), 1);
}

}  // namespace
