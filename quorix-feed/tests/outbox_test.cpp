// The outbox: what a feed does not take is kept in the store, every later
// publishing to that feed delivers it first (oldest first, once), an entry
// goes only once the feed has it, and a record that does not hold what it
// says is never published. Publish-only feeds are published to and never
// read.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "feed_fixture.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/feed/publish.hpp"
#include "quorix/feed/status.hpp"
#include "quorix/feed/sync.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace fs = std::filesystem;

// Drives publish_to_feeds, deliver_outbox and follow against a fake feed that can be switched off,
// and checks what ends up in the store's outbox and in the feed's rows. Documents are built from
// grants and handed over with a fixed time; while the feed is down they become records under the
// outbox directory, and a later publishing, a direct delivery or the follower moves them on. The
// engines of a test share one FakeFeed, so switching it off or on affects connections made earlier
// and later alike. The clock is passed in as kNow plus an offset, which makes the queue times
// exact.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Each test starts with feed main added to the store and an empty fake feed behind it. The
// documents built here leave the issuer, sequence and entry fields out, so these tests publish
// unchained rows.
class Outboxes : public FeedStore {
protected:
    void SetUp() override {
        FeedStore::SetUp();
        ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    }
    // The documents of a certificate and of its revocation, as published.
    static PublishedDocument certificate(const quorix::Json& c) {
        const FeedRow row = certificate_row(c);
        // The body is optional in a row and is dereferenced unchecked, so the row helpers must
        // have filled it.
        return PublishedDocument{DocumentKind::Certificate, row.stored_id, row.delegator, row.delegate, *row.body};
    }
    PublishedDocument revocation(const quorix::Json& c) const {
        const FeedRow row = revocation_row(alice_, c);
        return PublishedDocument{DocumentKind::Revocation, row.stored_id, row.delegator, row.delegate, *row.body};
    }
    FeedConnector connector() {
        // The lambda holds its own copy of the shared pointer and ignores the configuration:
        // whatever feed is asked for, the connection leads to the same rows.
        return [db = db_](const FeedConfig&) { return FakeEngine::connect(db); };
    }
    std::vector<OutboxEntry> waiting() {
        auto outbox = read_outbox(*store_);
        EXPECT_TRUE(outbox.has_value()) << outbox.error().message();
        // A failed read is recorded as a test failure and then looks like an empty outbox. Records
        // that cannot be read are listed apart in unreadable, so an empty result here does not
        // mean that no file is left.
        return outbox ? outbox->entries : std::vector<OutboxEntry>{};
    }
    // The kinds and identifiers of the feed's rows, in order.
    std::vector<std::string> rows() {
        auto engine = FakeEngine::connect(db_);
        auto all = (*engine)->rows_after(0, 1000, kMaxFeedDocumentSize);
        std::vector<std::string> out;
        for (const auto& row : *all) out.push_back(row.kind + " " + row.stored_id);
        return out;
    }

    // Owned jointly by the fixture and the connectors, so rows outlast the engine that wrote them.
    std::shared_ptr<FakeFeed> db_ = std::make_shared<FakeFeed>();
};

