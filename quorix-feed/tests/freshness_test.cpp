// Freshness fails closed: a store with a feed is fresh only while every
// feed was confirmed within its bound, and anything that cannot be read
// counts as stale. A store without a feed is not concerned.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "quorix/feed/freshness.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace fs = std::filesystem;

// A fixed time in milliseconds, handed to staleness() in place of the real clock, so ages are
// exact to the millisecond and the expected texts do not depend on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;

class Freshness : public FeedStore {
protected:
    // Saves a new state holding nothing but this time, so whatever the earlier state held is
    // replaced. A failed ASSERT leaves only this helper; the calling test goes on.
    void confirm(const std::string& name, std::optional<std::int64_t> at) {
        FeedState state;
        state.confirmed_at_ms = at;
        ASSERT_TRUE(save_state(*store_, name, state).has_value());
    }
};

TEST_F(Freshness, AStoreWithoutFeedsIsNotConcerned) {
    EXPECT_EQ(staleness(*store_, kNow), std::nullopt);
    // Asked again with the clock left to the function, which must make no difference without a
    // feed.
    EXPECT_EQ(staleness(*store_), std::nullopt);
    // Asking must not create the directory as a side effect.
    EXPECT_FALSE(fs::exists(root_ / "feeds"));
    // Trusted issuers alone are no feed.
    trust_alice();
    EXPECT_EQ(staleness(*store_, kNow), std::nullopt);
}

