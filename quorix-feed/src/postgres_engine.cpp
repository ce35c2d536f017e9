// The PostgreSQL engine, over libpq's C API. Debian 12 packages libpqxx 6.4,
// which reports every failure by throwing (and nothing may be thrown across
// our boundary), and the follower needs what only the C API gives anyway:
// the socket to poll with a time-out, single-row mode to bound what a reply
// may make us hold, and PQconninfoParse to look into a URL without
// connecting.
//
// Every call is bounded in time: a reply is awaited with poll() until the
// statement timeout (plus a grace period) has passed, and a connection that
// stays silent longer is closed. Rows are decoded defensively: whatever the
// database sends is outside input.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection_url.hpp"
#include "postgres_schema.hpp"
#include "quorix/feed/engine.hpp"

namespace quorix::feed {

namespace {

using Kind = FeedError::Kind;
using Clock = std::chrono::steady_clock;

// Type identifiers of the built-in types (pg_type.oid), fixed since forever.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// The channel the insert trigger notifies.
constexpr const char* kChannel = "quorix_feed";

// How much longer than the statement timeout a reply is awaited before the
// connection is taken for dead: the server's own timeout fires first.
constexpr std::chrono::milliseconds kReplyGrace{5000};

// The most chains a feed's head table may list: far more issuers than a
// feed serves. A reply listing more is refused rather than held.
constexpr std::size_t kMaxChainHeads = 65536;

// The longest text column kept from a row. Every column a valid row holds is
// far shorter (identifiers, DIDs, a time); a longer one is cut here, which
// keeps it from matching anything, and the row is refused when decoded.
constexpr std::size_t kMaxColumnText = 1024;

struct ResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

void discard_notice(void*, const char*) {}

// Text from the database as a message may hold it: at most `max` bytes,
// control characters replaced.
std::string printable(std::string_view text, std::size_t max) {
    std::string out(text.substr(0, max));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

std::int64_t read_int8(const char* bytes) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return static_cast<std::int64_t>(v);
}

// One statement's parameters, all in text format.
struct Params {
    std::vector<std::string> values;
    std::vector<int> formats;  // 1 for bytes passed as they are
    void add(std::string v, bool binary = false) {
        values.push_back(std::move(v));
        formats.push_back(binary ? 1 : 0);
    }
};

class PostgresEngine final : public FeedEngine {
public:
    PostgresEngine(ConnPtr conn, UrlSecrets secrets, std::chrono::milliseconds reply_timeout)
        : conn_(std::move(conn)), secrets_(std::move(secrets)), reply_timeout_(reply_timeout) {}

    PostgresEngine(const PostgresEngine&) = delete;
    PostgresEngine& operator=(const PostgresEngine&) = delete;

    FeedResult<void> init_schema() override;
    FeedResult<bool> publish(const PublishedDocument& document) override;
    FeedResult<FeedHead> head() override;
    FeedResult<std::vector<FeedRow>> rows_after(std::int64_t cursor, std::size_t limit, std::size_t max_body) override;
    FeedResult<int> schema_version() override;
    FeedResult<std::vector<ChainHead>> chain_heads() override;
    FeedResult<std::vector<FeedRow>> chain_rows(std::string_view issuer, std::int64_t after_seq, std::int64_t after_row,
                                                std::size_t limit, std::size_t max_body) override;
    FeedResult<std::vector<FeedRow>> checkpoint_rows(std::string_view issuer, std::size_t limit) override;
    FeedResult<void> listen() override;
    FeedResult<bool> wait_for_notification(std::chrono::milliseconds timeout) override;

private:
    // Sends a statement (no parameters: it may hold several statements).
    FeedResult<void> send(const char* sql);
    // With `single_row`, the rows come one result each.
    FeedResult<void> send(const char* sql, const Params& params, bool single_row = false);
    // Waits until what was sent has left (the connection does not block).
    FeedResult<void> flush();
    // The next result of the statement sent, nullptr after the last one;
    // waits at most until `deadline`.
    FeedResult<ResultPtr> next_result(Clock::time_point deadline);
    // Every result of the statement sent; the last one, or the first error.
    FeedResult<ResultPtr> finish(std::string_view what);
    FeedResult<ResultPtr> run(std::string_view what, const char* sql);
    FeedResult<ResultPtr> run(std::string_view what, const char* sql, const Params& params);

