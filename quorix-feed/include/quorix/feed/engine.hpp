#pragma once

// The database a feed lives in, behind a small interface so that another
// engine could be added beside PostgreSQL. The engine only moves bytes: it
// is a transport, never a source of trust. Whatever it returns is outside
// input that the caller admits and verifies before anything is written.
//
// The feed is one append-only table of documents. Each row has a sequence
// number assigned in commit order (a reader that has seen row N never sees
// a row below N appear later), so a cursor is enough to catch up; numbers
// may have gaps. Publishing the same row twice is a no-op.
//
// Since schema version 2 the feed is also a set of signed logs, one chain
// per issuer: a row may carry, beside its document, the signed entry that
// places the document in its issuer's chain (sequence, document hash,
// previous entry hash), and an issuer's checkpoints ("my chain has head N
// with hash H at time T") are rows of their own. The database keeps each
// issuer's highest entry in a small table, so that a reader can compare
// heads without reading the feed. None of it is trusted: the chain columns
// only let a reader find the signed texts, and whatever they claim is
// checked against those texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/chain.hpp"
#include "quorix/feed/error.hpp"

namespace quorix::feed {

// The version of the schema this library creates (init_schema migrates a
// feed of version 1 to it). A feed still at version 1 is read as unchained.
inline constexpr int kSchemaVersion = 2;

// The largest document a feed row may carry. A row whose body is larger is
// refused without its body being read.
inline constexpr std::size_t kMaxFeedDocumentSize = 262144;

// The largest entry text (and checkpoint body) a chain row carries: the
// chain documents' own bound. A longer entry is not published; a reader
// gets one byte more at most, and refuses it.
inline constexpr std::size_t kMaxFeedEntrySize = kMaxChainDocumentSize;

// What a row carries: a delegation certificate, a revocation, or a signed
// checkpoint of its issuer's chain (which files no delegation).
enum class DocumentKind { Certificate, Revocation, Checkpoint };

// "certificate", "revocation" or "checkpoint", as the table's kind column
// holds them.
std::string_view kind_name(DocumentKind kind) noexcept;

// A document to publish, with the columns that let readers and operators
// find it without parsing it.
struct PublishedDocument {
    DocumentKind kind = DocumentKind::Certificate;
    std::string stored_id;  // the delegation identifier (base32) it files or revokes
    std::string delegator;  // did:quorix of the issuer
    std::string delegate;   // did:quorix of the delegate; empty when the publisher does not know it
    std::string body;       // the document's bytes, exactly as stored
    // The chain the row belongs to. For an entry row: the issuer's did:quorix,
    // the entry's sequence (>= 1), the signed entry's text and its entry
    // hash. For a checkpoint: the issuer, the checkpoint's sequence (>= 0),
    // no entry text and no entry hash (the checkpoint's text is the body).
    // An unchained row leaves all four empty (issuer_seq 0), and may be
    // written without them.
    std::string issuer = {};
    std::int64_t issuer_seq = 0;
    std::string entry = {};
    std::string entry_hash = {};
};

// What every engine checks before it sends a document: InvalidArgument,
// naming the fault, for a body over kMaxFeedDocumentSize, an entry over
// kMaxFeedEntrySize, a NUL in a text column, or chain columns that do not
// fit together (a checkpoint names its issuer and a sequence from 0, and
// has no identifier, entry or entry hash; an entry row names its issuer, a
// sequence from 1, the entry and its hash; an unchained row none of them).
FeedResult<void> check_publishable(const PublishedDocument& document);

// Whether the document belongs to a chain (an entry or a checkpoint): what
// a feed of schema version 1 cannot carry.
bool is_chained(const PublishedDocument& document) noexcept;

// A row as the engine returns it: nothing in it is checked yet.
struct FeedRow {
    std::int64_t seq = 0;
    std::string kind;  // as stored; not necessarily one of the three known names
    std::string stored_id;
    std::string delegator;
    std::string delegate;
    std::int64_t body_size = 0;       // in bytes, as the database counts them
    std::optional<std::string> body;  // absent when body_size is over the bound asked for
    std::string published_at;         // the database's text for the publication time
    // The database's SHA-256 of the body (also of one not fetched), in
    // lower-case hex; "" when it gave none. What tells a reader that the row
    // at its cursor is still the row it applied there.
    std::string body_sha256;
    // The chain columns as the publisher wrote them (see PublishedDocument);
    // empty on an unchained row and on a feed of schema version 1. The
    // entry hash is only a claim, for comparing heads cheaply: a reader
    // computes it from `entry` before believing anything.
    std::string issuer = {};
    std::int64_t issuer_seq = 0;
    std::string entry = {};
    std::string entry_hash = {};
};

// One issuer's chain as the database keeps it: its highest entry (sequence
// and the publisher's claim of its hash) and the row number of its newest
// checkpoint (0 when none). What lets a reader tell, with one small read,
// which chains moved since it last looked; untrusted like every row.
struct ChainHead {
    std::string issuer;  // did:quorix
    std::int64_t entry_seq = 0;
    std::string entry_hash;
    std::int64_t checkpoint_row = 0;
};

// What a reader needs to tell that it is still reading the same feed: the
// feed's own identifier (made once by init_schema; a feed created anew, or
// another database, has another) and the highest sequence number assigned
// so far (0 for an empty feed).
struct FeedHead {
    std::string feed_id;
    std::int64_t head = 0;
};

class FeedEngine {
public:
    virtual ~FeedEngine() = default;

