// The PostgreSQL engine against a server of the test's own: the schema, the
// numbering in commit order, notifications, the roles' rights, and rows a
// hostile database could send.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../src/connection_url.hpp"
#include "pg_server.hpp"
#include "quorix/feed/engine.hpp"

namespace quorix::feed {

// What a failed expectation shows of a result: its value or its message.
void PrintTo(const FeedResult<bool>& result, std::ostream* os) {
    if (result) {
        *os << (*result ? "true" : "false");
    } else {
        *os << "error: " << result.error().message();
    }
}

namespace {

using namespace std::chrono_literals;
using testing::SqlSession;
using testing::TestPostgres;
using Kind = FeedError::Kind;

PublishedDocument document(DocumentKind kind, std::string id, std::string body) {
    return PublishedDocument{kind, std::move(id), "did:quorix:issuer", "did:quorix:agent", std::move(body)};
}

constexpr const char* kAlice = "did:quorix:alice";
constexpr const char* kBob = "did:quorix:bob";

// A row of `issuer`'s chain: entry `seq` (its text made up: the engine does
// not read it) carrying a revocation.
PublishedDocument entry_row(std::string issuer, std::int64_t seq, std::string id, std::string body,
                            std::string entry_hash) {
    PublishedDocument d = document(DocumentKind::Revocation, std::move(id), std::move(body));
    d.delegator = issuer;
    d.issuer = std::move(issuer);
    d.issuer_seq = seq;
    d.entry = "entry " + entry_hash;
    d.entry_hash = std::move(entry_hash);
    return d;
}

PublishedDocument checkpoint_row(std::string issuer, std::int64_t seq, std::string body) {
    PublishedDocument d{DocumentKind::Checkpoint, "", issuer, "", std::move(body)};
    d.issuer = std::move(issuer);
    d.issuer_seq = seq;
    return d;
}

std::unique_ptr<FeedEngine> connect(const std::string& url, const ConnectOptions& options = {}) {
    auto engine = connect_postgres(url, options);
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().message());
    return engine ? std::move(*engine) : nullptr;
}

class PostgresEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pg.start());
        engine = connect(pg.url());
        ASSERT_TRUE(engine);
    }
    void init() {
        auto done = engine->init_schema();
        ASSERT_TRUE(done.has_value()) << done.error().message();
    }
    std::vector<FeedRow> all_rows(FeedEngine& e, std::int64_t cursor = 0) {
        auto rows = e.rows_after(cursor, 1000, kMaxFeedDocumentSize);
        EXPECT_TRUE(rows.has_value()) << rows.error().message();
        return rows ? *rows : std::vector<FeedRow>{};
    }

    TestPostgres pg;
    std::unique_ptr<FeedEngine> engine;
};

TEST_F(PostgresEngineTest, InitIsIdempotentAndKeepsTheFeedIdentifier) {
    auto missing = engine->head();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Kind::Database);
    EXPECT_NE(missing.error().message().find("run quorix feed init"), std::string::npos) << missing.error().message();

    init();
    auto first = engine->head();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->head, 0);
    EXPECT_EQ(first->feed_id.size(), 36u) << first->feed_id;
    ASSERT_TRUE(engine->publish(document(DocumentKind::Revocation, "AAAA", "one")).value());

    // Again, from another connection, with a document in the feed.
    auto other = connect(pg.url());
    ASSERT_TRUE(other->init_schema().has_value());
    auto second = other->head();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->feed_id, first->feed_id);
    EXPECT_EQ(second->head, 1);
    EXPECT_EQ(all_rows(*other).size(), 1u);
    EXPECT_EQ(pg.exec("SELECT count(*) FROM quorix_feed.meta").value(), "2");
    EXPECT_EQ(pg.exec("SELECT count(*) FROM quorix_feed.head").value(), "1");
}

