// The quorix program as a child process: public identities and certificates
// moved between two stores (two machines), and the issuer named by name,
// did:key or did:quorix.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix_process.hpp"

namespace {

using namespace quorix::cli::test;
using ::testing::HasSubstr;
using ::testing::Not;

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Two stores: the person's machine and the agent's host.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(laptop.q({"identity", "create", "--no-password", "alice"}).status, 0);
        ASSERT_EQ(host.q({"identity", "create", "--no-password", "bot", "--agent"}).status, 0);
        ASSERT_EQ(host.q({"identity", "export", "bot", "-o", host.file("bot.json").string()}).status, 0);
        ASSERT_EQ(laptop.q({"identity", "import", host.file("bot.json").string()}).status, 0);
    }
    std::string grant_on_laptop(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"grant", "alice", "bot", "--permission", "push", "--project", "acme/*"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = laptop.q(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 52);
    }
    StoreFixture laptop;
    StoreFixture host;
};

TEST_F(Transfer, PublicIdentityTravelsWithoutItsSecret) {
    const RunResult exported = laptop.q({"identity", "export", "alice"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const auto record = nlohmann::json::parse(exported.out);
    EXPECT_EQ(record["name"], "alice");
    EXPECT_FALSE(record.contains("secret_key"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(laptop.store())) {
        if (entry.path().filename() == "secret.key") {
            const std::string key_text = read_file(entry.path());
            const auto data_at = key_text.find("data = \"");
            ASSERT_NE(data_at, std::string::npos);
            const std::string data = key_text.substr(data_at + 8, 20);
            EXPECT_THAT(exported.out, Not(HasSubstr(data)));
        }
    }

    // Imported on the host from standard input: the identity without a key.
    const RunResult imported = host.q({"identity", "import", "-"}, RunOptions{{}, exported.out});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_THAT(imported.out, HasSubstr("public key only"));
    const auto shown = host.qj({"identity", "show", "alice"});
    EXPECT_EQ(shown["did"], record["did"]);
    EXPECT_EQ(shown["public_key"], record["public_key"]);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host.store())) {
        if (entry.path().filename() == "secret.key") {
            EXPECT_THAT(entry.path().parent_path().filename().string(), Not(HasSubstr("alice")));
        }
    }

    struct Case {
        std::string name;
        std::string record;
        int status;
        std::string says;
    };
    auto changed = [&](const char* key, nlohmann::json value) {
        auto copy = record;
        copy[key] = std::move(value);
        return copy.dump();
    };
    const auto other = nlohmann::json::parse(host.q({"identity", "export", "bot"}).out);
    const std::vector<Case> cases{
        {"same record again", exported.out, 0, "already in the store"},
        {"id of another key", changed("did", other["did"]), 1, "does not belong to the key"},
        {"key of another id", changed("public_key", other["public_key"]), 1, "does not belong to the key"},
        {"carries a secret", changed("secret_key", "AAAA"), 1, "carries a secret key"},
        {"not a record", "[1,2]", 1, "not a JSON object"},
        {"not admitted", "{\"name\":\"a\",\"name\":\"b\"}", 1, "not admitted"},
    };
    for (const auto& c : cases) {
        const RunResult r = host.q({"identity", "import", "-"}, RunOptions{{}, c.record});
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << c.name;
    }
    // A name taken by another key, with a consistent record.
    auto renamed = other;
    renamed["name"] = "alice";
    const RunResult taken = host.q({"identity", "import", "-"}, RunOptions{{}, renamed.dump()});
    EXPECT_EQ(taken.status, 3);
    EXPECT_THAT(taken.err, HasSubstr("identity alice already exists with another key"));
    // A key already stored under another name.
    renamed["name"] = "bot2";
    const RunResult twice = host.q({"identity", "import", "-"}, RunOptions{{}, renamed.dump()});
    EXPECT_EQ(twice.status, 3);
    EXPECT_THAT(twice.err, HasSubstr("is already stored as identity bot"));
    EXPECT_EQ(host.qj({"identity", "list"})["identities"].size(), 2u);
}

// The name in an imported record follows the rules of a created one: alice's
// record (her key is not on the host) under names the host must refuse.
TEST_F(Transfer, ImportedNamesFollowTheRulesOfCreatedOnes) {
    const auto record = nlohmann::json::parse(laptop.q({"identity", "export", "alice"}).out);
    struct Case {
        std::string name;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {"b\u043et", 3,
         "the name 'b\u043et' can be confused with the identity 'bot'; give --allow-confusable to import it anyway"},
        {"b\u03bft", 3, "can be confused with the identity 'bot'"},  // Greek omicron
        {"alice\u200B", 1,
         "may not contain invisible characters (default-ignorable code points such as U+200B); not imported"},
        {"al\u00ADice", 1, "may not contain invisible characters"},
        {"alice ", 1, "may not begin or end with white space"},
        {"evil\nname", 1, "may not contain control characters"},
        {std::string("a\0b", 3), 1, "may not contain control characters"},
    };
    for (const auto& c : cases) {
        auto renamed = record;
        renamed["name"] = c.name;
        const RunResult r = host.q({"identity", "import", "-"}, RunOptions{{}, renamed.dump()});
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.name) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << testing::PrintToString(c.name);
    }
    EXPECT_EQ(host.qj({"identity", "list"})["identities"].size(), 1u);
    EXPECT_EQ(host.q({"identity", "import", "-"}, RunOptions{{}, record.dump()}).status, 0);
}

