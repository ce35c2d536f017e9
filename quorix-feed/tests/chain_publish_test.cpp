// The person's machine: documents published with the issuer's key become
// entries of its chain, the store's own head keeps two machines (or a
// restored laptop, or a restored database) from forking it, and
// `feed push` repairs whatever the feed lost, moved or had replaced.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "feed_fixture.hpp"
#include "quorix/feed/chain.hpp"
#include "quorix/feed/chain_publish.hpp"
#include "quorix/feed/outbox.hpp"
#include "quorix/feed/own_chain.hpp"
#include "quorix/feed/publish.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace canonical = quorix::canonical;
namespace identity = quorix::identity;

// Another store of the same person (alice's key), on the same feed.
struct Machine {
    std::filesystem::path root;
    std::optional<identity::IdentityStore> store;
};

// Fixture for two stores that share one fake database. store_ comes from the base class and other_
// is opened here; both register the same feed_ and know alice. What tells them apart is their own
// head and log of alice's chain and their outbox, so a test sets one store ahead of the other
// simply by publishing through it.
class Chains : public FeedStore {
protected:
    void SetUp() override {
        FeedStore::SetUp();
        ASSERT_TRUE(add_feed(*store_, feed_).has_value());
        // The second root is a sibling of root_, not a directory inside it, so TearDown has to
        // remove it separately. Only public identities are added to this store; alice's key
        // reaches the publishing calls through the signer argument.
        other_.root = root_.string() + "-other";
        auto opened = identity::IdentityStore::open(other_.root);
        ASSERT_TRUE(opened.has_value());
        other_.store.emplace(std::move(*opened));
        ASSERT_TRUE(other_.store->add_public_identity(alice_.identity).has_value());
        ASSERT_TRUE(other_.store->add_public_identity(bot_.identity).has_value());
        ASSERT_TRUE(add_feed(*other_.store, feed_).has_value());
    }
    void TearDown() override {
        // remove_all accepts a path that does not exist, so this also holds when SetUp stopped
        // before the store was opened.
        std::filesystem::remove_all(other_.root);
        FeedStore::TearDown();
    }

    // Files a new certificate of alice in `store` and gives it as a row.
    PublishedDocument new_grant(const identity::IdentityStore& store, std::chrono::seconds offset) {
        const quorix::Json certificate = grant(alice_, bot_, offset);
        auto prepared = canonical::prepare_import(text_of(certificate));
        EXPECT_TRUE(prepared.has_value());
        // The certificate is filed first and then read back by its identifier, so what a test
        // publishes is the document as the store holds it. push, which is given no documents, can
        // therefore find the same one by itself.
        EXPECT_TRUE(canonical::import_certificate(store, std::move(*prepared)).has_value());
        auto document = certificate_document(store, id_of(certificate).to_base32());
        EXPECT_TRUE(document.has_value());
        return *document;
    }
    PublishedDocument revoke(const identity::IdentityStore& store, const PublishedDocument& certificate) {
        // A certificate's stored_id is its delegation identifier in base32. The revocation is
        // signed by alice for that identifier, filed, and read back under the same identifier, so
        // a certificate and its revocation share a stored_id and differ in kind and body.
        auto id = identity::DelegationId::from_base32(certificate.stored_id);
        auto prepared = canonical::prepare_revocation(revocation_of(alice_, *id));
        EXPECT_TRUE(prepared.has_value());
        EXPECT_TRUE(canonical::import_revocation(store, std::move(*prepared)).has_value());
        auto document = revocation_document(store, certificate.stored_id);
        EXPECT_TRUE(document.has_value());
        return *document;
    }

    // Stands for a machine that holds alice's key: it gives a pointer to the key for her and null
    // for anyone else. The pointer leads into the fixture, so the signer must not outlive the
    // test. Tests that need a machine without any key pass an empty SignerFor{} instead.
    SignerFor alice_signs() {
        return
            [this](const identity::Identity& who) { return who.id == alice_.identity.id ? &alice_.key_pair : nullptr; };
    }
    FeedResult<std::vector<FeedPublication>> publish(const identity::IdentityStore& store,
                                                     const std::vector<PublishedDocument>& documents,
                                                     SignerFor signer) {
        // The callback opens a new engine on db_ whatever feed it is asked for; that is enough
        // here because each store has one feed configured.
        return publish_to_feeds(
            store, documents, signer, [&](const FeedConfig&) { return FakeEngine::connect(db_); }, now_ms_);
    }
    // One document and one configured feed give exactly one FeedPublication. A feed that refuses
    // or cannot be reached still leaves done with a value: the failure is in the publication's own
    // error, which is what callers look at.
    FeedPublication publish_one(const identity::IdentityStore& store, const PublishedDocument& document) {
        auto done = publish(store, {document}, alice_signs());
        EXPECT_TRUE(done.has_value());
        EXPECT_EQ(done->size(), 1u);
        return done->front();
    }
    FeedResult<ChainPushReport> push(const identity::IdentityStore& store, SignerFor signer) {
        auto engine = FakeEngine::connect(db_);
        EXPECT_TRUE(engine.has_value());
        return push_chains(store, feed_, **engine, {alice_.identity}, signer, now_ms_);
    }

