// Where a host keeps the chains it follows: one record per issuer
// (feeds/NAME.chains/<issuer>.toml) beside a state record that does not
// grow with them, so that a feed can follow as many trusted issuers as the
// trust list holds; a catch-up writes only the records of chains that
// changed; a record that cannot be read denies its issuer alone, naming
// the file, until the chain is read again; a state of the earlier form
// (one [[chain]] table per issuer) is read as before and moved out.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain_writer.hpp"
#include "fake_engine.hpp"
#include "feed_fixture.hpp"
#include "quorix/feed/freshness.hpp"
#include "quorix/feed/status.hpp"
#include "quorix/feed/sync.hpp"
#include "quorix/identity/trusted_issuers.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::uint64_t inode_of(const fs::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

class ChainRecords : public FeedStore {
protected:
    void SetUp() override {
        FeedStore::SetUp();
        // Checkpoints made at the start of a slow run (hundreds of issuers,
        // a sanitizer's build) are still recent at its end.
        feed_.max_staleness = std::chrono::hours(1);
        ASSERT_TRUE(add_feed(*store_, feed_).has_value());
    }

    CatchUpReport caught_up() {
        auto engine = FakeEngine::connect(feed_db_);
        EXPECT_TRUE(engine.has_value());
        auto report = catch_up(*store_, feed_, **engine, CatchUpOptions{});
        EXPECT_TRUE(report.has_value()) << report.error().message();
        return report.value_or(CatchUpReport{});
    }

    fs::path chains_dir() const { return root_ / "feeds" / "main.chains"; }
    fs::path record_of(const Party& who) const { return chains_dir() / (who.identity.id.to_base32() + ".toml"); }
    fs::path state_file() const { return root_ / "feeds" / "main.state.toml"; }

    std::optional<std::string> reason(const Party& who) { return staleness(*store_, now_ms(), who.identity.id); }
    static std::string prefix(const Party& who) {
        return "issuer " + who.identity.name + " (" + who.did() + ") on feed main: ";
    }

    // Trusts every party (by the name of its identity in this store).
    void trust(const std::vector<const Party*>& parties) {
        std::vector<TrustedIssuer> list;
        for (const Party* who : parties) {
            if (who != &alice_) {
                ASSERT_TRUE(store_->add_public_identity(who->identity).has_value());
            }
            list.push_back({who->identity.name, who->did_key(), who->did(), {}});
        }
        ASSERT_TRUE(quorix::identity::write_trusted_issuers(*store_, list).has_value());
    }

    // Two grants of `who` to bot as entries #1 and #2, and a checkpoint.
    void two_entries(ChainWriter& chain, const Party& who) {
        feed_db_->append(chain.entry(certificate_row(grant(who, bot_, -10s))));
        feed_db_->append(chain.entry(certificate_row(grant(who, bot_, -5s))));
        feed_db_->append(chain.checkpoint());
    }

    std::shared_ptr<FakeFeed> feed_db_ = std::make_shared<FakeFeed>();
};

