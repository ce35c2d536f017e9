#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/stored_delegation.hpp"
#include "quorix/identity/store.hpp"

namespace {

using namespace std::chrono_literals;
namespace id = quorix::identity;
namespace canonical = quorix::canonical;
using quorix::Json;

class ActiveGrantTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorix-active-grant-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        auto opened = id::IdentityStore::open(root_);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        store_.emplace(std::move(*opened));
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A certificate from `issuer` to `delegate`, issued at `issued`.
    Json grant(const id::Identity& issuer, const id::KeyPair& keys, const id::Identity& delegate, id::UtcInstant issued,
               std::optional<id::UtcInstant> expires = std::nullopt) {
        auto d = id::Delegation::create(issuer, delegate,
                                        id::DelegationScope::builder()
                                            .permission(id::DelegationPermission::Record)
                                            .project("acme/project")
                                            .build());
        d.issued = issued;
        d.id = id::DelegationId::from_delegation_data(issuer.id, delegate.id, issued);
        d.expires = expires;
        return canonical::mint(issuer, keys, d);
    }

    std::string store_grant(const Json& doc, std::optional<std::string> name = std::nullopt) {
        auto text = canonical::encode_for_storage(doc);
        EXPECT_TRUE(text.has_value());
        auto parsed = canonical::parse(doc);
        EXPECT_TRUE(parsed.has_value());
        std::string stored = name ? *name : parsed->id.to_base32();
        EXPECT_TRUE(store_->save_delegation(stored, *text).has_value());
        return stored;
    }

    std::vector<std::string> loaded_ids() {
        auto loaded = canonical::load_for_delegate(*store_, agent_);
        EXPECT_TRUE(loaded.has_value());
        std::vector<std::string> ids;
        if (loaded) {
            for (const auto& e : *loaded) ids.push_back(e.stored_id);
        }
        return ids;
    }

    std::optional<std::string> active_id() {
        auto active = canonical::active_for_delegate(*store_, agent_);
        return active ? std::optional<std::string>(active->stored_id) : std::nullopt;
    }

    std::filesystem::path root_;
    std::optional<id::IdentityStore> store_;
    id::KeyPair human_keys_ = id::KeyPair::generate();
    id::Identity human_ = id::Identity::create("issuer", human_keys_.public_key());
    id::KeyPair agent_keys_ = id::KeyPair::generate();
    id::Identity agent_ = id::Identity::create("issuer+runner", agent_keys_.public_key());
    id::UtcInstant now_ = id::utc_now();
};

TEST_F(ActiveGrantTest, EmptyStoreHasNothing) {
    EXPECT_TRUE(loaded_ids().empty());
    EXPECT_FALSE(active_id().has_value());
    EXPECT_FALSE(std::filesystem::exists(store_->delegations_dir()));
}

TEST_F(ActiveGrantTest, StorageTextIsIndentedSortedAndReadmits) {
    const Json doc = grant(human_, human_keys_, agent_, now_ - 1h);
    auto text = canonical::encode_for_storage(doc);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("{\n  \"@context\": "));
    EXPECT_NE(text->back(), '\n');
    EXPECT_EQ(*text, doc.dump(2));
    auto readmitted = canonical::admit_document(*text);
    ASSERT_TRUE(readmitted.has_value());
    EXPECT_EQ(*readmitted, doc);
}

TEST_F(ActiveGrantTest, StorageRefusesAnUnsafeInteger) {
    auto d =
        id::Delegation::create(human_, agent_, id::DelegationScope::builder().max_changes(9007199254740992ULL).build());
    const Json doc = canonical::mint(human_, human_keys_, d);
    auto text = canonical::encode_for_storage(doc);
    ASSERT_FALSE(text.has_value());
    ASSERT_TRUE(text.error().is(canonical::CanonicalError::Kind::Admission));
    EXPECT_EQ(text.error().admission_error()->kind, canonical::AdmissionError::Kind::UnsafeInteger);
    EXPECT_EQ(text.error().admission_error()->token, "9007199254740992");
}

TEST_F(ActiveGrantTest, ExactRetryKeepsOneEntry) {
    const Json doc = grant(human_, human_keys_, agent_, now_ - 1h);
    const auto first = store_grant(doc);
    EXPECT_EQ(store_grant(doc), first);
    EXPECT_EQ(loaded_ids(), std::vector<std::string>{first});
    EXPECT_EQ(active_id(), first);
}