    // alice's entry rows of the feed by sequence (each the entry's own
    // sequence, read from the signed text), checking that each continues
    // the one before and carries its body: what a host that reads the
    // chain finds.
    std::vector<FeedRow> whole_chain() {
        // Ordered by the sequence in the signed entry, not by row position or the issuer_seq
        // column, so rows appended later by a repair still fall into their place in the chain.
        std::map<std::int64_t, FeedRow> by_sequence;
        for (const auto& row : db_->rows()) {
            if (row.issuer != alice_.did() || row.kind == "checkpoint" || row.entry.empty()) continue;
            auto entry = read_entry(row.entry);
            if (!entry) continue;
            // An entry commits to its document by hash. A row whose body was exchanged fails this
            // comparison and is left out, so it does not count as a second copy once push has
            // published the entry again in a new row.
            auto hash = document_hash(*row.body);
            if (!hash || *hash != entry->document_hash) continue;
            // Two rows that both read and both match their bodies under one sequence would be a
            // fork or a needless repeat. emplace would silently keep the first, so the check has
            // to come before it.
            EXPECT_FALSE(by_sequence.contains(entry->sequence)) << "two entries #" << entry->sequence;
            by_sequence.emplace(entry->sequence, row);
        }
        std::vector<FeedRow> chain;
        // Starts empty because entry #1 has no predecessor. From then on it holds the hash of the
        // entry just visited, which the next one must name as its previous.
        std::string previous;
        for (auto& [sequence, row] : by_sequence) {
            auto entry = read_entry(row.entry);
            // The map is walked in ascending order, so the next sequence must be one more than the
            // entries collected so far. With #1 and #3 only, chain.size() is 1 when #3 comes up; 2
            // is expected, and the gap before #3 is reported.
            EXPECT_EQ(sequence, static_cast<std::int64_t>(chain.size()) + 1) << "a gap before #" << sequence;
            EXPECT_EQ(entry->previous, previous) << "#" << sequence << " does not continue the chain";
            previous = entry->hash;
            chain.push_back(row);
        }
        return chain;
    }
    // The sequence of the store's own head of alice's chain: 0 when the store has made or taken in
    // no entry, and -1 when the head record cannot be read, which no expected value equals.
    std::int64_t own_sequence(const identity::IdentityStore& store) {
        auto head = load_own_head(store, feed_.name, alice_.identity.id);
        EXPECT_TRUE(head.has_value()) << head.error().message();
        return head ? head->sequence : -1;
    }
    std::size_t waiting(const identity::IdentityStore& store) {
        auto outbox = read_outbox(store, feed_.name);
        EXPECT_TRUE(outbox.has_value());
        return outbox ? outbox->entries.size() : 0;
    }
    // Counts the checkpoint rows of every signer and issuer, so it suits only tests where alice
    // alone signs them.
    std::size_t checkpoints() {
        std::size_t n = 0;
        for (const auto& row : db_->rows()) n += row.kind == "checkpoint" ? 1 : 0;
        return n;
    }

    // Every engine made in a test shares this object. Calls such as replace, fail_next or set_down
    // therefore take effect on engines that are already connected, as a change in a real database
    // would.
    std::shared_ptr<FakeFeed> db_ = std::make_shared<FakeFeed>();
    Machine other_;
    // A fixed time handed to the publish, push and checkpoint calls, so that what they sign does
    // not depend on when the test runs. The service host test adds a few seconds to it for its
    // later checkpoints.
    std::int64_t now_ms_ = 1767225600000;
};

// Covers the plain case. The first call makes entry #1 and a checkpoint; the second makes #2 and
// #3 from two documents, in the order given, and a single checkpoint. That is why three entries go
// with two checkpoints.
TEST_F(Chains, EachPublicationIsTheNextEntryAndACheckpointFollows) {
    const PublishedDocument first = new_grant(*store_, -30s);
    FeedPublication done = publish_one(*store_, first);
    EXPECT_FALSE(done.error) << done.error->message();
    EXPECT_EQ(done.chained, 1u);
    const PublishedDocument second = new_grant(*store_, -20s);
    const PublishedDocument revocation = revoke(*store_, first);
    auto both = publish(*store_, {second, revocation}, alice_signs());
    ASSERT_TRUE(both.has_value());
    EXPECT_FALSE(both->front().error);
    EXPECT_EQ(both->front().chained, 2u);

    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(*chain[0].body, first.body);
    EXPECT_EQ(*chain[1].body, second.body);
    EXPECT_EQ(*chain[2].body, revocation.body);
    EXPECT_EQ(chain[2].kind, "revocation");
    // One checkpoint per publication, the last of the head.
    EXPECT_EQ(checkpoints(), 2u);
    // The checkpoint must be the last row, written after the entries it covers. It names the
    // sequence, the hash of entry #3 and the feed's identifier, so it cannot stand for another
    // head or another feed.
    const FeedRow last = db_->rows().back();
    ASSERT_EQ(last.kind, "checkpoint");
    auto checkpoint = read_checkpoint(*last.body);
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
    EXPECT_EQ(checkpoint->sequence, 3);
    EXPECT_EQ(checkpoint->head, read_entry(chain[2].entry)->hash);
    EXPECT_EQ(checkpoint->feed_id, "fake-feed-1");

    // Published again, a document keeps its entry: no second one.
    FeedPublication again = publish_one(*store_, second);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.chained, 0u);
    // The document is recognised as already on the feed and counted there. Signing it again would
    // put one document into the chain twice and move the head on for nothing.
    EXPECT_EQ(again.already, 1u);
    EXPECT_EQ(whole_chain().size(), 3u);

    // The store's own log holds the same, verified as it is read back.
    EXPECT_EQ(own_sequence(*store_), 3);
    auto log = read_own_log(*store_, feed_.name, alice_.identity.id);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    ASSERT_EQ(log->size(), 3u);
    EXPECT_EQ(log->back().document.body, revocation.body);
}