// Far more issuers than one state record could hold with all their chains
// (about 190 fit in a record's bound), and than the trust list held at the
// store's usual bound (about 380): each followed, saved, and answered
// for on its own, one broken issuer denying only itself.
TEST_F(ChainRecords, AHostFollowsFiveHundredIssuersOnOneFeed) {
    constexpr std::size_t kIssuers = 500;
    std::vector<std::unique_ptr<Party>> parties;
    std::vector<const Party*> all;
    for (std::size_t i = 0; i < kIssuers; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'p');
        parties.push_back(std::make_unique<Party>(std::move(name)));
        all.push_back(parties.back().get());
    }
    trust(all);
    std::vector<ChainWriter> chains;
    for (const Party* who : all) chains.emplace_back(*who, "fake-feed-1");
    for (std::size_t i = 0; i < kIssuers; ++i) two_entries(chains[i], *all[i]);

    const CatchUpReport first = caught_up();
    EXPECT_TRUE(first.chain_notes.empty());
    auto state = load_state(*store_, feed_.name);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_TRUE(state->chained);
    ASSERT_EQ(state->chains.size(), kIssuers);
    for (const auto& chain : state->chains) {
        EXPECT_EQ(chain.applied, 2) << chain.issuer;
        EXPECT_EQ(chain.checkpoint_seq, 2) << chain.issuer;
        EXPECT_EQ(chain.broken, "") << chain.issuer;
    }
    EXPECT_LT(fs::file_size(state_file()), 1024u) << "the state record does not grow with the issuers";
    for (const Party* who : all) {
        ASSERT_TRUE(fs::is_regular_file(record_of(*who))) << who->identity.name;
        EXPECT_EQ(reason(*who), std::nullopt) << who->identity.name;
    }
    EXPECT_EQ(staleness(*store_, now_ms()), std::nullopt);
    EXPECT_EQ(staleness_of_every_grant(*store_, now_ms()), std::nullopt);

    // One issuer's entry #3 deleted while newer ones arrive: that issuer
    // alone is denied, and only its record is written again.
    const std::size_t broken = 123;
    std::map<std::string, std::uint64_t> inodes;
    for (const Party* who : all) inodes[who->did()] = inode_of(record_of(*who));
    const std::int64_t gone =
        feed_db_->append(chains[broken].entry(revocation_row(*all[broken], grant(*all[broken], bot_, -20s))));
    feed_db_->append(chains[broken].entry(certificate_row(grant(*all[broken], bot_, -1s))));
    feed_db_->append(chains[broken].checkpoint());
    feed_db_->remove(gone);
    const CatchUpReport second = caught_up();
    ASSERT_EQ(second.chain_changes.size(), 1u);
    EXPECT_EQ(second.chain_changes[0].issuer, all[broken]->did());
    const std::string denied = prefix(*all[broken]) + "entry #3 is missing (the feed holds #4)";
    EXPECT_EQ(reason(*all[broken]), denied);
    EXPECT_EQ(staleness(*store_, now_ms()), denied);
    for (std::size_t i = 0; i < kIssuers; ++i) {
        const Party& who = *all[i];
        if (i != broken) {
            EXPECT_EQ(reason(who), std::nullopt) << who.identity.name;
            EXPECT_EQ(inode_of(record_of(who)), inodes[who.did()]) << who.identity.name << "'s record was rewritten";
        } else {
            EXPECT_NE(inode_of(record_of(who)), inodes[who.did()]);
        }
    }
    auto status = feed_status(*store_, std::nullopt, now_ms());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    ASSERT_EQ(status->feeds.size(), 1u);
    ASSERT_EQ(status->feeds[0].issuers.size(), kIssuers);
    EXPECT_EQ(status->feeds[0].stale, denied);
    for (std::size_t i = 0; i < kIssuers; ++i) {
        EXPECT_EQ(status->feeds[0].issuers[i].stale, i == broken ? std::optional<std::string>(denied) : std::nullopt);
    }
}

