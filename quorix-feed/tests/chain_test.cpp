// Chain entries and checkpoints on their own: what is written reads back,
// and a text that is not exactly such a document, signed by the right key,
// is refused with its reason.

#include "quorix/feed/chain.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "quorix/canonical/did.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/node.hpp"
#include "quorix/canonical/proof.hpp"

namespace {

using namespace quorix;
using namespace quorix::feed;
using namespace quorix::feed::test;

// Feed identifier given to the makers and the hand-built bodies alike, so that an entry and a
// checkpoint made here belong to one feed. The cases about the feed itself replace it with an
// empty string or a number.
constexpr std::string_view kFeedId = "0b7f3f4e-9d2a-4c1e-8f00-5a4b3c2d1e0f";
// The odd 123 ms are there to be lost: documents carry whole seconds, so this instant is written
// as 2026-01-01T00:00:00Z and reads back as kMs - 123. With a round value the tests could not tell
// cutting off from keeping.
constexpr std::int64_t kMs = 1'767'225'600'123;  // 2026-01-01T00:00:00.123Z
// Well-formed content hashes, a prefix and 64 lower-case hex digits, that need not belong to a
// real document. They differ so that a search of the finished text for one of them finds the
// intended member.
const std::string kHashA = "blake3:" + std::string(64, 'a');
const std::string kHashB = "blake3:" + std::string(64, 'b');

// Any object, attested by `signer` and named by its did:key as the
// library writes chain documents: what a hostile writer with that key can
// produce.
std::string signed_object(Json::object_t body, const Party& signer) {
    Json value = canonical::attest_value(Json(std::move(body)), signer.identity, signer.key_pair);
    // The proof step names the signer by its did:quorix identifier, which the readers refuse as
    // "not a did:key". The did:key form put here lets a reader get past that point to the flaw a
    // case is about.
    value[std::string(canonical::kProofMember)][std::string(canonical::kVerificationMethodMember)] =
        canonical::verification_method(signer.did_key());
    // Canonicalizing comes last, after the proof is complete, because the readers refuse text that
    // is not in canonical form whatever it says.
    return canonical::canonicalize(value);
}

// Unsigned entry body with no checks of its own. The sequence is a Json value so that a case can
// pass the text "2" as well as a number, and with_previous is independent of it, so that forbidden
// pairs can be built: #1 with a previous, or #2 without one.
Json::object_t entry_body(const Party& issuer, Json sequence, bool with_previous) {
    Json::object_t body{{"type", "FeedEntry"},    {"feed", std::string(kFeedId)},
                        {"issuer", issuer.did()}, {"sequence", std::move(sequence)},
                        {"document", kHashA},     {"published", "2026-01-01T00:00:00Z"}};
    if (with_previous) body["previous"] = kHashB;
    return body;
}

// Checkpoint counterpart of entry_body, equally unchecked. A head belongs to a sequence above 0
// only, so (0, true) and (3, false) give the two refused shapes.
Json::object_t checkpoint_body(const Party& issuer, Json sequence, bool with_head) {
    Json::object_t body{{"type", "FeedCheckpoint"},
                        {"feed", std::string(kFeedId)},
                        {"issuer", issuer.did()},
                        {"sequence", std::move(sequence)},
                        {"time", "2026-01-01T00:00:00Z"}};
    if (with_head) body["head"] = kHashB;
    return body;
}

// Builds a small chain in the order its links require: the hash read from entry #1 becomes the
// previous of entry #2, and the hash of #2 becomes the head of the checkpoint. The ASSERT lines
// stop the test before a failed result is dereferenced.
TEST(Chain, EntriesAndCheckpointsReadBackAsWritten) {
    const Party alice("alice");
    const Party service("service");
    const Json certificate = grant(alice, Party("bot"));
    auto carried = document_hash(text_of(certificate));
    ASSERT_TRUE(carried.has_value()) << carried.error().message();
    // Hashing the text must give the same value as hashing the parsed certificate, since an entry
    // refers to its document by this hash alone.
    EXPECT_EQ(*carried, canonical::content_hash(certificate));

    // Entry #1 starts the chain, so its previous is passed as an empty string, and the reader
    // gives an absent member back as an empty string too.
    auto first = make_entry(alice.identity, alice.key_pair, kFeedId, 1, *carried, "", kMs);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto one = read_entry(*first);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    EXPECT_EQ(one->feed_id, kFeedId);
    EXPECT_EQ(one->issuer, alice.did());
    EXPECT_EQ(one->sequence, 1);
    EXPECT_EQ(one->document_hash, *carried);
    EXPECT_EQ(one->previous, "");
    EXPECT_EQ(one->published_ms, kMs - 123);  // whole seconds
    // The issuer is a did:quorix while the signer is reported as the did:key from the proof, so
    // the two are compared with different forms of the same party.
    EXPECT_EQ(one->signer_key, alice.did_key());
    // Works the hash out again from the written text, without the reader, because this is the
    // value the next entry has to name.
    EXPECT_EQ(one->hash, canonical::content_hash(*canonical::admit_document(*first)));
    EXPECT_NE(first->find("\"published\":\"2026-01-01T00:00:00Z\""), std::string::npos);

    auto second = make_entry(alice.identity, alice.key_pair, kFeedId, 2, kHashA, one->hash, kMs + 1000);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    auto two = read_entry(*second);
    ASSERT_TRUE(two.has_value()) << two.error().message();
    EXPECT_EQ(two->sequence, 2);
    EXPECT_EQ(two->previous, one->hash);
    EXPECT_NE(two->hash, one->hash);

    // A checkpoint of alice's chain may be signed by another key: who may
    // is the follower's question.
    auto head = make_checkpoint(service.identity, service.key_pair, kFeedId, alice.did(), 2, two->hash, kMs);
    ASSERT_TRUE(head.has_value()) << head.error().message();
    auto checkpoint = read_checkpoint(*head);
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
    EXPECT_EQ(checkpoint->feed_id, kFeedId);
    EXPECT_EQ(checkpoint->issuer, alice.did());
    EXPECT_EQ(checkpoint->sequence, 2);
    EXPECT_EQ(checkpoint->head, two->hash);
    EXPECT_EQ(checkpoint->time_ms, kMs - 123);
    EXPECT_EQ(checkpoint->signer_key, service.did_key());
    EXPECT_EQ(checkpoint->hash, canonical::content_hash(*canonical::admit_document(*head)));

    // Sequence 0 is the checkpoint of a chain that has no entries yet, and so has no head to name.
    auto empty = make_checkpoint(alice.identity, alice.key_pair, kFeedId, alice.did(), 0, "", kMs);
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    auto none = read_checkpoint(*empty);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_EQ(none->sequence, 0);
    EXPECT_EQ(none->head, "");
    EXPECT_EQ(none->signer_key, alice.did_key());

    // Each reader takes only its own type.
    EXPECT_FALSE(read_entry(*head).has_value());
    EXPECT_FALSE(read_checkpoint(*first).has_value());
}

// Each case spoils one argument and keeps the others acceptable, so the reason found can only come
// from that argument. The makers report InvalidArgument, whereas the readers report Refused.
TEST(Chain, MakingRefusesWhatNoChainHolds) {
    const Party alice("alice");
    const Party bob("bob");
    struct Case {
        const char* label;
        // Filled while the table is built: the makers have all run before the loop looks at the
        // first result.
        FeedResult<std::string> made;
        // A fragment to be found in the message, not the whole message.
        const char* reason;
    };
    // An upper-case previous gets the same "needs the hash" as an empty one: hex digits count in
    // lower case only.
    const std::vector<Case> cases = {
        {"entry #0", make_entry(alice.identity, alice.key_pair, kFeedId, 0, kHashA, "", kMs), "from 1"},
        {"previous for #1", make_entry(alice.identity, alice.key_pair, kFeedId, 1, kHashA, kHashB, kMs), "no previous"},
        {"no previous for #2", make_entry(alice.identity, alice.key_pair, kFeedId, 2, kHashA, "", kMs),
         "needs the hash"},
        {"document not a hash", make_entry(alice.identity, alice.key_pair, kFeedId, 1, "sha256:00", "", kMs),
         "not a content hash"},
        {"previous in upper case",
         make_entry(alice.identity, alice.key_pair, kFeedId, 2, kHashA, "blake3:" + std::string(64, 'A'), kMs),
         "needs the hash"},
        {"empty feed", make_entry(alice.identity, alice.key_pair, "", 1, kHashA, "", kMs), "feed identifier"},
        {"another's key", make_entry(alice.identity, bob.key_pair, kFeedId, 1, kHashA, "", kMs), "is not alice's"},
        {"checkpoint #-1", make_checkpoint(alice.identity, alice.key_pair, kFeedId, alice.did(), -1, "", kMs),
         "from 0"},
        {"head for #0", make_checkpoint(alice.identity, alice.key_pair, kFeedId, alice.did(), 0, kHashB, kMs),
         "has no head"},
        {"no head for #3", make_checkpoint(alice.identity, alice.key_pair, kFeedId, alice.did(), 3, "", kMs),
         "needs the hash"},
        {"issuer not a did:quorix",
         make_checkpoint(alice.identity, alice.key_pair, kFeedId, alice.did_key(), 0, "", kMs), "not a did:quorix"},
        {"checkpoint on no feed", make_checkpoint(alice.identity, alice.key_pair, "", alice.did(), 0, "", kMs),
         "feed identifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A case that was wrongly accepted has no error to examine, so the test ends here, and the
        // trace label tells which case it was.
        ASSERT_FALSE(c.made.has_value());
        EXPECT_TRUE(c.made.error().is(FeedError::Kind::InvalidArgument));
        EXPECT_NE(c.made.error().message().find(c.reason), std::string::npos) << c.made.error().message();
    }
}

// Bad texts come from two sources. Some are edits of a finished document, which break its
// signature or its form; others are bodies altered first and signed afterwards, which leave the
// content as the thing to refuse.
TEST(Chain, ReadingRefusesEveryTextThatIsNotExactlyASignedChainDocument) {
    const Party alice("alice");
    const Party bob("bob");
    // Sequence 2 makes both hashes present, kHashA as the document and kHashB as the previous.
    const std::string entry = *make_entry(alice.identity, alice.key_pair, kFeedId, 2, kHashA, kHashB, kMs);
    const std::string checkpoint = *make_checkpoint(bob.identity, bob.key_pair, kFeedId, alice.did(), 4, kHashB, kMs);

    std::string changed_byte = entry;
    // The prefix "blake3:" takes 7 characters, so offset 10 is the fourth hex digit. Turning 'a'
    // into 'c' leaves a well-formed hash, and only the signature can give the change away.
    changed_byte[changed_byte.find(kHashA) + 10] = 'c';  // still canonical, no longer signed
    std::string another_key = entry;
    const std::string method = canonical::verification_method(alice.did_key());
    // Names bob's key over a signature made with alice's. If the written entry did not contain
    // this method string, find would return npos and replace would throw, so the edit cannot
    // silently do nothing.
    another_key.replace(another_key.find(method), method.size(), canonical::verification_method(bob.did_key()));
    std::string product_did = entry;  // as the proof step writes it: names no key to verify with
    product_did.replace(product_did.find(method), method.size(), canonical::verification_method(alice.did()));
    std::string oversize = entry;
    // Pads to exactly one byte over the limit. The spaces also spoil the canonical form, so
    // expecting the limit in the message shows that size is what gets reported. The entry must be
    // shorter than the limit for the subtraction to hold.
    oversize.append(kMaxChainDocumentSize + 1 - oversize.size(), ' ');
    // Parsed here and dumped with indentation in the table: the same value and signature in
    // different bytes, which is enough to be refused.
    Json pretty = *canonical::admit_document(entry);

    // Applies the edit before signing, so that the signature covers the altered body. The body is
    // taken by value, and alice is always the signer; the case that needs bob calls signed_object
    // directly.
    auto with = [&](Json::object_t body, auto&& edit) {
        edit(body);
        return signed_object(std::move(body), alice);
    };
    enum class Reader { Entry, Checkpoint };
    struct Case {
        const char* label;
        Reader reader;
        std::string text;
        const char* reason;
    };
    // A reason is specific to its case because a text may be refused on several grounds, and a
    // bare refusal would not show that the intended rule was met. Cutting the last character, for
    // instance, drops the closing brace and must fail as JSON, not as a signature.
    const std::vector<Case> cases = {
        {"changed byte", Reader::Entry, changed_byte, "does not verify"},
        {"changed byte of a checkpoint", Reader::Checkpoint,
         [&] {
             std::string t = checkpoint;
             t[t.find(kHashB) + 20] = 'd';
             return t;
         }(),
         "does not verify"},
        {"verified by another key", Reader::Entry, another_key, "does not verify"},
        {"no did:key in the proof", Reader::Entry, product_did, "not a did:key"},
        {"extra member", Reader::Entry, with(entry_body(alice, 2, true), [](auto& b) { b["note"] = "hi"; }),
         "\"note\" is not allowed"},
        {"missing member", Reader::Entry,
         with(entry_body(alice, 2, true), [](auto& b) { b.erase(b.find("document")); }), "\"document\" is missing"},
        {"unsigned", Reader::Checkpoint, canonical::canonicalize(Json(checkpoint_body(alice, 0, false))),
         "\"attributedTo\" is missing"},
        {"not canonical", Reader::Entry, pretty.dump(2), "canonical text"},
        {"not JSON", Reader::Entry, entry.substr(0, entry.size() - 1), "not admitted"},
        {"oversize", Reader::Entry, oversize, "4096"},
        {"sequence as text", Reader::Entry, with(entry_body(alice, "2", true), [](auto&) {}), "not an integer"},
        {"feed as number", Reader::Entry, with(entry_body(alice, 2, true), [](auto& b) { b["feed"] = 7; }),
         "\"feed\" is not a string"},
        {"time with a fraction", Reader::Entry,
         with(entry_body(alice, 2, true), [](auto& b) { b["published"] = "2026-01-01T00:00:00.5Z"; }), "whole seconds"},
        {"entry #0", Reader::Entry, with(entry_body(alice, 0, false), [](auto&) {}), "below 1"},
        {"previous on #1", Reader::Entry, with(entry_body(alice, 1, true), [](auto&) {}), "absent for entry #1"},
        {"no previous on #2", Reader::Entry, with(entry_body(alice, 2, false), [](auto&) {}),
         "\"previous\" is missing"},
        {"previous not a hash", Reader::Entry,
         with(entry_body(alice, 2, true), [](auto& b) { b["previous"] = "blake3:00"; }), "not a content hash"},
        {"entry signed by a key not its issuer's", Reader::Entry, signed_object(entry_body(alice, 2, true), bob),
         "not by its issuer"},
        {"checkpoint with a head for #0", Reader::Checkpoint, with(checkpoint_body(alice, 0, true), [](auto&) {}),
         "absent for sequence 0"},
        {"checkpoint without its head", Reader::Checkpoint, with(checkpoint_body(alice, 3, false), [](auto&) {}),
         "\"head\" is missing"},
        {"checkpoint #-1", Reader::Checkpoint, with(checkpoint_body(alice, -1, false), [](auto&) {}), "below 0"},
        {"checkpoint of no did:quorix", Reader::Checkpoint,
         with(checkpoint_body(alice, 0, false), [&](auto& b) { b["issuer"] = alice.did_key(); }), "not a did:quorix"},
        {"an entry read as a checkpoint", Reader::Checkpoint, entry, "not \"FeedCheckpoint\""},
        {"a line break in the issuer", Reader::Entry,
         with(entry_body(alice, 2, true), [](auto& b) { b["issuer"] = "did:quorix:\nforged"; }), "is not a did:quorix"},
        {"a line break in the verification method", Reader::Entry,
         [&] {
             std::string t = entry;
             // The doubled backslash puts the two characters \n into the text, a JSON escape. The
             // document therefore still parses, and the line break appears only in the decoded
             // string; a raw one would be refused as JSON already.
             t.replace(t.find(method), method.size(), "forged\\nkey#key-1");
             return t;
         }(),
         "not a did:key"},
        {"a checkpoint typed as an entry", Reader::Entry,
         with(entry_body(alice, 2, true), [](auto& b) { b["type"] = "FeedCheckpoint"; }), "not \"FeedEntry\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The two readers return different result types, so both are reduced to an optional error,
        // where nullopt means that the text was read.
        const auto error = [&]() -> std::optional<FeedError> {
            if (c.reader == Reader::Entry) {
                auto read = read_entry(c.text);
                if (read) return std::nullopt;
                return read.error();
            }
            auto read = read_checkpoint(c.text);
            if (read) return std::nullopt;
            return read.error();
        }();
        ASSERT_TRUE(error.has_value()) << "read";
        EXPECT_TRUE(error->is(FeedError::Kind::Refused));
        EXPECT_NE(error->message().find(c.reason), std::string::npos) << error->message();
        // Matters for the two line break cases: a message that repeats a value from the document
        // must not let it start a new line.
        EXPECT_EQ(error->message().find('\n'), std::string::npos) << error->message();
    }
    // The untouched documents read.
    EXPECT_TRUE(read_entry(entry).has_value());
    // Shows that the refusals above come from the edits and not from the base texts. This
    // checkpoint is signed by bob for alice's chain, which the reader accepts, unlike an entry
    // signed by someone other than its issuer.
    EXPECT_TRUE(read_checkpoint(checkpoint).has_value());
}

}  // namespace