// Each way a stored file can fail to become a grant, next to one good grant.
TEST_F(ActiveGrantTest, FaultyEntriesAreSkippedSilently) {
    const auto good = store_grant(grant(human_, human_keys_, agent_, now_ - 1h));
    const auto dir = store_->delegations_dir();

    // Not admitted: a repeated member name.
    Json doc = grant(human_, human_keys_, agent_, now_ - 10min);
    ASSERT_TRUE(store_->save_delegation("ambiguous", R"({"scope":{},)" + doc.dump().substr(1)).has_value());
    // Not parseable: admitted JSON that is no certificate.
    ASSERT_TRUE(store_->save_delegation("not-a-certificate", R"({"@type":"AgentDelegation"})").has_value());
    // Not verifiable: widened after signing.
    Json widened = grant(human_, human_keys_, agent_, now_ - 5min);
    widened["scope"]["projects"] = Json::array({"*"});
    ASSERT_TRUE(store_->save_delegation("widened", widened.dump()).has_value());
    // Unreadable: not UTF-8.
    ASSERT_TRUE(store_->save_delegation("binary", std::string("\xff\xfe{", 3)).has_value());
    // Addressed to another delegate.
    auto other_keys = id::KeyPair::generate();
    auto other = id::Identity::create("other", other_keys.public_key());
    store_grant(grant(human_, human_keys_, other, now_ - 1min));

    auto listed = store_->list_delegations();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 5u);  // the binary file is not even listed
    EXPECT_EQ(loaded_ids(), std::vector<std::string>{good});
    EXPECT_EQ(active_id(), good);
}

// A delegate's list is made with room for every stored certificate; what it
// returns holds no room for the grants of other delegates.
TEST_F(ActiveGrantTest, TheListKeepsNoRoomForOtherDelegatesGrants) {
    auto other_keys = id::KeyPair::generate();
    auto other = id::Identity::create("other", other_keys.public_key());
    for (int i = 0; i < 20; ++i) store_grant(grant(human_, human_keys_, other, now_ - std::chrono::minutes(i + 1)));
    const auto mine = store_grant(grant(human_, human_keys_, agent_, now_ - 1h));

    auto loaded = canonical::load_for_delegate(*store_, agent_);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front().stored_id, mine);
    EXPECT_EQ(loaded->capacity(), 1u);
}

// A delegation for the pair, issued at `issued` with the identifier of that
// second.
id::Delegation delegation_at(const id::Identity& issuer, const id::Identity& delegate, id::UtcInstant issued) {
    auto d = id::Delegation::create(
        issuer, delegate, id::DelegationScope::builder().permission(id::DelegationPermission::Record).build());
    d.issued = issued;
    d.id = id::DelegationId::from_delegation_data(issuer.id, delegate.id, issued);
    return d;
}

