// Publishing: a stored certificate and its revocation become rows that a
// follower decodes; pushing a store publishes everything once, certificates
// before revocations, and passes over files that cannot be exported.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "feed_fixture.hpp"
#include "quorix/feed/publish.hpp"
#include "quorix/feed/sync.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace canonical = quorix::canonical;

class Publish : public FeedStore {
protected:
    std::string file(const quorix::Json& certificate) {
        auto prepared = canonical::prepare_import(text_of(certificate));
        EXPECT_TRUE(prepared.has_value());
        auto imported = canonical::import_certificate(*store_, std::move(*prepared));
        EXPECT_TRUE(imported.has_value());
        return id_of(certificate).to_base32();
    }
    void revoke(const quorix::Json& certificate) {
        auto prepared = canonical::prepare_revocation(revocation_of(alice_, id_of(certificate)));
        ASSERT_TRUE(prepared.has_value());
        auto imported = canonical::import_revocation(*store_, std::move(*prepared));
        ASSERT_TRUE(imported.has_value());
        ASSERT_EQ(imported->outcome, canonical::RevocationImport::Outcome::Applied);
    }
    // The row a follower reads for a published document.
    static FeedRow as_row(const PublishedDocument& document) {
        return FeedRow{7,
                       std::string(kind_name(document.kind)),
                       document.stored_id,
                       document.delegator,
                       document.delegate,
                       static_cast<std::int64_t>(document.body.size()),
                       document.body,
                       "",
                       ""};
    }
};

TEST_F(Publish, DocumentsCarryTheirColumnsAndDecode) {
    const quorix::Json ours = grant(alice_, bot_);
    const std::string id = file(ours);
    auto certificate = certificate_document(*store_, id);
    ASSERT_TRUE(certificate.has_value()) << certificate.error().message();
    EXPECT_EQ(certificate->kind, DocumentKind::Certificate);
    EXPECT_EQ(certificate->stored_id, id);
    EXPECT_EQ(certificate->delegator, alice_.did());
    EXPECT_EQ(certificate->delegate, bot_.did());
    EXPECT_EQ(certificate->body, *store_->read_delegation(id));
    EXPECT_TRUE(decode_row(as_row(*certificate)).has_value());

    auto not_revoked = revocation_document(*store_, id);
    ASSERT_FALSE(not_revoked.has_value());
    EXPECT_TRUE(not_revoked.error().is(FeedError::Kind::NotFound));
    revoke(ours);
    auto revocation = revocation_document(*store_, id);
    ASSERT_TRUE(revocation.has_value()) << revocation.error().message();
    EXPECT_EQ(revocation->kind, DocumentKind::Revocation);
    EXPECT_EQ(revocation->stored_id, id);
    EXPECT_EQ(revocation->delegator, alice_.did());
    EXPECT_EQ(revocation->delegate, bot_.did());
    EXPECT_EQ(revocation->body, *store_->read_revocation(id));
    EXPECT_TRUE(decode_row(as_row(*revocation)).has_value());

    auto missing = certificate_document(*store_, "NOSUCHGRANT");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(FeedError::Kind::NotFound));
}

TEST_F(Publish, PushPublishesEverythingOnceAndAFollowerGetsIt) {
    const quorix::Json kept = grant(alice_, bot_, -10s);
    const quorix::Json withdrawn = grant(alice_, bot_, -20s);
    file(kept);
    file(withdrawn);
    revoke(withdrawn);
    // A file that is no certificate is passed over, named.
    std::ofstream(root_ / "delegations" / "broken.json") << "{\"not\": \"a certificate\"}";

    auto db = std::make_shared<FakeFeed>();
    auto engine = FakeEngine::connect(db);
    ASSERT_TRUE(engine.has_value());
    auto report = push(*store_, **engine);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->certificates, 2u);
    EXPECT_EQ(report->revocations, 1u);
    EXPECT_EQ(report->already, 0u);
    ASSERT_EQ(report->skipped.size(), 1u);
    EXPECT_EQ(report->skipped[0].rfind("broken: ", 0), 0u) << report->skipped[0];
    EXPECT_EQ(db->head(), 3);

    auto again = push(*store_, **engine);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->certificates, 0u);
    EXPECT_EQ(again->revocations, 0u);
    EXPECT_EQ(again->already, 3u);
    EXPECT_EQ(db->head(), 3);

    // Another host, trusting alice and knowing bot, catches up: the
    // revocation comes after its certificate and applies at once.
    const std::filesystem::path other_root = root_.string() + "-other";
    auto other = quorix::identity::IdentityStore::open(other_root);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->add_public_identity(bot_.identity).has_value());
    ASSERT_TRUE(add_trusted_issuer(*other, alice_.did_key()).has_value());
    std::vector<RowOutcome> outcomes;
    CatchUpOptions options;
    options.on_row = [&](const RowOutcome& outcome) { outcomes.push_back(outcome); };
    auto caught = catch_up(*other, feed_, **engine, options);
    ASSERT_TRUE(caught.has_value()) << caught.error().message();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[2].kind, "revocation");
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.action, RowOutcome::Action::Applied) << outcome.reason;
    EXPECT_TRUE(other->is_revoked_locally(id_of(withdrawn).to_base32()));
    EXPECT_FALSE(other->is_revoked_locally(id_of(kept).to_base32()));
    std::filesystem::remove_all(other_root);
}

TEST_F(Publish, PushStopsWhenTheFeedCannotBeReached) {
    file(grant(alice_, bot_));
    auto db = std::make_shared<FakeFeed>();
    auto engine = FakeEngine::connect(db);
    ASSERT_TRUE(engine.has_value());
    db->fail_next(1);
    auto report = push(*store_, **engine);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().is(FeedError::Kind::Connection));
    EXPECT_EQ(db->head(), 0);
}

}  // namespace