// The store's head is 0 while the feed is at #2. Signing now would produce a second #1, so the
// publication is refused before anything is written: the feed keeps two entries, the store's head
// stays at 0, and the document waits in the outbox.
TEST_F(Chains, AStoreBehindRefusesNamingTheGapUntilPushTakesTheEntriesIn) {
    // The other machine of alice publishes twice; this one knows nothing of it.
    publish_one(*other_.store, new_grant(*other_.store, -50s));
    publish_one(*other_.store, new_grant(*other_.store, -40s));
    const PublishedDocument mine = new_grant(*store_, -30s);
    FeedPublication refused = publish_one(*store_, mine);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->is(FeedError::Kind::Conflict));
    // The whole sentence is compared because the person acts on it: it names the feed, the range
    // of entries, the issuer and the command that resolves the conflict.
    EXPECT_EQ(refused.error->message(),
              "feed main holds entries #1 to #2 of alice that this store has not taken in (published from another "
              "machine?); `quorix feed push main` takes them in first");
    EXPECT_EQ(refused.kept, 1u);
    EXPECT_EQ(waiting(*store_), 1u);
    EXPECT_EQ(whole_chain().size(), 2u);
    EXPECT_EQ(own_sequence(*store_), 0);

    // push first takes #1 and #2 into the store's log and head, and only then signs the waiting
    // document. Its entry becomes #3 and names the hash of #2, which the store did not know
    // before.
    auto pushed = push(*store_, alice_signs());
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    ASSERT_EQ(pushed->chains.size(), 1u);
    const ChainRepair& repair = pushed->chains[0];
    EXPECT_FALSE(repair.error) << repair.error->message();
    EXPECT_EQ(repair.taken_in, 2u);
    EXPECT_EQ(repair.chained, 1u);  // the document that waited
    EXPECT_TRUE(repair.checkpoint);
    EXPECT_EQ(repair.head, 3);
    EXPECT_EQ(waiting(*store_), 0u);
    auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(*chain[2].body, mine.body);

    // Publishing works again, continuing the feed's chain.
    FeedPublication next = publish_one(*store_, new_grant(*store_, -20s));
    EXPECT_FALSE(next.error) << next.error->message();
    EXPECT_EQ(whole_chain().size(), 4u);
    EXPECT_EQ(own_sequence(*store_), 4);
}

// The reverse case: the store is at #3 and the restored feed at #1. The feed kept its identifier,
// so its entries still belong to the same chain. The publication sends #2 and #3 from the store's
// log (restored is 2) and then adds the new document as #4.
TEST_F(Chains, AFeedBehindTheStoreGetsTheMissingEntriesFirst) {
    publish_one(*store_, new_grant(*store_, -50s));
    std::vector<FeedRow> dump = db_->rows();  // entry #1 and its checkpoint
    publish_one(*store_, new_grant(*store_, -40s));
    publish_one(*store_, new_grant(*store_, -30s));
    // The database restored from the older dump.
    db_->replace("fake-feed-1", dump);
    ASSERT_EQ(whole_chain().size(), 1u);

    const PublishedDocument next = new_grant(*store_, -20s);
    FeedPublication done = publish_one(*store_, next);
    EXPECT_FALSE(done.error) << done.error->message();
    EXPECT_EQ(done.restored, 2u);
    EXPECT_EQ(done.chained, 1u);
    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_EQ(*chain[3].body, next.body);
    // The lost entries came before the new one.
    EXPECT_LT(chain[1].seq, chain[3].seq);
    EXPECT_LT(chain[2].seq, chain[3].seq);
}

