// The filing operations: revoking, importing revocations (applied at once,
// or kept until their certificate arrives), exporting and pruning, with the
// hostile documents that must change nothing.

#include <cctype>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorix/canonical/delegation.hpp"
#include "quorix/canonical/filing.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/proof.hpp"
#include "quorix/identity/store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace id = quorix::identity;
namespace canonical = quorix::canonical;
using quorix::Json;
using Kind = canonical::FilingError::Kind;
using Outcome = canonical::RevocationImport::Outcome;

using quorix::canonical::test::Party;

class Filing : public quorix::canonical::test::StoreOfParties {
protected:
    Filing() : StoreOfParties("quorix-filing") {}

    // A certificate signed by `signer` to bot, issued at `issued`, expiring
    // at `expires` (a day later unless given).
    Json grant(const Party& signer, id::UtcInstant issued, std::optional<id::UtcInstant> expires = {}) const {
        auto d =
            id::Delegation::create(signer.identity, bot_.identity,
                                   id::DelegationScope::builder().permission(id::DelegationPermission::Push).build());
        d.issued = issued.floor_seconds();
        d.expires = expires ? expires->floor_seconds() : d.issued + 24h;
        d.id = id::DelegationId::from_delegation_data(signer.identity.id, bot_.identity.id, d.issued);
        return canonical::mint(signer.identity, signer.key_pair, d);
    }
    static std::string text_of(const Json& doc) { return *canonical::encode_for_storage(doc); }
    static id::DelegationId id_of(const Json& doc) { return canonical::parse(doc)->id; }

    std::string revocation(const Party& signer, const id::DelegationId& of, std::string reason = "rotated") const {
        return canonical::mint_revocation(signer.identity, signer.key_pair, of, reason).dump();
    }
    canonical::FilingResult<canonical::RevocationImport> import_revocation(std::string_view bytes) {
        auto prepared = canonical::prepare_revocation(bytes);
        if (!prepared) return std::unexpected(prepared.error());
        return canonical::import_revocation(*store_, std::move(*prepared));
    }
    // Imports `bytes` as a revocation the store keeps waiting (Pending).
    void keep_pending(const std::string& bytes) {
        auto done = import_revocation(bytes);
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_EQ(done->outcome, Outcome::Pending);
    }
    // Overwrites the waiting revocation filed as `own` with `bytes`.
    void overwrite_pending(const std::string& own, const std::string& bytes) const {
        std::ofstream(store_->pending_revocation_path(own), std::ios::trunc) << bytes;
    }
    canonical::FilingResult<canonical::CertificateImport> import_certificate(const Json& doc) {
        auto prepared = canonical::prepare_import(text_of(doc));
        EXPECT_TRUE(prepared.has_value());
        return canonical::import_certificate(*store_, std::move(*prepared));
    }
    std::vector<std::string> pending() const {
        return store_->list_pending_revocations().value_or(std::vector<std::string>{});
    }
    bool exists(const std::filesystem::path& path) const {
        return std::filesystem::exists(std::filesystem::symlink_status(path));
    }

    // A key source that counts how often it is asked, giving the key or not.
    canonical::KeySource key_of(const Party& who, int& asked, bool give = true) {
        return [&who, &asked, give]() -> const id::KeyPair* {
            ++asked;
            return give ? &who.key_pair : nullptr;
        };
    }

    id::UtcInstant now_ = id::utc_now();
    int asked_all_ = 0;
};

TEST_F(Filing, RevokeFilesOneRevocationAndKeepsTheFirst) {
    const Json doc = grant(alice_, now_ - 1h);
    const std::string stored = store_grant(doc);
    int asked = 0;
    auto first = canonical::revoke_grant(*store_, alice_.identity, stored, key_of(alice_, asked), "first");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->minted);
    EXPECT_FALSE(first->already_revoked);
    EXPECT_EQ(first->written, std::vector<std::string>{stored});
    ASSERT_TRUE(first->revocation.has_value());
    EXPECT_EQ(first->revocation->revocation.reason, "first");
    EXPECT_EQ(asked, 1);
    const std::string marker = *store_->read_revocation(stored);
    EXPECT_EQ(marker, first->revocation->text);
    EXPECT_TRUE(canonical::verify_revocation(*canonical::admit_document(marker), alice_.key_pair.public_key()));

    // Again: nothing signed (the key is not even asked for), the first stays.
    auto again = canonical::revoke_grant(*store_, alice_.identity, stored, key_of(alice_, asked), "second");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->minted);
    EXPECT_TRUE(again->already_revoked);
    EXPECT_TRUE(again->written.empty());
    EXPECT_EQ(again->revocation->revocation.reason, "first");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(*store_->read_revocation(stored), marker);
}