// Goes through three rounds: two documents kept while the feed is down, a direct delivery to a
// feed that already holds one of them, and a publishing that finds an older document waiting.
TEST_F(Outboxes, WhatAFeedDoesNotTakeIsKeptAndDeliveredFirstByTheNextPublishing) {
    const quorix::Json first = grant(alice_, bot_, -10s);
    const quorix::Json second = grant(alice_, bot_, -20s);
    db_->set_down(true);
    auto down = publish_to_feeds(*store_, {certificate(first), revocation(first)}, connector(), kNow);
    ASSERT_TRUE(down.has_value()) << down.error().message();
    ASSERT_EQ(down->size(), 1u);
    ASSERT_TRUE((*down)[0].error.has_value());
    EXPECT_TRUE((*down)[0].error->is(FeedError::Kind::Connection));
    // Both the certificate and the revocation count, though a single connection error is reported
    // for the feed.
    EXPECT_EQ((*down)[0].kept, 2u);
    EXPECT_FALSE((*down)[0].not_kept.has_value());
    // Kept once, whatever tries again; in the order they were given.
    ASSERT_TRUE(publish_to_feeds(*store_, {revocation(first)}, connector(), kNow + 5000).has_value());
    auto kept = waiting();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].document.kind, DocumentKind::Certificate);
    EXPECT_EQ(kept[1].document.kind, DocumentKind::Revocation);
    // The second attempt came at kNow + 5000 with the same revocation. It neither added a third
    // entry nor moved the time, so the age of an entry counts from its first failure.
    EXPECT_EQ(kept[1].queued_at_ms, kNow) << "the first time it was kept";
    EXPECT_EQ(kept[0].feed, "main");
    EXPECT_EQ(kept[1].document.body, revocation(first).body);

    auto status = feed_status(*store_, std::nullopt, kNow + 7000);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    ASSERT_EQ(status->feeds.size(), 1u);
    EXPECT_EQ(status->feeds[0].waiting.size(), 2u);
    EXPECT_FALSE(status->all_well());

    // The feed takes one row and then breaks: the first goes, the rest stays.
    db_->set_down(false);
    auto engine = FakeEngine::connect(db_);
    ASSERT_TRUE(engine.has_value());
    db_->publish(certificate(first));  // there already, as after a lost answer
    auto delivered = deliver_outbox(*store_, "main", **engine);
    ASSERT_TRUE(delivered.has_value()) << delivered.error().message();
    // Two entries waited. The certificate was in the feed before, so it counts as already; the
    // revocation is new and counts as published. Both records go, since the feed now holds both
    // documents, and left is 0.
    EXPECT_EQ(delivered->published, 1u);
    EXPECT_EQ(delivered->already, 1u);
    EXPECT_EQ(delivered->left, 0u);
    EXPECT_TRUE(waiting().empty());

    // The next publishing delivers what waits before its own documents.
    db_->set_down(true);
    // Only the revocation of the second grant is queued here. Its certificate is given later, so
    // that the order of the rows can tell waiting documents from new ones.
    ASSERT_TRUE(publish_to_feeds(*store_, {revocation(second)}, connector(), kNow + 9000).has_value());
    db_->set_down(false);
    auto next = publish_to_feeds(*store_, {certificate(second)}, connector(), kNow + 10000);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE((*next)[0].error.has_value());
    // The queued revocation counts as delivered and the certificate of this call as added; the two
    // are never summed into one figure.
    EXPECT_EQ((*next)[0].delivered, 1u);
    EXPECT_EQ((*next)[0].added, 1u);
    const std::string f = id_of(first).to_base32();
    const std::string s = id_of(second).to_base32();
    // The second grant's revocation stands before its certificate because it was waiting. The
    // reverse order would mean that new documents overtook the outbox.
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"certificate " + f, "revocation " + f, "revocation " + s, "certificate " + s}));
    EXPECT_TRUE(waiting().empty());
    EXPECT_TRUE(feed_status(*store_, std::nullopt, kNow)->feeds[0].waiting.empty());
}

// Of three documents the first is taken and the second fails, so the second and the third must
// both be kept, in the order given.
TEST_F(Outboxes, AFeedThatFailsHalfWayKeepsTheRest) {
    const quorix::Json first = grant(alice_, bot_, -10s);
    const quorix::Json second = grant(alice_, bot_, -20s);
    // The connection works, then the second publication is lost.
    class OneThenBreak : public FakeEngine {
    public:
        using FakeEngine::FakeEngine;
        FeedResult<bool> publish(const PublishedDocument& document) override {
            // The count is raised before it is compared: call 1 passes through to the fake feed,
            // call 2 and later ones fail. The counter belongs to the engine, so a new connection
            // would again take one document.
            if (++calls_ > 1) return feed_fail(FeedError::Kind::Connection, "fake: connection lost");
            return FakeEngine::publish(document);
        }

    private:
        int calls_ = 0;
    };
    // The return type is spelled out because the lambda returns a plain pointer to the engine,
    // which has to be converted to the result type a connector gives.
    FeedConnector breaking = [this](const FeedConfig&) -> FeedResult<std::unique_ptr<FeedEngine>> {
        return std::unique_ptr<FeedEngine>(new OneThenBreak(db_));
    };
    auto done = publish_to_feeds(*store_, {certificate(first), certificate(second), revocation(first)}, breaking, kNow);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)[0].added, 1u);
    // One is the document whose publication was lost, the other the revocation behind it. The
    // certificate already added must not be among them.
    EXPECT_EQ((*done)[0].kept, 2u);
    auto kept = waiting();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].document.stored_id, id_of(second).to_base32());
    EXPECT_EQ(kept[1].document.kind, DocumentKind::Revocation);
    // An empty list of documents still delivers what waits: 1 row from before and 2 from the
    // outbox make the 3 rows below.
    ASSERT_TRUE(publish_to_feeds(*store_, {}, connector(), kNow).has_value());
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(rows().size(), 3u);
}