TEST_F(Chains, PushRepublishesExactlyWhatTheFeedLostOrHadReplaced) {
    std::vector<PublishedDocument> documents;
    for (int i = 0; i < 4; ++i) {
        documents.push_back(new_grant(*store_, std::chrono::seconds(-60 + 10 * i)));
        publish_one(*store_, documents.back());
    }
    // The rows of entries #1 to #4, by entry.
    const auto rows_of = [&] {
        std::map<std::int64_t, std::int64_t> out;
        for (const auto& row : db_->rows()) {
            if (!row.entry.empty()) out[row.issuer_seq] = row.seq;
        }
        return out;
    };
    struct Attack {
        const char* name;
        // The argument maps an entry's sequence to the number of its row. The function returns
        // void because ASSERT_TRUE needs that; a failed assertion inside it leaves only that
        // function, and the checks in the loop follow.
        std::function<void(const std::map<std::int64_t, std::int64_t>&)> apply;
        std::size_t republished;
    };
    const std::vector<Attack> attacks = {
        {"nothing wrong", [](const auto&) {}, 0},
        {"entry #2's row deleted", [&](const auto& rows) { ASSERT_TRUE(db_->remove(rows.at(2))); }, 1},
        {"entry #3's body replaced by another document of alice",
         [&](const auto& rows) { ASSERT_TRUE(db_->replace_body(rows.at(3), documents[0].body)); }, 1},
        {"the bodies of entries #1 and #4 swapped",
         [&](const auto& rows) {
             // Both rows keep their signed entries, but neither body matches its entry's hash any
             // more, so two entries have to be published again.
             ASSERT_TRUE(db_->replace_body(rows.at(1), documents[3].body));
             ASSERT_TRUE(db_->replace_body(rows.at(4), documents[0].body));
         },
         2},
        {"rows of entries #1 and #2 swapped whole (their chain order stays)",
         [&](const auto& rows) { ASSERT_TRUE(db_->swap_rows(rows.at(1), rows.at(2))); }, 0},
    };
    // The cases run one after another on the same feed, each starting from what the previous
    // repair left. The last one exchanges whole rows: every entry keeps its own body, and the
    // chain order lies in the signed sequences, so nothing is published again.
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        attack.apply(rows_of());
        const std::size_t before = db_->rows().size();
        auto pushed = push(*store_, SignerFor{});  // repair needs no key
        ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
        ASSERT_EQ(pushed->chains.size(), 1u);
        const ChainRepair& repair = pushed->chains[0];
        EXPECT_FALSE(repair.error) << repair.error->message();
        // Entries are sent again from the store's log with the signatures they already have. That
        // is why an empty signer is enough, and why chained and waiting_for_key stay at 0.
        EXPECT_EQ(repair.republished, attack.republished);
        EXPECT_EQ(repair.taken_in, 0u);
        EXPECT_EQ(repair.chained, 0u);
        EXPECT_EQ(repair.waiting_for_key, 0u);
        // before is taken after the change, so a deleted row is already out of the count. The
        // repair adds exactly one row for each republished entry, leaves a row with an exchanged
        // body where it is, and writes no checkpoint, since there is no key to sign one.
        EXPECT_EQ(db_->rows().size(), before + attack.republished);
        // The feed holds the chain whole, each entry with its own document.
        const auto chain = whole_chain();
        ASSERT_EQ(chain.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(*chain[i].body, documents[i].body) << "#" << i + 1;
        // Nothing more is wrong: a second push publishes nothing.
        auto again = push(*store_, SignerFor{});
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->chains[0].republished, 0u);
    }
}

TEST_F(Chains, TwoMachinesOfOnePersonPublishInTurnWithoutAFork) {
    const identity::IdentityStore& laptop = *store_;
    const identity::IdentityStore& desktop = *other_.store;
    EXPECT_FALSE(publish_one(laptop, new_grant(laptop, -60s)).error);
    // Each machine, before its turn, takes in what the other published.
    for (int turn = 0; turn < 4; ++turn) {
        // Even turns are the desktop's, odd ones the laptop's. At turn 0 the desktop takes in #1
        // and makes #2; at turn 1 the laptop takes in #2 and makes #3; at turn 2 the desktop takes
        // in #3 and makes #4; at turn 3 the laptop takes in #4 and makes #5.
        const identity::IdentityStore& machine = turn % 2 == 0 ? desktop : laptop;
        const PublishedDocument document = new_grant(machine, std::chrono::seconds(-50 + 10 * turn));
        FeedPublication first = publish_one(machine, document);
        // The refusal is part of each turn: the machine has not seen the other's latest entry. The
        // document waits in the outbox, and the push below chains it without its being passed
        // again.
        ASSERT_TRUE(first.error);
        EXPECT_TRUE(first.error->is(FeedError::Kind::Conflict));
        auto pushed = push(machine, alice_signs());
        ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
        EXPECT_FALSE(pushed->chains[0].error);
        EXPECT_EQ(pushed->chains[0].chained, 1u);
    }
    const auto chain = whole_chain();
    EXPECT_EQ(chain.size(), 5u);
    EXPECT_EQ(own_sequence(laptop), 5);
    EXPECT_EQ(own_sequence(desktop), 4);  // took in #1 to #3, made #4; #5 is the laptop's
}

// An engine whose chain heads are read before another machine publishes:
// the two race for the same sequence.
class Racing : public FakeEngine {
public:
    Racing(std::shared_ptr<FakeFeed> feed, std::function<void()> meanwhile)
        : FakeEngine(std::move(feed)), meanwhile_(std::move(meanwhile)) {}
    FeedResult<bool> publish(const PublishedDocument& document) override {
        // The callback is cleared before it is called, so it runs once, ahead of the first row
        // sent through this engine; later calls go straight to the fake. By that point the
        // publisher has chosen its sequence, which makes the row it sends out of date.
        if (meanwhile_) std::exchange(meanwhile_, nullptr)();
        return FakeEngine::publish(document);
    }

private:
    std::function<void()> meanwhile_;
};