TEST_F(Freshness, ReasonsSayWhichFeedAndHowOld) {
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"main", "host=db", 60s}).has_value());
    // No state has been saved yet, which counts as stale and not as fresh.
    EXPECT_EQ(staleness(*store_, kNow), "revocations from feed main were never confirmed");

    struct Case {
        std::int64_t confirmed;
        std::optional<std::string> reason;
    };
    // The limit itself is still fresh: an age of 60'000 ms passes and 60'001 ms does not. Reasons
    // show whole seconds, rounded down, so 60'001 reads as 60 s and 94'999 as 94 s. A confirmation
    // ahead of the clock is accepted at 1 s and refused at 61 s.
    const std::vector<Case> cases = {
        {kNow, std::nullopt},
        {kNow - 59'999, std::nullopt},
        {kNow - 60'000, std::nullopt},
        {kNow - 60'001, "revocations from feed main last confirmed 60 s ago; the limit is 60 s"},
        {kNow - 94'999, "revocations from feed main last confirmed 94 s ago; the limit is 60 s"},
        {kNow - 86'400'000, "revocations from feed main last confirmed 86400 s ago; the limit is 60 s"},
        {kNow + 1'000, std::nullopt},  // clocks differ a little
        {kNow + 61'000,
         "revocations from feed main were last confirmed 61 s ahead of this machine's clock; the limit is 60 s"},
    };
    for (const auto& c : cases) {
        // Shows the offset in milliseconds if a case fails; negative means in the past.
        SCOPED_TRACE(c.confirmed - kNow);
        confirm("main", c.confirmed);
        EXPECT_EQ(staleness(*store_, kNow), c.reason);
    }
}

TEST_F(Freshness, TheFirstStaleFeedByNameIsNamed) {
    // Added out of order, with different limits, so that neither the order of adding nor the
    // greatest age can pass for the order by name.
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"b", "host=db", 10s}).has_value());
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"a", "host=db", 300s}).has_value());
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"c", "host=db", 10s}).has_value());
    // The oldest confirmation of the three, yet fresh: 100 s is within the 300 s of this feed.
    confirm("a", kNow - 100'000);
    confirm("b", kNow - 20'000);
    confirm("c", kNow - 30'000);
    // Both b (20 s) and c (30 s) are over their limit of 10 s. c is staler, but b comes first by
    // name.
    EXPECT_EQ(staleness(*store_, kNow), "revocations from feed b last confirmed 20 s ago; the limit is 10 s");
    confirm("b", kNow);
    EXPECT_EQ(staleness(*store_, kNow), "revocations from feed c last confirmed 30 s ago; the limit is 10 s");
    confirm("c", kNow);
    EXPECT_EQ(staleness(*store_, kNow), std::nullopt);
}

TEST_F(Freshness, WhatCannotBeReadIsStale) {
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"main", "host=db", 60s}).has_value());
    confirm("main", kNow);
    // Fresh before anything is spoilt, so a reason found later comes from the spoiling.
    ASSERT_EQ(staleness(*store_, kNow), std::nullopt);
    const fs::path feeds = root_ / "feeds";
    // One way to make a file or directory unusable, and the step that undoes it, so that the next
    // case starts from a fresh store.
    struct Case {
        const char* label;
        std::function<void()> spoil;
        std::function<void()> mend;
        const char* names;  // what the reason must name
    };
    // The lambdas refer to this test's locals and run only inside it. Mending the feed record
    // writes the url alone, without the 60 s bound; the confirmation dates from kNow itself, so
    // its age is 0.
    const std::vector<Case> cases = {
        {"state not TOML", [&] { std::ofstream(feeds / "main.state.toml") << "confirmed_at_ms = ["; },
         [&] { confirm("main", kNow); }, "main.state.toml"},
        {"state of another type", [&] { std::ofstream(feeds / "main.state.toml") << "confirmed_at_ms = \"now\"\n"; },
         [&] { confirm("main", kNow); }, "main.state.toml"},
        {"state a directory",
         [&] {
             // The file has to go first, because a directory cannot be created under a name that
             // is taken by a file.
             fs::remove(feeds / "main.state.toml");
             fs::create_directory(feeds / "main.state.toml");
         },
         [&] {
             // Removes the empty directory, so that the state can be saved as a regular file
             // again.
             fs::remove(feeds / "main.state.toml");
             confirm("main", kNow);
         },
         "main.state.toml"},
        {"state writable by others", [&] { ::chmod((feeds / "main.state.toml").c_str(), 0666); },
         [&] { ::chmod((feeds / "main.state.toml").c_str(), 0644); }, "main.state.toml"},
        {"feed record with an unknown key",
         [&] { std::ofstream(feeds / "main.feed.toml", std::ios::app) << "x = 1\n"; },
         [&] { std::ofstream(feeds / "main.feed.toml", std::ios::trunc) << "url = \"host=db\"\n"; }, "main.feed.toml"},
        {"feeds writable by others", [&] { ::chmod(feeds.c_str(), 0777); }, [&] { ::chmod(feeds.c_str(), 0755); },
         "feeds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.spoil();
        const auto reason = staleness(*store_, kNow);
        // Without a reason there is nothing to dereference below, so the test ends here and the
        // remaining cases are not run.
        ASSERT_TRUE(reason.has_value());
        EXPECT_NE(reason->find("cannot be confirmed"), std::string::npos) << *reason;
        EXPECT_NE(reason->find(c.names), std::string::npos) << *reason;
        c.mend();
        // Confirms that the mending worked; otherwise the next case could pass because of the
        // damage left by this one.
        EXPECT_EQ(staleness(*store_, kNow), std::nullopt);
    }
}