    // Rows of the feed's shape (rows_after's columns, and the chain's on a
    // feed of version 2), one result each; `in_order` tells whether a row
    // may follow the ones before it (a reply out of order is refused whole).
    template <class InOrder>
    FeedResult<std::vector<FeedRow>> read_rows(std::string_view what, const char* sql, const Params& params,
                                               std::size_t limit, std::size_t max_body, bool chained, InOrder in_order);

    // Also records the error's SQLSTATE in failed_sqlstate_.
    FeedError result_error(std::string_view what, const PGresult* result) const;
    FeedError connection_error(std::string_view what) const;
    FeedResult<void> connected(std::string_view what) const;
    // Closes the connection when its state can no longer be trusted (a
    // reply that never came, a reply we stopped reading).
    void drop() { conn_.reset(); }
    std::string clean(std::string text) const {
        for (const auto& secret : secrets_.values()) text = without_secret(std::move(text), secret);
        return text;
    }

    ConnPtr conn_;
    // The feed's schema version, read once per connection: again after
    // init_schema or a read that failed, and, while it is 1, by
    // chain_heads (so that a feed migrated meanwhile is read as such).
    std::optional<int> schema_;
    // The SQLSTATE of the last error the database answered ("" for none
    // given), for a caller that tells some errors apart.
    mutable std::string failed_sqlstate_;
    UrlSecrets secrets_;  // wiped when the engine goes
    std::chrono::milliseconds reply_timeout_;
};

FeedResult<void> PostgresEngine::connected(std::string_view what) const {
    if (!conn_) {
        return feed_fail(Kind::Connection, std::string(what) + ": the connection to the feed's database was closed");
    }
    if (PQstatus(conn_.get()) != CONNECTION_OK) return std::unexpected(connection_error(what));
    return {};
}

FeedError PostgresEngine::connection_error(std::string_view what) const {
    std::string reason = conn_ ? trimmed(PQerrorMessage(conn_.get())) : std::string();
    if (reason.empty()) reason = "the connection to the feed's database broke";
    return FeedError{Kind::Connection, clean(std::string(what) + ": " + reason)};
}

FeedError PostgresEngine::result_error(std::string_view what, const PGresult* result) const {
    if (result == nullptr || PQstatus(conn_.get()) != CONNECTION_OK) return connection_error(what);
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string_view sqlstate = state != nullptr ? state : "";
    failed_sqlstate_ = sqlstate;
    std::string reason = trimmed(PQresultErrorMessage(result));
    if (reason.empty()) reason = std::string("unexpected reply ") + PQresStatus(PQresultStatus(result));
    // Class 08 (connection exception) and the server shutting the session
    // down (57P01 to 57P03: terminated, crash, cannot connect now) are a
    // broken connection: the caller reconnects.
    const bool broken = sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
    // The database refused an entry that would fork its issuer's chain.
    if (sqlstate == "QX001") {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        return FeedError{Kind::Conflict,
                         clean(std::string(what) + ": " + printable(primary != nullptr ? primary : reason, 512))};
    }
    // A missing table or schema: the feed was never created here.
    if (sqlstate == "42P01" || sqlstate == "3F000") {
        return FeedError{Kind::Database, std::string(what) + ": the feed's schema is missing; run quorix feed init"};
    }
    return FeedError{broken ? Kind::Connection : Kind::Database, clean(std::string(what) + ": " + reason)};
}

FeedResult<void> PostgresEngine::send(const char* sql) {
    if (PQsendQuery(conn_.get(), sql) == 0) return std::unexpected(connection_error("sending a statement"));
    return flush();
}

FeedResult<void> PostgresEngine::flush() {
    const auto deadline = Clock::now() + reply_timeout_;
    PGconn* conn = conn_.get();
    for (;;) {
        const int left_to_send = PQflush(conn);
        if (left_to_send == 0) return {};
        if (left_to_send < 0) return std::unexpected(connection_error("sending a statement"));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            drop();
            return feed_fail(Kind::Connection, "the feed's database took no statement within " +
                                                   std::to_string(reply_timeout_.count()) + " ms");
        }
        // While it waits to be read, the server may be writing to us.
        pollfd pfd{PQsocket(conn), POLLIN | POLLOUT, 0};
        if (pfd.fd < 0) return std::unexpected(connection_error("sending a statement"));
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            return feed_fail(Kind::Connection, std::string("sending a statement: ") + std::strerror(errno));
        }
        if (ready > 0 && (pfd.revents & POLLIN) != 0 && PQconsumeInput(conn) == 0) {
            return std::unexpected(connection_error("sending a statement"));
        }
    }
}

