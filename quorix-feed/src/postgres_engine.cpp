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
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Options as PQconninfoParse gives them; the password's text is wiped
// before the array is freed.
struct ConninfoDeleter {
    void operator()(PQconninfoOption* options) const noexcept {
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (o->val != nullptr && std::strcmp(o->keyword, "password") == 0) {
                sodium_memzero(o->val, std::strlen(o->val));
            }
        }
        PQconninfoFree(options);
    }
};
using ConninfoPtr = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;

void discard_notice(void*, const char*) {}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string out(text.substr(first, last - first + 1));
    // libpq's messages may span lines ("DETAIL:", "HINT:"): one line each.
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// Every occurrence of `secret` in `text` replaced, so that no message can
// carry a password, even one libpq quoted back from its input.
std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
    return text;
}

// What in `url` could be a password, found without libpq (for when libpq
// cannot read the URL and quotes it back): the user information of a URI
// after its colon, and the value of a conninfo "password" keyword.
std::vector<std::string> password_candidates(std::string_view url) {
    std::vector<std::string> out;
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (url.starts_with(scheme)) {
            const std::string_view rest = url.substr(scheme.size());
            const auto at = rest.rfind('@', rest.find_first_of("/?"));
            if (at != std::string_view::npos) {
                const std::string_view userinfo = rest.substr(0, at);
                const auto colon = userinfo.find(':');
                if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
                    out.emplace_back(userinfo.substr(colon + 1));
                }
            }
        }
    }
    for (std::size_t at = url.find("password"); at != std::string_view::npos; at = url.find("password", at + 1)) {
        std::size_t i = at + 8;
        while (i < url.size() && (url[i] == ' ' || url[i] == '\t')) ++i;
        if (i >= url.size() || url[i] != '=') continue;
        ++i;
        while (i < url.size() && (url[i] == ' ' || url[i] == '\t')) ++i;
        std::size_t end = i;
        if (i < url.size() && url[i] == '\'') {
            end = url.find('\'', i + 1);
            if (end == std::string_view::npos) end = url.size();
            ++i;
        } else {
            while (end < url.size() && url[end] != ' ' && url[end] != '\t' && url[end] != '&') ++end;
        }
        if (end > i) out.emplace_back(url.substr(i, end - i));
    }
    return out;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) text = without_secret(std::move(text), s);
    return text;
}

// The parsed options of `url`, or libpq's reason (without any password).
FeedResult<ConninfoPtr> parse_url(std::string_view url) {
    const std::string copy(url);
    char* error = nullptr;
    ConninfoPtr options(PQconninfoParse(copy.c_str(), &error));
    if (!options) {
        std::string reason = error != nullptr ? trimmed(error) : "out of memory";
        if (error != nullptr) PQfreemem(error);
        auto candidates = password_candidates(url);
        reason = without_secrets(std::move(reason), candidates);
        for (auto& c : candidates) sodium_memzero(c.data(), c.size());
        return feed_fail(Kind::InvalidArgument, "the connection URL cannot be read: " + reason);
    }
    return options;
}

const char* option_value(const PQconninfoOption* options, const char* keyword) {
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, keyword) == 0) return o->val;
    }
    return nullptr;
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
    PostgresEngine(ConnPtr conn, std::string password, std::chrono::milliseconds reply_timeout)
        : conn_(std::move(conn)), password_(std::move(password)), reply_timeout_(reply_timeout) {}

    ~PostgresEngine() override { sodium_memzero(password_.data(), password_.size()); }

    PostgresEngine(const PostgresEngine&) = delete;
    PostgresEngine& operator=(const PostgresEngine&) = delete;

    FeedResult<void> init_schema() override;
    FeedResult<bool> publish(const PublishedDocument& document) override;
    FeedResult<FeedHead> head() override;
    FeedResult<std::vector<FeedRow>> rows_after(std::int64_t cursor, std::size_t limit, std::size_t max_body) override;
    FeedResult<void> listen() override;
    FeedResult<bool> wait_for_notification(std::chrono::milliseconds timeout) override;

