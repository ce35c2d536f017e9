// Feed records, their state and the trusted issuers: what is written reads
// back, what cannot be used is refused, and a record that was tampered with
// is an error naming its file.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "quorix/feed/config.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace fs = std::filesystem;
using Kind = FeedError::Kind;

// Gives the tests a way past the store's own writers: the files made here hold text that add_feed
// and save_state would not produce, so the load functions have to judge it themselves. The store
// under test is store_, and root_ is the directory in which its files are looked for.
class FeedConfigTest : public FeedStore {
protected:
    // A feed named x is kept here as x.feed.toml and x.state.toml, beside the one
    // trusted-issuers.toml. The tests spell these names out, so a change of layout in the store
    // has to be followed here.
    fs::path feeds_dir() const { return root_ / "feeds"; }
    // The directory is made first because an ofstream does not create one. Truncating lets a case
    // replace a file written just before it, and the temporary stream closes at the end of its
    // statement, so the text is in the file before the caller loads it.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(feeds_dir());
        std::ofstream(feeds_dir() / name, std::ios::trunc) << text;
    }
};

TEST_F(FeedConfigTest, FeedsRoundTripAndAreListedByName) {
    auto none = list_feeds(*store_);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // Added in the order b, a and expected back as a, b, so a listing in order of insertion would
    // fail. Between them the two records cover both forms of a conninfo, keywords and a URI, and a
    // name with a dash and one with an underscore.
    FeedConfig b{"b-feed", "host=db1 dbname=quorix sslmode=verify-full", 90s};
    FeedConfig a{"a_feed", "postgresql://reader@db2:5433/q?target_session_attrs=any", 1s};
    ASSERT_TRUE(add_feed(*store_, b).has_value());
    ASSERT_TRUE(add_feed(*store_, a).has_value());
    auto listed = list_feeds(*store_);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "a_feed");
    EXPECT_EQ((*listed)[0].url, a.url);
    EXPECT_EQ((*listed)[0].max_staleness, 1s);
    EXPECT_EQ((*listed)[1].name, "b-feed");
    EXPECT_EQ((*listed)[1].max_staleness, 90s);

    // A name is taken once: the second add differs in url and staleness, and must neither replace
    // nor merge with the stored record.
    auto again = add_feed(*store_, FeedConfig{"a_feed", "host=other", 60s});
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(Kind::Exists));
    EXPECT_EQ(load_feed(*store_, "a_feed")->url, a.url);  // the first stays

    // The members are given by position, so this list must follow the order in FeedState. The two
    // times differ by 123 ms, which would show if they were swapped on the way, and the quotes in
    // the last text have to survive the TOML.
    FeedState state{
        "feed-id-1", 42, 1700000000123, 1700000000000, 3, std::string(64, 'a'), "row 43 \"cannot be kept\""};
    ASSERT_TRUE(save_state(*store_, "a_feed", state).has_value());
    auto read = load_state(*store_, "a_feed");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->feed_id, "feed-id-1");
    EXPECT_EQ(read->cursor, 42);
    EXPECT_EQ(read->confirmed_at_ms, 1700000000123);
    EXPECT_EQ(read->reconciled_at_ms, 1700000000000);
    EXPECT_EQ(read->refused, 3u);
    EXPECT_EQ(read->body_sha256, std::string(64, 'a'));
    EXPECT_EQ(read->unkept, "row 43 \"cannot be kept\"");
    // A state saved without chains must read back as unchained, not as chained with an empty list.
    EXPECT_FALSE(read->chained);
    EXPECT_TRUE(read->chains.empty());

    // The chains of the trusted issuers, each member as it was.
    const Party alice("alice");
    const Party bob("bob");
    // An unbroken chain: entry #9 is applied and the checkpoint also names 9, so every checkpoint
    // member is filled. The rows 77 and 78 differ so that the row of the entry and the row of the
    // checkpoint cannot be mixed up unnoticed.
    IssuerChain whole{alice.did(), 9,    "blake3:" + std::string(64, 'b'), 77, 9, 1700000000000, alice.did_key(), 78,
                      "",          false};
    // The opposite case: no checkpoint was seen, so its time must come back as absent and not as
    // 0, and its signer as empty. The reason for the break and the contradicted flag must survive
    // too, or a reload would make the chain look whole again.
    IssuerChain broken{bob.did(), 5, "blake3:" + std::string(64, 'c'),
                       40,        0, std::nullopt,
                       "",        0, "entry #6 is missing (the feed holds #7 to #9)",
                       true};
    state.chained = true;
    state.chains = {whole, broken};
    // Saved over the earlier state of the same feed: a second save replaces the file, where a
    // second add_feed is refused.
    ASSERT_TRUE(save_state(*store_, "a_feed", state).has_value());
    auto chained = load_state(*store_, "a_feed");
    ASSERT_TRUE(chained.has_value()) << chained.error().message();
    EXPECT_TRUE(chained->chained);
    ASSERT_EQ(chained->chains.size(), 2u);
    // Compared by position, so the order of the chains is part of what must be kept. The size was
    // asserted above, which keeps both indexes in range.
    for (std::size_t i = 0; i < 2; ++i) {
        const IssuerChain& want = state.chains[i];
        const IssuerChain& got = chained->chains[i];
        EXPECT_EQ(got.issuer, want.issuer);
        EXPECT_EQ(got.applied, want.applied);
        EXPECT_EQ(got.applied_hash, want.applied_hash);
        EXPECT_EQ(got.after_row, want.after_row);
        EXPECT_EQ(got.checkpoint_seq, want.checkpoint_seq);
        EXPECT_EQ(got.checkpoint_time_ms, want.checkpoint_time_ms);
        EXPECT_EQ(got.checkpoint_signer, want.checkpoint_signer);
        EXPECT_EQ(got.checkpoint_row, want.checkpoint_row);
        EXPECT_EQ(got.broken, want.broken);
        EXPECT_EQ(got.contradicted, want.contradicted);
    }
    // This feed never had a state saved. That is no error: it starts at cursor 0 and without a
    // confirmation, which is told apart from one confirmed at time 0.
    auto fresh = load_state(*store_, "b-feed");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->cursor, 0);
    EXPECT_FALSE(fresh->confirmed_at_ms.has_value());

    ASSERT_TRUE(remove_feed(*store_, "a_feed").has_value());
    EXPECT_FALSE(fs::exists(feeds_dir() / "a_feed.state.toml"));  // its state goes with it
    // Removing is not idempotent: a second removal says NotFound, so a mistyped name does not pass
    // for a success.
    auto gone = remove_feed(*store_, "a_feed");
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is(Kind::NotFound));
    auto missing = load_feed(*store_, "a_feed");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(Kind::NotFound));
    // The other feed is untouched by the removal.
    EXPECT_EQ(list_feeds(*store_)->size(), 1u);
}