    // Creates the schema when missing and records its version, or migrates
    // a feed of version 1 to this version in one transaction (its rows stay,
    // unchained); a schema already at this version is left as it is, one of
    // a newer version is refused (Database).
    virtual FeedResult<void> init_schema() = 0;

    // Appends a document. True when a row was added, false when the same
    // kind, identifier, body and entry are there already (so a document
    // published again in a new entry, as a repair does, is a new row).
    // Conflict, with the database's message, when the database refuses an
    // entry because the issuer's chain holds another entry of that sequence
    // (a fork: two publishers raced, or this one is behind). On a feed of
    // schema version 1 a chained row or a checkpoint is Database "feed schema
    // 1 has no chains: run `quorix feed init` as its owner".
    virtual FeedResult<bool> publish(const PublishedDocument& document) = 0;

    virtual FeedResult<FeedHead> head() = 0;

    // At most `limit` rows with a sequence number above `cursor`, in
    // ascending order. A body larger than `max_body` bytes is not fetched
    // (with `max_body` 0, only the columns and the body's digest are read).
    virtual FeedResult<std::vector<FeedRow>> rows_after(std::int64_t cursor, std::size_t limit,
                                                        std::size_t max_body) = 0;

    // 2 for a chained feed, 1 for a feed whose schema is not migrated yet
    // (read as unchained: chain_heads, chain_rows and checkpoint_rows empty,
    // the chain fields of rows empty). Read once per connection.
    virtual FeedResult<int> schema_version() = 0;

    // Every issuer's chain head, in the order of the issuers' DIDs (none on
    // a feed of version 1). A database listing more than 65536 chains, far
    // more than a feed serves, is refused (Database) rather than held.
    virtual FeedResult<std::vector<ChainHead>> chain_heads() = 0;

    // Entry rows (not checkpoints) of `issuer` after (after_seq, after_row)
    // in the order (issuer_seq, seq), at most `limit`; a body larger than
    // `max_body` bytes is not fetched, as in rows_after. Two rows of one
    // sequence (a fork a dishonest database let in, or one entry published
    // with two documents) both come, in row order.
    virtual FeedResult<std::vector<FeedRow>> chain_rows(std::string_view issuer, std::int64_t after_seq,
                                                        std::int64_t after_row, std::size_t limit,
                                                        std::size_t max_body) = 0;

    // The newest `limit` checkpoint rows of `issuer`, newest (highest row
    // number) first. A checkpoint's body is bounded by the chain documents'
    // own limit: a larger one comes without its body.
    virtual FeedResult<std::vector<FeedRow>> checkpoint_rows(std::string_view issuer, std::size_t limit) = 0;

    // Starts listening for the notifications of new rows on this connection.
    virtual FeedResult<void> listen() = 0;

    // Waits at most `timeout` for a notification (after listen()); true when
    // at least one arrived (all that arrived are consumed), false on
    // time-out. Connection when the connection broke.
    virtual FeedResult<bool> wait_for_notification(std::chrono::milliseconds timeout) = 0;
};

// A connection to the PostgreSQL database `url`: a URI or a conninfo string
// as libpq reads them, with PGPASSFILE / ~/.pgpass, service files, sslmode
// and the other PG* variables applying as usual. Gives up connecting after
// `connect_timeout` unless the URL sets its own; every statement is bounded
// by `statement_timeout`. Connection when the server cannot be reached.
struct ConnectOptions {
    std::chrono::seconds connect_timeout{5};
    std::chrono::milliseconds statement_timeout{30000};
};
FeedResult<std::unique_ptr<FeedEngine>> connect_postgres(const std::string& url, const ConnectOptions& options = {});

// InvalidArgument when `url` is not a connection string libpq can read, or
// when it carries a secret: a password, the password of an SSL key
// (sslpassword), or any other parameter libpq documents or marks as secret
// (a secret is never written into a store: a password belongs in
// PGPASSFILE, ~/.pgpass or a service file, the others in a service file).
// The message never holds the secret's value.
FeedResult<void> check_connection_url(std::string_view url);

}  // namespace quorix::feed