TEST_F(Chains, ARaceLostWaitsInTheOutboxAndPushChainsItAfterTheFeedsEntries) {
    publish_one(*store_, new_grant(*store_, -60s));
    // Brings the other store to #1, so that its publication during the race continues the chain as
    // #2 instead of being refused for being behind.
    auto taken =
        push_chains(*other_.store, feed_, **FakeEngine::connect(db_), {alice_.identity}, alice_signs(), now_ms_);
    ASSERT_TRUE(taken.has_value());
    const PublishedDocument theirs = new_grant(*other_.store, -50s);
    const PublishedDocument mine = new_grant(*store_, -40s);
    auto done = publish_to_feeds(
        *store_, {mine}, alice_signs(),
        [&](const FeedConfig&) -> FeedResult<std::unique_ptr<FeedEngine>> {
            // Both stores are at #1 when the publication starts. This one signs its document as
            // #2, and just before the row is written the other store publishes its own #2, so the
            // feed refuses the late one.
            return std::make_unique<Racing>(db_, [&] { EXPECT_FALSE(publish_one(*other_.store, theirs).error); });
        },
        now_ms_);
    ASSERT_TRUE(done.has_value());
    const FeedPublication& lost = done->front();
    ASSERT_TRUE(lost.error);
    EXPECT_TRUE(lost.error->is(FeedError::Kind::Conflict));
    EXPECT_NE(lost.error->message().find("nothing forks, the document waits in the outbox; `quorix feed push main`"),
              std::string::npos)
        << lost.error->message();
    EXPECT_EQ(waiting(*store_), 1u);
    // The head goes back from 2 to 1. Left at 2, it would claim an entry the feed never accepted,
    // and the other machine's #2 could not be taken in.
    EXPECT_EQ(own_sequence(*store_), 1);  // the entry that lost is withdrawn
    EXPECT_EQ(whole_chain().size(), 2u);

    auto pushed = push(*store_, alice_signs());
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(pushed->chains[0].taken_in, 1u);
    EXPECT_EQ(pushed->chains[0].chained, 1u);
    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(*chain[1].body, theirs.body);
    EXPECT_EQ(*chain[2].body, mine.body);
    EXPECT_EQ(waiting(*store_), 0u);
}

// Here the connection fails instead of the feed refusing, so the signed entry is not withdrawn:
// the outbox keeps it with its document and the store's head stays at 2. Compare the lost race,
// where the head returns to 1.
TEST_F(Chains, AnEntryKeptInTheOutboxIsDeliveredWithoutAKeyOrChainedAnewWhenTheFeedMovedOn) {
    publish_one(*store_, new_grant(*store_, -60s));
    ASSERT_TRUE(push(*other_.store, alice_signs()).has_value());
    // The connection breaks once the entry is signed: it is kept with it.
    const PublishedDocument mine = new_grant(*store_, -40s);
    auto done = publish_to_feeds(
        *store_, {mine}, alice_signs(),
        [&](const FeedConfig&) -> FeedResult<std::unique_ptr<FeedEngine>> {
            return std::make_unique<Racing>(db_, [&] { db_->fail_next(1); });
        },
        now_ms_);
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->front().error);
    EXPECT_TRUE(done->front().error->is(FeedError::Kind::Connection));
    auto outbox = read_outbox(*store_, feed_.name);
    ASSERT_TRUE(outbox.has_value());
    ASSERT_EQ(outbox->entries.size(), 1u);
    EXPECT_EQ(outbox->entries[0].document.issuer_seq, 2);
    EXPECT_EQ(own_sequence(*store_), 2);

    // Meanwhile the other machine published #2: the kept entry is refused...
    publish_one(*other_.store, new_grant(*other_.store, -50s));
    auto engine = FakeEngine::connect(db_);
    // This call has no signer, so it can only send the kept entry as it was signed. The feed
    // already has another #2, and the entry is refused rather than renumbered.
    auto delivered = deliver_outbox(*store_, feed_.name, **engine);
    ASSERT_TRUE(delivered.has_value());
    ASSERT_TRUE(delivered->error);
    EXPECT_TRUE(delivered->error->is(FeedError::Kind::Conflict));
    // ... and the keyed push takes #2 in and chains the document as #3.
    auto pushed = push(*store_, alice_signs());
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(pushed->chains[0].taken_in, 1u);
    // The kept #2 is dropped, the other machine's #2 is taken in, and the document gets a newly
    // signed entry #3. Its body is unchanged; only its place in the chain is new.
    EXPECT_EQ(pushed->chains[0].withdrawn, 1u);
    EXPECT_EQ(pushed->chains[0].chained, 1u);
    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(*chain[2].body, mine.body);
    EXPECT_EQ(waiting(*store_), 0u);
    EXPECT_EQ(own_sequence(*store_), 3);
}