TEST_F(FeedConfigTest, UnusableFeedsAreRefused) {
    // Each record has one thing wrong and is otherwise usable, so the refusal can be put down to
    // that one thing. The 65-character name is one over the limit, and a password is looked for in
    // both the URI and the keyword form.
    const std::vector<FeedConfig> cases = {
        {"", "host=db", 60s},
        {"-leading", "host=db", 60s},
        {"with space", "host=db", 60s},
        {"dot.ted", "host=db", 60s},
        {"../up", "host=db", 60s},
        {std::string(65, 'a'), "host=db", 60s},
        {"ok", "postgresql://reader:secret@db/quorix", 60s},  // a password is never written into a store
        {"ok", "host=db password=secret", 60s},
        {"ok", "host='unterminated", 60s},
        {"ok", "host=db", 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.url);
        auto added = add_feed(*store_, c);
        ASSERT_FALSE(added.has_value());
        EXPECT_TRUE(added.error().is(Kind::InvalidArgument)) << added.error().message();
    }
    // Checked after all the cases: a refused add must leave no record behind.
    EXPECT_TRUE(list_feeds(*store_)->empty());
    // The other side of the limit: 64 characters are accepted where 65 were refused above.
    EXPECT_TRUE(check_feed_name(std::string(64, 'a')).has_value());
}