// A record that is not strictly what this library writes, or that cannot
// be believed, denies its issuer with a reason naming the file, and leaves
// the other issuers allowed; the next catch-up reads that chain again from
// entry 1 and writes the record anew.
TEST_F(ChainRecords, AnUnreadableRecordDeniesOnlyItsIssuer) {
    const Party carol("carol");
    const auto replace = [](const std::string& text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at == std::string::npos) return text;
        return text.substr(0, at) + to + text.substr(at + from.size());
    };
    struct Case {
        const char* label;
        std::function<void(const fs::path& alice, const fs::path& carol)> spoil;
        const char* says;  // in the reason
    };
    const std::vector<Case> cases = {
        {"a key it does not write",
         [](const fs::path& p, const fs::path&) { write_text(p, read_text(p) + "extra = 1\n"); },
         "`extra` is not a key of this record"},
        {"a value of the wrong type",
         [&](const fs::path& p, const fs::path&) {
             write_text(p, replace(read_text(p), "applied = 2", "applied = \"2\""));
         },
         "`applied` is not an integer"},
        {"no place among the chains",
         [&](const fs::path& p, const fs::path&) { write_text(p, replace(read_text(p), "order = 0\n", "")); },
         "`order` is missing"},
        {"another issuer's chain", [](const fs::path& p, const fs::path& c) { write_text(p, read_text(c)); },
         "and the file is the record of"},
        {"not TOML", [](const fs::path& p, const fs::path&) { write_text(p, "applied = [\n"); },
         "is not a TOML record"},
        {"writable by others", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::chmod(p.c_str(), 0666), 0); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        feed_db_ = std::make_shared<FakeFeed>();
        trust({&alice_, &carol});
        ChainWriter alice_chain(alice_, "fake-feed-1");
        ChainWriter carol_chain(carol, "fake-feed-1");
        two_entries(alice_chain, alice_);
        two_entries(carol_chain, carol);
        caught_up();
        ASSERT_EQ(reason(alice_), std::nullopt);
        c.spoil(record_of(alice_), record_of(carol));

        const auto denied = reason(alice_);
        ASSERT_TRUE(denied.has_value());
        EXPECT_EQ(denied->rfind(prefix(alice_) + "the record of its chain here cannot be read (", 0), 0u) << *denied;
        EXPECT_NE(denied->find(record_of(alice_).string()), std::string::npos) << *denied;
        EXPECT_NE(denied->find(c.says), std::string::npos) << *denied;
        EXPECT_EQ(reason(carol), std::nullopt);
        EXPECT_EQ(staleness(*store_, now_ms()), denied);
        EXPECT_EQ(staleness_of_every_grant(*store_, now_ms()), std::nullopt);
        auto status = feed_status(*store_, std::nullopt, now_ms());
        ASSERT_TRUE(status.has_value()) << status.error().message();
        ASSERT_EQ(status->feeds[0].issuers.size(), 2u);
        EXPECT_EQ(status->feeds[0].issuers[0].stale, denied);
        EXPECT_EQ(status->feeds[0].issuers[1].stale, std::nullopt);
        EXPECT_EQ(status->feeds[0].stale, denied);
        auto strict = load_state(*store_, feed_.name);
        ASSERT_FALSE(strict.has_value());
        EXPECT_NE(strict.error().message().find(record_of(alice_).string()), std::string::npos);

        // Read again from entry 1 and verified: whole, and believed again.
        const CatchUpReport report = caught_up();
        ASSERT_EQ(report.chain_notes.size(), 1u);
        EXPECT_NE(report.chain_notes[0].find("the chain is read again from entry #1"), std::string::npos)
            << report.chain_notes[0];
        EXPECT_EQ(reason(alice_), std::nullopt);
        EXPECT_EQ(reason(carol), std::nullopt);
        auto again = load_state(*store_, feed_.name);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        ASSERT_EQ(again->chains.size(), 2u);
        EXPECT_EQ(again->chains[0].applied + again->chains[1].applied, 4);
        EXPECT_EQ(fs::status(record_of(alice_)).permissions() & fs::perms::others_write, fs::perms::none);
    }
}

// An issuer taken off the trust list: its record stays as it was, is never
// read as trusted, and does not stand in the way of the others, whatever
// it holds.
TEST_F(ChainRecords, AnIssuerNoLongerTrustedIsNotRead) {
    const Party carol("carol");
    trust({&alice_, &carol});
    ChainWriter alice_chain(alice_, "fake-feed-1");
    ChainWriter carol_chain(carol, "fake-feed-1");
    two_entries(alice_chain, alice_);
    two_entries(carol_chain, carol);
    caught_up();
    ASSERT_EQ(reason(carol), std::nullopt);
    ASSERT_TRUE(remove_trusted_issuer(*store_, "carol").has_value());
    write_text(record_of(carol), "applied = [\n");
    const std::uint64_t inode = inode_of(record_of(carol));

    EXPECT_EQ(reason(carol), "issuer " + carol.did() +
                                 " on feed main: not a trusted issuer of this store, and only trusted issuers' chains "
                                 "are followed");
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_EQ(staleness(*store_, now_ms()), std::nullopt);
    feed_db_->append(alice_chain.entry(revocation_row(alice_, grant(alice_, bot_, -30s))));
    feed_db_->append(carol_chain.entry(certificate_row(grant(carol, bot_, -1s))));
    feed_db_->append(alice_chain.checkpoint());
    feed_db_->append(carol_chain.checkpoint());
    const CatchUpReport report = caught_up();
    EXPECT_TRUE(report.chain_notes.empty());
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_EQ(inode_of(record_of(carol)), inode) << "not followed: left as it is";
    EXPECT_EQ(read_text(record_of(carol)), "applied = [\n");
    auto status = feed_status(*store_, std::nullopt, now_ms());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->feeds[0].stale, std::nullopt);
}