private:
    // Sends a statement (no parameters: it may hold several statements).
    FeedResult<void> send(const char* sql);
    FeedResult<void> send(const char* sql, const Params& params);
    // The next result of the statement sent, nullptr after the last one;
    // waits at most until `deadline`.
    FeedResult<ResultPtr> next_result(Clock::time_point deadline);
    // Every result of the statement sent; the last one, or the first error.
    FeedResult<ResultPtr> finish(std::string_view what);
    FeedResult<ResultPtr> run(std::string_view what, const char* sql);
    FeedResult<ResultPtr> run(std::string_view what, const char* sql, const Params& params);

    FeedError result_error(std::string_view what, const PGresult* result) const;
    FeedError connection_error(std::string_view what) const;
    FeedResult<void> connected(std::string_view what) const;
    // Closes the connection when its state can no longer be trusted (a
    // reply that never came, a reply we stopped reading).
    void drop() { conn_.reset(); }
    std::string clean(std::string text) const { return without_secret(std::move(text), password_); }

    ConnPtr conn_;
    std::string password_;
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
    std::string reason = trimmed(PQresultErrorMessage(result));
    if (reason.empty()) reason = std::string("unexpected reply ") + PQresStatus(PQresultStatus(result));
    // Class 08 (connection exception) and the server shutting the session
    // down (57P01 to 57P03: terminated, crash, cannot connect now) are a
    // broken connection: the caller reconnects.
    const bool broken = sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
                        sqlstate == "57P03";
    // A missing table or schema: the feed was never created here.
    if (sqlstate == "42P01" || sqlstate == "3F000") {
        return FeedError{Kind::Database, std::string(what) + ": the feed's schema is missing; run quorix feed init"};
    }
    return FeedError{broken ? Kind::Connection : Kind::Database, clean(std::string(what) + ": " + reason)};
}

FeedResult<void> PostgresEngine::send(const char* sql) {
    if (PQsendQuery(conn_.get(), sql) == 0) return std::unexpected(connection_error("sending a statement"));
    return {};
}

FeedResult<void> PostgresEngine::send(const char* sql, const Params& params) {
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
    return {};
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

// The schema, created in one transaction under a lock of its own so that
// two first runs at once do not race. Every statement leaves what exists as
// it is; the version is checked before anything else is touched.
constexpr const char* kCreateMeta = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(7036492318501267313);
CREATE SCHEMA IF NOT EXISTS quorix_feed;
CREATE TABLE IF NOT EXISTS quorix_feed.meta (
    key text PRIMARY KEY,
    value text NOT NULL
);
SELECT value FROM quorix_feed.meta WHERE key = 'schema_version';
)sql";

// The sequence number is taken from the single row of "head" while that
// row stays locked until commit: inserters queue behind one another, so a
// row is numbered after every row committed before it and before every row
// committed after it. The function runs as its owner, so publishers need
// no right on "head".
constexpr const char* kCreateRest = R"sql(
CREATE TABLE IF NOT EXISTS quorix_feed.head (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    seq bigint NOT NULL
);
INSERT INTO quorix_feed.head (singleton, seq) VALUES (true, 0) ON CONFLICT DO NOTHING;
INSERT INTO quorix_feed.meta (key, value) VALUES ('schema_version', '1') ON CONFLICT DO NOTHING;
INSERT INTO quorix_feed.meta (key, value) VALUES ('feed_id', gen_random_uuid()::text) ON CONFLICT DO NOTHING;

CREATE TABLE IF NOT EXISTS quorix_feed.documents (
    seq bigint PRIMARY KEY,
    kind text NOT NULL CHECK (kind IN ('certificate', 'revocation')),
    stored_id text NOT NULL,
    delegator text NOT NULL,
    delegate text NOT NULL DEFAULT '',
    body bytea NOT NULL,
    body_sha256 bytea GENERATED ALWAYS AS (sha256(body)) STORED,
    published_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (kind, stored_id, body_sha256)
);

CREATE OR REPLACE FUNCTION quorix_feed.number_document() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, quorix_feed AS $fn$
BEGIN
    UPDATE quorix_feed.head SET seq = seq + 1 RETURNING seq INTO NEW.seq;
    NEW.published_at := now();
    RETURN NEW;
END
$fn$;

CREATE OR REPLACE FUNCTION quorix_feed.notify_document() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, quorix_feed AS $fn$
BEGIN
    PERFORM pg_notify('quorix_feed', NEW.seq::text);
    RETURN NULL;
END
$fn$;

CREATE OR REPLACE FUNCTION quorix_feed.refuse_change() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, quorix_feed AS $fn$
BEGIN
    RAISE EXCEPTION 'the feed''s documents are append-only: % refused', TG_OP;
END
$fn$;

CREATE OR REPLACE TRIGGER number_document BEFORE INSERT ON quorix_feed.documents
    FOR EACH ROW EXECUTE FUNCTION quorix_feed.number_document();