TEST_F(FeedConfigTest, TamperedRecordsAreErrorsNamingTheirFile) {
    // The start of a chain table. By the rules of TOML the lines a case appends belong to this
    // same table, so they become members of a chain that already has its issuer.
    const std::string kChain =
        "[[chain]]\nissuer = \"did:quorix:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n";
    struct Case {
        const char* label;
        std::string file;
        std::string text;
    };
    // Beyond wrong types and unknown keys, the chain cases hold rules between members: an applied
    // entry and its hash come together or not at all, a checkpoint may not be ahead of the applied
    // entry (2 over 1 is refused), a signer needs a time, and an issuer has one chain at most.
    const std::vector<Case> cases = {
        {"not TOML", "x.feed.toml", "url = \n"},
        {"unknown key", "x.feed.toml", "url = \"host=db\"\npassword = \"secret\"\n"},
        {"wrong type", "x.feed.toml", "url = 5\n"},
        {"no url", "x.feed.toml", "max_staleness_seconds = 60\n"},
        {"staleness zero", "x.feed.toml", "url = \"host=db\"\nmax_staleness_seconds = 0\n"},
        {"staleness text", "x.feed.toml", "url = \"host=db\"\nmax_staleness_seconds = \"60\"\n"},
        {"publish only text", "x.feed.toml", "url = \"host=db\"\npublish_only = \"yes\"\n"},
        {"state unknown key", "x.state.toml", "cursor = 1\nextra = 1\n"},
        {"state negative cursor", "x.state.toml", "cursor = -4\n"},
        {"state cursor text", "x.state.toml", "cursor = \"4\"\n"},
        {"state confirmation float", "x.state.toml", "confirmed_at_ms = 1.5\n"},
        {"state digest short", "x.state.toml", "cursor = 1\nbody_sha256 = \"abc\"\n"},
        {"state digest upper case", "x.state.toml", "cursor = 1\nbody_sha256 = \"" + std::string(64, 'A') + "\"\n"},
        {"state digest number", "x.state.toml", "cursor = 1\nbody_sha256 = 5\n"},
        {"state chained text", "x.state.toml", "chained = \"yes\"\n"},
        {"state chain not a list", "x.state.toml", "chain = 5\n"},
        {"state chain unknown key", "x.state.toml", kChain + "applied = 0\nextra = 1\n"},
        {"state chain without issuer", "x.state.toml", "[[chain]]\napplied = 0\n"},
        {"state chain issuer not a did", "x.state.toml", "[[chain]]\nissuer = \"alice\"\n"},
        {"state chain negative", "x.state.toml", kChain + "applied = -1\n"},
        {"state chain hash without entry", "x.state.toml",
         kChain + "applied_hash = \"blake3:0000000000000000000000000000000000000000000000000000000000000000\"\n"},
        {"state chain entry without hash", "x.state.toml", kChain + "applied = 3\n"},
        {"state chain bad hash", "x.state.toml", kChain + "applied = 1\napplied_hash = \"blake3:xyz\"\n"},
        {"state chain checkpoint ahead", "x.state.toml",
         kChain + "applied = 1\napplied_hash = "
                  "\"blake3:0000000000000000000000000000000000000000000000000000000000000000\"\ncheckpoint_seq = 2\n"},
        {"state chain signer without time", "x.state.toml",
         kChain + "checkpoint_signer = \"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK\"\n"},
        {"state chain twice", "x.state.toml", kChain + kChain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from an empty directory, or a bad state file would still be there for
        // the next one.
        fs::remove_all(feeds_dir());
        // A usable feed record is written first so that a state case has its feed. In a feed case
        // the next line overwrites it, as both go to the same name.
        write("x.feed.toml", "url = \"host=db\"\n");
        write(c.file, c.text);
        auto feed = load_feed(*store_, "x");
        auto state = load_state(*store_, "x");
        const FeedError& error = c.file == "x.feed.toml" ? feed.error() : state.error();
        ASSERT_FALSE(c.file == "x.feed.toml" ? feed.has_value() : state.has_value());
        // The fault lies in the store's own file and not in what the caller passed, so it is Store
        // and not InvalidArgument.
        EXPECT_TRUE(error.is(Kind::Store));
        EXPECT_NE(error.message().find((feeds_dir() / c.file).string()), std::string::npos) << error.message();
        // One unreadable feed record fails the whole listing. Leaving it out instead would make a
        // configured feed disappear without a word.
        if (c.file == "x.feed.toml") {
            EXPECT_FALSE(list_feeds(*store_).has_value());
        }
    }
}

TEST_F(FeedConfigTest, RecordsAreWrittenAsTomlWithEveryTextEscaped) {
    // A conninfo may hold quotes, backslashes and any character.
    FeedConfig odd{"odd", "host=db application_name='a \\' \"b\"' options='-c x=\t'", 60s};
    // The value holds a backslash before a quote, double quotes and a tab. It must be accepted as
    // a conninfo and then come back from the TOML byte for byte.
    ASSERT_TRUE(add_feed(*store_, odd).has_value());
    auto read = load_feed(*store_, "odd");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->url, odd.url);
    FeedState state;
    // A raw newline would end a one-line TOML string, and a bare quote would close it early, so
    // each has to be escaped on writing.
    state.feed_id = "id \"with\" \\ and \n newline";
    ASSERT_TRUE(save_state(*store_, "odd", state).has_value());
    EXPECT_EQ(load_state(*store_, "odd")->feed_id, state.feed_id);
    // The struct keyword is needed because a function of the same name hides the type.
    struct ::stat st {};
    ASSERT_EQ(::stat((feeds_dir() / "odd.feed.toml").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Others may read the record,
    // which goes together with the rule that a url with a password is refused.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FeedConfigTest, TrustedIssuersByNameOrDidKey) {
    // A name is looked up among the identities of the store. What was typed stays as the label,
    // while the key and the did are taken from the identity found.
    auto by_name = add_trusted_issuer(*store_, "alice");
    ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
    EXPECT_EQ(by_name->label, "alice");
    EXPECT_EQ(by_name->did_key, alice_.did_key());
    EXPECT_EQ(by_name->identity, alice_.did());

    // This party is not in the store, so only its key can be given, and the key then serves as the
    // label too.
    const Party outsider("outsider");
    auto by_key = add_trusted_issuer(*store_, outsider.did_key());
    ASSERT_TRUE(by_key.has_value()) << by_key.error().message();
    EXPECT_EQ(by_key->label, outsider.did_key());
    EXPECT_EQ(by_key->identity, outsider.did());  // derived from the key

    // The same key again, by either road.
    for (const std::string& who : {std::string("alice"), alice_.did_key(), outsider.did_key()}) {
        // The comparison is by key and not by label: alice was trusted by name, and giving her
        // did:key still finds her.
        auto again = add_trusted_issuer(*store_, who);
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().is(Kind::Exists));
    }
    // A name the store does not know, a did:key that does not parse, and nothing at all. These are
    // the caller's mistakes, hence InvalidArgument and not NotFound.
    for (const std::string& who : {std::string("nobody"), std::string("did:key:z6MkNotAKey"), std::string("")}) {
        auto bad = add_trusted_issuer(*store_, who);
        ASSERT_FALSE(bad.has_value());
        EXPECT_TRUE(bad.error().is(Kind::InvalidArgument)) << bad.error().message();
    }
    auto listed = list_trusted_issuers(*store_);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);

    // Removed by label, did:key or did:quorix.
    auto removed = remove_trusted_issuer(*store_, alice_.did());
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(removed->label, "alice");
    // Trusted again after each removal, so that the next form of naming her has something to
    // remove.
    ASSERT_TRUE(add_trusted_issuer(*store_, "alice").has_value());
    ASSERT_TRUE(remove_trusted_issuer(*store_, alice_.did_key()).has_value());
    ASSERT_TRUE(add_trusted_issuer(*store_, "alice").has_value());
    ASSERT_TRUE(remove_trusted_issuer(*store_, "alice").has_value());
    auto absent = remove_trusted_issuer(*store_, "alice");
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().is(Kind::NotFound));
    listed = list_trusted_issuers(*store_);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].did_key, outsider.did_key());
}