TEST_F(Chains, WithoutAKeyADocumentIsPublishedUnchainedAndTheNextKeyedPushChainsIt) {
    const PublishedDocument document = new_grant(*store_, -30s);
    auto done = publish(*store_, {document}, SignerFor{});
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->front().error);
    EXPECT_EQ(done->front().added, 1u);
    EXPECT_EQ(done->front().chained, 0u);
    // Exactly one row: without a key there is neither an entry nor a checkpoint, but the document
    // still reaches the feed.
    ASSERT_EQ(db_->rows().size(), 1u);
    EXPECT_TRUE(db_->rows()[0].entry.empty());
    EXPECT_EQ(own_sequence(*store_), 0);

    // Without a key, push can only count the document as waiting, and all_done stays false so the
    // caller learns that work is left.
    auto unkeyed = push(*store_, SignerFor{});
    ASSERT_TRUE(unkeyed.has_value());
    EXPECT_EQ(unkeyed->chains[0].waiting_for_key, 1u);
    EXPECT_FALSE(unkeyed->all_done());
    EXPECT_TRUE(whole_chain().empty());

    auto keyed = push(*store_, alice_signs());
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(keyed->chains[0].chained, 1u);
    EXPECT_EQ(keyed->chains[0].waiting_for_key, 0u);
    EXPECT_TRUE(keyed->chains[0].checkpoint);
    EXPECT_TRUE(keyed->all_done());
    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(*chain[0].body, document.body);
}

// Nothing is published beforehand: push collects the documents from the store. On schema version 1
// it writes them without entries even though a key is at hand, and reports that through
// schema_unchained. After the change to version 2, the same call chains all three.
TEST_F(Chains, PushMigratesAnUnchainedFeed) {
    // A feed of schema version 1, pushed to as before.
    db_->set_schema_version(1);
    const PublishedDocument a = new_grant(*store_, -50s);
    const PublishedDocument b = new_grant(*store_, -40s);
    const PublishedDocument gone = revoke(*store_, a);
    auto old = push(*store_, alice_signs());
    ASSERT_TRUE(old.has_value()) << old.error().message();
    EXPECT_TRUE(old->schema_unchained);
    EXPECT_EQ(db_->rows().size(), 3u);
    // Migrated by its owner (`feed init`): the next push chains everything.
    db_->set_schema_version(2);
    auto pushed = push(*store_, alice_signs());
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(pushed->chains[0].chained, 3u);
    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 3u);
    // Certificates before the revocation.
    EXPECT_EQ(chain[2].kind, "revocation");
    EXPECT_EQ(*chain[2].body, gone.body);
    EXPECT_EQ(checkpoints(), 1u);
}

TEST_F(Chains, CheckpointStatesTheStoresHeadOrRefusesWhenTheFeedIsAhead) {
    auto engine = FakeEngine::connect(db_);
    // Nothing published yet: a checkpoint of sequence 0.
    auto empty = checkpoint_chains(*store_, feed_, **engine, {alice_.identity}, alice_signs(), now_ms_, false);
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_TRUE((*empty)[0].checkpoint);
    auto zero = read_checkpoint(*db_->rows().back().body);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->sequence, 0);
    // Without a chain here, an issuer is passed over unless named.
    auto none = checkpoint_chains(*store_, feed_, **engine, {mallory_.identity}, alice_signs(), now_ms_, true);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // A document published without the key is chained by the checkpoint.
    ASSERT_TRUE(publish(*store_, {new_grant(*store_, -30s)}, SignerFor{}).has_value());
    auto chained = checkpoint_chains(*store_, feed_, **engine, {alice_.identity}, alice_signs(), now_ms_, true);
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ((*chained)[0].chained, 1u);
    EXPECT_EQ((*chained)[0].head, 1);
    EXPECT_EQ(whole_chain().size(), 1u);

    // Without the key: not published, and said.
    auto unkeyed = checkpoint_chains(*store_, feed_, **engine, {alice_.identity}, SignerFor{}, now_ms_, true);
    ASSERT_TRUE(unkeyed.has_value());
    EXPECT_FALSE((*unkeyed)[0].checkpoint);
    ASSERT_TRUE((*unkeyed)[0].error);

    // The other machine cannot state a head it has not taken in.
    auto behind = checkpoint_chains(*other_.store, feed_, **engine, {alice_.identity}, alice_signs(), now_ms_, true);
    ASSERT_TRUE(behind.has_value());
    ASSERT_TRUE((*behind)[0].error);
    EXPECT_EQ((*behind)[0].error->message(),
              "feed main holds entry #1 of alice that this store has not taken in (published from another "
              "machine?); `quorix feed push main` takes them in first");
    EXPECT_FALSE((*behind)[0].checkpoint);

    // A feed behind the store gets its entries first.
    db_->replace("fake-feed-1", {});
    // The feed was emptied under the same identifier. Entry #1 goes back first and the checkpoint
    // after it, so the feed never states a head it does not hold.
    auto restored = checkpoint_chains(*store_, feed_, **engine, {alice_.identity}, alice_signs(), now_ms_, true);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ((*restored)[0].republished, 1u);
    EXPECT_TRUE((*restored)[0].checkpoint);
    EXPECT_EQ(whole_chain().size(), 1u);
}