TEST_F(Filing, RevokeRefusalsWriteNothing) {
    const std::string stored = store_grant(grant(alice_, now_ - 1h));
    std::string tampered = text_of(grant(alice_, now_ - 2h));
    tampered.replace(tampered.find("\"push\""), 6, "\"full\"");
    ASSERT_TRUE(store_->save_delegation("tampered", tampered).has_value());
    ASSERT_TRUE(store_->save_delegation("broken", "{").has_value());
    struct Case {
        const Party* issuer;
        std::string name;
        bool key;
        Kind kind;
    };
    const std::vector<Case> cases{
        {&carol_, stored, true, Kind::NotDelegator},    {&alice_, "NOSUCH", true, Kind::NotFound},
        {&alice_, "../x", true, Kind::InvalidArgument}, {&alice_, "tampered", true, Kind::NotVerified},
        {&alice_, "broken", true, Kind::NotAdmitted},   {&alice_, stored, false, Kind::Refused},
    };
    for (const auto& c : cases) {
        int asked = 0;
        auto done =
            canonical::revoke_grant(*store_, c.issuer->identity, c.name, key_of(*c.issuer, asked, c.key), std::nullopt);
        ASSERT_FALSE(done.has_value()) << c.name;
        EXPECT_EQ(done.error().kind, c.kind) << c.name << ": " << done.error().message();
        if (c.kind == Kind::NotDelegator) {
            ASSERT_TRUE(done.error().delegation.has_value());
            EXPECT_EQ(done.error().delegation->delegator, alice_.identity.id.to_did());
        }
    }
    for (const char* name : {"tampered", "broken", "NOSUCH"}) {
        EXPECT_FALSE(exists(store_->revocation_path(name))) << name;
    }
    EXPECT_FALSE(exists(store_->revocation_path(stored)));
}

TEST_F(Filing, RevokeAllTakesOnlyTheIssuersGrants) {
    const std::string older = store_grant(grant(alice_, now_ - 2h));
    const std::string newer = store_grant(grant(alice_, now_ - 1h));
    const std::string by_carol = store_grant(grant(carol_, now_ - 3h));
    int asked = 0;
    auto done = canonical::revoke_all(*store_, alice_.identity, bot_.identity, key_of(alice_, asked), std::nullopt);
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->stopped.has_value());
    ASSERT_EQ(done->revoked.size(), 2u);
    EXPECT_EQ(done->revoked[0].stored_id, newer);
    EXPECT_EQ(done->revoked[1].stored_id, older);
    EXPECT_EQ(asked, 1);  // one key for both
    EXPECT_TRUE(store_->is_revoked_locally(newer));
    EXPECT_TRUE(store_->is_revoked_locally(older));
    EXPECT_FALSE(store_->is_revoked_locally(by_carol));
}

// A revocation changes the store only when it verifies against the
// delegator key of the certificate it names.
TEST_F(Filing, ImportedRevocationsAreVerifiedBeforeAnyMarker) {
    const Json alice_doc = grant(alice_, now_ - 1h);
    const Json carol_doc = grant(carol_, now_ - 1h);
    const std::string stored = store_grant(alice_doc);
    store_grant(alice_doc, "copy");
    const std::string carols = store_grant(carol_doc);
    std::string forged = revocation(alice_, id_of(alice_doc));
    forged.replace(forged.find("rotated"), 7, "ROTATED");
    Json unnamed = Json::parse(revocation(alice_, id_of(alice_doc)));
    unnamed["delegation"] = "not-a-urn";

    struct Case {
        std::string what;
        std::string bytes;
        Kind kind;
    };
    const std::vector<Case> cases{
        {"forged", forged, Kind::NotVerified},
        {"signed by someone else than the delegator", revocation(carol_, id_of(alice_doc)), Kind::NotVerified},
        {"the delegator's, naming another issuer's certificate", revocation(alice_, id_of(carol_doc)),
         Kind::NotVerified},
        {"a certificate, not a revocation", text_of(alice_doc), Kind::NotVerified},
        {"no delegation URN", canonical::attest_value(unnamed, alice_.identity, alice_.key_pair).dump(),
         Kind::NotVerified},
        {"not admitted", "{\"a\":1,\"a\":2}", Kind::NotAdmitted},
    };
    for (const auto& c : cases) {
        auto done = import_revocation(c.bytes);
        ASSERT_FALSE(done.has_value()) << c.what;
        EXPECT_EQ(done.error().kind, c.kind) << c.what << ": " << done.error().message();
    }
    for (const auto& name : {stored, std::string("copy"), carols}) {
        EXPECT_FALSE(store_->is_revoked_locally(name)) << name;
    }
    EXPECT_TRUE(pending().empty());

    // The delegator's own: every copy is revoked; a later one keeps the first.
    const std::string genuine = revocation(alice_, id_of(alice_doc), "first");
    auto applied = import_revocation(genuine);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_EQ(applied->outcome, Outcome::Applied);
    EXPECT_EQ(applied->written, (std::vector<std::string>{stored, "copy"}));
    EXPECT_EQ(*store_->read_revocation("copy"), genuine);
    auto second = import_revocation(revocation(alice_, id_of(alice_doc), "second"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->outcome, Outcome::AlreadyRevoked);
    EXPECT_EQ(*store_->read_revocation(stored), genuine);
    EXPECT_FALSE(store_->is_revoked_locally(carols));
}

// A revocation that arrives before its certificate waits, and is applied
// when the certificate comes, only if it is the delegator's.
TEST_F(Filing, PendingRevocationIsAppliedWhenItsCertificateArrives) {
    Party dave("dave");  // unknown to the store: nothing to check his revocations against early
    const Json doc = grant(dave, now_ - 1h);
    const std::string own = id_of(doc).to_base32();
    std::string forged = revocation(dave, id_of(doc), "early");
    forged.replace(forged.find("early"), 5, "EARLY");
    const std::string genuine = revocation(dave, id_of(doc), "later");

    for (const auto& bytes : {forged, genuine}) {
        auto kept = import_revocation(bytes);
        ASSERT_TRUE(kept.has_value()) << kept.error().message();
        EXPECT_EQ(kept->outcome, Outcome::Pending);
    }
    auto again = import_revocation(genuine);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->outcome, Outcome::AlreadyPending);
    EXPECT_EQ(pending().size(), 2u);
    EXPECT_FALSE(store_->is_revoked_locally(own));

    auto imported = import_certificate(doc);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    ASSERT_TRUE(imported->pending.revocation.has_value());
    EXPECT_EQ(imported->pending.revocation->reason, "later");  // the forged one never applies
    EXPECT_EQ(imported->pending.discarded, 1u);
    EXPECT_TRUE(imported->imported.stored.locally_revoked);
    EXPECT_EQ(*store_->read_revocation(own), genuine);
    EXPECT_TRUE(pending().empty());
}