TEST_F(FeedConfigTest, CheckpointSignersAreAddedToAnIssuerAndNeverAreIssuersThemselves) {
    const Party service("service");
    const Party spare("spare");
    const Party outsider("outsider");
    auto added = add_trusted_issuer(*store_, "alice", {service.did_key()});
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_EQ(added->did_key, alice_.did_key());
    EXPECT_EQ(added->checkpoint_signers, std::vector<std::string>{service.did_key()});

    // Trusted already: Exists only when no signer is new; a new one is added.
    for (const std::vector<std::string>& signers : {std::vector<std::string>{}, {service.did_key()}}) {
        // Neither an empty list nor a signer already listed changes anything, so both are reported
        // as Exists.
        auto again = add_trusted_issuer(*store_, "alice", signers);
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().is(Kind::Exists)) << again.error().message();
    }
    // Found by key this time. Of the three signers given, one is listed already and one is given
    // twice, so the list grows from one to two, with the new one at the end.
    auto more = add_trusted_issuer(*store_, alice_.did_key(), {service.did_key(), spare.did_key(), spare.did_key()});
    ASSERT_TRUE(more.has_value()) << more.error().message();
    EXPECT_EQ(more->label, "alice");  // as first trusted
    EXPECT_EQ(more->checkpoint_signers, (std::vector<std::string>{service.did_key(), spare.did_key()}));
    // One signer may serve several issuers.
    ASSERT_TRUE(add_trusted_issuer(*store_, outsider.did_key(), {service.did_key()}).has_value());
    // A signer named as an identity of the store, by its name.
    ASSERT_TRUE(add_trusted_issuer(*store_, outsider.did_key(), {"bot"}).has_value());

    // The state that every refusal below must leave unchanged. The second issuer got its two
    // signers in two calls, which shows that a later call adds to the list and does not replace
    // it.
    const auto before = list_trusted_issuers(*store_);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->size(), 2u);
    EXPECT_EQ((*before)[1].checkpoint_signers, (std::vector<std::string>{service.did_key(), bot_.did_key()}));
    struct Case {
        const char* label;
        std::string who;
        std::vector<std::string> signers;
        const char* says;
    };
    // A key is either a trusted issuer or a signer of checkpoints, and the rule is checked from
    // both sides: when an issuer is added and when a signer is. The messages name the other party
    // by its label, which for outsider is its did:key.
    const std::vector<Case> cases = {
        {"a signer trusted as an issuer", service.did_key(), {}, "signs checkpoints of alice"},
        {"an issuer named as another's signer", "alice", {outsider.did_key()}, "is a trusted issuer (as did:key"},
        {"an issuer named as its own signer", "alice", {"alice"}, "is the issuer itself"},
        {"a new issuer naming itself", "mallory", {mallory_.did_key()}, "is the issuer itself"},
        {"a new issuer naming a trusted issuer", "mallory", {"alice"}, "is a trusted issuer (as alice)"},
        {"a signer that is no key", "alice", {"nobody"}, "neither an identity of this store nor a did:key"},
        {"a signer that is a did:quorix", "alice", {service.did()}, "neither an identity of this store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = add_trusted_issuer(*store_, c.who, c.signers);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().is(Kind::InvalidArgument)) << refused.error().message();
        EXPECT_NE(refused.error().message().find(c.says), std::string::npos) << refused.error().message();
        const auto after = list_trusted_issuers(*store_);
        ASSERT_TRUE(after.has_value());
        ASSERT_EQ(after->size(), before->size());  // nothing written
        // Equal sizes alone would miss a signer added to an existing issuer, so the signers are
        // compared too.
        for (std::size_t i = 0; i < after->size(); ++i) {
            EXPECT_EQ((*after)[i].did_key, (*before)[i].did_key);
            EXPECT_EQ((*after)[i].checkpoint_signers, (*before)[i].checkpoint_signers);
        }
    }
    // Removing an issuer takes its signers with it.
    ASSERT_TRUE(remove_trusted_issuer(*store_, "alice").has_value());
    ASSERT_EQ(list_trusted_issuers(*store_)->size(), 1u);
}