TEST_F(Chains, AFeedCreatedAnewStartsANewChainAndADamagedLogIsRefused) {
    publish_one(*store_, new_grant(*store_, -50s));
    EXPECT_EQ(own_sequence(*store_), 1);
    db_->replace("fake-feed-2");
    FeedPublication done = publish_one(*store_, new_grant(*store_, -40s));
    EXPECT_FALSE(done.error) << done.error->message();
    // The new identifier makes this another feed, so the old #1 is not sent to it. The document
    // becomes #1 of a new chain, and the log read for this feed holds only that entry.
    EXPECT_EQ(done.restored, 0u);
    auto log = read_own_log(*store_, feed_.name, alice_.identity.id);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ(log->front().entry.feed_id, "fake-feed-2");
    EXPECT_EQ(log->front().entry.sequence, 1);

    // A log line edited is refused when read, naming the file and line.
    const auto path = store_->side_records_dir("feeds") / ("main." + alice_.identity.id.to_base32() + ".chain.log");
    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(text.empty());
    // Swapping between A and B guarantees that the character changes while the length stays the
    // same, so the damage lies within the line's content and not in the file's shape.
    text[text.size() - 3] = text[text.size() - 3] == 'A' ? 'B' : 'A';
    // The temporary stream is closed at the end of the statement, so the edited text is in the
    // file before the log is read again.
    std::ofstream(path, std::ios::trunc) << text;
    auto damaged = read_own_log(*store_, feed_.name, alice_.identity.id);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_NE(damaged.error().message().find(".chain.log line 1"), std::string::npos) << damaged.error().message();
    // A revocation made now still reaches the feed, and `feed push` names
    // the damaged log as that chain's fault, publishing the issuer's
    // documents unchained meanwhile.
    const PublishedDocument revocation = revoke(*store_, log->front().document);
    FeedPublication published = publish_one(*store_, revocation);
    EXPECT_FALSE(published.error);
    EXPECT_EQ(published.added, 1u);
    // The last row is the checkpoint, so the revocation is the one before it.
    EXPECT_EQ(*db_->rows()[db_->rows().size() - 2].body, revocation.body);  // then its checkpoint
    auto pushed = push(*store_, alice_signs());
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    ASSERT_TRUE(pushed->chains[0].error);
    EXPECT_TRUE(pushed->chains[0].error->is(FeedError::Kind::Store));
    EXPECT_NE(pushed->chains[0].error->message().find(".chain.log line 1"), std::string::npos);
    EXPECT_FALSE(pushed->all_done());
    // A head record that does not read: the document goes unchained, said.
    std::ofstream(store_->side_records_dir("feeds") / ("main." + alice_.identity.id.to_base32() + ".chain.toml"),
                  std::ios::trunc)
        << "sequence = 'x'\n";
    const PublishedDocument later = new_grant(*store_, -10s);
    FeedPublication unchained = publish_one(*store_, later);
    EXPECT_FALSE(unchained.error);
    EXPECT_EQ(unchained.added, 1u);
    EXPECT_EQ(unchained.chained, 0u);
    // The document did reach the feed, so error stays empty and the reason it has no entry is
    // given here instead. No checkpoint follows either, which makes the document the last row.
    ASSERT_TRUE(unchained.checkpoint_error);
    EXPECT_NE(unchained.checkpoint_error->message().find("published unchained"), std::string::npos);
    EXPECT_EQ(*db_->rows().back().body, later.body);
    EXPECT_TRUE(db_->rows().back().entry.empty());
}

TEST_F(Chains, WhileTheFeedIsAwayTheNextEntryIsSignedAndKeptForDeliveryWithoutTheKey) {
    publish_one(*store_, new_grant(*store_, -60s));
    db_->set_down(true);
    // Only the revocation is published; its certificate is filed in the store and goes no further,
    // so the chain ends with two entries and not three.
    const PublishedDocument revocation = revoke(*store_, new_grant(*store_, -50s));
    FeedPublication away = publish_one(*store_, revocation);
    ASSERT_TRUE(away.error);
    EXPECT_TRUE(away.error->is(FeedError::Kind::Connection));
    EXPECT_EQ(away.kept, 1u);
    auto outbox = read_outbox(*store_, feed_.name);
    ASSERT_TRUE(outbox.has_value());
    ASSERT_EQ(outbox->entries.size(), 1u);
    // With the feed unreachable, the sequence comes from the store's own head: #1 is known, so
    // this is signed as #2 straight away. Signing now is what lets a process without the key
    // deliver it later.
    EXPECT_EQ(outbox->entries[0].document.issuer_seq, 2);
    db_->set_down(false);
    // A follower on the person's machine delivers it, holding no key.
    auto engine = FakeEngine::connect(db_);
    auto delivered = deliver_outbox(*store_, feed_.name, **engine);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_FALSE(delivered->error);
    EXPECT_EQ(delivered->published, 1u);
    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(*chain[1].body, revocation.body);

    // Kept for a feed that was created anew since: delivered unchained.
    db_->set_down(true);
    const PublishedDocument later = new_grant(*store_, -40s);
    publish_one(*store_, later);
    db_->set_down(false);
    db_->replace("fake-feed-2");
    // The kept entry was signed for the first feed's identifier and has no place in the new feed's
    // chain. The document is delivered without it, and the feed ends with this one row and no
    // checkpoint.
    auto again = deliver_outbox(*store_, feed_.name, **FakeEngine::connect(db_));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->error);
    ASSERT_EQ(db_->rows().size(), 1u);
    EXPECT_EQ(*db_->rows()[0].body, later.body);
    EXPECT_TRUE(db_->rows()[0].entry.empty());
}