TEST_F(PostgresEngineTest, AnotherSchemaVersionIsRefused) {
    init();
    ASSERT_TRUE(pg.exec("UPDATE quorix_feed.meta SET value = '7' WHERE key = 'schema_version'").ok);
    auto init_again = engine->init_schema();
    auto head = engine->head();
    ASSERT_FALSE(init_again.has_value());
    ASSERT_FALSE(head.has_value());
    for (const FeedError& error : {init_again.error(), head.error()}) {
        EXPECT_EQ(error.kind(), Kind::Database);
        EXPECT_NE(error.message().find("version 7"), std::string::npos) << error.message();
        EXPECT_NE(error.message().find("version " + std::to_string(kSchemaVersion)), std::string::npos)
            << error.message();
    }
    // Nothing was changed by the refused init.
    EXPECT_EQ(pg.exec("SELECT value FROM quorix_feed.meta WHERE key = 'schema_version'").value(), "7");
}

TEST_F(PostgresEngineTest, PublishingTheSameBytesTwiceAddsOneRow) {
    init();
    const auto a = document(DocumentKind::Revocation, "ID1", std::string("body\0one", 8));
    EXPECT_EQ(engine->publish(a), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(a), FeedResult<bool>(false));
    // The same identifier with other bytes is another row: whoever publishes
    // first under an identifier cannot keep the genuine document out.
    EXPECT_EQ(engine->publish(document(DocumentKind::Revocation, "ID1", "forged")), FeedResult<bool>(true));
    // The same identifier and bytes as another kind.
    EXPECT_EQ(engine->publish(document(DocumentKind::Certificate, "ID1", "forged")), FeedResult<bool>(true));

    const auto rows = all_rows(*engine);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_LT(rows[0].seq, rows[1].seq);
    EXPECT_LT(rows[1].seq, rows[2].seq);
    EXPECT_EQ(rows[0].kind, "revocation");
    EXPECT_EQ(rows[0].stored_id, "ID1");
    EXPECT_EQ(rows[0].delegator, "did:quorix:issuer");
    EXPECT_EQ(rows[0].delegate, "did:quorix:agent");
    EXPECT_EQ(rows[0].body, std::optional<std::string>(a.body));
    EXPECT_EQ(rows[0].body_size, 8);
    EXPECT_EQ(rows[0].published_at.size(), 27u) << rows[0].published_at;  // 2026-01-02T03:04:05.000006Z
    EXPECT_EQ(rows[2].kind, "certificate");
    EXPECT_EQ(engine->head()->head, rows[2].seq);

    // A number or time given by whoever inserts is not used.
    ASSERT_TRUE(pg.exec("INSERT INTO quorix_feed.documents (seq, kind, stored_id, delegator, body, published_at) "
                        "VALUES (1000, 'revocation', 'ID2', 'x', 'b', '2000-01-01')")
                    .ok);
    const auto more = all_rows(*engine, rows[2].seq);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].seq, rows[2].seq + 1);
    EXPECT_FALSE(more[0].published_at.starts_with("2000")) << more[0].published_at;
    EXPECT_EQ(more[0].delegate, "");
}

TEST_F(PostgresEngineTest, DocumentsAreAppendOnly) {
    init();
    ASSERT_TRUE(engine->publish(document(DocumentKind::Revocation, "ID1", "b")).value());
    for (const char* sql : {"UPDATE quorix_feed.documents SET stored_id = 'other'", "DELETE FROM quorix_feed.documents",
                            "TRUNCATE quorix_feed.documents"}) {
        const auto r = pg.exec(sql);  // even the superuser
        EXPECT_FALSE(r.ok) << sql;
        EXPECT_NE(r.error.find("append-only"), std::string::npos) << sql << ": " << r.error;
    }
    EXPECT_EQ(all_rows(*engine).size(), 1u);
}