// A kept revocation of the arriving grant that cannot be verified against
// its delegator key is doubt, and doubt denies (as for a presented
// certificate): the grant is marked revoked, the doubtful document stays
// kept, and the result says why. One that names another grant is not this
// grant's business.
TEST_F(Filing, AKeptRevocationThatCannotBeVerifiedRevokesTheArrivingGrant) {
    struct Case {
        const char* what;
        std::function<void(const id::DelegationId&, const std::string& own)> prepare;
        bool revoked;
        const char* doubt;  // a part of the reason; empty when not doubtful
    };
    Party dave("dave");  // unknown to the store: his revocations wait unchecked
    const std::vector<Case> cases{
        // Carol is known and did sign it, naming dave's grant: it waits, but
        // dave's certificate does not accept it.
        {"signed by someone else than its delegator",
         [&](const auto& id, const auto&) { keep_pending(revocation(carol_, id)); }, true, "does not verify"},
        {"emptied by a crash",
         [&](const auto& id, const auto& own) {
             keep_pending(revocation(dave, id));
             overwrite_pending(own, "");
         },
         true, "is not a revocation"},
        {"cut short by a crash",
         [&](const auto& id, const auto& own) {
             const std::string bytes = revocation(dave, id);
             keep_pending(bytes);
             overwrite_pending(own, bytes.substr(0, bytes.size() / 2));
         },
         true, "is not a revocation"},
        {"altered",
         [&](const auto& id, const auto& own) {
             std::string bytes = revocation(dave, id, "rotated");
             keep_pending(bytes);
             bytes.replace(bytes.find("rotated"), 7, "ROTATED");
             overwrite_pending(own, bytes);
         },
         true, "does not verify"},
        {"not a file",
         [&](const auto& id, const auto& own) {
             keep_pending(revocation(dave, id));
             std::filesystem::remove(store_->pending_revocation_path(own));
             std::filesystem::create_directory(store_->pending_revocation_path(own));
         },
         true, "cannot be read"},
        {"another grant's, kept under this grant's name",
         [&](const auto&, const auto& own) { overwrite_pending(own, revocation(dave, id_of(grant(dave, now_ - 3h)))); },
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(store_->delegations_dir());
        const Json doc = grant(dave, now_ - 1h);
        const std::string own = id_of(doc).to_base32();
        std::filesystem::create_directories(store_->pending_revocations_dir());
        c.prepare(id_of(doc), own);
        auto imported = import_certificate(doc);
        ASSERT_TRUE(imported.has_value()) << imported.error().message();
        EXPECT_FALSE(imported->pending.revocation.has_value());
        EXPECT_EQ(imported->imported.stored.locally_revoked, c.revoked);
        EXPECT_EQ(store_->is_revoked_locally(own), c.revoked);
        if (c.revoked) {
            ASSERT_EQ(imported->pending.doubtful, std::vector<std::string>{own});
            EXPECT_NE(imported->pending.doubt.find(c.doubt), std::string::npos) << imported->pending.doubt;
            EXPECT_EQ(pending(), std::vector<std::string>{own});  // the doubtful document stays
            EXPECT_EQ(imported->pending.discarded, 0u);
        } else {
            EXPECT_TRUE(imported->pending.doubtful.empty());
            EXPECT_TRUE(imported->pending.doubt.empty());
            EXPECT_EQ(imported->pending.discarded, 1u);
            EXPECT_TRUE(pending().empty());
        }
    }

    // Claiming alice, whom the store knows, with a broken signature: refused at once.
    const Json hers = grant(alice_, now_ - 1h);
    std::string claims_alice = revocation(alice_, id_of(hers));
    claims_alice.replace(claims_alice.find("rotated"), 7, "ROTATED");
    auto refused = import_revocation(claims_alice);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::NotVerified);
    EXPECT_TRUE(pending().empty());
}

