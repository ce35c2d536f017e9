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
#include "../src/postgres_schema.hpp"
#include "fake_engine.hpp"
#include "pg_server.hpp"
#include "quorix/feed/engine.hpp"
#include "schema_v1.hpp"

namespace quorix::feed {

// What a failed expectation shows of a result: its value or its message.
void PrintTo(const FeedResult<bool>& result, std::ostream* os) {
    if (result) {
        *os << (*result ? "true" : "false");
    } else {
        *os << "error: " << result.error().message();
    }
}
void PrintTo(const FeedResult<int>& result, std::ostream* os) {
    if (result) {
        *os << *result;
    } else {
        *os << "error: " << result.error().message();
    }
}

namespace {

using namespace std::chrono_literals;
using testing::kSchemaV1;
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

// What a chain read gives, in a form two feeds can be compared by: the
// issuer's sequence and the document it carries.
std::vector<std::string> chain_of(const std::vector<FeedRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        out.push_back(std::to_string(row.issuer_seq) + " " + row.kind + " " + row.stored_id + " " +
                      row.body.value_or("(not fetched)") + " " + row.entry_hash);
    }
    return out;
}

FeedError error_of(const FeedResult<bool>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? FeedError{Kind::Store, "(no error)"} : result.error();
}

// A feed made by version 1 of this library, holding rows (one of them a
// row version 1 took from whoever owned the database), is read as
// unchained by this version, and migrated by init_schema in one go: its
// rows and identifier kept, again and again without change.
TEST_F(PostgresEngineTest, AVersionOneFeedIsReadUnchainedThenMigrated) {
    ASSERT_TRUE(pg.exec(kSchemaV1).ok);
    ASSERT_TRUE(pg.exec("CREATE ROLE alice_pub LOGIN; GRANT quorix_feed_publisher TO alice_pub").ok);
    ASSERT_TRUE(pg.exec("INSERT INTO quorix_feed.documents (kind, stored_id, delegator, delegate, body) VALUES "
                        "('certificate', 'C1', 'did:quorix:alice', 'did:quorix:bot', 'cert'), "
                        "('revocation', 'C1', 'did:quorix:alice', 'did:quorix:bot', 'rev')")
                    .ok);
    ASSERT_TRUE(pg.exec("ALTER TABLE quorix_feed.documents DROP CONSTRAINT documents_kind_check; "
                        "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body) "
                        "VALUES ('bogus', 'B', 'x', 'y')")
                    .ok);
    const std::string feed_id = pg.exec("SELECT value FROM quorix_feed.meta WHERE key = 'feed_id'").value();

    // Connected before the migration, kept after it.
    auto old_reader = connect(pg.url());
    auto publisher = connect(pg.url("alice_pub"));
    ASSERT_TRUE(old_reader && publisher);
    EXPECT_EQ(old_reader->schema_version(), FeedResult<int>(1));
    auto head = old_reader->head();
    ASSERT_TRUE(head.has_value()) << head.error().message();
    EXPECT_EQ(head->feed_id, feed_id);
    EXPECT_EQ(head->head, 3);
    const auto before = all_rows(*old_reader);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[1].body, std::optional<std::string>("rev"));
    EXPECT_EQ(before[1].issuer, "");
    EXPECT_EQ(old_reader->chain_heads().value_or(std::vector<ChainHead>(1)).size(), 0u);
    EXPECT_EQ(old_reader->chain_rows(kAlice, 0, 0, 10, 100).value_or(std::vector<FeedRow>(1)).size(), 0u);
    EXPECT_EQ(old_reader->checkpoint_rows(kAlice, 10).value_or(std::vector<FeedRow>(1)).size(), 0u);
    // Unchained publishing works as it did; chained rows wait for the owner.
    EXPECT_EQ(publisher->publish(document(DocumentKind::Revocation, "C2", "rev2")), FeedResult<bool>(true));
    EXPECT_EQ(publisher->publish(document(DocumentKind::Revocation, "C2", "rev2")), FeedResult<bool>(false));
    for (const auto& chained : {entry_row(kAlice, 1, "C1", "rev", "h1"), checkpoint_row(kAlice, 0, "cp0")}) {
        const FeedError refused = error_of(publisher->publish(chained));
        EXPECT_EQ(refused.kind(), Kind::Database);
        EXPECT_EQ(refused.message(), "feed schema 1 has no chains: run `quorix feed init` as its owner");
    }