CREATE OR REPLACE TRIGGER notify_document AFTER INSERT ON quorix_feed.documents
    FOR EACH ROW EXECUTE FUNCTION quorix_feed.notify_document();
CREATE OR REPLACE TRIGGER refuse_change BEFORE UPDATE OR DELETE ON quorix_feed.documents
    FOR EACH ROW EXECUTE FUNCTION quorix_feed.refuse_change();
CREATE OR REPLACE TRIGGER refuse_truncate BEFORE TRUNCATE ON quorix_feed.documents
    FOR EACH STATEMENT EXECUTE FUNCTION quorix_feed.refuse_change();

REVOKE ALL ON SCHEMA quorix_feed FROM PUBLIC;
REVOKE ALL ON quorix_feed.documents, quorix_feed.meta, quorix_feed.head FROM PUBLIC;
REVOKE ALL ON FUNCTION quorix_feed.number_document(), quorix_feed.notify_document(),
    quorix_feed.refuse_change() FROM PUBLIC;

-- Publishers may only add documents (not choose their number or time),
-- readers may only read. A user that may not create roles leaves them to
-- the administrator; the rights are granted whenever the roles exist.
DO $do$
DECLARE
    r text;
BEGIN
    FOREACH r IN ARRAY ARRAY['quorix_feed_publisher', 'quorix_feed_reader'] LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = r) THEN
            BEGIN
                EXECUTE format('CREATE ROLE %I NOLOGIN', r);
            EXCEPTION
                WHEN insufficient_privilege THEN
                    RAISE NOTICE 'role % not created (%); an administrator may create it', r, SQLERRM;
                WHEN duplicate_object OR unique_violation THEN
                    NULL;
            END;
        END IF;
    END LOOP;
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'quorix_feed_publisher') THEN
        GRANT USAGE ON SCHEMA quorix_feed TO quorix_feed_publisher;
        GRANT INSERT (kind, stored_id, delegator, delegate, body) ON quorix_feed.documents TO quorix_feed_publisher;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'quorix_feed_reader') THEN
        GRANT USAGE ON SCHEMA quorix_feed TO quorix_feed_reader;
        GRANT SELECT ON quorix_feed.documents, quorix_feed.meta, quorix_feed.head TO quorix_feed_reader;
    END IF;
END
$do$;
COMMIT;
)sql";

FeedResult<void> PostgresEngine::init_schema() {
    constexpr std::string_view what = "creating the feed's schema";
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
        const std::string version(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
        if (version != std::to_string(kSchemaVersion)) {
            (void)run(what, "ROLLBACK");
            return feed_fail(Kind::Database, "the feed's schema is of version " +
                                                 std::string(version.substr(0, 32)) + "; this program uses version " +
                                                 std::to_string(kSchemaVersion));
        }
    }
    if (auto rest = run(what, kCreateRest); !rest) {
        (void)run(what, "ROLLBACK");
        return std::unexpected(rest.error());
    }
    return {};
}

FeedResult<bool> PostgresEngine::publish(const PublishedDocument& document) {
    Params params;
    params.add(std::string(kind_name(document.kind)));
    params.add(document.stored_id);
    params.add(document.delegator);
    params.add(document.delegate);
    params.add(document.body, true);
    // No RETURNING: a publisher may insert but not read, and the count of
    // rows the statement added says all there is to know.
    auto r = run("publishing to the feed",
                 "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, delegate, body) "
                 "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (kind, stored_id, body_sha256) DO NOTHING",
                 params);
    if (!r) return std::unexpected(r.error());
    const std::string_view count = PQcmdTuples(r->get());
    if (count == "1") return true;
    if (count == "0") return false;
    return feed_fail(Kind::Database, "publishing to the feed: unexpected reply from the database");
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
    const std::string version = c.text(0, 0, 32);
    if (version != std::to_string(kSchemaVersion)) {
        return feed_fail(Kind::Database, "the feed's schema is of version " + version +
                                             "; this program uses version " + std::to_string(kSchemaVersion));
    }
    FeedHead out;
    out.feed_id = c.text(0, 1, kMaxColumnText);
    const auto seq = c.int8(0, 2);
    if (out.feed_id.empty() || !seq || *seq < 0) {
        return feed_fail(Kind::Database, std::string(what) + ": the feed's identifier or head is not valid");
    }
    out.head = *seq;
    return out;
}