TEST_F(Chains, AServiceHostWithACheckpointSignersKeyVouchesOnlyForAWholeChain) {
    // The host follows the feed, trusting alice with svc as her checkpoint signer.
    Party svc("svc");
    ASSERT_TRUE(other_.store->add_public_identity(svc.identity).has_value());
    ASSERT_TRUE(add_trusted_issuer(*other_.store, alice_.did_key(), {svc.did_key()}).has_value());
    // Answers for svc alone, so this host can sign checkpoints but has no means of signing entries
    // in alice's name.
    const SignerFor svc_signs = [&](const identity::Identity& who) {
        return who.id == svc.identity.id ? &svc.key_pair : nullptr;
    };
    // The fallback values are chosen so that an error fails the test in both lines: false where
    // true is expected, true where false is expected.
    ASSERT_TRUE(is_checkpoint_signer(*other_.store, svc.identity).value_or(false));
    EXPECT_FALSE(is_checkpoint_signer(*other_.store, alice_.identity).value_or(true));
    publish_one(*store_, new_grant(*store_, -50s));
    publish_one(*store_, new_grant(*store_, -40s));

    auto engine = FakeEngine::connect(db_);
    // The host has read nothing from the feed in this test until now, yet the result states head
    // 2: the call reads the chain itself before signing. The resulting checkpoint has alice as its
    // issuer and svc as its signer.
    auto done = checkpoint_followed_chains(*other_.store, feed_, **engine, {svc.identity}, svc_signs, now_ms_ + 5000);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_FALSE((*done)[0].error) << (*done)[0].error->message();
    EXPECT_TRUE((*done)[0].checkpoint);
    EXPECT_EQ((*done)[0].head, 2);
    EXPECT_EQ((*done)[0].signed_by, "svc");
    auto checkpoint = read_checkpoint(*db_->rows().back().body);
    ASSERT_TRUE(checkpoint.has_value());
    EXPECT_EQ(checkpoint->signer_key, svc.did_key());
    EXPECT_EQ(checkpoint->issuer, alice_.did());
    EXPECT_EQ(checkpoint->sequence, 2);
    EXPECT_EQ(checkpoint->head, read_entry(whole_chain()[1].entry)->hash);

    // Entry #3's row gone before this host read it, while #4 arrives: the
    // chain is not whole here, and no checkpoint is signed.
    publish_one(*store_, new_grant(*store_, -35s));
    for (const auto& row : db_->rows()) {
        if (row.issuer_seq == 3 && !row.entry.empty()) {
            ASSERT_TRUE(db_->remove(row.seq));
        }
    }
    // Counted after #3's row is deleted and before #4 is added, so the loop at the end looks only
    // at rows written from here on.
    const std::size_t rows = db_->rows().size();
    publish_one(*store_, new_grant(*store_, -30s));
    auto broken = checkpoint_followed_chains(*other_.store, feed_, **engine, {svc.identity}, svc_signs, now_ms_ + 9000);
    ASSERT_TRUE(broken.has_value()) << broken.error().message();
    ASSERT_EQ(broken->size(), 1u);
    EXPECT_FALSE((*broken)[0].checkpoint);
    ASSERT_TRUE((*broken)[0].error);
    EXPECT_NE((*broken)[0].error->message().find("is not whole here"), std::string::npos)
        << (*broken)[0].error->message();
    // alice's own publication may add a checkpoint among these rows, so the check excludes only
    // one signed with svc's key.
    for (std::size_t i = rows; i < db_->rows().size(); ++i) {
        EXPECT_FALSE(db_->rows()[i].kind == "checkpoint" &&
                     read_checkpoint(*db_->rows()[i].body)->signer_key == svc.did_key());
    }
}

TEST_F(Chains, TwoPublicationsOfOneStoreAtOnceChainOneAfterTheOther) {
    publish_one(*store_, new_grant(*store_, -60s));
    db_->replace("fake-feed-1");  // behind: the first publication restores entry #1 first
    const PublishedDocument outer = new_grant(*store_, -50s);
    const PublishedDocument inner = new_grant(*store_, -40s);
    // While the outer publication restores #1, another process of this
    // store publishes: the outer's entry then follows the other's.
    auto done = publish_to_feeds(
        *store_, {outer}, alice_signs(),
        [&](const FeedConfig&) -> FeedResult<std::unique_ptr<FeedEngine>> {
            // The callback fires as the outer publication sends #1 again. It runs inside that call
            // and on the same store, so the inner publication completes first and takes #2.
            return std::make_unique<Racing>(db_, [&] { EXPECT_FALSE(publish_one(*store_, inner).error); });
        },
        now_ms_);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->front().error) << done->front().error->message();
    // The outer publication had read a head that is out of date by now, but it takes its sequence
    // after the restoring is done. It therefore follows the inner entry as #3 instead of claiming
    // #2 as well.
    EXPECT_EQ(done->front().chained, 1u);
    const auto chain = whole_chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(*chain[1].body, inner.body);
    EXPECT_EQ(*chain[2].body, outer.body);
    EXPECT_EQ(own_sequence(*store_), 3);
}

}  // namespace