// Keeping is for failures that may pass. A document or feed name that is refused as invalid would
// be refused again at each retry, so it must leave no record behind.
TEST_F(Outboxes, ADocumentTheFeedCanNeverCarryIsNotKept) {
    PublishedDocument huge = certificate(grant(alice_, bot_));
    // The body alone is as long as a whole stored record may be, and a record also holds keys such
    // as feed and delegator.
    huge.body = std::string(quorix::identity::kMaxStoredRecordSize, 'x');
    auto kept = keep_in_outbox(*store_, "main", huge, kNow);
    ASSERT_FALSE(kept.has_value());
    EXPECT_TRUE(kept.error().is(FeedError::Kind::InvalidArgument)) << kept.error().message();
    EXPECT_FALSE(keep_in_outbox(*store_, "../main", certificate(grant(alice_, bot_)), kNow).has_value());
    // The kind of the error decides: an invalid argument stays invalid, while a permission the
    // database denies now may be granted later.
    EXPECT_FALSE(worth_keeping(FeedError(FeedError::Kind::InvalidArgument, "too large")));
    EXPECT_TRUE(worth_keeping(FeedError(FeedError::Kind::Database, "permission denied")));
    EXPECT_TRUE(waiting().empty());
}

// A record of the outbox is a file of the store: one that was edited, or
// that says it is for another document than its name, is never published
// and never removed.
TEST_F(Outboxes, ARecordThatDoesNotHoldWhatItSaysIsNeverPublished) {
    const quorix::Json ours = grant(alice_, bot_);
    ASSERT_TRUE(keep_in_outbox(*store_, "main", revocation(ours), kNow).has_value());
    const auto entry = waiting().at(0);
    // The record field is the file's name within the outbox directory. The text read from it below
    // is kept unchanged as the base for the edits.
    const fs::path file = root_ / "outbox" / entry.record;
    std::string text;
    {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // One edit of the record: the first occurrence of from is replaced by to, and from must occur
    // or the case would test nothing.
    struct Case {
        const char* label;
        std::string from;
        std::string to;
    };
    const std::vector<Case> cases = {
        {"another feed", "feed = \"main\"", "feed = \"other\""},
        {"another delegator", "delegator = \"" + alice_.did(), "delegator = \"" + mallory_.did()},
        {"unknown key", "feed = \"main\"", "feed = \"main\"\nurgent = true"},
        {"not TOML", "feed = \"main\"", "feed = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the untouched text, so the edits do not add up.
        std::string edited = text;
        const auto at = edited.find(c.from);
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, c.from.size(), c.to);
        // The stream is a temporary that closes at the end of this statement, so the edited text
        // is on disk before the outbox is read.
        std::ofstream(file, std::ios::trunc) << edited;
        auto outbox = read_outbox(*store_);
        ASSERT_TRUE(outbox.has_value());
        // The record must not show up as an entry but as unreadable, with its path in the message
        // so that a person can find the file.
        EXPECT_TRUE(outbox->entries.empty());
        ASSERT_EQ(outbox->unreadable.size(), 1u);
        EXPECT_NE(outbox->unreadable[0].find(file.string()), std::string::npos) << outbox->unreadable[0];
        auto engine = FakeEngine::connect(db_);
        auto delivered = deliver_outbox(*store_, "main", **engine);
        ASSERT_TRUE(delivered.has_value());
        EXPECT_EQ(delivered->published, 0u);
        EXPECT_EQ(db_->head(), 0);
        // Refusing to publish must not delete: the file may be the only copy of a revocation that
        // the feed never got.
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(feed_status(*store_, std::nullopt, kNow)->all_well());
    }
    // A body edited under the same name (a signed text changed).
    std::string forged = text;
    const auto at = forged.find("rotated");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same length and leaves the keys and quotes alone, so only the
    // content of the body differs, not the form of the record.
    forged.replace(at, 7, "rotatex");
    std::ofstream(file, std::ios::trunc) << forged;
    auto engine = FakeEngine::connect(db_);
    auto delivered = deliver_outbox(*store_, "main", **engine);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(db_->head(), 0);
    EXPECT_TRUE(fs::exists(file));
}

// Checks a publish-only feed in three places: it never makes the store stale, its status is well
// without a confirmation, and its follower delivers the outbox without reading rows.
TEST_F(Outboxes, APublishOnlyFeedIsPublishedToAndNeverRead) {
    ASSERT_TRUE(remove_feed(*store_, "main").has_value());
    // The last field is publish_only. The feed has to be removed first because the fixture added
    // main as a feed that is read.
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"main", "postgresql://alice@db/quorix", 60s, true}).has_value());
    auto loaded = load_feed(*store_, "main");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(loaded->publish_only);
    EXPECT_EQ(staleness(*store_, kNow), std::nullopt) << "never read here: nothing to confirm";
    // For contrast, a feed without the flag: it was never caught up, so it makes the store stale
    // at once. It is removed again so that the publishing below concerns main alone.
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"other", "postgresql://reader@db/quorix", 60s}).has_value());
    EXPECT_EQ(staleness(*store_, kNow), "revocations from feed other were never confirmed");
    ASSERT_TRUE(remove_feed(*store_, "other").has_value());

    auto done = publish_to_feeds(*store_, {certificate(grant(alice_, bot_))}, connector(), kNow);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)[0].added, 1u);
    auto status = feed_status(*store_, std::string("main"), kNow);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->feeds[0].stale.has_value());
    EXPECT_TRUE(status->all_well());

    // Its follower only delivers the outbox.
    db_->set_down(true);
    const quorix::Json ours = grant(alice_, bot_, -5s);
    ASSERT_TRUE(publish_to_feeds(*store_, {revocation(ours)}, connector(), kNow).has_value());
    ASSERT_EQ(waiting().size(), 1u);
    std::atomic<bool> stop{false};
    std::mutex log_mutex;
    std::vector<std::string> log;
    FollowOptions options;
    // The follower keeps pointers and references to stop, log and result, so they must live until
    // the join below.
    options.stop = &stop;
    options.heartbeat = std::chrono::milliseconds(10);
    // Bounds the wait between attempts, so that delivery follows soon after the feed comes back.
    options.max_backoff = std::chrono::milliseconds(500);
    options.connector = [db = db_](const FeedConfig&) { return FakeEngine::connect(db); };
    options.log = [&](const std::string& line) {
        // Lines are logged from the follower's thread, hence the lock. The checks at the end read
        // the log without it, which is sound only after the join.
        std::lock_guard lock(log_mutex);
        log.push_back(line);
    };
    const FeedConfig feed = *load_feed(*store_, "main");
    FeedResult<void> result;
    std::thread follower([&] { result = follow(*store_, feed, options); });
    // Gives the follower time to start while the feed is still down and the revocation still
    // waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    db_->set_down(false);
    while (!waiting().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Set only once the outbox is empty; stopping earlier could end the follower before it
    // delivered.
    stop = true;
    follower.join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // One row is the certificate published directly, the other the revocation the follower
    // delivered.
    EXPECT_EQ(db_->head(), 2);
    EXPECT_FALSE(load_state(*store_, "main")->confirmed_at_ms.has_value()) << "nothing was read";
    ASSERT_FALSE(log.empty());
    // The first line is written before the delivery, so it still counts the one waiting document.
    EXPECT_NE(log[0].find("feed main: publish only here"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("1 document waiting in the outbox"), std::string::npos) << log[0];
}

}  // namespace
