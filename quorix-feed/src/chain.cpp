// Chain entries and checkpoints: written as attested JSON objects whose
// proof names the signer by its did:key text (a product DID is a hash of
// the key and cannot be turned back into one), read by admitting the text,
// checking its members one by one and then its proof.

#include "quorix/feed/chain.hpp"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>

#include "quorix/canonical/did.hpp"
#include "quorix/canonical/hash.hpp"
#include "quorix/canonical/jcs.hpp"
#include "quorix/canonical/node.hpp"
#include "quorix/canonical/proof.hpp"
#include "quorix/identity/json.hpp"
#include "quorix/identity/time.hpp"

namespace quorix::feed {

namespace {

// Builds signed chain entries and checkpoints as canonical JSON text, and turns such text back
// into structs once every check has passed. On the way out, make_entry and make_checkpoint test
// their arguments, assemble the members and pass them to signed_text, which signs them and limits
// the size. On the way in, admit tests the text as a whole, sequence_of tells check_members which
// members must exist, the values are read one by one, and verified_signer checks the proof last.
// check_members has to run before the value readers, as they look members up without testing for
// them. Each call sees a single document and keeps no state, so whether entries continue one
// another is left to the caller.
constexpr std::string_view kType = "type";
constexpr std::string_view kFeed = "feed";
constexpr std::string_view kIssuer = "issuer";
constexpr std::string_view kSequence = "sequence";
constexpr std::string_view kDocument = "document";
// Present only in entries after #1. For #1 the member is left out, not written as an empty string,
// and the reader refuses it there.
constexpr std::string_view kPrevious = "previous";
constexpr std::string_view kPublished = "published";
// The checkpoint's counterpart of "previous": the hash of the entry at its sequence, left out for
// sequence 0.
constexpr std::string_view kHead = "head";
constexpr std::string_view kTime = "time";

// The largest integer every JSON reader holds exactly (2^53 - 1); the
// admission check refuses larger ones.
constexpr std::int64_t kMaxSequence = 9007199254740991;
// The identifier of a feed is a uuid; anything much longer is no identifier.
constexpr std::size_t kMaxFeedIdSize = 200;

// A text as a JSON string: quoted, with its control characters escaped, so
// that a message naming outside text stays one line.
std::string in_quotes(std::string_view text) {
    // An indent of -1 keeps the output on one line. The replace handler substitutes bytes that are
    // not valid UTF-8; the default handler would throw on them, and this runs while an error is
    // being reported.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Tests the form only, not whether any document has this hash. Upper-case digits are refused, so a
// hash has one spelling and can be compared as plain text. The length is tested first, so the loop
// sees exactly the digits after the prefix.
bool is_hash(std::string_view text) {
    if (text.size() != canonical::kContentHashLength || !text.starts_with(canonical::kContentHashPrefix)) return false;
    for (const char c : text.substr(canonical::kContentHashPrefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The whole-second RFC 3339 text of a time in milliseconds since the epoch,
// or nothing outside the years 0000 to 9999.
std::optional<std::string> time_text(std::int64_t ms) {
    const identity::UtcInstant instant{std::chrono::milliseconds(ms)};
    // Tested before formatting, so that a time without a four-digit year comes back as nothing,
    // which both makers report as InvalidArgument.
    if (!instant.in_rfc3339_range()) return std::nullopt;
    return identity::format_rfc3339_seconds(instant);
}

// The milliseconds of a time text written as time_text writes it, or
// nothing for any other text.
std::optional<std::int64_t> time_ms(std::string_view text) {
    auto instant = identity::parse_rfc3339(text);
    // Formatting the parsed time again and comparing leaves one accepted spelling per instant. A
    // text with a fraction such as "10:00:00.500Z" is refused, since the formatted text has no
    // fraction to match it.
    if (!instant || identity::format_rfc3339_seconds(*instant) != text) return std::nullopt;
    // Nothing is lost by going through seconds, as the comparison above has ruled out a fraction;
    // the result is a multiple of 1000.
    return instant->unix_seconds() * 1000;
}

// Whatever spellings from_did takes, only the one to_did writes passes, so issuers can be compared
// as plain text. A text that passes can also be given to from_did again without testing the
// result.
bool is_canonical_did(std::string_view text) {
    auto id = identity::IdentityId::from_did(text);
    return id && id->to_did() == text;
}

// Looks at emptiness and length only: 200 bytes pass, 201 do not, and the form of a uuid is not
// required. The InvalidArgument kind suits the makers; common_members takes just the message and
// reports it as Refused.
FeedResult<void> check_feed_id(std::string_view feed_id) {
    if (feed_id.empty()) return feed_fail(FeedError::Kind::InvalidArgument, "the feed identifier is empty");
    if (feed_id.size() > kMaxFeedIdSize) {
        return feed_fail(FeedError::Kind::InvalidArgument,
                         "the feed identifier is longer than " + std::to_string(kMaxFeedIdSize) + " bytes");
    }
    return {};
}

// The object signed by `signer`, its proof naming the signer's did:key, as
// canonical text.
FeedResult<std::string> signed_text(Json::object_t body, const identity::Identity& signer, const identity::KeyPair& key,
                                    std::string_view what) {
    // Two links are tested before anything is signed: the key pair holds the identity's public
    // key, and the identity's identifier is derived from that key. If either failed, the document
    // would name one signer and be signed by another, which the readers refuse.
    if (!(key.public_key() == signer.public_key) || !signer.id.matches_public_key(signer.public_key)) {
        return feed_fail(FeedError::Kind::InvalidArgument,
                         "the key pair that would sign the " + std::string(what) + " is not " + signer.name + "'s");
    }
    Json value(std::move(body));
    // attest_value returns a plain value with no error to inspect, so a body that cannot be
    // written canonically has to be caught before it. The text itself is dropped, since signing
    // adds members to the body.
    if (auto text = canonical::check_canonical_text(value); !text) {
        return feed_fail(FeedError::Kind::InvalidArgument,
                         "the " + std::string(what) + " has no canonical text: " + text.error().message());
    }
    Json attested = canonical::attest_value(std::move(value), signer, key);
    // The proof step names the signer by its product DID, a hash of the
    // key. The verification method is not signed, and its did:key form
    // names the same key (the verifier accepts either): written so, the
    // document says which key verifies it.
    auto& proof = attested.at(std::string(canonical::kProofMember));
    // The reference points into the attested document, so this assignment changes the document
    // itself. The text must therefore be made after it. A product DID left here would make
    // verified_signer refuse the document, because from_did_key could not read a key from it.
    proof[std::string(canonical::kVerificationMethodMember)] =
        canonical::verification_method(signer.public_key.to_did_key());
    std::string text = canonical::canonicalize(attested);
    // Measured on the finished text, proof included, against the same limit admit applies, so a
    // document made here is not too large for its own reader.
    if (text.size() > kMaxChainDocumentSize) {
        return feed_fail(FeedError::Kind::InvalidArgument, "the " + std::string(what) + " would be " +
                                                               std::to_string(text.size()) + " bytes, more than " +
                                                               std::to_string(kMaxChainDocumentSize));
    }
    return text;
}

// A refusal of a chain document read from outside.
std::unexpected<FeedError> refused(std::string_view what, std::string_view reason) {
    // Reasons may carry outside text (a key's error names the text it
    // read): kept to one line.
    std::string message = std::string(what) + " refused: ";
    for (const char c : reason) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20. The cast
        // keeps them out of the escape branch, so UTF-8 text passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            constexpr std::string_view kHex = "0123456789abcdef";
            // Writes the high half of the byte, then the low half: a newline, 0x0a, gives "0" and
            // "a" and appears as \x0a.
            message.append("\\x").push_back(kHex[byte >> 4]);
            message.push_back(kHex[byte & 0xf]);
        } else {
            message.push_back(c);
        }
    }
    return feed_fail(FeedError::Kind::Refused, std::move(message));
}

// A document admitted as the canonical library admits one, and written in
// its canonical text, as an object with exactly the members named.
struct Admitted {
    Json value;
    // The content hash of the admitted value, which the readers hand out as the document's own
    // hash. For an entry, this is what the next entry of the chain names as "previous".
    std::string hash;
};

// The checks run from cheap to costly: an oversized text is refused before it is parsed. `what`
// only names the document in messages, while `type` is the type the text must declare.
FeedResult<Admitted> admit(std::string_view text, std::string_view what, std::string_view type) {
    if (text.size() > kMaxChainDocumentSize) {
        return refused(what, std::to_string(text.size()) + " bytes, more than the " +
                                 std::to_string(kMaxChainDocumentSize) + " a chain document may have");
    }
    auto value = canonical::admit_document(text);
    if (!value) return refused(what, "not admitted: " + value.error().message());
    if (!value->is_object()) return refused(what, "not a JSON object");
    // Compared byte for byte, so extra spaces or members in another order are refused even though
    // they parse to the same value. A given value thus has one acceptable text.
    if (canonical::canonicalize(*value) != text) return refused(what, "not written in its canonical text");
    // The type first, so that a document of the other kind is named as such.
    const auto found = value->find(kType);
    if (found == value->end()) return refused(what, "the member \"type\" is missing");
    if (!found->is_string()) return refused(what, "the member \"type\" is not a string");
    if (found->get_ref<const std::string&>() != type) {
        return refused(what,
                       "its type is " + in_quotes(found->get_ref<const std::string&>()) + ", not " + in_quotes(type));
    }
    Admitted out{std::move(*value), {}};
    // Taken from out.value because the parsed document has been moved there; *value must not be
    // read after that move.
    out.hash = canonical::content_hash(out.value);
    return out;
}

// Exactly the members named: every one of `required`, `optional_member`
// when `optional_present` (its presence follows from the sequence), and
// nothing else.
FeedResult<void> check_members(const Json& value, std::string_view what,
                               std::initializer_list<std::string_view> required, std::string_view optional_member,
                               bool optional_present, std::string_view absent_when) {
    // Once this succeeds, every required member is known to exist, and the optional one exists
    // exactly when `optional_present` says so; member() depends on that. For an entry, sequence 1
    // with "previous" is refused, and so is sequence 2 without it. Only presence is tested here,
    // not the values.
    const auto& object = value.get_ref<const Json::object_t&>();
    for (const std::string_view name : required) {
        if (object.find(name) == object.end()) return refused(what, "the member " + in_quotes(name) + " is missing");
    }
    const bool present = object.find(optional_member) != object.end();
    if (present && !optional_present) {
        return refused(what,
                       "the member " + in_quotes(optional_member) + " must be absent for " + std::string(absent_when));
    }
    if (!present && optional_present) return refused(what, "the member " + in_quotes(optional_member) + " is missing");
    // Refuses members nobody reads, so that no part of a document is silently ignored. The
    // optional name counts as known here because its presence was settled above.
    for (const auto& [name, member] : object) {
        bool known = name == optional_member;
        for (const std::string_view r : required) known = known || name == r;
        if (!known) return refused(what, "the member " + in_quotes(name) + " is not allowed");
    }
    return {};
}

// The sequence number, read first: it decides whether "previous" or
// "head" must be there.
FeedResult<std::int64_t> sequence_of(const Json& value, std::string_view what) {
    // Runs before check_members, so it has to test for the member itself.
    const auto found = value.find(kSequence);
    if (found == value.end()) return refused(what, "the member \"sequence\" is missing");
    if (!found->is_number_integer()) return refused(what, "the member \"sequence\" is not an integer");
    // The conversion does not check the range; it relies on admission having refused integers
    // beyond 2^53 - 1. Zero and negative numbers do pass, and each reader refuses those below its
    // own minimum later.
    return found->get<std::int64_t>();
}

// Precondition: the member exists, as check_members has established. The lookup result is used
// untested, and the reference returned lives only as long as `value`.
const Json& member(const Json& value, std::string_view name) { return value.find(name).value(); }

// Returns a copy, so callers can move the text into their result without disturbing the document,
// which is still needed to verify the proof.
FeedResult<std::string> string_member(const Json& value, std::string_view name, std::string_view what) {
    const Json& m = member(value, name);
    if (!m.is_string()) return refused(what, "the member " + in_quotes(name) + " is not a string");
    return m.get<std::string>();
}

// The key the proof names by its verification method, the proof verified
// with it, and "attributedTo" naming the same key.
FeedResult<identity::PublicKey> verified_signer(const Json& value, std::string_view what) {
    // The key comes from the document itself, so success shows that the holder of that key signed
    // it, not that this holder was entitled to. The caller must judge the key: read_entry compares
    // it with the issuer, while read_checkpoint only reports it.
    const Json& proof = member(value, canonical::kProofMember);
    if (!proof.is_object()) return refused(what, "the member \"proof\" is not an object");
    // check_members looks at the outer object only, so members inside the proof still have to be
    // tested for presence and type.
    const auto method = proof.find(canonical::kVerificationMethodMember);
    if (method == proof.end() || !method->is_string()) {
        return refused(what, "the proof names no verification method");
    }
    const std::string did = canonical::did_from_verification_method(method->get_ref<const std::string&>());
    // Only a did:key carries the key itself. A method that names the signer by a product DID ends
    // here, before any signature is checked.
    auto key = identity::PublicKey::from_did_key(did);
    if (!key) return refused(what, "the proof's verification method is not a did:key: " + key.error().message());
    if (auto verified = canonical::verify_value(value, *key); !verified) {
        return refused(what, "its proof does not verify: " + verified.error().message());
    }
    auto attributed = string_member(value, canonical::kAttributedToMember, what);
    if (!attributed) return std::unexpected(std::move(attributed.error()));
    // Ties the named author to the key that verified the proof, so one document cannot name two
    // different signers.
    if (!canonical::did_matches_public_key(*attributed, *key)) {
        return refused(what, "\"attributedTo\" does not name the key that signed it");
    }
    return *key;
}

// The members every chain document shares besides its type: feed, issuer,
// sequence.
struct Common {
    std::string feed_id;
    std::string issuer;
    std::int64_t sequence = 0;
};

FeedResult<Common> common_members(const Json& value, std::string_view what) {
    Common out;
    auto feed = string_member(value, kFeed, what);
    if (!feed) return std::unexpected(std::move(feed.error()));
    // The same limits as when writing, but the error is made anew so that bad outside text is
    // reported as Refused and names the document.
    if (auto checked = check_feed_id(*feed); !checked) return refused(what, checked.error().message());
    out.feed_id = std::move(*feed);
    auto issuer = string_member(value, kIssuer, what);
    if (!issuer) return std::unexpected(std::move(issuer.error()));
    if (!is_canonical_did(*issuer)) return refused(what, "the issuer " + in_quotes(*issuer) + " is not a did:quorix");
    // Only a canonical identifier gets this far. read_entry relies on it when it dereferences the
    // result of from_did without testing it.
    out.issuer = std::move(*issuer);
    const Json& sequence = member(value, kSequence);
    if (!sequence.is_number_integer()) return refused(what, "the member \"sequence\" is not an integer");
    out.sequence = sequence.get<std::int64_t>();
    return out;
}

FeedResult<std::string> hash_member(const Json& value, std::string_view name, std::string_view what) {
    auto text = string_member(value, name, what);
    // The result type is the same as string_member's, so the error can be passed on as it is;
    // callers with another result type have to unwrap it.
    if (!text) return text;
    if (!is_hash(*text)) return refused(what, "the member " + in_quotes(name) + " is not a content hash");
    return text;
}

FeedResult<std::int64_t> time_member(const Json& value, std::string_view name, std::string_view what) {
    auto text = string_member(value, name, what);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ms = time_ms(*text);
    if (!ms) return refused(what, "the member " + in_quotes(name) + " is not an RFC 3339 UTC time in whole seconds");
    return *ms;
}

}  // namespace

// Checks the form of its arguments, not their place in a chain: the caller must supply the next
// free sequence and the hash of the entry before it. Entry #1 takes an empty `previous`; entry #2
// takes the hash of #1.
FeedResult<std::string> make_entry(const identity::Identity& issuer, const identity::KeyPair& key,
                                   std::string_view feed_id, std::int64_t sequence, std::string_view document_hash,
                                   std::string_view previous, std::int64_t published_ms) {
    if (sequence < 1 || sequence > kMaxSequence) {
        return feed_fail(FeedError::Kind::InvalidArgument,
                         "an entry's sequence must be from 1 to 2^53 - 1, not " + std::to_string(sequence));
    }
    if (auto checked = check_feed_id(feed_id); !checked) return std::unexpected(std::move(checked.error()));
    if (!is_hash(document_hash)) {
        return feed_fail(FeedError::Kind::InvalidArgument, in_quotes(document_hash) + " is not a content hash");
    }
    // A previous hash given for #1 is an error, not something to drop quietly: it means the
    // caller's sequence and hash do not belong together.
    if (sequence == 1 && !previous.empty()) {
        return feed_fail(FeedError::Kind::InvalidArgument, "entry #1 has no previous entry");
    }
    if (sequence > 1 && !is_hash(previous)) {
        return feed_fail(
            FeedError::Kind::InvalidArgument,
            "entry #" + std::to_string(sequence) + " needs the hash of its previous entry, not " + in_quotes(previous));
    }
    auto published = time_text(published_ms);
    if (!published) return feed_fail(FeedError::Kind::InvalidArgument, "the publication time is out of range");
    Json::object_t body;
    body.insert_or_assign(std::string(kType), std::string(kFeedEntryType));
    body.insert_or_assign(std::string(kFeed), std::string(feed_id));
    // Taken from the signing identity, not from a separate argument, so an entry can only be made
    // for the signer's own chain, which is what read_entry demands.
    body.insert_or_assign(std::string(kIssuer), issuer.id.to_did());
    body.insert_or_assign(std::string(kSequence), sequence);
    body.insert_or_assign(std::string(kDocument), std::string(document_hash));
    if (sequence > 1) body.insert_or_assign(std::string(kPrevious), std::string(previous));
    body.insert_or_assign(std::string(kPublished), std::move(*published));
    // The body does not yet hold "attributedTo", the content hash or the proof, which the reader
    // requires as well; attesting the value supplies them.
    return signed_text(std::move(body), issuer, key, "entry");
}

// Unlike make_entry, this takes the issuer as text apart from the signer, so one identity can sign
// a checkpoint of another's chain. That is why the issuer's form must be tested here. Sequence 0
// states that the chain has no entries, and so has no head to name.
FeedResult<std::string> make_checkpoint(const identity::Identity& signer, const identity::KeyPair& key,
                                        std::string_view feed_id, std::string_view issuer, std::int64_t sequence,
                                        std::string_view head, std::int64_t time_ms_) {
    if (sequence < 0 || sequence > kMaxSequence) {
        return feed_fail(FeedError::Kind::InvalidArgument,
                         "a checkpoint's sequence must be from 0 to 2^53 - 1, not " + std::to_string(sequence));
    }
    if (auto checked = check_feed_id(feed_id); !checked) return std::unexpected(std::move(checked.error()));
    if (!is_canonical_did(issuer)) {
        return feed_fail(FeedError::Kind::InvalidArgument, in_quotes(issuer) + " is not a did:quorix identifier");
    }
    if (sequence == 0 && !head.empty()) {
        return feed_fail(FeedError::Kind::InvalidArgument, "a checkpoint of sequence 0 has no head");
    }
    if (sequence > 0 && !is_hash(head)) {
        return feed_fail(FeedError::Kind::InvalidArgument, "a checkpoint of #" + std::to_string(sequence) +
                                                               " needs the hash of that entry, not " + in_quotes(head));
    }
    auto time = time_text(time_ms_);
    if (!time) return feed_fail(FeedError::Kind::InvalidArgument, "the checkpoint's time is out of range");
    Json::object_t body;
    body.insert_or_assign(std::string(kType), std::string(kFeedCheckpointType));
    body.insert_or_assign(std::string(kFeed), std::string(feed_id));
    body.insert_or_assign(std::string(kIssuer), std::string(issuer));
    body.insert_or_assign(std::string(kSequence), sequence);
    if (sequence > 0) body.insert_or_assign(std::string(kHead), std::string(head));
    body.insert_or_assign(std::string(kTime), std::move(*time));
    return signed_text(std::move(body), signer, key, "checkpoint");
}

// Verifies an entry on its own: form, values, proof, and that the issuer's key signed it. It does
// not look up the previous entry or the document, so a caller must still compare `previous`,
// `sequence`, `feed_id` and `document_hash` with what it expects.
FeedResult<ChainEntry> read_entry(std::string_view text) {
    constexpr std::string_view what = "feed entry";
    auto admitted = admit(text, what, kFeedEntryType);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    const Json& value = admitted->value;
    auto sequence = sequence_of(value, what);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    if (auto members =
            check_members(value, what,
                          {kType, kFeed, kIssuer, kSequence, kDocument, kPublished, canonical::kAttributedToMember,
                           canonical::kContentHashMember, canonical::kProofMember},
                          kPrevious, *sequence > 1, "entry #1");
        !members) {
        return std::unexpected(std::move(members.error()));
    }
    auto common = common_members(value, what);
    if (!common) return std::unexpected(std::move(common.error()));
    // Catches what check_members lets through: with sequence 0 or -5 the entry is treated like #1,
    // passes if "previous" is absent, and is refused only here.
    if (common->sequence < 1) return refused(what, "its sequence is " + std::to_string(common->sequence) + ", below 1");
    ChainEntry entry;
    entry.feed_id = std::move(common->feed_id);
    entry.issuer = std::move(common->issuer);
    entry.sequence = common->sequence;
    auto document = hash_member(value, kDocument, what);
    if (!document) return std::unexpected(std::move(document.error()));
    entry.document_hash = std::move(*document);
    if (entry.sequence > 1) {
        auto previous = hash_member(value, kPrevious, what);
        if (!previous) return std::unexpected(std::move(previous.error()));
        entry.previous = std::move(*previous);
    }
    // The time the issuer states; it is not compared with a clock or with other entries.
    auto published = time_member(value, kPublished, what);
    if (!published) return std::unexpected(std::move(published.error()));
    entry.published_ms = *published;
    // Verified after the form and the values, so malformed entries cost no signature check. The
    // fields filled in so far are unverified, but they sit in a local that is dropped on any
    // failure.
    auto key = verified_signer(value, what);
    if (!key) return std::unexpected(std::move(key.error()));
    // An entry is the issuer's own statement: a checkpoint signer's key, or
    // any other, cannot place a document in the issuer's chain.
    if (!identity::IdentityId::from_did(entry.issuer)->matches_public_key(*key)) {
        return refused(what, "it is signed by " + key->to_did_key() + ", not by its issuer " + entry.issuer);
    }
    entry.signer_key = key->to_did_key();
    // Moved out only at the end, as `value` still refers into `admitted` while the proof is
    // verified.
    entry.hash = std::move(admitted->hash);
    return entry;
}

// Follows the steps of read_entry, but does not compare the signer with the issuer, as another
// identity may sign a checkpoint. Success therefore does not mean the checkpoint counts: the
// caller must decide whether `signer_key` and `time_ms` are acceptable.
FeedResult<ChainCheckpoint> read_checkpoint(std::string_view text) {
    constexpr std::string_view what = "feed checkpoint";
    auto admitted = admit(text, what, kFeedCheckpointType);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    const Json& value = admitted->value;
    auto sequence = sequence_of(value, what);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    if (auto members = check_members(value, what,
                                     {kType, kFeed, kIssuer, kSequence, kTime, canonical::kAttributedToMember,
                                      canonical::kContentHashMember, canonical::kProofMember},
                                     kHead, *sequence > 0, "sequence 0");
        !members) {
        return std::unexpected(std::move(members.error()));
    }
    auto common = common_members(value, what);
    if (!common) return std::unexpected(std::move(common.error()));
    // A checkpoint may state 0, where an entry may not. With -1 and no "head" the member check
    // passes, so negative numbers have to be refused here.
    if (common->sequence < 0) return refused(what, "its sequence is " + std::to_string(common->sequence) + ", below 0");
    ChainCheckpoint checkpoint;
    checkpoint.feed_id = std::move(common->feed_id);
    checkpoint.issuer = std::move(common->issuer);
    checkpoint.sequence = common->sequence;
    // For sequence 0 the member is known to be absent, so looking it up would break member()'s
    // precondition; `head` keeps its initial value.
    if (checkpoint.sequence > 0) {
        auto head = hash_member(value, kHead, what);
        if (!head) return std::unexpected(std::move(head.error()));
        checkpoint.head = std::move(*head);
    }
    auto time = time_member(value, kTime, what);
    if (!time) return std::unexpected(std::move(time.error()));
    checkpoint.time_ms = *time;
    auto key = verified_signer(value, what);
    if (!key) return std::unexpected(std::move(key.error()));
    checkpoint.signer_key = key->to_did_key();
    checkpoint.hash = std::move(admitted->hash);
    return checkpoint;
}

// Hashes the parsed value, not the bytes given, so spacing in the text does not affect the result.
// Unlike admit, it asks for neither canonical text nor a certain type, and applies no size limit
// of its own. The result has the form make_entry expects as its document hash.
FeedResult<std::string> document_hash(std::string_view document_text) {
    auto value = canonical::admit_document(document_text);
    if (!value) return feed_fail(FeedError::Kind::Refused, "document not admitted: " + value.error().message());
    return canonical::content_hash(*value);
}

}  // namespace quorix::feed