// A row is numbered only when every row numbered before it has committed: a
// reader following with a cursor can never pass over a row committed late.
TEST_F(PostgresEngineTest, NumbersFollowCommitOrder) {
    init();
    SqlSession slow(pg.url());
    ASSERT_TRUE(slow.exec("BEGIN").ok);
    ASSERT_TRUE(slow.exec("INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body) "
                          "VALUES ('revocation', 'SLOW', 'x', 'slow')")
                    .ok);

    std::atomic<bool> published{false};
    std::thread fast([&] {
        auto e = connect(pg.url());
        EXPECT_EQ(e->publish(document(DocumentKind::Revocation, "FAST", "fast")), FeedResult<bool>(true));
        published = true;
    });
    std::this_thread::sleep_for(300ms);
    // The second publisher waits for the first transaction to end, so
    // nothing is visible yet, and in particular no row above the open one.
    EXPECT_FALSE(published.load());
    const auto during = all_rows(*engine);
    EXPECT_TRUE(during.empty());

    ASSERT_TRUE(slow.exec("COMMIT").ok);
    fast.join();
    const auto rows = all_rows(*engine);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].stored_id, "SLOW");
    EXPECT_EQ(rows[1].stored_id, "FAST");
    EXPECT_LT(rows[0].seq, rows[1].seq);
}

TEST_F(PostgresEngineTest, AReaderFollowingTwoPublishersMissesNothing) {
    init();
    constexpr int kEach = 60;
    std::atomic<int> running{2};
    auto publisher = [&](std::string prefix) {
        auto e = connect(pg.url());
        for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(
                e->publish(document(DocumentKind::Revocation, prefix + std::to_string(i), "b")).value_or(false));
        }
        --running;
    };
    std::thread one(publisher, "A");
    std::thread two(publisher, "B");

    std::set<std::string> seen;
    std::int64_t cursor = 0;
    for (;;) {
        const bool last_round = running.load() == 0;
        auto rows = engine->rows_after(cursor, 7, kMaxFeedDocumentSize);
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        for (const auto& row : *rows) {
            EXPECT_GT(row.seq, cursor);
            cursor = row.seq;
            EXPECT_TRUE(seen.insert(row.stored_id).second) << row.stored_id;
        }
        if (last_round && rows->empty()) break;
    }
    one.join();
    two.join();
    EXPECT_EQ(seen.size(), 2u * kEach);
}

TEST_F(PostgresEngineTest, NotificationsArriveAfterPublishing) {
    init();
    auto listener = connect(pg.url());
    ASSERT_TRUE(listener->listen().has_value());
    EXPECT_EQ(listener->wait_for_notification(100ms), FeedResult<bool>(false));

    ASSERT_TRUE(engine->publish(document(DocumentKind::Revocation, "ID1", "b")).value());
    ASSERT_TRUE(engine->publish(document(DocumentKind::Revocation, "ID2", "b")).value());
    EXPECT_EQ(listener->wait_for_notification(10s), FeedResult<bool>(true));
    // Both were consumed at once, or the second comes now; then none.
    (void)listener->wait_for_notification(200ms);
    EXPECT_EQ(listener->wait_for_notification(100ms), FeedResult<bool>(false));

    // Publishing what is there already adds nothing and notifies nobody.
    ASSERT_FALSE(engine->publish(document(DocumentKind::Revocation, "ID1", "b")).value());
    EXPECT_EQ(listener->wait_for_notification(300ms), FeedResult<bool>(false));
}

TEST_F(PostgresEngineTest, ALostConnectionIsAConnectionError) {
    init();
    auto listener = connect(pg.url());
    ASSERT_TRUE(listener->listen().has_value());
    EXPECT_GE(pg.terminate_listeners(), 2);

    auto waited = listener->wait_for_notification(5s);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().kind(), Kind::Connection) << waited.error().message();
    auto head = engine->head();
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind(), Kind::Connection) << head.error().message();

    // The server gone: connecting fails naming where it tried.
    ASSERT_TRUE(pg.stop());
    auto refused = connect_postgres(pg.url(), ConnectOptions{2s, 1000ms});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::Connection);
    EXPECT_NE(refused.error().message().find("127.0.0.1"), std::string::npos) << refused.error().message();

    // Back with its data.
    ASSERT_TRUE(pg.start_again());
    auto again = connect(pg.url());
    ASSERT_TRUE(again);
    auto head_again = again->head();
    ASSERT_TRUE(head_again.has_value()) << head_again.error().message();
    EXPECT_EQ(head_again->head, 0);
}