    init();
    EXPECT_EQ(engine->schema_version(), FeedResult<int>(kSchemaVersion));
    EXPECT_EQ(pg.exec("SELECT value FROM quorix_feed.meta WHERE key = 'schema_version'").value(), "2");
    EXPECT_EQ(engine->head()->feed_id, feed_id);
    const auto after = all_rows(*engine);
    ASSERT_EQ(after.size(), 4u);
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].seq, before[i].seq);
        EXPECT_EQ(after[i].kind, before[i].kind);
        EXPECT_EQ(after[i].body, before[i].body);
        EXPECT_EQ(after[i].body_sha256, before[i].body_sha256);
        EXPECT_EQ(after[i].published_at, before[i].published_at);
        EXPECT_EQ(after[i].issuer, "");
        EXPECT_EQ(after[i].issuer_seq, 0);
        EXPECT_EQ(after[i].entry, "");
    }
    // The connections made before it see the chains now.
    EXPECT_EQ(publisher->publish(document(DocumentKind::Revocation, "C1", "rev")), FeedResult<bool>(false));
    EXPECT_EQ(publisher->publish(entry_row(kAlice, 1, "C1", "rev", "h1")), FeedResult<bool>(true));
    EXPECT_EQ(publisher->publish(checkpoint_row(kAlice, 1, "cp1")), FeedResult<bool>(true));
    auto heads = old_reader->chain_heads();
    ASSERT_TRUE(heads.has_value()) << heads.error().message();
    ASSERT_EQ(heads->size(), 1u);
    EXPECT_EQ((*heads)[0].entry_seq, 1);
    EXPECT_EQ(chain_of(old_reader->chain_rows(kAlice, 0, 0, 10, 100).value()),
              std::vector<std::string>{"1 revocation C1 rev h1"});

    // Again: nothing changes.
    const std::string shape =
        "SELECT (SELECT count(*) FROM quorix_feed.documents), (SELECT count(*) FROM quorix_feed.chain_heads), "
        "(SELECT count(*) FROM quorix_feed.meta), (SELECT string_agg(conname || ':' || convalidated, ',' ORDER BY "
        "conname) FROM pg_constraint WHERE conrelid = 'quorix_feed.documents'::regclass), (SELECT string_agg(indexdef, "
        "',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'quorix_feed')";
    const auto once = pg.exec(shape);
    ASSERT_TRUE(once.ok) << once.error;
    for (int run = 0; run < 2; ++run) {
        auto again = connect(pg.url())->init_schema();
        ASSERT_TRUE(again.has_value()) << again.error().message();
    }
    EXPECT_EQ(pg.exec(shape).rows, once.rows);
    EXPECT_EQ(pg.exec("SELECT value FROM quorix_feed.meta WHERE key = 'feed_id'").value(), feed_id);
}

// The migration is one transaction: when it fails (here on two rows a
// version 1 feed let in once its owner dropped its unique key), the feed is
// left at version 1 as it was, and still works.
TEST_F(PostgresEngineTest, AMigrationThatFailsChangesNothing) {
    ASSERT_TRUE(pg.exec(kSchemaV1).ok);
    ASSERT_TRUE(pg.exec("ALTER TABLE quorix_feed.documents DROP CONSTRAINT documents_kind_stored_id_body_sha256_key; "
                        "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body) VALUES "
                        "('revocation', 'R', 'x', 'same'), ('revocation', 'R', 'x', 'same')")
                    .ok);
    auto failed = engine->init_schema();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Kind::Database);
    EXPECT_NE(failed.error().message().find("documents_row_key"), std::string::npos) << failed.error().message();
    EXPECT_EQ(pg.exec("SELECT value FROM quorix_feed.meta WHERE key = 'schema_version'").value(), "1");
    EXPECT_EQ(pg.exec("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'quorix_feed' AND "
                      "column_name IN ('issuer', 'issuer_seq', 'entry', 'entry_hash', 'entry_sha256')")
                  .value(),
              "0");
    EXPECT_EQ(pg.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'quorix_feed'").value(), "3");
    EXPECT_EQ(engine->schema_version(), FeedResult<int>(1));
    EXPECT_EQ(all_rows(*engine).size(), 2u);
    EXPECT_EQ(engine->publish(document(DocumentKind::Revocation, "R2", "b")), FeedResult<bool>(true));
}