// A store keeps far more revocations aside than any backlog; at a bound it
// refuses the next one (TooMany, for the caller never to pass over), whether
// the others were kept through it or placed there by another writer.
TEST_F(Filing, PendingRevocationsAreBounded) {
    EXPECT_GE(canonical::kMaxPendingRevocations, 1000000u);
    Party dave("dave");
    const Json doc = grant(dave, now_ - 1h);
    auto large =
        import_revocation(revocation(dave, id_of(doc), std::string(canonical::kMaxPendingRevocationSize, 'x')));
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind, Kind::TooMany);

    auto keep = [&](const Json& certificate, std::size_t bound) {
        auto prepared = canonical::prepare_revocation(revocation(dave, id_of(certificate)));
        EXPECT_TRUE(prepared.has_value());
        return canonical::import_revocation(*store_, std::move(*prepared), bound);
    };
    for (int i = 0; i < 3; ++i) {
        auto kept = keep(grant(dave, now_ - std::chrono::hours(2 + i)), 3);
        ASSERT_TRUE(kept.has_value()) << kept.error().message();
        EXPECT_EQ(kept->outcome, Outcome::Pending);
    }
    auto full = keep(doc, 3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, Kind::TooMany);
    EXPECT_EQ(pending().size(), 3u);
    auto again = keep(grant(dave, now_ - 2h), 3);  // one kept already is no new file
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->outcome, Outcome::AlreadyPending);

    std::filesystem::remove_all(store_->pending_revocations_dir());
    ASSERT_TRUE(keep(grant(dave, now_ - 5h), 5).has_value());
    std::filesystem::create_directories(store_->pending_revocations_dir());
    for (int i = 0; i < 4; ++i) {
        std::ofstream(store_->pending_revocation_path("filler" + std::to_string(i))) << "{}";
    }
    auto placed = keep(doc, 5);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind, Kind::TooMany);
    EXPECT_EQ(pending().size(), 5u);
}

TEST_F(Filing, ExportGivesTheStoredTexts) {
    const Json doc = grant(alice_, now_ - 1h);
    const std::string stored = store_grant(doc);
    auto certificate = canonical::export_certificate(*store_, stored);
    ASSERT_TRUE(certificate.has_value());
    EXPECT_EQ(certificate->text, text_of(doc));

    auto unrevoked = canonical::export_revocation(*store_, stored);
    ASSERT_FALSE(unrevoked.has_value());
    EXPECT_EQ(unrevoked.error().kind, Kind::NotFound);

    int asked = 0;
    auto revoked = canonical::revoke_grant(*store_, alice_.identity, stored, key_of(alice_, asked), "gone");
    ASSERT_TRUE(revoked.has_value());
    auto exported = canonical::export_revocation(*store_, stored);
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(exported->text, revoked->revocation->text);

    // A marker that is not the delegator's revocation is not handed out.
    ASSERT_TRUE(store_->save_revocation(stored, revocation(carol_, id_of(doc))).has_value());
    auto foreign = canonical::export_revocation(*store_, stored);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind, Kind::NotVerified);
    auto missing = canonical::export_certificate(*store_, "NOSUCH");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Kind::NotFound);
}

// An identifier as a person gives it (bare or as a URN, in any letter
// case) names the stored certificate; a name stored as it is wins.
TEST_F(Filing, AnIdentifierGivenByAPersonNamesItsStoredCertificate) {
    const Json doc = grant(alice_, now_ - 1h);
    const std::string stored = store_grant(doc);
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    ASSERT_TRUE(store_->save_delegation("held", text_of(doc)).has_value());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {stored, stored},
        {lower(stored), stored},
        {id_of(doc).to_urn(), stored},
        {lower(id_of(doc).to_urn()), stored},
        {"held", "held"},        // stored under that name
        {"nosuch", "nosuch"},    // neither stored nor an identifier
        {"../held", "../held"},  // never a path
        {"urn:quorix:delegation:", "urn:quorix:delegation:"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(canonical::stored_name_for(*store_, given), expected) << given;
    }
}