TEST_F(PostgresEngineTest, StatementsAreBoundedInTime) {
    init();
    auto impatient = connect(pg.url(), ConnectOptions{5s, 300ms});
    SqlSession locker(pg.url());
    ASSERT_TRUE(locker.exec("BEGIN; LOCK TABLE quorix_feed.head IN ACCESS EXCLUSIVE MODE").ok);
    auto head = impatient->head();
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind(), Kind::Database) << head.error().message();
    EXPECT_NE(head.error().message().find("statement timeout"), std::string::npos) << head.error().message();
    ASSERT_TRUE(locker.exec("ROLLBACK").ok);
    EXPECT_TRUE(impatient->head().has_value());
}

// PGOPTIONS applies as libpq users expect, beside the engine's own bound.
TEST_F(PostgresEngineTest, ServerOptionsFromTheEnvironmentStillApply) {
    init();
    ASSERT_EQ(::setenv("PGOPTIONS", "-c default_transaction_read_only=on", 1), 0);
    auto read_only = connect(pg.url());
    ::unsetenv("PGOPTIONS");
    ASSERT_TRUE(read_only);
    auto refused = read_only->publish(document(DocumentKind::Revocation, "ID1", "b"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::Database);
    EXPECT_NE(refused.error().message().find("read-only"), std::string::npos) << refused.error().message();
    EXPECT_EQ(engine->publish(document(DocumentKind::Revocation, "ID1", "b")), FeedResult<bool>(true));
}

TEST_F(PostgresEngineTest, AnOversizedBodyIsNotFetched) {
    init();
    const std::string big(5000, 'x');
    ASSERT_TRUE(engine->publish(document(DocumentKind::Certificate, "BIG", big)).value());
    ASSERT_TRUE(engine->publish(document(DocumentKind::Certificate, "SMALL", "s")).value());

    auto cut = engine->rows_after(0, 10, 4999);
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    ASSERT_EQ(cut->size(), 2u);
    EXPECT_FALSE((*cut)[0].body.has_value());
    EXPECT_EQ((*cut)[0].body_size, 5000);
    EXPECT_EQ((*cut)[1].body, std::optional<std::string>("s"));

    auto whole = engine->rows_after(0, 1, 5000);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), 1u);  // the limit holds
    EXPECT_EQ((*whole)[0].body, std::optional<std::string>(big));

    // The largest document there may be, both ways.
    std::string largest(kMaxFeedDocumentSize, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7);
    ASSERT_EQ(engine->publish(document(DocumentKind::Certificate, "LARGEST", largest)), FeedResult<bool>(true));
    for (const auto& refused : {document(DocumentKind::Certificate, "OVER", largest + "x"),
                                document(DocumentKind::Certificate, std::string("NUL\0", 4), "b")}) {
        auto not_sent = engine->publish(refused);
        ASSERT_FALSE(not_sent.has_value());
        EXPECT_EQ(not_sent.error().kind(), Kind::InvalidArgument);
    }
    auto read = engine->rows_after(whole->back().seq + 1, 10, kMaxFeedDocumentSize);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].body, std::optional<std::string>(largest));
}