FeedResult<void> PostgresEngine::send(const char* sql, const Params& params, bool single_row) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& v : params.values) {
        values.push_back(v.data());
        lengths.push_back(static_cast<int>(v.size()));
    }
    // Results in binary: numbers and bytes come as they are, no text to parse.
    if (PQsendQueryParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                          params.formats.data(), 1) == 0) {
        return std::unexpected(connection_error("sending a statement"));
    }
    // Before anything is read: libpq allows it only then.
    if (single_row && PQsetSingleRowMode(conn_.get()) == 0) {
        drop();
        return feed_fail(Kind::Database, "cannot read rows one at a time");
    }
    return flush();
}

FeedResult<ResultPtr> PostgresEngine::next_result(Clock::time_point deadline) {
    PGconn* conn = conn_.get();
    while (PQisBusy(conn) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            drop();
            return feed_fail(Kind::Connection, "the feed's database did not answer within " +
                                                   std::to_string(reply_timeout_.count()) + " ms");
        }
        pollfd pfd{PQsocket(conn), POLLIN, 0};
        if (pfd.fd < 0) return std::unexpected(connection_error("waiting for the feed's database"));
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            return feed_fail(Kind::Connection, std::string("waiting for the feed's database: ") + std::strerror(errno));
        }
        if (ready > 0 && PQconsumeInput(conn) == 0) {
            return std::unexpected(connection_error("reading from the feed's database"));
        }
    }
    return ResultPtr(PQgetResult(conn));
}

FeedResult<ResultPtr> PostgresEngine::finish(std::string_view what) {
    const auto deadline = Clock::now() + reply_timeout_;
    ResultPtr last;
    std::optional<FeedError> error;
    for (;;) {
        auto next = next_result(deadline);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        const auto status = PQresultStatus(next->get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!error) error = result_error(what, next->get());
        } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            // Nothing we send starts a copy: a reply we cannot follow.
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the feed's database began an unexpected copy");
        }
        last = std::move(*next);
    }
    if (error) return std::unexpected(*error);
    if (!last) return std::unexpected(connection_error(what));
    return last;
}

FeedResult<ResultPtr> PostgresEngine::run(std::string_view what, const char* sql) {
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());
    if (auto sent = send(sql); !sent) return std::unexpected(sent.error());
    return finish(what);
}

FeedResult<ResultPtr> PostgresEngine::run(std::string_view what, const char* sql, const Params& params) {
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());
    if (auto sent = send(sql, params); !sent) return std::unexpected(sent.error());
    return finish(what);
}

// The columns of a binary result, each checked before it is read.
class Columns {
public:
    explicit Columns(const PGresult* r) : r_(r) {}

    bool is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

    std::optional<std::int64_t> int8(int row, int col) const {
        if (is_null(row, col) || PQgetlength(r_, row, col) != 8) return std::nullopt;
        return read_int8(PQgetvalue(r_, row, col));
    }

    std::string text(int row, int col, std::size_t max) const {
        if (is_null(row, col)) return {};
        const int length = PQgetlength(r_, row, col);
        if (length <= 0) return {};
        return std::string(PQgetvalue(r_, row, col), std::min(static_cast<std::size_t>(length), max));
    }

    std::optional<std::string> bytes(int row, int col) const {
        if (is_null(row, col)) return std::nullopt;
        const int length = PQgetlength(r_, row, col);
        if (length < 0) return std::nullopt;
        return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(length));
    }

    // True when the result has exactly these column types, all in binary.
    bool shaped(std::initializer_list<Oid> types) const {
        if (PQnfields(r_) != static_cast<int>(types.size())) return false;
        int col = 0;
        for (Oid t : types) {
            if (PQftype(r_, col) != t || PQfformat(r_, col) != 1) return false;
            ++col;
        }
        return true;
    }

private:
    const PGresult* r_;
};

// The schema's version as the feed states it, or the refusal of one this
// program cannot read.
FeedResult<int> version_of(std::string_view text) {
    if (text == "1") return 1;
    if (text == std::to_string(kSchemaVersion)) return kSchemaVersion;
    return feed_fail(Kind::Database, "the feed's schema is of version " + printable(text, 32) +
                                         "; this program uses version " + std::to_string(kSchemaVersion));
}