// A beginning of 8 or more characters of one stored name stands for it (as
// given, in upper case, or after the URN's prefix); one that begins several
// is refused with their names, and a name stored as typed wins.
TEST_F(Filing, AUniqueBeginningOfAStoredNameStandsForIt) {
    const Json doc = grant(alice_, now_ - 1h);
    const std::string stored = store_grant(doc);
    for (const char* name : {"abcdefgh-one", "abcdefgh-two", "abcdefgh", "zyxwvuts-only"}) {
        ASSERT_TRUE(store_->save_delegation(name, text_of(doc)).has_value()) << name;
    }
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    struct Case {
        std::string given;
        std::optional<std::string> named;  // nothing: ambiguous
        std::vector<std::string> matches = {};
    };
    const std::vector<Case> cases{
        {stored.substr(0, 12), stored},
        {stored.substr(0, 8), stored},
        {lower(stored.substr(0, 12)), stored},
        {"urn:quorix:delegation:" + lower(stored.substr(0, 10)), stored},
        {stored.substr(0, 7), stored.substr(0, 7)},  // too short to stand for anything
        {"zyxwvuts", "zyxwvuts-only"},
        {"abcdefgh", "abcdefgh"},  // stored as typed
        {"abcdefgh-", std::nullopt, {"abcdefgh-one", "abcdefgh-two"}},
        {"abcdefgh-t", "abcdefgh-two"},
        {"abcdefgh-three", "abcdefgh-three"},  // begins nothing: for the caller to report
        {"ABCDEFGH-", "ABCDEFGH-"},            // names are compared as given or upper case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto named = canonical::stored_name_for(*store_, c.given);
        if (c.named) {
            ASSERT_TRUE(named.has_value()) << named.error().message();
            EXPECT_EQ(*named, *c.named);
            continue;
        }
        ASSERT_FALSE(named.has_value());
        EXPECT_EQ(named.error().kind, Kind::Ambiguous);
        EXPECT_EQ(named.error().matches, c.matches);
        EXPECT_EQ(named.error().message(),
                  "'abcdefgh-' begins 2 stored certificate names (abcdefgh-one, abcdefgh-two); give more of the "
                  "identifier");
    }

    // Many matches: the first few are listed, and the rest counted.
    for (std::size_t i = 0; i < canonical::kMaxListedPrefixMatches + 3; ++i) {
        ASSERT_TRUE(store_->save_delegation("many-of-" + std::to_string(100 + i), text_of(doc)).has_value());
    }
    auto many = canonical::stored_name_for(*store_, "many-of-1");
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().matches.size(), canonical::kMaxListedPrefixMatches);
    EXPECT_EQ(many.error().matches.front(), "many-of-100");
    EXPECT_NE(many.error().message().find("'many-of-1' begins 13 stored certificate names (many-of-100, "),
              std::string::npos)
        << many.error().message();
    EXPECT_NE(many.error().message().find(", many-of-109 and 3 more); give more"), std::string::npos)
        << many.error().message();
}

// Prune removes what expired long ago, with its markers, and nothing it
// cannot identify or that has not expired so long.
TEST_F(Filing, PruneRemovesOnlyCertificatesExpiredLongAgo) {
    const Json old_doc = grant(alice_, now_ - 50 * 24h, now_ - 40 * 24h);
    const Json recent_doc = grant(alice_, now_ - 20 * 24h, now_ - 10 * 24h);
    const Json live_doc = grant(alice_, now_ - 1h);
    const std::string old_id = id_of(old_doc).to_base32();
    store_grant(old_doc, "held");  // under another name...
    ASSERT_TRUE(store_->save_revocation("held", "{}").has_value());
    ASSERT_TRUE(store_->save_revocation(old_id, "{}").has_value());  // ...and its identifier marked
    ASSERT_TRUE(store_->save_new_pending_revocation(old_id + ".abc", "{}").has_value());
    const std::string recent = store_grant(recent_doc);
    ASSERT_TRUE(store_->save_revocation(recent, "{}").has_value());
    const std::string live = store_grant(live_doc);
    ASSERT_TRUE(store_->save_revocation(live, "{}").has_value());
    std::string tampered = text_of(grant(alice_, now_ - 60 * 24h, now_ - 50 * 24h));
    tampered.replace(tampered.find("\"push\""), 6, "\"full\"");
    ASSERT_TRUE(store_->save_delegation("tampered", tampered).has_value());
    ASSERT_TRUE(store_->save_delegation("notes", "not json").has_value());
    ASSERT_TRUE(store_->save_revocation("ghost", "{}").has_value());

    const std::vector<std::filesystem::path> gone{store_->delegation_path("held"), store_->revocation_path("held"),
                                                  store_->revocation_path(old_id),
                                                  store_->pending_revocation_path(old_id + ".abc")};
    const std::vector<std::filesystem::path> kept{store_->delegation_path(recent),     store_->revocation_path(recent),
                                                  store_->delegation_path(live),       store_->revocation_path(live),
                                                  store_->delegation_path("tampered"), store_->delegation_path("notes"),
                                                  store_->revocation_path("ghost")};

    auto dry = canonical::prune(*store_, canonical::kDefaultPruneAfter, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().message();
    ASSERT_EQ(dry->size(), 1u);
    EXPECT_EQ((*dry)[0].stored_id, "held");
    EXPECT_EQ((*dry)[0].files.size(), gone.size());
    for (const auto& path : gone) {
        EXPECT_TRUE(exists(path)) << "dry run removed " << path;
    }

    auto done = canonical::prune(*store_, canonical::kDefaultPruneAfter, false);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].files, (*dry)[0].files);
    for (const auto& path : gone) {
        EXPECT_FALSE(exists(path)) << path;
    }
    for (const auto& path : kept) {
        EXPECT_TRUE(exists(path)) << path;
    }

    // A shorter time takes the recent one too, never the live one.
    auto shorter = canonical::prune(*store_, 24h * 5, false);
    ASSERT_TRUE(shorter.has_value());
    ASSERT_EQ(shorter->size(), 1u);
    EXPECT_EQ((*shorter)[0].stored_id, recent);
    EXPECT_TRUE(exists(store_->revocation_path(live)));
    EXPECT_TRUE(exists(store_->delegation_path(live)));
}