// Rows no publisher could write, put there by whoever controls the database.
TEST_F(PostgresEngineTest, HostileRowsAreReadWithoutHarm) {
    init();
    ASSERT_TRUE(pg.exec("ALTER TABLE quorix_feed.documents DROP CONSTRAINT documents_kind_check").ok);
    ASSERT_TRUE(pg.exec("ALTER TABLE quorix_feed.documents DROP CONSTRAINT documents_chain_check").ok);
    ASSERT_TRUE(pg.exec("INSERT INTO quorix_feed.documents (kind, stored_id, delegator, delegate, body) VALUES "
                        "('bogus', '', '', '', ''), "
                        "('', repeat('I', 100000), repeat('D', 5000), 'x', '\\x00ff00'::bytea)")
                    .ok);
    // An entry longer than any chain document, and chain columns that do
    // not fit together.
    ASSERT_TRUE(pg.exec("INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body, issuer, issuer_seq, "
                        "entry, entry_hash) VALUES ('revocation', 'x', 'y', 'z', 'did:quorix:i', -3, "
                        "repeat('E', 100000), repeat('H', 5000))")
                    .ok);
    auto rows = engine->rows_after(0, 10, kMaxFeedDocumentSize);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[2].issuer, "did:quorix:i");
    EXPECT_EQ((*rows)[2].issuer_seq, -3);
    EXPECT_EQ((*rows)[2].entry, std::string(4097, 'E'));  // one byte over: its reader refuses it
    EXPECT_EQ((*rows)[2].entry_hash, std::string(1024, 'H'));
    auto chain = engine->chain_rows("did:quorix:i", -10, 0, 10, kMaxFeedDocumentSize);
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    ASSERT_EQ(chain->size(), 1u);
    EXPECT_EQ((*chain)[0].entry.size(), 4097u);
    EXPECT_EQ((*rows)[0].kind, "bogus");
    EXPECT_EQ((*rows)[0].body, std::optional<std::string>(""));
    EXPECT_EQ((*rows)[1].kind, "");
    EXPECT_EQ((*rows)[1].stored_id, std::string(1024, 'I'));  // cut, so that it can match nothing
    EXPECT_EQ((*rows)[1].body, std::optional<std::string>(std::string("\0\xff\0", 3)));

    // The table replaced by views of other shapes.
    ASSERT_TRUE(pg.exec("ALTER TABLE quorix_feed.documents RENAME TO documents_real").ok);
    struct Case {
        const char* name;
        // the view's columns: seq, kind, stored_id, delegator, delegate, body, published_at, then issuer,
        // issuer_seq, entry, entry_hash
        const char* select;
        bool readable;
    };
    const Case cases[] = {
        {"nulls everywhere but seq",
         "SELECT 1::bigint, NULL::text, NULL::text, NULL::text, NULL::text, NULL::bytea, NULL::timestamptz, "
         "NULL::text, NULL::bigint, NULL::text, NULL::text",
         true},
        {"seq of another type",
         "SELECT 1::int, 'revocation'::text, 'a'::text, 'b'::text, ''::text, 'x'::bytea, now(), ''::text, 0::bigint, "
         "''::text, ''::text",
         false},
        {"body as text",
         "SELECT 1::bigint, 'revocation'::text, 'a'::text, 'b'::text, ''::text, 'x'::text, now(), ''::text, "
         "0::bigint, ''::text, ''::text",
         false},
        {"a kind of another type",
         "SELECT 1::bigint, 7, 'a'::text, 'b'::text, ''::text, 'x'::bytea, now(), ''::text, 0::bigint, ''::text, "
         "''::text",
         false},
        {"a chain sequence of another type",
         "SELECT 1::bigint, 'revocation'::text, 'a'::text, 'b'::text, ''::text, 'x'::bytea, now(), ''::text, 0::int, "
         "''::text, ''::text",
         false},
        {"an entry hash of another type",
         "SELECT 1::bigint, 'revocation'::text, 'a'::text, 'b'::text, ''::text, 'x'::bytea, now(), ''::text, "
         "0::bigint, ''::text, 7",
         false},
        {"a number twice",
         "SELECT 4::bigint, 'revocation'::text, 'a'::text, 'b'::text, ''::text, 'x'::bytea, now(), ''::text, "
         "0::bigint, ''::text, ''::text UNION ALL "
         "SELECT 4::bigint, 'revocation'::text, 'a'::text, 'b'::text, ''::text, 'x'::bytea, now(), ''::text, "
         "0::bigint, ''::text, ''::text",
         false},
        {"a null number",
         "SELECT NULL::bigint, 'revocation'::text, 'a'::text, 'b'::text, ''::text, 'x'::bytea, now(), ''::text, "
         "0::bigint, ''::text, ''::text",
         true /* not above the cursor: no row */},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pg.exec(std::string("DROP VIEW IF EXISTS quorix_feed.documents; "
                                        "CREATE VIEW quorix_feed.documents (seq, kind, stored_id, delegator, delegate, "
                                        "body, published_at, issuer, issuer_seq, entry, entry_hash) AS ") +
                            c.select)
                        .ok);
        auto e = connect(pg.url());
        auto got = e->rows_after(0, 10, kMaxFeedDocumentSize);
        EXPECT_EQ(got.has_value(), c.readable) << (got ? "" : got.error().message());
        if (!got) {
            EXPECT_EQ(got.error().kind(), Kind::Database);
        }
        if (got && !got->empty()) {
            EXPECT_EQ((*got)[0].kind, "");
            EXPECT_FALSE((*got)[0].body.has_value());
            EXPECT_EQ((*got)[0].body_size, 0);
            EXPECT_EQ((*got)[0].issuer_seq, 0);
            EXPECT_EQ((*got)[0].entry, "");
        }
    }
}