// The chain heads follow each issuer's highest entry and newest checkpoint;
// the same row twice is a no-op, a document in a new entry a new row.
TEST_F(PostgresEngineTest, ChainHeadsFollowEntriesAndCheckpoints) {
    init();
    EXPECT_TRUE(engine->chain_heads().value().empty());
    EXPECT_EQ(engine->publish(entry_row(kAlice, 1, "D1", "rev1", "a1")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(entry_row(kAlice, 1, "D1", "rev1", "a1")), FeedResult<bool>(false));
    EXPECT_EQ(engine->publish(entry_row(kAlice, 3, "D3", "rev3", "a3")), FeedResult<bool>(true));
    // A repair fills the gap: the head stays where it is.
    EXPECT_EQ(engine->publish(entry_row(kAlice, 2, "D2", "rev2", "a2")), FeedResult<bool>(true));
    // The same document in a new entry, and unchained.
    EXPECT_EQ(engine->publish(entry_row(kAlice, 4, "D1", "rev1", "a4")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(document(DocumentKind::Revocation, "D1", "rev1")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(checkpoint_row(kAlice, 4, "cp4")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(checkpoint_row(kAlice, 4, "cp4")), FeedResult<bool>(false));
    EXPECT_EQ(engine->publish(checkpoint_row(kBob, 0, "bob cp0")), FeedResult<bool>(true));

    const auto rows = all_rows(*engine);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[5].kind, "checkpoint");
    EXPECT_EQ(rows[5].issuer, kAlice);
    EXPECT_EQ(rows[5].issuer_seq, 4);
    EXPECT_EQ(rows[5].stored_id, "");
    EXPECT_EQ(rows[3].entry, "entry a4");
    auto heads = engine->chain_heads();
    ASSERT_TRUE(heads.has_value()) << heads.error().message();
    ASSERT_EQ(heads->size(), 2u);
    EXPECT_EQ((*heads)[0].issuer, kAlice);
    EXPECT_EQ((*heads)[0].entry_seq, 4);
    EXPECT_EQ((*heads)[0].entry_hash, "a4");
    EXPECT_EQ((*heads)[0].checkpoint_row, rows[5].seq);
    EXPECT_EQ((*heads)[1].issuer, kBob);
    EXPECT_EQ((*heads)[1].entry_seq, 0);
    EXPECT_EQ((*heads)[1].entry_hash, "");
    EXPECT_EQ((*heads)[1].checkpoint_row, rows[6].seq);

    // What fits no chain is not sent.
    const struct {
        const char* name;
        PublishedDocument document;
    } refused[] = {
        {"an entry without its hash",
         [] {
             auto d = entry_row(kAlice, 5, "D5", "b", "h");
             d.entry_hash = "";
             return d;
         }()},
        {"an entry without its text",
         [] {
             auto d = entry_row(kAlice, 5, "D5", "b", "h");
             d.entry = "";
             return d;
         }()},
        {"an entry of sequence 0", entry_row(kAlice, 0, "D5", "b", "h")},
        {"an entry without issuer",
         [] {
             auto d = entry_row(kAlice, 5, "D5", "b", "h");
             d.issuer = "";
             return d;
         }()},
        {"an entry over the bound",
         [] {
             auto d = entry_row(kAlice, 5, "D5", "b", "h");
             d.entry.assign(kMaxFeedEntrySize + 1, 'e');
             return d;
         }()},
        {"a NUL in the entry",
         [] {
             auto d = entry_row(kAlice, 5, "D5", "b", "h");
             d.entry = std::string("e\0", 2);
             return d;
         }()},
        {"a checkpoint without issuer", checkpoint_row("", 1, "cp")},
        {"a checkpoint of a negative sequence", checkpoint_row(kAlice, -1, "cp")},
        {"a checkpoint with an entry",
         [] {
             auto d = checkpoint_row(kAlice, 1, "cp");
             d.entry = "e";
             return d;
         }()},
        {"a checkpoint filing an identifier",
         [] {
             auto d = checkpoint_row(kAlice, 1, "cp");
             d.stored_id = "D1";
             return d;
         }()},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_of(engine->publish(r.document)).kind(), Kind::InvalidArgument);
    }
    EXPECT_EQ(all_rows(*engine).size(), 7u);

    // A head table listing more chains than any feed serves is refused,
    // not held; one with holes in it reads as chains with nothing known.
    ASSERT_TRUE(pg.exec("INSERT INTO quorix_feed.chain_heads (issuer, entry_seq, entry_hash, checkpoint_row) "
                        "SELECT 'did:quorix:' || i, i, 'h', 0 FROM generate_series(1, 65534) AS i")
                    .ok);
    auto most = engine->chain_heads();
    ASSERT_TRUE(most.has_value()) << most.error().message();
    EXPECT_EQ(most->size(), 65536u);
    ASSERT_TRUE(pg.exec("ALTER TABLE quorix_feed.chain_heads ALTER COLUMN entry_seq DROP NOT NULL; "
                        "INSERT INTO quorix_feed.chain_heads (issuer, entry_seq) VALUES ('did:quorix:~', NULL)")
                    .ok);
    auto too_many = engine->chain_heads();
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().kind(), Kind::Database);
    EXPECT_NE(too_many.error().message().find("more than 65536 chains"), std::string::npos)
        << too_many.error().message();
    ASSERT_TRUE(
        pg.exec("DELETE FROM quorix_feed.chain_heads WHERE issuer LIKE 'did:quorix:%' AND entry_hash = 'h'").ok);
    auto holes = connect(pg.url())->chain_heads();
    ASSERT_TRUE(holes.has_value()) << holes.error().message();
    ASSERT_EQ(holes->size(), 3u);
    EXPECT_EQ(holes->back().issuer, "did:quorix:~");
    EXPECT_EQ(holes->back().entry_seq, 0);
}

// An honest database refuses a second entry of one sequence, also when two
// publishers race for it; the refusal is Conflict with the database's words.
TEST_F(PostgresEngineTest, AForkIsRefusedAsConflict) {
    init();
    ASSERT_EQ(engine->publish(entry_row(kAlice, 1, "D1", "rev1", "a1")), FeedResult<bool>(true));
    const FeedError fork = error_of(engine->publish(entry_row(kAlice, 1, "D9", "rev9", "other")));
    EXPECT_EQ(fork.kind(), Kind::Conflict);
    EXPECT_EQ(fork.message(),
              "publishing to the feed: the feed holds another entry #1 of did:quorix:alice: the chain "
              "would fork");
    // The same entry with another document (a hostile publisher's claim) is
    // not a fork of the hash: readers check it. Other issuers, checkpoints
    // and unchained rows are not concerned.
    EXPECT_EQ(engine->publish(entry_row(kAlice, 1, "D9", "rev9", "a1")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(entry_row(kBob, 1, "D9", "rev9", "other")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(checkpoint_row(kAlice, 1, "cp one")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(checkpoint_row(kAlice, 1, "cp two")), FeedResult<bool>(true));
    EXPECT_EQ(engine->publish(document(DocumentKind::Revocation, "D9", "rev9")), FeedResult<bool>(true));

    // Two publishers race for entry 2: the second waits for the first, and
    // is refused when the first commits, taken when it rolls back.
    struct Race {
        const char* end;
        bool second_refused;
    };
    std::int64_t next = 2;
    for (const Race race : {Race{"COMMIT", true}, Race{"ROLLBACK", false}}) {
        SCOPED_TRACE(race.end);
        SqlSession first(pg.url());
        ASSERT_TRUE(first.exec("BEGIN").ok);
        const auto inserted = first.exec(
            "INSERT INTO quorix_feed.documents (kind, stored_id, delegator, body, issuer, issuer_seq, entry, "
            "entry_hash) VALUES ('revocation', 'R', 'did:quorix:alice', 'first', 'did:quorix:alice', " +
            std::to_string(next) + ", 'entry first " + race.end + "', 'first')");
        ASSERT_TRUE(inserted.ok) << inserted.error;
        std::atomic<bool> done{false};
        FeedResult<bool> second = false;
        std::thread racer([&] {
            auto e = connect(pg.url());
            second = e->publish(entry_row(kAlice, next, "R", "second", "second " + std::string(race.end)));
            done = true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(done.load());  // behind the head row's lock
        ASSERT_TRUE(first.exec(race.end).ok);
        racer.join();
        if (race.second_refused) {
            EXPECT_EQ(error_of(second).kind(), Kind::Conflict);
        } else {
            EXPECT_EQ(second, FeedResult<bool>(true));
        }
        const auto chain = engine->chain_rows(kAlice, next - 1, std::numeric_limits<std::int64_t>::max(), 10, 100);
        ASSERT_TRUE(chain.has_value()) << chain.error().message();
        EXPECT_EQ(chain_of(*chain),
                  std::vector<std::string>{
                      std::to_string(next) + " revocation R " +
                      (race.second_refused ? std::string("first first") : "second second " + std::string(race.end))});
        ++next;
    }
    auto heads = engine->chain_heads();
    ASSERT_TRUE(heads.has_value());
    ASSERT_EQ(heads->size(), 2u);
    EXPECT_EQ((*heads)[0].entry_seq, 3);
    EXPECT_EQ((*heads)[0].entry_hash, "second ROLLBACK");
}

// Entries come in chain order, rows of one sequence in row order, and a
// reader pages through them with the last (sequence, row) it read; both
// reads are index scans whatever the feed's length.
TEST_F(PostgresEngineTest, ChainRowsAndCheckpointsComeInOrderFromTheirIndexes) {
    init();
    // Published out of order, with a second row of entry 2 (the same entry
    // carrying another body), others' entries, checkpoints and unchained rows between.
    ASSERT_TRUE(engine->publish(entry_row(kAlice, 3, "D3", "rev3", "a3")).value());
    ASSERT_TRUE(engine->publish(checkpoint_row(kAlice, 0, "cp0")).value());
    ASSERT_TRUE(engine->publish(entry_row(kAlice, 2, "D2", "rev2", "a2")).value());
    ASSERT_TRUE(engine->publish(entry_row(kBob, 1, "B1", "bob1", "b1")).value());
    ASSERT_TRUE(engine->publish(document(DocumentKind::Certificate, "U", "unchained")).value());
    ASSERT_TRUE(engine->publish(entry_row(kAlice, 1, "D1", "rev1", "a1")).value());
    ASSERT_TRUE(engine->publish(checkpoint_row(kAlice, 3, std::string(kMaxFeedEntrySize + 1, 'c'))).value());
    ASSERT_TRUE(engine->publish(entry_row(kAlice, 2, "D2", "other body", "a2")).value());
    ASSERT_TRUE(engine->publish(checkpoint_row(kBob, 1, "bob cp1")).value());
    ASSERT_TRUE(engine->publish(checkpoint_row(kAlice, 3, "cp3")).value());

    const std::vector<std::string> expected = {"1 revocation D1 rev1 a1", "2 revocation D2 rev2 a2",
                                               "2 revocation D2 other body a2", "3 revocation D3 rev3 a3"};
    auto whole = engine->chain_rows(kAlice, 0, 0, 100, kMaxFeedDocumentSize);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_EQ(chain_of(*whole), expected);
    std::vector<FeedRow> paged;
    std::int64_t after_seq = 0;
    std::int64_t after_row = 0;
    for (int page = 0; page < 10; ++page) {
        auto rows = engine->chain_rows(kAlice, after_seq, after_row, 1, kMaxFeedDocumentSize);
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        ASSERT_LE(rows->size(), 1u);
        if (rows->empty()) break;
        after_seq = rows->back().issuer_seq;
        after_row = rows->back().seq;
        paged.push_back(rows->back());
    }
    EXPECT_EQ(chain_of(paged), expected);
    // After entry 1's row, without bodies.
    auto headers = engine->chain_rows(kAlice, 1, whole->front().seq, 100, 0);
    ASSERT_TRUE(headers.has_value());
    ASSERT_EQ(headers->size(), 3u);
    EXPECT_FALSE((*headers)[0].body.has_value());
    EXPECT_EQ((*headers)[0].body_size, 4);
    EXPECT_EQ(chain_of(engine->chain_rows(kBob, 0, 0, 100, 100).value()),
              std::vector<std::string>{"1 revocation B1 bob1 b1"});
    EXPECT_TRUE(engine->chain_rows("did:quorix:nobody", 0, 0, 100, 100).value().empty());
    EXPECT_EQ(engine->chain_rows("", 0, 0, 100, 100).error().kind(), Kind::InvalidArgument);

    auto checkpoints = engine->checkpoint_rows(kAlice, 2);
    ASSERT_TRUE(checkpoints.has_value()) << checkpoints.error().message();
    ASSERT_EQ(checkpoints->size(), 2u);
    EXPECT_EQ((*checkpoints)[0].body, std::optional<std::string>("cp3"));
    EXPECT_EQ((*checkpoints)[0].kind, "checkpoint");
    EXPECT_EQ((*checkpoints)[0].issuer_seq, 3);
    EXPECT_FALSE((*checkpoints)[1].body.has_value());  // over a chain document's bound
    EXPECT_EQ((*checkpoints)[1].body_size, static_cast<std::int64_t>(kMaxFeedEntrySize + 1));
    EXPECT_GT((*checkpoints)[0].seq, (*checkpoints)[1].seq);
    EXPECT_EQ(engine->checkpoint_rows(kAlice, 10).value().size(), 3u);
    EXPECT_EQ(engine->checkpoint_rows(kBob, 10).value().size(), 1u);

    // The plans, with every other way forbidden: an index gives the rows in
    // their order, with no sort and no scan of the table.
    SqlSession planner(pg.url());
    ASSERT_TRUE(planner.exec("SET enable_seqscan = off; SET enable_bitmapscan = off; SET enable_sort = off").ok);
    const struct {
        const char* name;
        std::string prepare;
        const char* execute;
        const char* index;
    } plans[] = {
        {"chain_rows", std::string("PREPARE chain (bigint, text, bigint, bigint, bigint) AS ") + kSelectChainRows,
         "EXPLAIN EXECUTE chain (1000, 'did:quorix:alice', 1, 3, 100)", "documents_chain"},
        {"checkpoint_rows", std::string("PREPARE checkpoints (bigint, text, bigint) AS ") + kSelectCheckpointRows,
         "EXPLAIN EXECUTE checkpoints (4096, 'did:quorix:alice', 2)", "documents_checkpoints"},
    };
    for (const auto& plan : plans) {
        SCOPED_TRACE(plan.name);
        ASSERT_TRUE(planner.exec(plan.prepare).ok);
        const auto explained = planner.exec(plan.execute);
        ASSERT_TRUE(explained.ok) << explained.error;
        std::string text;
        for (const auto& line : explained.rows) text += line.at(0) + "\n";
        EXPECT_NE(text.find(std::string("Index Scan")), std::string::npos) << text;
        EXPECT_NE(text.find(plan.index), std::string::npos) << text;
        EXPECT_EQ(text.find("Sort"), std::string::npos) << text;
        EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
    }
}

// The feed in memory that other tests use answers as this engine does: the
// same script of publications, run on both, gives the same outcomes, rows,
// heads and chains (row numbers aside: PostgreSQL may skip some).
TEST_F(PostgresEngineTest, TheFakeFeedAnswersAsTheDatabaseDoes) {
    init();
    auto fake_feed = std::make_shared<test::FakeFeed>();
    auto fake = test::FakeEngine::connect(fake_feed);
    ASSERT_TRUE(fake.has_value());
    const std::vector<PublishedDocument> script = {
        document(DocumentKind::Certificate, "C1", "cert"),
        document(DocumentKind::Certificate, "C1", "cert"),
        entry_row(kAlice, 1, "C1", "cert", "a1"),
        entry_row(kAlice, 1, "C1", "cert", "a1"),
        entry_row(kAlice, 1, "R1", "rev", "forked"),
        [] {
            auto d = entry_row(kAlice, 1, "C1", "cert", "a1");
            d.entry_hash = "another claim";  // the same row, but for its claimed hash
            return d;
        }(),
        entry_row(kAlice, 3, "R1", "rev", "a3"),
        entry_row(kAlice, 2, "C1", "cert", "a2"),
        checkpoint_row(kAlice, 3, "cp3"),
        checkpoint_row(kAlice, 3, "cp3"),
        checkpoint_row(kAlice, 2, "cp2, older"),
        entry_row(kBob, 1, "R1", "rev", "b1"),
        checkpoint_row(kBob, 0, "bob cp0"),
        entry_row(kAlice, 0, "R1", "rev", "a0"),
        checkpoint_row("", 0, "cp"),
        [] {
            auto d = entry_row(kAlice, 4, "C1", "cert", "a4");
            d.entry = "";
            return d;
        }(),
        document(DocumentKind::Revocation, "C1", std::string(kMaxFeedDocumentSize + 1, 'x')),
    };
    for (const auto& d : script) {
        SCOPED_TRACE(d.stored_id + " " + std::to_string(d.issuer_seq) + " " + d.entry_hash);
        const auto real = engine->publish(d);
        const auto faked = (*fake)->publish(d);
        EXPECT_EQ(real.has_value(), faked.has_value());
        if (real && faked) {
            EXPECT_EQ(*real, *faked);
        }
        if (!real && !faked) {
            EXPECT_EQ(real.error(), faked.error());
        }
    }
    const auto content = [](const std::vector<FeedRow>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            out.push_back(row.kind + "|" + row.stored_id + "|" + row.delegator + "|" + row.body.value_or("-") + "|" +
                          row.body_sha256 + "|" + row.issuer + "|" + std::to_string(row.issuer_seq) + "|" + row.entry +
                          "|" + row.entry_hash);
        }
        return out;
    };
    const auto real_rows = all_rows(*engine);
    const auto fake_rows = all_rows(**fake);
    EXPECT_EQ(content(real_rows), content(fake_rows));
    // A checkpoint row's number as its place among the rows.
    const auto place = [](const std::vector<FeedRow>& rows, std::int64_t seq) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].seq == seq) return static_cast<std::int64_t>(i);
        }
        return std::int64_t{-1};
    };
    const auto real_heads = engine->chain_heads().value();
    const auto fake_heads = (*fake)->chain_heads().value();
    ASSERT_EQ(real_heads.size(), fake_heads.size());
    for (std::size_t i = 0; i < real_heads.size(); ++i) {
        EXPECT_EQ(real_heads[i].issuer, fake_heads[i].issuer);
        EXPECT_EQ(real_heads[i].entry_seq, fake_heads[i].entry_seq);
        EXPECT_EQ(real_heads[i].entry_hash, fake_heads[i].entry_hash);
        EXPECT_EQ(place(real_rows, real_heads[i].checkpoint_row), place(fake_rows, fake_heads[i].checkpoint_row));
    }
    for (const char* issuer : {kAlice, kBob}) {
        SCOPED_TRACE(issuer);
        EXPECT_EQ(content(engine->chain_rows(issuer, 1, 0, 100, 3).value()),
                  content((*fake)->chain_rows(issuer, 1, 0, 100, 3).value()));
        EXPECT_EQ(content(engine->checkpoint_rows(issuer, 1).value()),
                  content((*fake)->checkpoint_rows(issuer, 1).value()));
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