// A revocation stays while any stored file of its grant does: pruning an
// expired copy keeps the marker under the identifier's own name (where an
// import stores the certificate) and the revocations kept aside, as long as
// another certificate of the same identifier (issued in the same second,
// expiring later) is stored.
TEST_F(Filing, PruneKeepsTheRevocationsOfAGrantThatStaysUnderAnotherName) {
    const id::UtcInstant issued = now_ - 50 * 24h;
    const Json expired = grant(alice_, issued, now_ - 40 * 24h);
    const Json later = grant(alice_, issued, now_ + 24h);
    const std::string own = id_of(expired).to_base32();
    ASSERT_EQ(id_of(later).to_base32(), own);
    store_grant(expired, "expired-copy");
    store_grant(later, "later-copy");
    ASSERT_TRUE(store_->save_revocation(own, revocation(alice_, id_of(expired))).has_value());
    ASSERT_TRUE(store_->save_revocation("later-copy", "").has_value());
    ASSERT_TRUE(store_->save_new_pending_revocation(own + ".abc", "{}").has_value());

    auto done = canonical::prune(*store_, canonical::kDefaultPruneAfter, false);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0].stored_id, "expired-copy");
    EXPECT_FALSE(exists(store_->delegation_path("expired-copy")));
    EXPECT_TRUE(exists(store_->revocation_path(own)));
    EXPECT_TRUE(exists(store_->revocation_path("later-copy")));
    EXPECT_EQ(pending(), std::vector<std::string>{own + ".abc"});

    // The later copy imported under its identifier is revoked there.
    auto imported = import_certificate(later);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_TRUE(imported->imported.stored.locally_revoked);
}

// Whether bot's grant stored as `name` is listed and revoked (a full read).
std::optional<bool> listed_revoked(const id::IdentityStore& store, const id::Identity& bot, const std::string& name) {
    auto list = canonical::load_for_delegate(store, bot);
    if (!list) return std::nullopt;
    for (const auto& entry : *list) {
        if (entry.stored_id == name) return entry.locally_revoked;
    }
    return std::nullopt;
}