FeedResult<std::vector<FeedRow>> PostgresEngine::rows_after(std::int64_t cursor, std::size_t limit,
                                                            std::size_t max_body) {
    constexpr std::string_view what = "reading the feed's documents";
    std::vector<FeedRow> rows;
    if (limit == 0) return rows;
    limit = std::min<std::size_t>(limit, std::numeric_limits<int>::max());
    max_body = std::min<std::size_t>(max_body, std::numeric_limits<int>::max());
    if (auto ok = connected(what); !ok) return std::unexpected(ok.error());

    Params params;
    params.add(std::to_string(cursor));
    params.add(std::to_string(limit));
    params.add(std::to_string(max_body));
    // The body of a row over the bound is left in the database: only its
    // size travels.
    auto sent = send(
        "SELECT seq, kind, stored_id, delegator, delegate, octet_length(body)::bigint, "
        "CASE WHEN octet_length(body) <= $3::bigint THEN body END, "
        "to_char(published_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
        "FROM quorix_feed.documents WHERE seq > $1::bigint ORDER BY seq LIMIT $2::bigint",
        params);
    if (!sent) return std::unexpected(sent.error());
    // One row at a time, so that a database sending more than asked for is
    // stopped rather than held in memory.
    if (PQsetSingleRowMode(conn_.get()) == 0) {
        (void)finish(what);
        return feed_fail(Kind::Database, std::string(what) + ": cannot read rows one at a time");
    }

    const auto deadline = Clock::now() + reply_timeout_;
    std::int64_t last = cursor;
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
        if (PQntuples(r) != 1 ||
            !c.shaped({kInt8Oid, kTextOid, kTextOid, kTextOid, kTextOid, kInt8Oid, kByteaOid, kTextOid})) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the rows are not of the feed's shape");
        }
        const auto seq = c.int8(0, 0);
        // A number that does not move forward would make a reader loop or
        // skip: nothing of such a reply is used.
        if (!seq || *seq <= last) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the database sent rows out of order");
        }
        if (rows.size() == limit) {
            drop();
            return feed_fail(Kind::Database, std::string(what) + ": the database sent more rows than asked for");
        }
        last = *seq;
        FeedRow row;
        row.seq = *seq;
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
        rows.push_back(std::move(row));
    }
    if (error) return std::unexpected(*error);
    return rows;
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

FeedResult<void> check_connection_url(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return feed_fail(Kind::InvalidArgument, "the connection URL holds a NUL character");
    }
    auto options = parse_url(url);
    if (!options) return std::unexpected(options.error());
    const char* password = option_value(options->get(), "password");
    if (password != nullptr && password[0] != '\0') {
        return feed_fail(Kind::InvalidArgument,
                         "the connection URL holds a password; put it in ~/.pgpass (or PGPASSFILE) or a service file "
                         "instead");
    }
    return {};
}

FeedResult<std::unique_ptr<FeedEngine>> connect_postgres(const std::string& url, const ConnectOptions& options) {
    if (url.find('\0') != std::string::npos) {
        return feed_fail(Kind::InvalidArgument, "the connection URL holds a NUL character");
    }
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    const char* given_password = option_value(parsed->get(), "password");
    std::string password = given_password != nullptr ? given_password : "";
    parsed->reset();

    // Ours first, the URL last: with expand_dbname its settings override ours.
    const std::string connect_timeout = std::to_string(std::max<long long>(options.connect_timeout.count(), 1));
    const std::string server_options =
        "-c statement_timeout=" + std::to_string(std::max<long long>(options.statement_timeout.count(), 1));
    const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const char* values[] = {connect_timeout.c_str(), "quorix", server_options.c_str(), url.c_str(), nullptr};
    ConnPtr conn(PQconnectdbParams(keywords, values, 1));
    if (!conn) return feed_fail(Kind::Connection, "cannot connect to the feed's database: out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        std::string reason = without_secret(trimmed(PQerrorMessage(conn.get())), password);
        sodium_memzero(password.data(), password.size());
        return feed_fail(Kind::Connection, "cannot connect to the feed's database: " + reason);
    }
    PQsetNoticeProcessor(conn.get(), discard_notice, nullptr);
    const auto reply_timeout = std::max(options.statement_timeout, std::chrono::milliseconds{1}) + kReplyGrace;
    return std::make_unique<PostgresEngine>(std::move(conn), std::move(password), reply_timeout);
}

}  // namespace quorix::feed