FeedResult<void> PostgresEngine::init_schema() {
    constexpr std::string_view what = "creating the feed's schema";
    schema_.reset();
    auto meta = run(what, kCreateMeta);
    if (!meta) {
        (void)run(what, "ROLLBACK");
        return std::unexpected(meta.error());
    }
    const PGresult* r = meta->get();
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQnfields(r) != 1) {
        (void)run(what, "ROLLBACK");
        return feed_fail(Kind::Database, std::string(what) + ": unexpected reply to reading the schema's version");
    }
    if (PQntuples(r) > 0) {
        const std::string text(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
        const auto version = version_of(text);
        if (!version) {
            (void)run(what, "ROLLBACK");
            return std::unexpected(version.error());
        }
        if (*version == 1) {
            if (auto migrated = run("migrating the feed's schema to version 2", kMigrateFromV1); !migrated) {
                (void)run(what, "ROLLBACK");
                return std::unexpected(migrated.error());
            }
        }
    }
    if (auto rest = run(what, kCreateRest); !rest) {
        (void)run(what, "ROLLBACK");
        return std::unexpected(rest.error());
    }
    return {};
}

FeedResult<int> PostgresEngine::schema_version() {
    if (schema_) return *schema_;
    constexpr std::string_view what = "reading the feed's schema version";
    auto r = run(what, "SELECT value FROM quorix_feed.meta WHERE key = 'schema_version'", Params{});
    if (!r) return std::unexpected(r.error());
    const Columns c(r->get());
    if (PQresultStatus(r->get()) != PGRES_TUPLES_OK || PQntuples(r->get()) > 1 || !c.shaped({kTextOid})) {
        return feed_fail(Kind::Database, std::string(what) + ": unexpected reply from the database");
    }
    if (PQntuples(r->get()) == 0 || c.is_null(0, 0)) {
        return feed_fail(Kind::Database, std::string(what) + ": the feed's schema is incomplete; run quorix feed init");
    }
    auto version = version_of(c.text(0, 0, 32));
    if (!version) return std::unexpected(version.error());
    schema_ = *version;
    return *version;
}

FeedResult<bool> PostgresEngine::publish(const PublishedDocument& document) {
    // What no reader would take is not sent.
    if (auto ok = check_publishable(document); !ok) return std::unexpected(ok.error());
    const bool chained = is_chained(document);
    Params params;
    params.add(std::string(kind_name(document.kind)));
    params.add(document.stored_id);
    params.add(document.delegator);
    params.add(document.delegate);
    params.add(document.body, true);
    // No RETURNING and no conflict target: a publisher given only the
    // right to insert (as before the chains) can still publish. The only
    // unique key a new row can meet is (kind, stored_id, body, entry), its
    // number being fresh; the count of rows added says the rest.
    const char* sql =
        "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, delegate, body) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";
    if (chained) {
        params.add(document.issuer);
        params.add(std::to_string(document.issuer_seq));
        params.add(document.entry);
        params.add(document.entry_hash);
        sql =
            "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, delegate, body, issuer, issuer_seq, "
            "entry, entry_hash) VALUES ($1, $2, $3, $4, $5, $6, $7::bigint, $8, $9) ON CONFLICT DO NOTHING";
    }
    // The schema's version is not read first: a publisher of a feed of
    // version 1 may not read it. Such a feed has no chain columns, which the
    // database says (undefined_column) before it looks at any right.
    auto r = run("publishing to the feed", sql, params);
    if (!r) {
        if (chained && failed_sqlstate_ == "42703") {
            return feed_fail(Kind::Database, "feed schema 1 has no chains: run `quorix feed init` as its owner");
        }
        return std::unexpected(r.error());
    }
    const std::string_view count = PQcmdTuples(r->get());
    if (count == "1") return true;
    if (count == "0") return false;
    return feed_fail(Kind::Database, "publishing to the feed: unexpected reply from the database");
}