// A grant stored under any name the listing gives is revoked by its
// identifier: every stored file whose "@id" is the identifier gets its
// marker, hidden ones and the empty name of ".json" included, also when no
// certificate is stored under the identifier itself.
TEST_F(Filing, RevokingAnIdentifierMarksEveryStoredFileThatCarriesIt) {
    const Json doc = grant(alice_, now_ - 1h);
    const std::string own = id_of(doc).to_base32();
    const std::string other = store_grant(grant(alice_, now_ - 2h));
    for (const char* file : {".hidden.json", ".json", "copy.json.json"}) {
        std::ofstream(store_->delegations_dir() / file) << text_of(doc);
    }
    for (const std::string name : {".hidden", "", "copy"}) {
        EXPECT_EQ(listed_revoked(*store_, bot_.identity, name), false) << "'" << name << "'";
    }
    EXPECT_EQ(canonical::stored_name_for(*store_, ".hidden"), ".hidden");
    EXPECT_EQ(canonical::stored_name_for(*store_, ""), "");
    EXPECT_EQ(canonical::stored_name_for(*store_, id_of(doc).to_urn()), own);

    int asked = 0;
    auto done = canonical::revoke_grant(*store_, alice_.identity, own, key_of(alice_, asked), "gone");
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(done->minted);
    EXPECT_EQ(done->written, (std::vector<std::string>{own, "", ".hidden", "copy"}));
    EXPECT_EQ(done->copies, (std::vector<std::string>{"", ".hidden", "copy"}));
    for (const std::string name : {".hidden", "", "copy"}) {
        EXPECT_EQ(listed_revoked(*store_, bot_.identity, name), true) << "'" << name << "'";
        EXPECT_EQ(store_->read_revocation(name), done->revocation->text) << "'" << name << "'";
    }
    EXPECT_EQ(listed_revoked(*store_, bot_.identity, other), false);
    EXPECT_EQ(canonical::active_for_delegate(*store_, bot_.identity)->stored_id, other);

    // By a hidden name, as the listing gives it: revoked already.
    auto again = canonical::revoke_grant(*store_, alice_.identity, ".hidden", key_of(alice_, asked), std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->already_revoked);
    EXPECT_TRUE(again->written.empty());
    EXPECT_EQ(asked, 1);

    // An identifier no stored file carries is not found; one only others'
    // certificates carry is not the issuer's to revoke.
    const Json carols = grant(carol_, now_ - 3h);
    std::ofstream(store_->delegations_dir() / ".carol.json") << text_of(carols);
    auto unknown = canonical::revoke_grant(*store_, alice_.identity, id_of(grant(alice_, now_ - 5h)).to_base32(),
                                           key_of(alice_, asked), std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, Kind::NotFound) << unknown.error().message();
    auto foreign = canonical::revoke_grant(*store_, alice_.identity, id_of(carols).to_base32(), key_of(alice_, asked),
                                           std::nullopt);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind, Kind::NotDelegator) << foreign.error().message();
    EXPECT_FALSE(exists(store_->revocation_path(".carol")));
}

// A certificate placed by hand under a name too long for its marker's has
// no marker and counts as not revoked; revoking it marks every other name
// and then refuses, naming the file and saying to rename it. Renamed, it is
// revoked by the next revoke.
TEST_F(Filing, RevokingAFileWhoseMarkerCannotExistMarksTheRestAndSaysSo) {
    const Json doc = grant(alice_, now_ - 1h);
    const std::string own = id_of(doc).to_base32();
    const std::string stem(id::kMaxStoredIdLength + 6, 'x');
    std::filesystem::create_directories(store_->delegations_dir());
    std::ofstream(store_->delegation_path(stem)) << text_of(doc);
    std::ofstream(store_->delegations_dir() / ".hidden.json") << text_of(doc);
    EXPECT_EQ(listed_revoked(*store_, bot_.identity, stem), false);

    for (const std::string& asked_for : {own, stem}) {
        SCOPED_TRACE(asked_for.size());
        int asked = 0;
        auto done = canonical::revoke_grant(*store_, alice_.identity, asked_for, key_of(alice_, asked), std::nullopt);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().kind, Kind::Store);
        EXPECT_EQ(done.error().subject, stem);
        ASSERT_TRUE(done.error().store_error.has_value());
        EXPECT_EQ(done.error().store_error->io_error(), std::errc::filename_too_long);
        const std::string message = done.error().message();
        EXPECT_NE(message.find(store_->delegation_path(stem).string()), std::string::npos) << message;
        EXPECT_NE(message.find("rename it"), std::string::npos) << message;
        if (asked_for == own) {
            EXPECT_EQ(done.error().written, (std::vector<std::string>{own, ".hidden"}));
        } else {
            EXPECT_TRUE(done.error().written.empty());  // the others were marked the first time
        }
        EXPECT_EQ(listed_revoked(*store_, bot_.identity, ".hidden"), true);
        EXPECT_EQ(listed_revoked(*store_, bot_.identity, stem), false);
    }

    // Revoking every grant of the delegate revokes the others all the same,
    // those that come after it (older ones) too.
    const std::string older = store_grant(grant(alice_, now_ - 2h));
    auto all = canonical::revoke_all(*store_, alice_.identity, bot_.identity, key_of(alice_, asked_all_), std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->revoked.size(), 1u);
    EXPECT_EQ(all->revoked[0].stored_id, older);
    ASSERT_TRUE(all->stopped.has_value());
    EXPECT_EQ(all->stopped->subject, stem);
    EXPECT_EQ(listed_revoked(*store_, bot_.identity, older), true);

    std::filesystem::rename(store_->delegation_path(stem), store_->delegation_path("short"));
    int asked = 0;
    auto done = canonical::revoke_grant(*store_, alice_.identity, own, key_of(alice_, asked), std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->written, std::vector<std::string>{"short"});
    EXPECT_EQ(asked, 0);  // the revocation filed first is the one it gets
    EXPECT_EQ(listed_revoked(*store_, bot_.identity, "short"), true);
}