// The [[chain]] tables earlier versions wrote into the state record.
std::string tables_of(const FeedState& state) {
    std::string out;
    for (const auto& chain : state.chains) {
        out += "\n[[chain]]\n";
        out += "issuer = \"" + chain.issuer + "\"\n";
        out += "applied = " + std::to_string(chain.applied) + "\n";
        if (!chain.applied_hash.empty()) out += "applied_hash = \"" + chain.applied_hash + "\"\n";
        out += "after_row = " + std::to_string(chain.after_row) + "\n";
        out += "checkpoint_seq = " + std::to_string(chain.checkpoint_seq) + "\n";
        if (chain.checkpoint_time_ms) out += "checkpoint_time_ms = " + std::to_string(*chain.checkpoint_time_ms) + "\n";
        if (!chain.checkpoint_signer.empty()) out += "checkpoint_signer = \"" + chain.checkpoint_signer + "\"\n";
        out += "checkpoint_row = " + std::to_string(chain.checkpoint_row) + "\n";
        if (!chain.broken.empty()) out += "broken = \"" + chain.broken + "\"\n";
        if (chain.contradicted) out += "contradicted = true\n";
    }
    return out;
}

// A state written by a version that kept every chain in the state record:
// read as before (freshness, status, the catch-up), and the next save moves
// the tables out into records of their own. Where a record is there as
// well (a save interrupted after the records), the record counts.
TEST_F(ChainRecords, AStateWithChainTablesIsReadAsBeforeAndMovedOut) {
    const Party carol("carol");
    trust({&alice_, &carol});
    ChainWriter alice_chain(alice_, "fake-feed-1");
    ChainWriter carol_chain(carol, "fake-feed-1");
    two_entries(alice_chain, alice_);
    const std::int64_t gone = feed_db_->append(carol_chain.entry(certificate_row(grant(carol, bot_, -9s))));
    feed_db_->append(carol_chain.entry(certificate_row(grant(carol, bot_, -8s))));
    feed_db_->append(carol_chain.checkpoint());
    feed_db_->remove(gone);
    caught_up();
    const FeedState now = *load_state(*store_, feed_.name);
    ASSERT_EQ(now.chains.size(), 2u);
    const std::string carol_denied = prefix(carol) + "entry #1 is missing (the feed holds #2)";
    ASSERT_EQ(reason(carol), carol_denied);

    // The same state as the earlier version wrote it.
    const std::string record = read_text(state_file());
    ASSERT_EQ(record.find("[[chain]]"), std::string::npos);
    write_text(state_file(), record + tables_of(now));
    fs::remove(record_of(alice_));
    fs::remove(record_of(carol));
    auto legacy = load_state(*store_, feed_.name);
    ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
    ASSERT_EQ(legacy->chains.size(), 2u);
    EXPECT_EQ(legacy->chains, now.chains);
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_EQ(reason(carol), carol_denied);
    auto status = feed_status(*store_, std::nullopt, now_ms());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->feeds[0].issuers[0].chain, now.chains[0]);
    EXPECT_EQ(status->feeds[0].issuers[1].stale, carol_denied);

    // A record written before the state was: it counts over the table.
    IssuerChain ahead = now.chains[0];
    ahead.broken = "entry #3 is missing (the feed holds #4)";
    FeedState only_alice;
    only_alice.chains = {ahead};
    {
        // Written as a save writes it, with the state record put back.
        ASSERT_TRUE(save_state(*store_, feed_.name, only_alice).has_value());
        write_text(state_file(), record + tables_of(now));
    }
    EXPECT_EQ(reason(alice_), prefix(alice_) + ahead.broken);
    auto mixed = load_state(*store_, feed_.name);
    ASSERT_TRUE(mixed.has_value()) << mixed.error().message();
    ASSERT_EQ(mixed->chains.size(), 2u);
    EXPECT_EQ(mixed->chains[0].issuer, carol.did());  // the tables first, then the records
    EXPECT_EQ(mixed->chains[1], ahead);
    fs::remove(record_of(alice_));

    // The next catch-up moves the tables out, and goes on from them.
    feed_db_->append(alice_chain.entry(revocation_row(alice_, grant(alice_, bot_, -30s))));
    feed_db_->append(alice_chain.checkpoint());
    caught_up();
    EXPECT_EQ(read_text(state_file()).find("[[chain]]"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(record_of(alice_)));
    EXPECT_TRUE(fs::is_regular_file(record_of(carol)));
    auto moved = load_state(*store_, feed_.name);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    ASSERT_EQ(moved->chains.size(), 2u);
    EXPECT_EQ(moved->chains[0].issuer, alice_.did());
    EXPECT_EQ(moved->chains[0].applied, 3);
    EXPECT_EQ(moved->chains[1], now.chains[1]);
    EXPECT_EQ(reason(alice_), std::nullopt);
    EXPECT_EQ(reason(carol), carol_denied);
}

}  // namespace