// The rights of the two roles, as an administrator would give them to
// login users. A publisher may also read: a person's machine reads its own
// chain's head before it publishes (the documents are signed public data).
TEST_F(PostgresEngineTest, PublishersInsertAndReadReadersOnlyRead) {
    init();
    ASSERT_TRUE(pg.exec("CREATE ROLE alice_pub LOGIN; GRANT quorix_feed_publisher TO alice_pub; "
                        "CREATE ROLE host_b LOGIN; GRANT quorix_feed_reader TO host_b")
                    .ok);
    auto publisher = connect(pg.url("alice_pub"));
    auto reader = connect(pg.url("host_b"));
    ASSERT_TRUE(publisher && reader);

    auto added = publisher->publish(document(DocumentKind::Revocation, "ID1", "b"));
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_TRUE(*added);
    EXPECT_EQ(publisher->publish(document(DocumentKind::Revocation, "ID1", "b")), FeedResult<bool>(false));
    EXPECT_EQ(publisher->publish(entry_row(kAlice, 1, "ID1", "b", "h1")), FeedResult<bool>(true));
    EXPECT_EQ(publisher->publish(checkpoint_row(kAlice, 1, "cp1")), FeedResult<bool>(true));
    auto own_head = publisher->head();
    ASSERT_TRUE(own_head.has_value()) << own_head.error().message();
    auto own_chain = publisher->chain_heads();
    ASSERT_TRUE(own_chain.has_value()) << own_chain.error().message();
    ASSERT_EQ(own_chain->size(), 1u);
    EXPECT_EQ((*own_chain)[0].entry_seq, 1);
    EXPECT_EQ((*own_chain)[0].entry_hash, "h1");

    auto head = reader->head();
    ASSERT_TRUE(head.has_value()) << head.error().message();
    const auto rows = all_rows(*reader);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_GE(head->head, rows[2].seq);  // the refused duplicate may have taken a number
    EXPECT_EQ(reader->chain_heads().value_or(std::vector<ChainHead>{}).size(), 1u);
    ASSERT_TRUE(reader->listen().has_value());
    auto cannot_publish = reader->publish(document(DocumentKind::Revocation, "ID2", "b"));
    ASSERT_FALSE(cannot_publish.has_value());
    EXPECT_EQ(cannot_publish.error().kind(), Kind::Database);

    SqlSession as_publisher(pg.url("alice_pub"));
    SqlSession as_reader(pg.url("host_b"));
    for (SqlSession* who : {&as_publisher, &as_reader}) {
        for (const char* sql :
             {"SELECT count(*) FROM quorix_feed.documents", "SELECT count(*) FROM quorix_feed.chain_heads",
              "SELECT count(*) FROM quorix_feed.meta", "SELECT seq FROM quorix_feed.head"}) {
            const auto result = who->exec(sql);
            EXPECT_TRUE(result.ok) << sql << ": " << result.error;
        }
    }
    const struct {
        SqlSession* who;
        const char* sql;
    } refused[] = {
        {&as_publisher, "UPDATE quorix_feed.documents SET stored_id = 'x'"},
        {&as_publisher, "DELETE FROM quorix_feed.documents"},
        {&as_publisher, "TRUNCATE quorix_feed.documents"},
        {&as_publisher, "UPDATE quorix_feed.head SET seq = 0"},
        {&as_publisher, "UPDATE quorix_feed.meta SET value = 'x'"},
        {&as_publisher, "UPDATE quorix_feed.chain_heads SET entry_seq = 0"},
        {&as_publisher, "DELETE FROM quorix_feed.chain_heads"},
        {&as_publisher, "INSERT INTO quorix_feed.chain_heads (issuer) VALUES ('did:quorix:x')"},
        {&as_publisher,
         "INSERT INTO quorix_feed.documents (seq, kind, stored_id, delegator, body) VALUES (99, 'revocation', 'a', "
         "'b', 'c')"},
        {&as_publisher,
         "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body, published_at) VALUES ('revocation', "
         "'a', 'b', 'c', now())"},
        {&as_reader,
         "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body) VALUES ('revocation', 'a', "
         "'b', 'c')"},
        {&as_reader, "UPDATE quorix_feed.meta SET value = 'x'"},
        {&as_reader, "UPDATE quorix_feed.head SET seq = 0"},
        {&as_reader, "UPDATE quorix_feed.chain_heads SET entry_seq = 0"},
        {&as_reader, "DELETE FROM quorix_feed.documents"},
    };
    for (const auto& r : refused) {
        const auto result = r.who->exec(r.sql);
        EXPECT_FALSE(result.ok) << r.sql;
        EXPECT_EQ(result.sqlstate, "42501") << r.sql << ": " << result.error;  // insufficient_privilege
    }
}

