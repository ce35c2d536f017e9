// The feed in memory that the host and publisher tests use: what it offers
// a test playing the database's owner does what it says. (That it answers
// as PostgreSQL does is checked beside the PostgreSQL engine.)

#include "fake_engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorix::feed::test {
namespace {

constexpr const char* kAlice = "did:quorix:alice";

PublishedDocument entry(std::int64_t seq, std::string body) {
    PublishedDocument d{DocumentKind::Revocation, "R" + std::to_string(seq), kAlice, "", std::move(body)};
    d.issuer = kAlice;
    d.issuer_seq = seq;
    d.entry = "entry " + std::to_string(seq);
    d.entry_hash = "h" + std::to_string(seq);
    return d;
}

std::vector<std::string> bodies(const std::vector<FeedRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(std::to_string(row.seq) + ":" + row.body.value_or("-"));
    return out;
}

TEST(FakeFeed, TheOwnersChangesDoWhatTheySay) {
    auto feed = std::make_shared<FakeFeed>();
    auto engine = FakeEngine::connect(feed);
    ASSERT_TRUE(engine.has_value());
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ((*engine)->publish(entry(i, "b" + std::to_string(i))), FeedResult<bool>(true));

    EXPECT_TRUE(feed->remove(2));
    EXPECT_FALSE(feed->remove(2));
    EXPECT_TRUE(feed->replace_body(3, "forged"));
    EXPECT_TRUE(feed->swap_rows(1, 4));
    EXPECT_FALSE(feed->swap_rows(1, 99));
    EXPECT_TRUE(feed->replace_entry(1, "entry x", "hx"));
    auto rows = (*engine)->rows_after(0, 10, 100);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(bodies(*rows), (std::vector<std::string>{"1:b4", "3:forged", "4:b1"}));
    EXPECT_EQ((*rows)[0].issuer_seq, 4);
    EXPECT_EQ((*rows)[0].entry, "entry x");
    EXPECT_EQ((*rows)[1].body_sha256, FakeFeed::sha256_hex("forged"));
    // The heads are the trigger's, untouched by the owner's changes.
    auto heads = (*engine)->chain_heads();
    ASSERT_TRUE(heads.has_value());
    ASSERT_EQ(heads->size(), 1u);
    EXPECT_EQ((*heads)[0].entry_seq, 4);
    EXPECT_EQ((*heads)[0].entry_hash, "h4");
    auto chain = (*engine)->chain_rows(kAlice, 0, 0, 10, 100);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(bodies(*chain), (std::vector<std::string>{"4:b1", "3:forged", "1:b4"}));

    feed->set_chain_head(ChainHead{kAlice, 9, "h9", 0});
    EXPECT_EQ((*engine)->chain_heads()->at(0).entry_seq, 9);
    feed->erase_chain_head(kAlice);
    EXPECT_TRUE((*engine)->chain_heads()->empty());

    // A feed not migrated: no chains seen, none taken, until init_schema.
    feed->set_schema_version(1);
    EXPECT_EQ((*engine)->schema_version(), FeedResult<int>(1));
    EXPECT_TRUE((*engine)->chain_rows(kAlice, 0, 0, 10, 100)->empty());
    EXPECT_EQ((*engine)->rows_after(0, 10, 100)->at(0).issuer, "");
    auto refused = (*engine)->publish(entry(5, "b5"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "feed schema 1 has no chains: run `quorix feed init` as its owner");
    ASSERT_TRUE((*engine)->init_schema().has_value());
    EXPECT_EQ((*engine)->schema_version(), FeedResult<int>(kSchemaVersion));
    EXPECT_EQ((*engine)->publish(entry(5, "b5")), FeedResult<bool>(true));
    EXPECT_EQ((*engine)->chain_heads()->at(0).entry_seq, 5);
}

}  // namespace
}  // namespace quorix::feed::test