TEST_F(FeedConfigTest, TamperedTrustListIsAnError) {
    const Party other("other");
    // The third text is well formed, with a valid key and a valid did, but the did belongs to
    // another party. The identity follows from the key, so a stored pair that disagrees is refused
    // and neither half is believed.
    const std::vector<std::string> cases = {
        "issuer = \"alice\"\n",
        "[[issuer]]\nlabel = \"x\"\ndid_key = \"" + alice_.did_key() + "\"\n",  // no identity
        "[[issuer]]\nlabel = \"x\"\ndid_key = \"" + alice_.did_key() + "\"\nidentity = \"" + other.did() + "\"\n",
        "[[issuer]]\nlabel = \"x\"\ndid_key = \"did:key:nope\"\nidentity = \"" + other.did() + "\"\n",
        "[[issuer]]\nlabel = \"x\"\ndid_key = \"" + alice_.did_key() + "\"\nidentity = \"" + alice_.did() +
            "\"\nextra = 1\n",
        "other = 1\n",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write("trusted-issuers.toml", text);
        auto listed = list_trusted_issuers(*store_);
        ASSERT_FALSE(listed.has_value());
        EXPECT_TRUE(listed.error().is(Kind::Store));
        EXPECT_NE(listed.error().message().find("trusted-issuers.toml"), std::string::npos);
        EXPECT_FALSE(add_trusted_issuer(*store_, "alice").has_value());  // nothing written over it
    }
}

}  // namespace
