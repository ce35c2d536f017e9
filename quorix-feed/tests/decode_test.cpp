// Decoding a row on its own: only a body that is admitted, of the kind its
// row says, verifying (for a certificate) and naming what the row's columns
// name comes through; everything else is refused with the reason.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "chain_writer.hpp"
#include "feed_fixture.hpp"
#include "quorix/feed/sync.hpp"

namespace {

using namespace quorix::feed;
using namespace quorix::feed::test;

// One row and what decoding it must say. The refusal is matched as a part of the message, so the
// wording around it may change.
struct DecodeCase {
    const char* label;
    FeedRow row;
    const char* refusal;  // a part of the reason; nullptr for a row that decodes
};

TEST(DecodeRow, RefusesEveryBadRowWithItsReason) {
    const Party alice("alice");
    const Party mallory("mallory");
    const Party bot("bot");
    const quorix::Json certificate = grant(alice, bot);
    // A second grant between the same two parties. It serves as another delegation, so its id has
    // to differ from the first one's.
    const quorix::Json other = grant(alice, bot, -5s);
    // Good for every check: most rows below are copies of this one or of the revocation with a
    // single thing spoiled, which pins each refusal to its cause.
    const FeedRow good = certificate_row(certificate);
    const FeedRow revocation = revocation_row(alice, certificate);

    quorix::Json edited = certificate;
    edited["delegateName"] = "bot2";  // the signature no longer covers it
    FeedRow forged = good;
    forged.body = edited.dump();
    // The row comes without its body and gives only the size. The refusal must therefore rest on
    // body_size, and its message must give both numbers.
    FeedRow oversized = good;
    oversized.body.reset();
    oversized.body_size = 300000;
    // Cut off after the first member, so it is no JSON and fails at admission, before any question
    // of kind or signature.
    FeedRow not_json = good;
    not_json.body = "{\"@type\": \"AgentDelegation\",";
    // The newline is there for the message: text from a row must be shown escaped, as \x0a, and
    // not break the line.
    FeedRow neither = good;
    neither.kind = "grant\n";
    FeedRow wrong_kind = good;
    wrong_kind.kind = "revocation";
    FeedRow says_certificate = revocation;
    says_certificate.kind = "certificate";
    // From here on the document stays valid and one column disagrees with it. The columns are not
    // covered by the document's signature, so they have to be compared with what it names.
    FeedRow another_id = good;
    another_id.stored_id = id_of(other).to_base32();
    FeedRow another_delegator = good;
    another_delegator.delegator = mallory.did();
    FeedRow another_delegate = good;
    another_delegate.delegate = alice.did();
    FeedRow revocation_of_another = revocation;
    revocation_of_another.stored_id = id_of(other).to_base32();
    FeedRow revocation_by_another = revocation;
    revocation_by_another.delegator = mallory.did();
    // Valid JSON with the right type but without the members a certificate needs. It passes
    // admission and is refused one step later than the text cut off above.
    FeedRow not_a_certificate = good;
    not_a_certificate.body = R"({"@type":"AgentDelegation","hello":1})";
    FeedRow not_a_revocation = revocation;
    not_a_revocation.body = R"({"@type":"DelegationRevocation","delegation":"x"})";
    // A revocation names no delegate: the column may be empty.
    FeedRow revocation_without_delegate = revocation;
    revocation_without_delegate.delegate.clear();
    // A revocation signed by someone else reads on its own; it is refused
    // when applied, against the certificate's key.
    FeedRow wrong_signer = revocation;
    {
        // Mallory revokes a grant that alice made. The delegator column is set to mallory as well,
        // so that row and document agree and nothing on the row itself gives a reason to refuse.
        quorix::Json document = quorix::Json::parse(revocation_of(mallory, id_of(certificate)));
        wrong_signer.body = document.dump();
        wrong_signer.delegator = mallory.did();
    }

    const std::vector<DecodeCase> cases = {
        {"valid certificate", good, nullptr},
        {"valid revocation", revocation, nullptr},
        {"revocation without delegate", revocation_without_delegate, nullptr},
        {"revocation by another signer", wrong_signer, nullptr},
        {"forged signature", forged, "not a valid certificate"},
        {"oversized", oversized, "its body of 300000 bytes is over the 262144-byte bound"},
        {"not admitted", not_json, "not admitted"},
        {"neither kind", neither, "'grant\\x0a' is neither a certificate nor a revocation"},
        {"certificate said to be a revocation", wrong_kind,
         "the row says revocation but the document is a certificate"},
        {"revocation said to be a certificate", says_certificate,
         "the row says certificate but the document is a revocation"},
        {"another delegation", another_id, "the row names delegation"},
        {"another delegator", another_delegator, "the row names delegator"},
        {"another delegate", another_delegate, "the row names delegate"},
        {"revocation of another delegation", revocation_of_another, "the row names delegation"},
        {"revocation by another delegator", revocation_by_another, "the row names delegator"},
        {"no certificate", not_a_certificate, "not a valid certificate"},
        {"no revocation", not_a_revocation, "not a valid revocation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto decoded = decode_row(c.row);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
            // A certificate must come out as the certificate alternative, and a revocation as the
            // other one.
            EXPECT_EQ(std::holds_alternative<quorix::canonical::ImportableCertificate>(*decoded),
                      c.row.kind == "certificate");
            continue;
        }
        ASSERT_FALSE(decoded.has_value());
        EXPECT_TRUE(decoded.error().is(FeedError::Kind::Refused));
        EXPECT_NE(decoded.error().message().find(c.refusal), std::string::npos) << decoded.error().message();
    }
}

TEST(DecodeRow, LogLinesAreOneLineEach) {
    // Every text member carries a line break or a carriage return. Each must come out as \x0a or
    // \x0d, or a row could write what looks like a second line in the log.
    RowOutcome outcome{17, RowOutcome::Action::Refused, "certif\nicate", "ID\r", "bad\nthing"};
    EXPECT_EQ(log_line("main", outcome), "feed main #17: refused certif\\x0aicate ID\\x0d: bad\\x0athing");
    outcome = {18, RowOutcome::Action::Applied, "revocation", "ABC", "revoked 1 stored file(s) of the grant"};
    EXPECT_EQ(log_line("main", outcome),
              "feed main #18: applied revocation ABC: revoked 1 stored file(s) of the grant");
    outcome = {19, RowOutcome::Action::Pending, "revocation", "ABC", "until its certificate arrives"};
    EXPECT_EQ(log_line("main", outcome), "feed main #19: kept revocation ABC: until its certificate arrives");
    outcome = {20, RowOutcome::Action::NotForHere, "certificate", "ABC", "its issuer X is not a trusted issuer"};
    EXPECT_EQ(log_line("main", outcome),
              "feed main #20: skipped certificate ABC: its issuer X is not a trusted issuer");
    // An id of 1000 characters must be cut, since the whole line, with the reason kept from the
    // outcome above, has to stay under 300.
    outcome.stored_id = std::string(1000, 'x');
    EXPECT_LT(log_line("main", outcome).size(), 300u);
}

// A row's entry is verified with the row: its feed, its document, its
// issuer (the document's signer) and the row's chain columns; what does not
// fit is said, and the document still decodes on its own.
TEST(DecodeRow, AnEntryIsVerifiedWithItsRow) {
    const Party alice("alice");
    const Party carol("carol");
    const Party bot("bot");
    const std::string feed = "feed-1";
    // Two chains on one feed, each counting from 1. An entry's place is counted per issuer and not
    // per feed.
    ChainWriter chain(alice, feed);
    ChainWriter carols(carol, feed);
    const quorix::Json certificate = grant(alice, bot);
    const FeedRow good = chain.entry(certificate_row(certificate));

    // The entry still carries the hash of the first certificate, while the body is now another
    // one, itself validly signed by alice.
    FeedRow replaced = good;
    replaced.body = text_of(grant(alice, bot, -5s));
    // Carol's entry over alice's certificate. The entry verifies as carol's own and the row names
    // carol as its issuer, so only the signer of the document shows that it does not belong.
    FeedRow by_carol = carols.entry(certificate_row(certificate));
    FeedRow moved = good;
    moved.issuer_seq = 2;
    // The search text is 12 characters long, as is its replacement, so only the digit changes. The
    // signature no longer covers the entry, and it is refused before its place is compared with
    // the columns.
    FeedRow tampered = good;
    tampered.entry.replace(tampered.entry.find("\"sequence\":1"), 12, "\"sequence\":7");
    // The issuer and its sequence stay in their columns, so the row still counts as chained and
    // the lack of an entry is an error, unlike the row without any chain columns further down.
    FeedRow no_entry = good;
    no_entry.entry.clear();
    // Two outcomes are kept apart: an entry that does not verify is refused, while one that
    // verifies but does not belong to this row is returned together with a misfit.
    struct Case {
        const char* label;
        FeedRow row;
        std::string feed;
        const char* misfit;   // "" when it fits
        const char* refused;  // part of the entry's refusal; nullptr when it verifies
    };
    const std::vector<Case> cases = {
        {"fits", good, feed, "", nullptr},
        {"another feed", good, "feed-2", "belongs to another feed", nullptr},
        {"its document replaced", replaced, feed, "does not match its document", nullptr},
        {"signed by another issuer", by_carol, feed, "is not signed by the document's signer", nullptr},
        {"columns naming another place", moved, feed, "is in a row that names another place in the chains", nullptr},
        {"not verifying", tampered, feed, "", "refused"},
        {"no entry", no_entry, feed, "", "carries no entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const DecodedRow decoded = decode_row(c.row, c.feed);
        // There are two levels here: the outer one says that the row is a chained one, the inner
        // one whether its entry verified.
        ASSERT_TRUE(decoded.entry.has_value());
        EXPECT_FALSE(decoded.checkpoint.has_value());
        if (c.refused != nullptr) {
            ASSERT_FALSE(decoded.entry->has_value());
            EXPECT_NE(decoded.entry->error().message().find(c.refused), std::string::npos)
                << decoded.entry->error().message();
            continue;
        }
        ASSERT_TRUE(decoded.entry->has_value()) << decoded.entry->error().message();
        EXPECT_EQ(decoded.misfit, c.misfit);
        EXPECT_EQ((*decoded.entry)->issuer, c.row.issuer);
    }
    EXPECT_TRUE(decode_row(good, feed).document.has_value());
    EXPECT_FALSE(decode_row(certificate_row(certificate), feed).entry.has_value()) << "an unchained row";

    // The chain holds one entry by now, so the checkpoint names sequence 1. Carol's entry went to
    // her own chain and does not count.
    const FeedRow checkpoint = chain.checkpoint();
    const DecodedRow read = decode_row(checkpoint, feed);
    ASSERT_TRUE(read.checkpoint.has_value());
    ASSERT_TRUE(read.checkpoint->has_value()) << read.checkpoint->error().message();
    EXPECT_EQ((*read.checkpoint)->sequence, 1);
    EXPECT_FALSE(read.document.has_value());
    // For a checkpoint another feed is a refusal and not a misfit: it has no document that could
    // still be used on its own.
    const DecodedRow elsewhere = decode_row(checkpoint, "feed-2");
    ASSERT_FALSE(elsewhere.checkpoint->has_value());
    EXPECT_NE(elsewhere.checkpoint->error().message().find("checkpoint #1 belongs to another feed"), std::string::npos);
}

}  // namespace