// An identity imported as a public record has no secret key here: what
// must be signed as it is refused saying so, not with a file's I/O error.
TEST_F(Transfer, SigningAsAPublicRecordSaysThereIsNoSecretKeyHere) {
    const std::string id = grant_on_laptop();
    ASSERT_EQ(laptop.q({"export", id, "-o", laptop.file("grant.json").string()}).status, 0);
    ASSERT_EQ(laptop.q({"identity", "export", "alice", "-o", laptop.file("alice.json").string()}).status, 0);
    ASSERT_EQ(host.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
    ASSERT_EQ(host.q({"import", laptop.file("grant.json").string()}).status, 0);
    struct Case {
        const StoreFixture* store;
        std::vector<std::string> args;
        std::string who;
    };
    const std::vector<Case> cases{
        {&laptop, {"grant", "bot", "alice"}, "bot"},
        {&host, {"grant", "alice", "bot"}, "alice"},
        {&host, {"revoke", "alice", id}, "alice"},
    };
    for (const auto& c : cases) {
        const RunResult r = c.store->q(c.args);
        EXPECT_EQ(r.status, 3) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "quorix: " + c.who + " has no secret key here (public record only)\n")
            << testing::PrintToString(c.args);
    }
    EXPECT_EQ(host.q({"check", "bot", "push", "--project", "acme/web"}).status, 0) << "nothing was revoked";
}

// --allow-confusable lets identity import store a name that looks like
// another identity's, as it lets identity create and rename; the rules of
// the name's text hold either way.
TEST_F(Transfer, ImportTakesAllowConfusableAsCreateDoes) {
    auto record = nlohmann::json::parse(laptop.q({"identity", "export", "alice"}).out);
    record["name"] = "b\u043et";  // Cyrillic o: listed as "bot"
    const RunResult refused = host.q({"identity", "import", "-"}, RunOptions{{}, record.dump()});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err,
              "quorix: the name 'b\u043et' can be confused with the identity 'bot'; give --allow-confusable to "
              "import it anyway\n");
    auto invisible = record;
    invisible["name"] = "alice\u200B";
    const RunResult still = host.q({"identity", "import", "--allow-confusable", "-"}, RunOptions{{}, invisible.dump()});
    EXPECT_EQ(still.status, 1);
    EXPECT_THAT(still.err, HasSubstr("may not contain invisible characters"));
    const RunResult allowed = host.q({"identity", "import", "--allow-confusable", "-"}, RunOptions{{}, record.dump()});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(host.qj({"identity", "show", "b\u043et"})["did"], record["did"]);
}