FeedResult<FeedHead> PostgresEngine::head() {
    constexpr std::string_view what = "reading the feed's head";
    auto r = run(what,
                 "SELECT (SELECT value FROM quorix_feed.meta WHERE key = 'schema_version'), "
                 "(SELECT value FROM quorix_feed.meta WHERE key = 'feed_id'), "
                 "(SELECT seq FROM quorix_feed.head)",
                 Params{});
    if (!r) return std::unexpected(r.error());
    const Columns c(r->get());
    if (PQresultStatus(r->get()) != PGRES_TUPLES_OK || PQntuples(r->get()) != 1 ||
        !c.shaped({kTextOid, kTextOid, kInt8Oid})) {
        return feed_fail(Kind::Database, std::string(what) + ": unexpected reply from the database");
    }
    if (c.is_null(0, 0) || c.is_null(0, 1) || c.is_null(0, 2)) {
        return feed_fail(Kind::Database, std::string(what) + ": the feed's schema is incomplete; run quorix feed init");
    }
    const auto version = version_of(c.text(0, 0, 32));
    if (!version) return std::unexpected(version.error());
    schema_ = *version;
    FeedHead out;
    out.feed_id = c.text(0, 1, kMaxColumnText);
    const auto seq = c.int8(0, 2);
    if (out.feed_id.empty() || !seq || *seq < 0) {
        return feed_fail(Kind::Database, std::string(what) + ": the feed's identifier or head is not valid");
    }
    out.head = *seq;
    return out;
}

template <class InOrder>
FeedResult<std::vector<FeedRow>> PostgresEngine::read_rows(std::string_view what, const char* sql, const Params& params,
                                                           std::size_t limit, std::size_t max_body, bool chained,
                                                           InOrder in_order) {
    std::vector<FeedRow> rows;
    // One row at a time, so that a database sending more than asked for is
    // stopped rather than held in memory.
    if (auto sent = send(sql, params, true); !sent) return std::unexpected(sent.error());
    const auto deadline = Clock::now() + reply_timeout_;
    std::optional<FeedError> error;
    for (;;) {
        auto next = next_result(deadline);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        const PGresult* r = next->get();
        const auto status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) continue;  // the end of the rows
        if (status != PGRES_SINGLE_TUPLE) {
            if (!error) error = result_error(what, r);
            continue;
        }
        const Columns c(r);
        const bool shaped =
            chained
                ? c.shaped({kInt8Oid, kTextOid, kTextOid, kTextOid, kTextOid, kInt8Oid, kByteaOid, kTextOid, kTextOid,
                            kTextOid, kInt8Oid, kByteaOid, kTextOid})
                : c.shaped({kInt8Oid, kTextOid, kTextOid, kTextOid, kTextOid, kInt8Oid, kByteaOid, kTextOid, kTextOid});
        if (PQntuples(r) != 1 || !shaped) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the rows are not of the feed's shape");
        }
        if (rows.size() == limit) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the database sent more rows than asked for");
        }
        const auto seq = c.int8(0, 0);
        FeedRow row;
        row.seq = seq.value_or(0);
        // A missing sequence in the chain reads as none (an unchained row).
        row.issuer_seq = chained ? c.int8(0, 10).value_or(0) : 0;
        // A number that does not move forward would make a reader loop or
        // skip: nothing of such a reply is used.
        if (!seq || !in_order(row)) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the database sent rows out of order");
        }
        row.kind = c.text(0, 1, kMaxColumnText);
        row.stored_id = c.text(0, 2, kMaxColumnText);
        row.delegator = c.text(0, 3, kMaxColumnText);
        row.delegate = c.text(0, 4, kMaxColumnText);
        row.body_size = std::max<std::int64_t>(c.int8(0, 5).value_or(0), 0);
        row.body = c.bytes(0, 6);
        if (row.body) {
            // What we hold is what counts, whatever size was announced.
            row.body_size = static_cast<std::int64_t>(row.body->size());
            if (row.body->size() > max_body) row.body.reset();
        }
        row.published_at = c.text(0, 7, 64);
        row.body_sha256 = c.text(0, 8, 64);
        if (chained) {
            row.issuer = c.text(0, 9, kMaxColumnText);
            // One byte over the bound at most: enough for its reader to refuse it.
            row.entry = c.bytes(0, 11).value_or(std::string()).substr(0, kMaxFeedEntrySize + 1);
            row.entry_hash = c.text(0, 12, kMaxColumnText);
        }
        rows.push_back(std::move(row));
    }
    if (error) {
        schema_.reset();
        return std::unexpected(*error);
    }
    return rows;
}

