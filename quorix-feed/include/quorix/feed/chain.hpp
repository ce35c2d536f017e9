#pragma once

// The documents that make a feed a signed log: per-issuer chain entries and
// checkpoints of a chain's head.
//
// Every document a person publishes to a feed is carried by an entry of that
// issuer's chain on that feed: a small signed document ("FeedEntry") naming
// the feed, the issuer, its place in the chain (a sequence number counting
// the issuer's entries on the feed from 1), the content hash of the
// document it carries, the hash of the issuer's previous entry and the time
// it was published. A checkpoint ("FeedCheckpoint") is a signed statement
// "issuer X's chain on feed F has head N with hash H at time T". A host that
// holds every entry up to a recent checkpoint's head knows it holds every
// document the issuer published until then; a gap, a fork or a replaced
// document shows as an entry that does not continue the chain.
//
// Each entry is signed on its own by the issuer, instead of being covered
// only by a later checkpoint. A person may let another key sign checkpoints
// of their chain (a service host for a fleet whose person is not always
// online); that key signs heads of whatever entries the database shows it.
// Were entries unsigned, a database owner could append entries carrying
// replayed documents of the issuer and have such a signer vouch for them.
// With signed entries, a checkpoint signer can only ever vouch for a head of
// entries the issuer itself made. The cost is one Ed25519 signature per
// publication on the person's machine and one verification per entry on a
// host, next to the verification of the document itself.
//
// Both documents are RFC 8785 canonical JSON with the same "attributedTo",
// "contentHash" and "proof" members as certificates and revocations
// (quorix/canonical/proof.hpp). Members of an entry:
//   "type": "FeedEntry", "feed": the feed's identifier (an entry replayed
//   into another feed does not belong there), "issuer": did:quorix,
//   "sequence": integer >= 1, "document": content hash of the whole
//   document carried (proof included), "previous": entry hash of entry
//   sequence - 1 (absent for 1), "published": RFC 3339 UTC, whole seconds.
// Members of a checkpoint:
//   "type": "FeedCheckpoint", "feed", "issuer" (whose chain), "sequence"
//   (>= 0; 0 when the issuer has no entry yet), "head": entry hash of entry
//   `sequence` (absent for 0), "time": RFC 3339 UTC, whole seconds.
// No other members are allowed. The hash of an entry or checkpoint is the
// content hash of its whole text (proof included).
//
// Reading checks the documents on their own: admitted, exact members,
// proof. Whether the feed, the issuer, the signer of a checkpoint or its
// time fit a host's feed, trust list and clock is the follower's business.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorix/feed/error.hpp"
#include "quorix/identity/identity.hpp"
#include "quorix/identity/keypair.hpp"

namespace quorix::feed {

// The largest entry or checkpoint text read; a longer one is refused unread.
// A well-formed one is well under 1 KiB.
inline constexpr std::size_t kMaxChainDocumentSize = 4096;

inline constexpr std::string_view kFeedEntryType = "FeedEntry";
inline constexpr std::string_view kFeedCheckpointType = "FeedCheckpoint";

// A verified chain entry.
struct ChainEntry {
    std::string feed_id;        // the feed's identifier
    std::string issuer;         // did:quorix of the issuer, whose key signed it
    std::int64_t sequence = 0;  // >= 1
    std::string document_hash;  // "blake3:..." of the document carried
    std::string previous;       // entry hash of sequence - 1; "" for 1
    std::int64_t published_ms = 0;
    std::string signer_key;  // did:key of the key its proof names (the issuer's)
    std::string hash;        // the entry hash: content hash of the whole text
};

// A verified checkpoint. Who may sign one for `issuer` is decided by the
// reader (the issuer itself or one of its checkpoint signers).
struct ChainCheckpoint {
    std::string feed_id;
    std::string issuer;         // did:quorix of the chain
    std::int64_t sequence = 0;  // >= 0
    std::string head;           // entry hash of entry `sequence`; "" for 0
    std::int64_t time_ms = 0;
    std::string signer_key;  // did:key of the key its proof names
    std::string hash;        // content hash of the whole text
};

// The signed, canonical text of an entry by `issuer` (its identity and key
// pair). Times are kept to whole seconds (towards the past). Cannot fail for
// well-formed inputs; InvalidArgument, naming the fault, for a sequence
// below 1, a previous hash given for 1 or missing after 1, a hash that is
// not of the form content_hash gives, an empty feed identifier, or a key
// pair that is not the issuer's.
FeedResult<std::string> make_entry(const identity::Identity& issuer, const identity::KeyPair& key,
                                   std::string_view feed_id, std::int64_t sequence, std::string_view document_hash,
                                   std::string_view previous, std::int64_t published_ms);

// The signed, canonical text of a checkpoint of `issuer`'s chain (a
// did:quorix), signed by `signer` (the issuer or a checkpoint signer).
// InvalidArgument as for make_entry: a sequence below 0, a head given for 0
// or missing after 0, a malformed hash or issuer, an empty feed identifier,
// a key pair that is not the signer's.
FeedResult<std::string> make_checkpoint(const identity::Identity& signer, const identity::KeyPair& key,
                                        std::string_view feed_id, std::string_view issuer, std::int64_t sequence,
                                        std::string_view head, std::int64_t time_ms);

// Admitted (at most kMaxChainDocumentSize bytes, strict JSON, canonical
// text), exactly the members above with their types, and the proof
// verified against the key its verification method names; for an entry
// that key must be the issuer's. Refused otherwise, with a one-line reason.
// Nothing about the feed, the trust list or the clock is checked here.
FeedResult<ChainEntry> read_entry(std::string_view text);
FeedResult<ChainCheckpoint> read_checkpoint(std::string_view text);

// The content hash of an admitted document's text ("blake3:..."), as an
// entry's "document" holds it. Refused for a text that is not admitted.
FeedResult<std::string> document_hash(std::string_view document_text);

}  // namespace quorix::feed