// An owner who may not create roles can still create the feed; the rights
// are granted by a later run once an administrator has made the roles.
TEST_F(PostgresEngineTest, AnOwnerWithoutRoleRightsCreatesTheFeed) {
    ASSERT_TRUE(pg.exec("CREATE ROLE feed_owner LOGIN").ok);
    ASSERT_TRUE(pg.exec("CREATE DATABASE feeds OWNER feed_owner").ok);
    auto owner = connect(pg.url("feed_owner", "feeds"));
    ASSERT_TRUE(owner);
    auto created = owner->init_schema();
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(pg.exec("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'quorix_feed_%'").value(), "0");

    ASSERT_TRUE(pg.exec("CREATE ROLE quorix_feed_publisher NOLOGIN; CREATE ROLE quorix_feed_reader NOLOGIN; "
                        "CREATE ROLE host_b LOGIN; GRANT quorix_feed_reader TO host_b")
                    .ok);
    auto reader = connect(pg.url("host_b", "feeds"));
    EXPECT_FALSE(reader->head().has_value());
    ASSERT_TRUE(owner->init_schema().has_value());
    auto head = reader->head();
    EXPECT_TRUE(head.has_value()) << head.error().message();
}

TEST(CheckConnectionUrl, PasswordsAndGarbageAreRefused) {
    const struct {
        const char* url;
        bool ok;
        const char* secret;  // must not appear in the message
    } cases[] = {
        {"postgresql://feeder@db.example:5432/feeds?sslmode=verify-full", true, ""},
        {"host=db.example port=5432 dbname=feeds user=feeder sslmode=require", true, ""},
        {"service=quorix", true, ""},
        {"", true, ""},
        {"postgresql://feeder:hunter2@db.example/feeds", false, "hunter2"},
        {"postgres://feeder:s3cr%65t@db.example/feeds", false, "s3cr"},
        {"postgresql://db.example/feeds?password=opensesame", false, "opensesame"},
        {"host=db.example password=opensesame dbname=feeds", false, "opensesame"},
        {"host=db.example password = 'open sesame' dbname=feeds", false, "open sesame"},
        {"postgresql://feeder:hunter2@[::1/feeds", false, "hunter2"},
        {"host=db.example password='hunter2", false, "hunter2"},
        {"host=db.example nosuchkeyword=1", false, ""},
        {"this is not a connection string", false, ""},
        {"postgresql://feeder@db.example:notaport/feeds?nosuch=1", false, ""},
        // The password of an SSL key is as secret as the login's.
        {"postgresql://feeder@db.example/feeds?sslkey=/k/feeder.key&sslpassword=keypass", false, "keypass"},
        {"host=db.example sslkey=/k/feeder.key sslpassword=keypass", false, "keypass"},
        {"host=db.example sslpassword = 'key pass' dbname=feeds", false, "key pass"},
        {"host=db.example sslpassword='keypass", false, "keypass"},
        {"host=db.example password= sslpassword=keypass", false, "keypass"},
        // Unknown to this libpq, and a secret of later ones: refused without its value.
        {"host=db.example oauth_client_secret=clientsecret", false, "clientsecret"},
        {"postgresql://db.example/feeds?oauth_client_secret=clientsecret", false, "clientsecret"},
        {"host=db.example password=''", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = check_connection_url(c.url);
        EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().message());
        if (!result) {
            EXPECT_EQ(result.error().kind(), Kind::InvalidArgument);
            if (c.secret[0] != '\0') {
                EXPECT_EQ(result.error().message().find(c.secret), std::string::npos) << result.error().message();
            }
        }
    }
    const auto with_password = check_connection_url("postgresql://u:pw@h/d");
    ASSERT_FALSE(with_password.has_value());
    EXPECT_NE(with_password.error().message().find("~/.pgpass"), std::string::npos);
    const auto with_key_password = check_connection_url("host=h sslpassword=pw");
    ASSERT_FALSE(with_key_password.has_value());
    EXPECT_NE(with_key_password.error().message().find("sslpassword"), std::string::npos)
        << with_key_password.error().message();
}

