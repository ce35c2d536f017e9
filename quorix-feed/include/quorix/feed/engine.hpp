#pragma once

// The database a feed lives in, behind a small interface so that another
// engine could be added beside PostgreSQL. The engine only moves bytes: it
// is a transport, never a source of trust. Whatever it returns is outside
// input that the caller admits and verifies before anything is written.
//
// The feed is one append-only table of documents. Each row has a sequence
// number assigned in commit order (a reader that has seen row N never sees
// a row below N appear later), so a cursor is enough to catch up; numbers
// may have gaps. Publishing the same bytes twice is a no-op.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/feed/error.hpp"

namespace quorix::feed {

// The version of the schema this library creates and reads.
inline constexpr int kSchemaVersion = 1;

// The largest document a feed row may carry. A row whose body is larger is
// refused without its body being read.
inline constexpr std::size_t kMaxFeedDocumentSize = 262144;

enum class DocumentKind { Certificate, Revocation };

// "certificate" or "revocation", as the table's kind column holds them.
std::string_view kind_name(DocumentKind kind) noexcept;

// A document to publish, with the columns that let readers and operators
// find it without parsing it.
struct PublishedDocument {
    DocumentKind kind = DocumentKind::Certificate;
    std::string stored_id;  // the delegation identifier (base32) it files or revokes
    std::string delegator;  // did:quorix of the issuer
    std::string delegate;   // did:quorix of the delegate; empty when the publisher does not know it
    std::string body;       // the document's bytes, exactly as stored
};

// A row as the engine returns it: nothing in it is checked yet.
struct FeedRow {
    std::int64_t seq = 0;
    std::string kind;  // as stored; not necessarily one of the two known names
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

    // Creates the schema when missing and records its version; a schema
    // already there is left as it is (Database when its version is another).
    virtual FeedResult<void> init_schema() = 0;

    // Appends a document. True when a row was added, false when the same
    // kind, identifier and body are there already.
    virtual FeedResult<bool> publish(const PublishedDocument& document) = 0;

    virtual FeedResult<FeedHead> head() = 0;

    // At most `limit` rows with a sequence number above `cursor`, in
    // ascending order. A body larger than `max_body` bytes is not fetched
    // (with `max_body` 0, only the columns and the body's digest are read).
    virtual FeedResult<std::vector<FeedRow>> rows_after(std::int64_t cursor, std::size_t limit,
                                                        std::size_t max_body) = 0;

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