// The identifier of a second held by a certificate, then one held by a
// revocation marker: each is passed over for the next second, and neither
// file is touched.
TEST_F(ActiveGrantTest, StoreNewGrantPassesOverTakenIdentifiers) {
    const id::UtcInstant held = now_.floor_seconds() - 1h;
    const std::string certificate = store_grant(grant(human_, human_keys_, agent_, held));
    const auto certificate_bytes = store_->read_delegation(certificate);
    ASSERT_TRUE(certificate_bytes.has_value());
    const id::UtcInstant revoked = held + 1s;
    const std::string marker = delegation_at(human_, agent_, revoked).id.to_base32();
    ASSERT_TRUE(store_->save_revocation(marker, "marker").has_value());

    int asked = 0;
    auto stored = canonical::store_new_grant(*store_, human_, human_keys_, [&]() -> std::optional<id::Delegation> {
        ++asked;
        if (asked == 1) return delegation_at(human_, agent_, held);
        if (asked == 2) return delegation_at(human_, agent_, revoked);
        return delegation_at(human_, agent_, id::utc_now().floor_seconds());
    });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(asked, 3);
    EXPECT_NE(stored->stored_id, certificate);
    EXPECT_NE(stored->stored_id, marker);
    EXPECT_FALSE(stored->locally_revoked);
    EXPECT_EQ(stored->stored_id, stored->delegation.id.to_base32());
    EXPECT_EQ(store_->read_delegation(certificate), certificate_bytes);
    EXPECT_EQ(store_->read_revocation(marker), std::string("marker"));
    EXPECT_FALSE(store_->read_delegation(marker).has_value());
    // What was saved is the returned document, and it verifies.
    const auto saved = store_->read_delegation(stored->stored_id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(canonical::encode_for_storage(stored->document), *saved);
    EXPECT_TRUE(canonical::verify(stored->document, human_.public_key).has_value());
}

// A refused delegation and a certificate that does not verify store
// nothing and say which step stopped.
TEST_F(ActiveGrantTest, StoreNewGrantReportsTheStepThatFailed) {
    using Step = canonical::GrantStoreError::Step;
    auto refused =
        canonical::store_new_grant(*store_, human_, human_keys_, [] { return std::optional<id::Delegation>(); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().step, Step::Refused);

    // Minted with the human's key for a delegation the agent would give.
    auto foreign = canonical::store_new_grant(*store_, human_, human_keys_, [&] {
        return std::optional<id::Delegation>(delegation_at(agent_, human_, now_.floor_seconds()));
    });
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().step, Step::Verify);
    ASSERT_TRUE(foreign.error().error.has_value());

    auto listed = store_->list_delegations();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());

    // No marker can be examined when the delegations path is a file: the
    // store's fault is reported at once, not after every second's attempt.
    { std::ofstream(store_->delegations_dir()) << "not a directory"; }
    int asked = 0;
    auto doubtful = canonical::store_new_grant(*store_, human_, human_keys_, [&] {
        ++asked;
        return std::optional<id::Delegation>(delegation_at(human_, agent_, id::utc_now().floor_seconds()));
    });
    ASSERT_FALSE(doubtful.has_value());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(doubtful.error().step, Step::Save);
    ASSERT_TRUE(doubtful.error().store_error.has_value());
    EXPECT_EQ(doubtful.error().store_error->io_error(), std::errc::not_a_directory);
    EXPECT_NE(doubtful.error().store_error->message().find(store_->delegations_dir().string()), std::string::npos)
        << doubtful.error().store_error->message();
    std::ifstream kept(store_->delegations_dir());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a directory");
}

// Text from outside that is not UTF-8 (a request header taken as the
// software agent) is refused at the Mint step: nothing is stored, and the
// process goes on.
TEST_F(ActiveGrantTest, StoreNewGrantRefusesTextThatIsNotUtf8) {
    auto stored = canonical::store_new_grant(*store_, human_, human_keys_, [&] {
        auto d = delegation_at(human_, agent_, id::utc_now().floor_seconds());
        d.software_agent = std::string("curl/8.0 \xC3\x28", 11);
        return std::optional<id::Delegation>(std::move(d));
    });
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().step, canonical::GrantStoreError::Step::Mint);
    ASSERT_TRUE(stored.error().error.has_value());
    EXPECT_NE(stored.error().error->message().find("software"), std::string::npos) << stored.error().error->message();
    auto listed = store_->list_delegations();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
}

TEST_F(ActiveGrantTest, RevokedGrantIsListedButNotActiveAndARenewalTakesOver) {
    const auto first = store_grant(grant(human_, human_keys_, agent_, now_ - 2h));
    ASSERT_TRUE(store_->save_revocation(first, "").has_value());  // only presence counts
    auto loaded = canonical::load_for_delegate(*store_, agent_);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_TRUE(loaded->front().locally_revoked);
    EXPECT_FALSE(active_id().has_value());

    const auto renewal = store_grant(grant(human_, human_keys_, agent_, now_ - 1h));
    EXPECT_EQ(active_id(), renewal);
    EXPECT_EQ(loaded_ids(), (std::vector<std::string>{renewal, first}));
}

TEST_F(ActiveGrantTest, MarkerThatCannotBeExaminedCountsAsRevoked) {
    const auto first = store_grant(grant(human_, human_keys_, agent_, now_ - 1h));
    const auto marker = store_->revocation_path(first);
    std::filesystem::create_symlink(marker, marker);  // a loop: the test itself fails
    EXPECT_FALSE(active_id().has_value());
}