FeedResult<std::vector<FeedRow>> PostgresEngine::rows_after(std::int64_t cursor, std::size_t limit,
                                                            std::size_t max_body) {
    constexpr std::string_view what = "reading the feed's documents";
    std::vector<FeedRow> rows;
    if (limit == 0) return rows;
    limit = std::min<std::size_t>(limit, std::numeric_limits<int>::max());
    max_body = std::min<std::size_t>(max_body, std::numeric_limits<int>::max());
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());
    auto version = schema_version();
    if (!version) return std::unexpected(version.error());

    Params params;
    params.add(std::to_string(max_body));
    params.add(std::to_string(cursor));
    params.add(std::to_string(limit));
    const bool chained = *version >= 2;
    const char* sql = chained ? kSelectRowsAfter : kSelectRowsAfterV1;
    std::int64_t last = cursor;
    return read_rows(what, sql, params, limit, max_body, chained, [&](const FeedRow& row) {
        if (row.seq <= last) return false;
        last = row.seq;
        return true;
    });
}

FeedResult<std::vector<ChainHead>> PostgresEngine::chain_heads() {
    constexpr std::string_view what = "reading the feed's chain heads";
    std::vector<ChainHead> heads;
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());
    // A feed read as version 1 may have been migrated since: this is where
    // a reader first looks for chains.
    if (schema_ == 1) schema_.reset();
    auto version = schema_version();
    if (!version) return std::unexpected(version.error());
    if (*version < 2) return heads;

    Params params;
    params.add(std::to_string(kMaxChainHeads + 1));
    if (auto sent = send("SELECT issuer, entry_seq, entry_hash, checkpoint_row FROM quorix_feed.chain_heads "
                         "ORDER BY issuer LIMIT $1::bigint",
                         params, true);
        !sent) {
        return std::unexpected(sent.error());
    }
    const auto deadline = Clock::now() + reply_timeout_;
    std::optional<FeedError> error;
    for (;;) {
        auto next = next_result(deadline);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        const PGresult* r = next->get();
        const auto status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) continue;
        if (status != PGRES_SINGLE_TUPLE) {
            if (!error) error = result_error(what, r);
            continue;
        }
        const Columns c(r);
        if (PQntuples(r) != 1 || !c.shaped({kTextOid, kInt8Oid, kTextOid, kInt8Oid})) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the rows are not of the feed's shape");
        }
        if (heads.size() == kMaxChainHeads) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the feed lists more than " +
                                                 std::to_string(kMaxChainHeads) + " chains");
        }
        ChainHead head;
        head.issuer = c.text(0, 0, kMaxColumnText);
        // A missing number reads as none: the reader looks at the chain itself.
        head.entry_seq = c.int8(0, 1).value_or(0);
        head.entry_hash = c.text(0, 2, kMaxColumnText);
        head.checkpoint_row = c.int8(0, 3).value_or(0);
        heads.push_back(std::move(head));
    }
    if (error) {
        schema_.reset();
        return std::unexpected(*error);
    }
    return heads;
}

FeedResult<std::vector<FeedRow>> PostgresEngine::chain_rows(std::string_view issuer, std::int64_t after_seq,
                                                            std::int64_t after_row, std::size_t limit,
                                                            std::size_t max_body) {
    constexpr std::string_view what = "reading a chain's entries";
    std::vector<FeedRow> rows;
    if (issuer.empty() || issuer.find('\0') != std::string_view::npos) {
        return feed_fail(Kind::InvalidArgument, std::string(what) + ": no issuer named");
    }
    if (limit == 0) return rows;
    limit = std::min<std::size_t>(limit, std::numeric_limits<int>::max());
    max_body = std::min<std::size_t>(max_body, std::numeric_limits<int>::max());
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());
    auto version = schema_version();
    if (!version) return std::unexpected(version.error());
    if (*version < 2) return rows;

    Params params;
    params.add(std::to_string(max_body));
    params.add(std::string(issuer));
    params.add(std::to_string(after_seq));
    params.add(std::to_string(after_row));
    params.add(std::to_string(limit));
    std::pair<std::int64_t, std::int64_t> last{after_seq, after_row};
    return read_rows(what, kSelectChainRows, params, limit, max_body, true, [&](const FeedRow& row) {
        const std::pair<std::int64_t, std::int64_t> here{row.issuer_seq, row.seq};
        if (here <= last) return false;
        last = here;
        return true;
    });
}