// A store that holds the issuers' identities and not the agents'
// certificates (a server following a feed) keeps their revocations aside;
// a certificate presented to it is revoked by what it keeps, verified
// against the presented certificate's delegator key, or in doubt.
TEST_F(Filing, APresentedCertificateIsRevokedByWhatTheStoreKeepsForIt) {
    using Status = canonical::PresentedRevocation::Status;
    struct Case {
        const char* what;
        std::function<void(const id::DelegationId&, const std::string& own)> prepare;
        Status status;
        const char* reason;  // a part of the reason
    };
    const std::vector<Case> cases{
        {"nothing kept", [](const auto&, const auto&) {}, Status::NotRevoked, ""},
        {"its delegator's revocation kept",
         [&](const auto& id, const auto&) { keep_pending(revocation(alice_, id, "key lost")); }, Status::RevokedPending,
         "keeps its delegator's revocation"},
        {"a marker under its identifier",
         [&](const auto& id, const auto& own) {
             ASSERT_TRUE(store_->save_revocation(own, revocation(alice_, id)).has_value());
         },
         Status::Revoked, "is revoked in this store"},
        {"an empty marker", [&](const auto&, const auto& own) { ASSERT_TRUE(store_->save_revocation(own, "")); },
         Status::Revoked, "is revoked in this store"},
        {"a kept revocation emptied",
         [&](const auto& id, const auto& own) {
             keep_pending(revocation(alice_, id));
             overwrite_pending(own, "");
         },
         Status::Doubt, "is not admitted"},
        {"a kept revocation altered",
         [&](const auto& id, const auto& own) {
             std::string bytes = revocation(alice_, id, "rotated");
             keep_pending(bytes);
             bytes.replace(bytes.find("rotated"), 7, "ROTATED");
             overwrite_pending(own, bytes);
         },
         Status::Doubt, "does not verify against the key of the certificate's delegator"},
        {"a kept revocation that is not a file",
         [&](const auto& id, const auto& own) {
             keep_pending(revocation(alice_, id));
             std::filesystem::remove(store_->pending_revocation_path(own));
             std::filesystem::create_directory(store_->pending_revocation_path(own));
         },
         Status::Doubt, "cannot be read"},
        {"signed by someone else than its delegator",
         [&](const auto& id, const auto&) { keep_pending(revocation(carol_, id)); }, Status::Doubt,
         "does not verify against the key of the certificate's delegator"},
        {"someone else's first, its delegator's later",
         [&](const auto& id, const auto&) {
             keep_pending(revocation(carol_, id));
             keep_pending(revocation(alice_, id));
         },
         Status::Doubt, "does not verify"},
        {"kept for another grant",
         [&](const auto&, const auto&) { keep_pending(revocation(alice_, id_of(grant(alice_, now_ - 3h)))); },
         Status::NotRevoked, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(store_->delegations_dir());
        const Json doc = grant(alice_, now_ - 1h);
        const auto delegation = *canonical::verify_self_contained(doc);
        c.prepare(delegation.id, delegation.id.to_base32());
        ASSERT_TRUE(store_->list_delegations()->empty());  // the certificate is never stored
        const auto status = canonical::presented_revocation(*store_, delegation);
        EXPECT_EQ(status.status, c.status) << status.reason;
        EXPECT_EQ(status.revoked(), c.status != Status::NotRevoked);
        EXPECT_NE(status.reason.find(c.reason), std::string::npos) << status.reason;
        if (c.status == Status::RevokedPending) {
            EXPECT_TRUE(status.revoked_at.has_value());
        }
    }
}

// Revocations kept by an earlier version wait only under the identifier
// and a hash: the next revocation kept moves the first of each under the
// identifier's own name, where a presented certificate's check finds it.
TEST_F(Filing, RevocationsKeptUnderAHashAloneAreFoundOnceAnotherIsKept) {
    const Json doc = grant(alice_, now_ - 1h);
    const auto delegation = *canonical::verify_self_contained(doc);
    const std::string own = delegation.id.to_base32();
    const std::string legacy = own + ".0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(store_->save_new_pending_revocation(legacy, revocation(alice_, delegation.id)).has_value());
    EXPECT_FALSE(canonical::presented_revocation(*store_, delegation).revoked());

    auto other = import_revocation(revocation(alice_, id_of(grant(alice_, now_ - 2h))));
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_EQ(canonical::presented_revocation(*store_, delegation).status,
              canonical::PresentedRevocation::Status::RevokedPending);
    EXPECT_FALSE(exists(store_->pending_revocation_path(legacy)));
    EXPECT_EQ(pending().size(), 2u);

    // The certificate arriving applies it as before.
    auto imported = import_certificate(doc);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_TRUE(imported->imported.stored.locally_revoked);
    EXPECT_EQ(pending().size(), 1u);
}

}  // namespace