TEST_F(ActiveGrantTest, ExpiredNewestGivesWayToAnOlderValidGrant) {
    const auto older = store_grant(grant(human_, human_keys_, agent_, now_ - 3h, now_ + 24h));
    const auto expired = store_grant(grant(human_, human_keys_, agent_, now_ - 1h, now_ - 1min));
    EXPECT_EQ(loaded_ids(), (std::vector<std::string>{expired, older}));
    EXPECT_EQ(active_id(), older);
}

TEST_F(ActiveGrantTest, OnlyExpiredMeansNoActiveGrant) {
    store_grant(grant(human_, human_keys_, agent_, now_ - 48h, now_ - 24h));
    EXPECT_EQ(loaded_ids().size(), 1u);
    EXPECT_FALSE(active_id().has_value());
}

TEST_F(ActiveGrantTest, FutureIssuedGrantIsNotHeldBack) {
    store_grant(grant(human_, human_keys_, agent_, now_ - 1h));
    const auto future = store_grant(grant(human_, human_keys_, agent_, now_ + 1h));
    EXPECT_EQ(active_id(), future);
}

TEST_F(ActiveGrantTest, EqualIssueInstantsAreOrderedByStoredName) {
    const Json doc = grant(human_, human_keys_, agent_, now_ - 1h);
    store_grant(doc, "m-second");
    store_grant(doc, "b-first");
    store_grant(doc, "z-third");
    EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"b-first", "m-second", "z-third"}));
    EXPECT_EQ(active_id(), "b-first");
    // Only a marker under the stored name revokes it.
    ASSERT_TRUE(store_->save_revocation(canonical::parse(doc)->id.to_base32(), "").has_value());
    EXPECT_EQ(active_id(), "b-first");
    ASSERT_TRUE(store_->save_revocation("b-first", "").has_value());
    EXPECT_EQ(active_id(), "m-second");
}

TEST_F(ActiveGrantTest, ManyGrantsComeNewestFirstThenByStoredName) {
    // Six issue instants, five copies of each under names that sort apart
    // from their instants, so that the order is neither the listing's nor a
    // reversal of it, and too many entries for a sort that keeps ties by
    // chance.
    const std::vector<std::chrono::minutes> ages{40min, 10min, 60min, 30min, 50min, 20min};
    const std::vector<std::string> prefixes{"q", "c", "x", "h", "m"};
    std::vector<std::pair<std::chrono::minutes, std::string>> expected;
    for (std::size_t i = 0; i < ages.size(); ++i) {
        const Json doc = grant(human_, human_keys_, agent_, now_ - ages[i]);
        for (std::size_t j = 0; j < prefixes.size(); ++j) {
            const std::string name = prefixes[(i + j) % prefixes.size()] + std::to_string(7 - i);
            store_grant(doc, name);
            expected.emplace_back(ages[i], name);
        }
    }
    std::sort(expected.begin(), expected.end());  // youngest first, then by name
    std::vector<std::string> names;
    for (const auto& [age, name] : expected) names.push_back(name);
    EXPECT_EQ(loaded_ids(), names);
}

TEST_F(ActiveGrantTest, SelectionDoesNotEstablishWhoIssuedTheGrant) {
    auto stranger_keys = id::KeyPair::generate();
    auto stranger = id::Identity::create("stranger", stranger_keys.public_key());
    const auto foreign = store_grant(grant(stranger, stranger_keys, agent_, now_ - 1min));
    auto active = canonical::active_for_delegate(*store_, agent_);
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->stored_id, foreign);
    EXPECT_FALSE(canonical::verify(active->document, human_.public_key).has_value());
    EXPECT_TRUE(canonical::verify(active->document, stranger.public_key).has_value());
    auto found = canonical::find_active_for_delegate(*store_, agent_);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->stored_id, foreign);
}

TEST_F(ActiveGrantTest, ListingFailureIsAnError) {
    // A delegations path that is a plain file cannot be listed.
    {
        std::ofstream plain(store_->delegations_dir());
        plain << "x";
    }
    auto loaded = canonical::load_for_delegate(*store_, agent_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().text().starts_with("failed to list delegations: IO error: "))
        << loaded.error().message();
    EXPECT_FALSE(active_id().has_value());
    // Asked to tell the two apart, the selection reports the listing's error.
    auto found = canonical::find_active_for_delegate(*store_, agent_);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), loaded.error());
}

}  // namespace