TEST(CheckConnectionUrl, TheSecretKeywordsAreLibpqsOwnAndTheDocumentedOnes) {
    const auto& secrets = secret_keywords();
    for (const char* keyword : {"password", "sslpassword", "oauth_client_secret"}) {
        EXPECT_NE(std::find(secrets.begin(), secrets.end(), keyword), secrets.end()) << keyword;
    }
    PQconninfoOption* defaults = PQconndefaults();
    ASSERT_NE(defaults, nullptr);
    for (const PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
        const bool marked = o->dispchar != nullptr && std::string_view(o->dispchar).find('*') != std::string::npos;
        const bool listed = std::find(secrets.begin(), secrets.end(), o->keyword) != secrets.end();
        if (!marked) continue;
        EXPECT_TRUE(listed) << o->keyword;
        EXPECT_FALSE(check_connection_url(std::string(o->keyword) + "=x").has_value()) << o->keyword;
    }
    PQconninfoFree(defaults);
}

TEST(ConnectPostgres, FailuresNameTheServerButNeverThePassword) {
    // Port 1 on the loopback: nothing listens there.
    for (const char* url : {"postgresql://feeder:hunter2@127.0.0.1:1/feeds",
                            "host=127.0.0.1 port=1 user=feeder password=hunter2 dbname=feeds",
                            "host=127.0.0.1 port=1 user=feeder sslpassword=hunter2 dbname=feeds"}) {
        SCOPED_TRACE(url);
        auto engine = connect_postgres(url, ConnectOptions{2s, 1000ms});
        ASSERT_FALSE(engine.has_value());
        EXPECT_EQ(engine.error().kind(), Kind::Connection);
        EXPECT_NE(engine.error().message().find("127.0.0.1"), std::string::npos) << engine.error().message();
        EXPECT_EQ(engine.error().message().find("hunter2"), std::string::npos) << engine.error().message();
    }
    // A server that takes the connection and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto unanswered = connect_postgres("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " user=x",
                                       ConnectOptions{2s, 1000ms});
    ::close(silent);
    ASSERT_FALSE(unanswered.has_value());
    EXPECT_EQ(unanswered.error().kind(), Kind::Connection) << unanswered.error().message();

    auto garbage = connect_postgres("postgresql://feeder:hunter2@[::1/feeds");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().kind(), Kind::InvalidArgument);
    EXPECT_EQ(garbage.error().message().find("hunter2"), std::string::npos) << garbage.error().message();
}

}  // namespace
}  // namespace quorix::feed