// On a chained feed freshness is per issuer: each reason names the issuer,
// the feed and the sequence, another issuer's grants are untouched, and what
// holds back every grant still does.
TEST_F(Freshness, AChainedFeedIsFreshPerIssuer) {
    trust_alice();
    // Known to the store but not trusted, so carol must not affect the store-wide answers below.
    ASSERT_TRUE(store_->add_public_identity(Party("carol").identity).has_value());
    ASSERT_TRUE(add_feed(*store_, FeedConfig{"main", "host=db", 60s}).has_value());
    const std::string alice = "issuer alice (" + alice_.did() + ") on feed main: ";
    // Builds alice's chain with entries applied up to 9 and a checkpoint at 9, the #9 that the
    // reasons quote. Without a checkpoint time the signer is left empty too.
    const auto chain = [&](std::optional<std::int64_t> checkpoint, std::string broken = "") {
        IssuerChain c{alice_.did(),
                      9,
                      "blake3:" + std::string(64, 'a'),
                      20,
                      9,
                      checkpoint,
                      checkpoint ? alice_.did_key() : "",
                      21,
                      std::move(broken),
                      false};
        return c;
    };
    struct Case {
        const char* label;
        FeedState state;
        std::optional<std::string> alice;  // the reason for alice's grants
    };
    // The good state from which the others are made, most by changing a single thing. It has no
    // confirmation time: on a chained feed the checkpoint, here 10 s old, decides.
    FeedState whole;
    whole.chained = true;
    whole.chains = {chain(kNow - 10000)};
    FeedState broken = whole;
    broken.chains = {chain(kNow - 10000, "entry #6 is missing (the feed holds #7 to #9)")};
    FeedState no_checkpoint = whole;
    no_checkpoint.chains = {chain(std::nullopt)};
    // The feed is chained but holds no chain for alice, which must give the same answer as a chain
    // without a checkpoint.
    FeedState untracked = whole;
    untracked.chains.clear();
    FeedState old = whole;
    old.chains = {chain(kNow - 94000)};
    FeedState ahead = whole;
    // 40 s ahead is within the feed's 60 s bound, yet refused: the limit for a checkpoint ahead of
    // the clock is 30 s here.
    ahead.chains = {chain(kNow + 40000)};
    // The chain is still whole and its checkpoint recent, so the denial comes from the unkept
    // revocation alone.
    FeedState unkept = whole;
    unkept.unkept = "the revocation of X in row 4 cannot be kept: full";
    FeedState unchained_old;  // the database's word, as before
    unchained_old.confirmed_at_ms = kNow - 94000;
    // Confirmed 940 s ago, far past the 60 s bound, and still expected to be fresh because of the
    // checkpoint.
    FeedState chained_unconfirmed = whole;  // the database's clock counts no longer
    chained_unconfirmed.confirmed_at_ms = kNow - 940000;
    const std::vector<Case> cases = {
        {"whole and checkpointed", whole, std::nullopt},
        {"chained, never confirmed by the database", chained_unconfirmed, std::nullopt},
        {"broken", broken, alice + "entry #6 is missing (the feed holds #7 to #9)"},
        {"no checkpoint yet", no_checkpoint, alice + "has no checkpoint yet"},
        {"never seen", untracked, alice + "has no checkpoint yet"},
        {"checkpoint too old", old, alice + "last checkpoint (#9) is 94 s old; the limit is 60 s"},
        {"checkpoint ahead", ahead,
         alice + "last checkpoint (#9) is dated 40 s ahead of this host's clock; the limit is 30 s"},
        {"unkept", unkept,
         "revocations from feed main are not all kept in this store (the revocation of X in row 4 cannot be kept: "
         "full); no grant is honoured until they are"},
        {"unchained", unchained_old, "revocations from feed main last confirmed 94 s ago; the limit is 60 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(save_state(*store_, "main", c.state).has_value());
        EXPECT_EQ(staleness(*store_, kNow, alice_.identity.id), c.alice);
        EXPECT_EQ(staleness(*store_, kNow), c.alice) << "the store-wide question: alice is the only trusted issuer";
        // Two things hold back every grant: a revocation that was not kept, and a feed without
        // chains that is stale. A broken chain or an old checkpoint concerns its issuer only, so
        // the question about every grant then gives no reason.
        const bool every = !c.state.unkept.empty() || !c.state.chained;
        EXPECT_EQ(staleness_of_every_grant(*store_, kNow), every ? c.alice : std::nullopt);
        // An issuer not trusted here has no chain followed on a chained feed.
        const auto other = staleness(*store_, kNow, mallory_.identity.id);
        // An issuer outside the trust list gets this reason even where alice is fresh, since no
        // chain vouches for it.
        if (c.state.chained && c.state.unkept.empty()) {
            EXPECT_EQ(other, "issuer " + mallory_.did() +
                                 " on feed main: not a trusted issuer of this store, and only trusted issuers' "
                                 "chains are followed");
        } else {
            // With an unkept revocation or an unchained feed the reason does not depend on the
            // issuer, so mallory gets the same text as alice.
            EXPECT_EQ(other, c.alice);
        }
    }
}

}  // namespace