FeedResult<std::vector<FeedRow>> PostgresEngine::checkpoint_rows(std::string_view issuer, std::size_t limit) {
    constexpr std::string_view what = "reading a chain's checkpoints";
    std::vector<FeedRow> rows;
    if (issuer.empty() || issuer.find('\0') != std::string_view::npos) {
        return feed_fail(Kind::InvalidArgument, std::string(what) + ": no issuer named");
    }
    if (limit == 0) return rows;
    limit = std::min<std::size_t>(limit, std::numeric_limits<int>::max());
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());
    auto version = schema_version();
    if (!version) return std::unexpected(version.error());
    if (*version < 2) return rows;

    Params params;
    params.add(std::to_string(kMaxFeedEntrySize));
    params.add(std::string(issuer));
    params.add(std::to_string(limit));
    std::int64_t last = std::numeric_limits<std::int64_t>::max();
    return read_rows(what, kSelectCheckpointRows, params, limit, kMaxFeedEntrySize, true, [&](const FeedRow& row) {
        if (row.seq >= last) return false;
        last = row.seq;
        return true;
    });
}

FeedResult<void> PostgresEngine::listen() {
    auto r = run("listening to the feed", "LISTEN quorix_feed");
    if (!r) return std::unexpected(r.error());
    return {};
}

FeedResult<bool> PostgresEngine::wait_for_notification(std::chrono::milliseconds timeout) {
    constexpr std::string_view what = "waiting for the feed's notifications";
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());
    PGconn* conn = conn_.get();
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds{0});
    bool arrived = false;
    for (;;) {
        if (PQconsumeInput(conn) == 0) return std::unexpected(connection_error(what));
        // Every notification that came is consumed; only ours count.
        while (PGnotify* n = PQnotifies(conn)) {
            if (n->relname != nullptr && std::strcmp(n->relname, kChannel) == 0) arrived = true;
            PQfreemem(n);
        }
        if (PQstatus(conn) != CONNECTION_OK) return std::unexpected(connection_error(what));
        if (arrived) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{PQsocket(conn), POLLIN, 0};
        if (pfd.fd < 0) return std::unexpected(connection_error(what));
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            return feed_fail(Kind::Connection, std::string(what) + ": " + std::strerror(errno));
        }
        if (ready > 0 && (pfd.revents & (POLLERR | POLLNVAL)) != 0 && (pfd.revents & POLLIN) == 0) {
            return std::unexpected(connection_error(what));
        }
    }
}

}  // namespace

FeedResult<std::unique_ptr<FeedEngine>> connect_postgres(const std::string& url, const ConnectOptions& options) {
    // Read first, so that a URL libpq cannot read is refused as such, and
    // so that its secrets can be kept out of every message.
    auto secrets = url_secrets(url);
    if (!secrets) return std::unexpected(secrets.error());
    const auto clean = [&](std::string text) {
        for (const auto& secret : secrets->values()) text = without_secret(std::move(text), secret);
        return text;
    };

    // Ours first, the URL last: with expand_dbname its settings override ours.
    const std::string connect_timeout = std::to_string(std::max<long long>(options.connect_timeout.count(), 1));
    // Given explicitly, "options" would hide PGOPTIONS: what it sets is kept,
    // with the bound on statements after it.
    const char* environment_options = std::getenv("PGOPTIONS");
    std::string server_options = environment_options != nullptr ? std::string(environment_options) + " " : "";
    server_options +=
        "-c statement_timeout=" + std::to_string(std::max<long long>(options.statement_timeout.count(), 1));
    const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const char* values[] = {connect_timeout.c_str(), "quorix", server_options.c_str(), url.c_str(), nullptr};
    ConnPtr conn(PQconnectdbParams(keywords, values, 1));
    if (!conn) return feed_fail(Kind::Connection, "cannot connect to the feed's database: out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        return feed_fail(Kind::Connection,
                         "cannot connect to the feed's database: " + clean(trimmed(PQerrorMessage(conn.get()))));
    }
    PQsetNoticeProcessor(conn.get(), discard_notice, nullptr);
    // Non-blocking: a statement is sent, like its reply read, within the
    // time it is given.
    if (PQsetnonblocking(conn.get(), 1) != 0) {
        return feed_fail(Kind::Connection,
                         "cannot connect to the feed's database: " + clean(trimmed(PQerrorMessage(conn.get()))));
    }
    const auto reply_timeout = std::max(options.statement_timeout, std::chrono::milliseconds{1}) + kReplyGrace;
    return std::unique_ptr<FeedEngine>(
        std::make_unique<PostgresEngine>(std::move(conn), std::move(*secrets), reply_timeout));
}

}  // namespace quorix::feed