TEST_F(Transfer, CertificateIsShownExportedAndImportedUnchanged) {
    const std::string id = grant_on_laptop();
    const auto stored = laptop.store() / "delegations" / (id + ".json");
    const std::string text = read_file(stored);

    for (const std::string& form :
         {id, lower(id), "urn:quorix:delegation:" + id, "URN:QUORIX:DELEGATION:" + lower(id)}) {
        const RunResult shown = laptop.q({"show", form});
        EXPECT_EQ(shown.status, 0) << form << shown.err;
        EXPECT_EQ(shown.out, text + "\n") << form;
    }
    const auto shown = laptop.qj({"show", id});
    EXPECT_EQ(shown["stored_id"], id);
    EXPECT_EQ(shown["file"], stored.string());
    EXPECT_EQ(shown["valid"], true);
    EXPECT_EQ(shown["revoked"], false);
    EXPECT_EQ(shown["certificate"]["delegate_name"], "bot");

    ASSERT_EQ(laptop.q({"export", id, "-o", laptop.file("grant.json").string()}).status, 0);
    EXPECT_EQ(read_file(laptop.file("grant.json")), text);
    EXPECT_EQ(laptop.q({"export", lower(id)}).out, text + "\n");

    const RunResult imported = host.q({"import", laptop.file("grant.json").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The host does not know alice's key: the certificate's own word for
    // its issuer is not repeated.
    const std::string alice_key = laptop.qj({"identity", "show", "alice"})["public_key"];
    EXPECT_THAT(imported.out, HasSubstr("imported " + id + " (from " + alice_key + " (not a known identity) to bot)"));
    EXPECT_EQ(read_file(host.store() / "delegations" / (id + ".json")), text);
    const RunResult again = host.q({"import", laptop.file("grant.json").string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.out, HasSubstr("already stored"));

    // A tampered copy is refused with the reason and stores nothing; a
    // different certificate never replaces the stored one.
    std::string tampered = text;
    tampered.replace(tampered.find("acme/*"), 6, "acme/**");
    write_file(laptop.file("tampered.json"), tampered);
    const RunResult refused = host.q({"import", laptop.file("tampered.json").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("is not imported"));
    EXPECT_EQ(read_file(host.store() / "delegations" / (id + ".json")), text);
    write_file(host.store() / "delegations" / (id + ".json"), "{}");
    const RunResult different = host.q({"import", laptop.file("grant.json").string()});
    EXPECT_EQ(different.status, 3);
    EXPECT_THAT(different.err, HasSubstr("not replaced"));
    EXPECT_EQ(read_file(host.store() / "delegations" / (id + ".json")), "{}");
    EXPECT_EQ(host.q({"show", "NOSUCHID"}).status, 3);
}

TEST_F(Transfer, CheckAndVerifyNameTheIssuerByNameDidKeyOrDidQuorix) {
    const std::string id = grant_on_laptop();
    ASSERT_EQ(laptop.q({"export", id, "-o", laptop.file("grant.json").string()}).status, 0);
    ASSERT_EQ(laptop.q({"identity", "export", "alice", "-o", laptop.file("alice.json").string()}).status, 0);
    const auto alice = nlohmann::json::parse(read_file(laptop.file("alice.json")));
    const auto bot = host.qj({"identity", "show", "bot"});
    const std::string cert = laptop.file("grant.json").string();

    // Without alice's record the host can still check the file against her did:key.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> before_import{
        {{"check", "bot", "push", "--cert", cert, "--project", "acme/web", "--issuer", alice["public_key"]},
         0,
         "allowed"},
        {{"check", "bot", "push", "--cert", cert, "--issuer", bot["public_key"]},
         1,
         "denied: the certificate was not issued by bot"},
        {{"check", "bot", "push", "--cert", cert, "--project", "other/x"}, 1, "outside the certificate"},
        {{"check", "bot", "push", "--issuer", alice["did"]}, 3, "import its public record"},
        {{"check", "bot", "push"}, 1, "denied: no active grant"},
        {{"verify", cert, "--issuer", alice["public_key"]}, 0, "signed by did:key:"},
        {{"verify", cert, "--issuer", "bot"}, 1, "does not verify"},
    };
    for (const auto& c : before_import) {
        const RunResult r = host.q(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }

    ASSERT_EQ(host.q({"identity", "import", laptop.file("alice.json").string()}).status, 0);
    ASSERT_EQ(host.q({"import", cert}).status, 0);
    const std::vector<Case> after_import{
        {{"check", "bot", "push", "--project", "acme/web", "--issuer", "alice"}, 0, "allowed"},
        {{"check", "bot", "push", "--project", "acme/web", "--issuer", alice["did"]}, 0, "allowed"},
        {{"check", "bot", "push", "--project", "acme/web", "--issuer", alice["public_key"]}, 0, "allowed"},
        // Without the project the grant is limited to, the answer is not "allowed".
        {{"check", "bot", "push", "--issuer", alice["did"]}, 1, "allowed only for project acme/*"},
        {{"check", "bot", "push", "--issuer", bot["did"]}, 1, "was not issued by bot"},
        {{"verify", cert, "--issuer", alice["did"]}, 0, "signed by alice"},
        {{"verify", cert, "--issuer", alice["public_key"]}, 0, "signed by alice"},
    };
    for (const auto& c : after_import) {
        const RunResult r = host.q(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.says)) << testing::PrintToString(c.args);
    }

    // A revocation marker in this store also denies the file.
    write_file(host.store() / "delegations" / (id + ".revocation.json"), "{}");
    const RunResult revoked = host.q({"check", "bot", "push", "--cert", cert});
    EXPECT_EQ(revoked.status, 1);
    EXPECT_THAT(revoked.out, HasSubstr("revoked in this store"));
    // A certificate for another delegate.
    ASSERT_EQ(host.q({"identity", "create", "--no-password", "other"}).status, 0);
    const RunResult elsewhere = host.q({"check", "other", "push", "--cert", cert});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_THAT(elsewhere.out, HasSubstr("is a grant to bot"));
}

// A certificate dated ahead of this machine's clock would outrank every grant
// issued meanwhile: import refuses one issued more than five minutes ahead,
// and stores nothing. No command mints such a certificate; the library does.
TEST_F(Transfer, ImportRefusesACertificateIssuedAheadOfTheClock) {
    namespace id = quorix::identity;
    namespace qc = quorix::canonical;
    const auto signer = id::KeyPair::generate();
    const auto issuer = id::Identity::create("alice", signer.public_key());
    const std::string bot_text = host.qj({"identity", "show", "bot"})["public_key"];
    const auto bot_key = id::PublicKey::from_did_key(bot_text);
    ASSERT_TRUE(bot_key.has_value());
    const auto bot = id::Identity::create("bot", *bot_key);

    struct Case {
        std::chrono::seconds ahead;
        int status;
    };
    const std::vector<Case> cases{{-std::chrono::seconds(3600), 0},
                                  {std::chrono::seconds(240), 0},
                                  {std::chrono::seconds(420), 1},
                                  {std::chrono::seconds(86400 * 365), 1}};
    for (const auto& c : cases) {
        auto d = id::Delegation::create(issuer, bot, id::DelegationScope::builder().build());
        d.issued = (id::utc_now() + c.ahead).floor_seconds();
        d.id = id::DelegationId::from_delegation_data(issuer.id, bot.id, d.issued);
        const auto text = qc::encode_for_storage(qc::mint(issuer, signer, d));
        ASSERT_TRUE(text.has_value());
        const auto file = host.file("ahead.json");
        write_file(file, *text);
        const RunResult r = host.q({"import", file.string()});
        EXPECT_EQ(r.status, c.status) << c.ahead.count() << r.out << r.err;
        EXPECT_EQ(std::filesystem::exists(host.store() / "delegations" / (d.id.to_base32() + ".json")), c.status == 0)
            << c.ahead.count();
        if (c.status != 0) {
            EXPECT_THAT(r.err, HasSubstr("is not imported: the certificate is issued at " + qc::rfc3339(d.issued) +
                                         ", more than 5 minutes after this machine's clock"));
        }
    }
}

// A revocation travels like the certificate: exported on the laptop,
// imported on the host, verified there against the grant's delegator
// before it revokes anything. One that arrives first waits for its
// certificate.
TEST_F(Transfer, RevocationTravelsAsAFileAndWaitsForItsCertificate) {
    const std::string id = grant_on_laptop();
    ASSERT_EQ(laptop.q({"export", id, "-o", laptop.file("grant.json").string()}).status, 0);
    const RunResult unrevoked = laptop.q({"export", id, "--revocation"});
    EXPECT_EQ(unrevoked.status, 3);
    EXPECT_THAT(unrevoked.err, HasSubstr(id + " is not revoked in this store"));

    ASSERT_EQ(laptop.q({"revoke", "alice", id, "--reason", "rotated"}).status, 0);
    const auto revocation = laptop.file("revocation.json");
    const RunResult exported = laptop.q({"export", lower(id), "--revocation", "-o", revocation.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_THAT(exported.out, HasSubstr("wrote the revocation of " + id));
    EXPECT_EQ(read_file(revocation), read_file(laptop.store() / "delegations" / (id + ".revocation.json")));

    // Before the certificate: kept aside, and not a revocation of anything yet.
    const RunResult kept = host.q({"import", revocation.string()});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_THAT(kept.out, HasSubstr("kept the revocation of " + id));
    EXPECT_FALSE(std::filesystem::exists(host.store() / "delegations" / (id + ".revocation.json")));
    const auto again = host.qj({"import", revocation.string()});
    EXPECT_EQ(again["kind"], "revocation");
    EXPECT_EQ(again["outcome"], "already_pending");

    // The certificate arrives revoked.
    const RunResult imported = host.q({"import", laptop.file("grant.json").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_THAT(imported.out, HasSubstr("the revocation kept for it was applied"));
    EXPECT_EQ(read_file(host.store() / "delegations" / (id + ".revocation.json")), read_file(revocation));
    EXPECT_EQ(host.q({"check", "bot", "push", "--project", "acme/web"}).status, 1);
    const auto applied = host.qj({"import", revocation.string()});
    EXPECT_EQ(applied["outcome"], "already_revoked");
}

// A kept revocation that a crash cut short is doubt when its certificate
// arrives: the grant is revoked, the output says why, and the kept file stays.
TEST_F(Transfer, AKeptRevocationCutShortRevokesTheCertificateThatArrives) {
    const std::string id = grant_on_laptop();
    ASSERT_EQ(laptop.q({"export", id, "-o", laptop.file("grant.json").string()}).status, 0);
    ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 0);
    const auto revocation = laptop.file("revocation.json");
    ASSERT_EQ(laptop.q({"export", id, "--revocation", "-o", revocation.string()}).status, 0);
    ASSERT_EQ(host.q({"import", revocation.string()}).status, 0);
    const auto kept = host.store() / "delegations" / "pending" / (id + ".revocation.json");
    const std::string bytes = read_file(kept);
    ASSERT_FALSE(bytes.empty());
    std::filesystem::resize_file(kept, bytes.size() / 2);

    const auto imported = host.qj({"import", laptop.file("grant.json").string()});
    EXPECT_EQ(imported["locally_revoked"], true);
    EXPECT_EQ(imported["pending_revocation_applied"], false);
    EXPECT_THAT(imported.value("pending_revocation_doubt", std::string()), HasSubstr("is not a revocation"));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(host.q({"check", "bot", "push", "--project", "acme/web"}).status, 1);
}

TEST_F(Transfer, ARevocationNotSignedByTheDelegatorRevokesNothing) {
    const std::string id = grant_on_laptop();
    ASSERT_EQ(laptop.q({"export", id, "-o", laptop.file("grant.json").string()}).status, 0);
    ASSERT_EQ(host.q({"import", laptop.file("grant.json").string()}).status, 0);
    ASSERT_EQ(laptop.q({"revoke", "alice", id}).status, 0);
    const std::string genuine = read_file(laptop.store() / "delegations" / (id + ".revocation.json"));

    // The host's own bot signs a revocation of alice's grant, and a genuine
    // one is edited after signing.
    namespace id_ns = quorix::identity;
    namespace qc = quorix::canonical;
    const auto mallory = id_ns::KeyPair::generate();
    const auto who = id_ns::Identity::create("mallory", mallory.public_key());
    const auto delegation = id_ns::DelegationId::from_base32(id);
    ASSERT_TRUE(delegation.has_value());
    std::string edited = genuine;
    edited.replace(edited.find("\"revokedAt\":\"") + 13, 4, "1999");
    struct Case {
        std::string what;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"signed by another key", qc::mint_revocation(who, mallory, *delegation, std::nullopt).dump()},
        {"edited after signing", edited},
    };
    for (const auto& c : cases) {
        write_file(host.file("revocation.json"), c.bytes);
        const RunResult r = host.q({"import", host.file("revocation.json").string()});
        EXPECT_EQ(r.status, 1) << c.what << r.out;
        EXPECT_THAT(r.err, HasSubstr("is not imported: the revocation of " + id + " is not signed by the delegator"))
            << c.what;
        EXPECT_FALSE(std::filesystem::exists(host.store() / "delegations" / (id + ".revocation.json"))) << c.what;
    }
    EXPECT_EQ(host.q({"check", "bot", "push", "--project", "acme/web"}).status, 0);
}

TEST_F(Transfer, PruneRemovesLongExpiredGrantsOnly) {
    ASSERT_EQ(laptop.q({"grant", "alice", "bot", "--expires", "2001-02-03T04:05:06Z", "--allow-expired"}).status, 0);
    const std::string live = grant_on_laptop();
    const auto before = laptop.qj({"grants", "bot"})["grants"];
    ASSERT_EQ(before.size(), 2u);
    std::string expired;
    for (const auto& g : before) {
        if (g["stored_id"] != live) expired = g["stored_id"];
    }
    ASSERT_EQ(laptop.q({"revoke", "alice", expired}).status, 0);
    ASSERT_EQ(laptop.q({"revoke", "alice", live}).status, 0);

    const RunResult dry = laptop.q({"prune", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("would remove " + expired + " (expired 2001-02-03T04:05:06Z): " + expired +
                                   ".json, " + expired + ".revocation.json"));
    EXPECT_TRUE(std::filesystem::exists(laptop.store() / "delegations" / (expired + ".json")));

    const auto pruned = laptop.qj({"prune"});
    ASSERT_EQ(pruned["removed"].size(), 1u);
    EXPECT_EQ(pruned["removed"][0]["stored_id"], expired);
    for (const auto& name : {expired + ".json", expired + ".revocation.json"}) {
        EXPECT_FALSE(std::filesystem::exists(laptop.store() / "delegations" / name)) << name;
    }
    for (const auto& name : {live + ".json", live + ".revocation.json"}) {
        EXPECT_TRUE(std::filesystem::exists(laptop.store() / "delegations" / name)) << name;
    }
    const RunResult nothing = laptop.q({"prune", "--expired-for", "1s"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_THAT(nothing.out, HasSubstr("nothing to prune"));
    const RunResult wrong = laptop.q({"prune", "--expired-for", "soon"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_THAT(wrong.err, HasSubstr("--expired-for: invalid duration 'soon'"));
}

}  // namespace
