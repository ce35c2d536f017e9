#pragma once

// The feed's schema in PostgreSQL, as init_schema creates it (version 2),
// and the statements that bring a feed of version 1 to it.

namespace quorix::feed {

// The schema, created in one transaction under a lock of its own so that
// two first runs at once do not race. Every statement leaves what exists as
// it is; the version is checked before anything else is touched. Then,
// for a feed of version 1, kMigrateFromV1, and kCreateRest in every case.
inline constexpr const char* kCreateMeta = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(7036492318501267313);
CREATE SCHEMA IF NOT EXISTS quorix_feed;
CREATE TABLE IF NOT EXISTS quorix_feed.meta (
    key text PRIMARY KEY,
    value text NOT NULL
);
SELECT value FROM quorix_feed.meta WHERE key = 'schema_version';
)sql";

// A feed of version 1 brought to version 2, in the transaction kCreateMeta
// began: its rows stay as they are (unchained: no issuer, sequence 0, no
// entry), and kCreateRest then adds what version 1 lacks. The checks are
// added NOT VALID: they hold for every new row, and rows a version 1 feed
// let in (even hostile ones) cannot make the migration fail.
inline constexpr const char* kMigrateFromV1 = R"sql(
ALTER TABLE quorix_feed.documents
    ADD COLUMN IF NOT EXISTS issuer text NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS issuer_seq bigint NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS entry text NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS entry_hash text NOT NULL DEFAULT '';
ALTER TABLE quorix_feed.documents
    ADD COLUMN IF NOT EXISTS entry_sha256 bytea GENERATED ALWAYS AS (sha256(entry::bytea)) STORED;
ALTER TABLE quorix_feed.documents
    DROP CONSTRAINT IF EXISTS documents_kind_check,
    DROP CONSTRAINT IF EXISTS documents_chain_check,
    DROP CONSTRAINT IF EXISTS documents_kind_stored_id_body_sha256_key,
    DROP CONSTRAINT IF EXISTS documents_row_key;
ALTER TABLE quorix_feed.documents
    ADD CONSTRAINT documents_kind_check CHECK (kind IN ('certificate', 'revocation', 'checkpoint')) NOT VALID,
    ADD CONSTRAINT documents_chain_check CHECK (
        issuer_seq >= 0 AND CASE WHEN kind = 'checkpoint'
            THEN issuer <> '' AND stored_id = '' AND entry = '' AND entry_hash = ''
            ELSE (issuer = '' AND issuer_seq = 0 AND entry = '' AND entry_hash = '')
              OR (issuer <> '' AND issuer_seq > 0 AND entry <> '' AND entry_hash <> '') END) NOT VALID,
    ADD CONSTRAINT documents_row_key UNIQUE (kind, stored_id, body_sha256, entry_sha256);
)sql";

// The sequence number is taken from the single row of "head" while that
// row stays locked until commit: inserters queue behind one another, so a
// row is numbered after every row committed before it and before every row
// committed after it. The function runs as its owner, so publishers need
// no right to change "head".
//
// Each issuer's chain is a set of rows: entry rows (issuer_seq >= 1, the
// signed entry in "entry", the publisher's claim of its hash in
// "entry_hash") and checkpoint rows (kind 'checkpoint', the checkpoint's
// text as body, its sequence in issuer_seq). A row is unique by kind,
// identifier, body and entry (the entry by its digest, which keeps the
// index small whatever an entry's length): the same row twice is a no-op,
// a document re-published in a new entry is a new row. An honest database
// refuses a fork: under the head row's lock (so that of two publishers
// racing for one sequence, the second sees the first's committed row), an
// entry whose sequence another entry of its issuer holds with another hash
// is refused with SQLSTATE QX001. "chain_heads" keeps each issuer's highest
// entry and newest checkpoint row, for readers to compare heads with one
// small read; it is written only by the trigger after a row is added.
inline constexpr const char* kCreateRest = R"sql(
CREATE TABLE IF NOT EXISTS quorix_feed.head (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    seq bigint NOT NULL
);
INSERT INTO quorix_feed.head (singleton, seq) VALUES (true, 0) ON CONFLICT DO NOTHING;
INSERT INTO quorix_feed.meta (key, value) VALUES ('feed_id', gen_random_uuid()::text) ON CONFLICT DO NOTHING;

CREATE TABLE IF NOT EXISTS quorix_feed.documents (
    seq bigint PRIMARY KEY,
    kind text NOT NULL CONSTRAINT documents_kind_check CHECK (kind IN ('certificate', 'revocation', 'checkpoint')),
    stored_id text NOT NULL,
    delegator text NOT NULL,
    delegate text NOT NULL DEFAULT '',
    body bytea NOT NULL,
    body_sha256 bytea GENERATED ALWAYS AS (sha256(body)) STORED,
    published_at timestamptz NOT NULL DEFAULT now(),
    issuer text NOT NULL DEFAULT '',
    issuer_seq bigint NOT NULL DEFAULT 0,
    entry text NOT NULL DEFAULT '',
    entry_hash text NOT NULL DEFAULT '',
    entry_sha256 bytea GENERATED ALWAYS AS (sha256(entry::bytea)) STORED,
    CONSTRAINT documents_chain_check CHECK (
        issuer_seq >= 0 AND CASE WHEN kind = 'checkpoint'
            THEN issuer <> '' AND stored_id = '' AND entry = '' AND entry_hash = ''
            ELSE (issuer = '' AND issuer_seq = 0 AND entry = '' AND entry_hash = '')
              OR (issuer <> '' AND issuer_seq > 0 AND entry <> '' AND entry_hash <> '') END),
    CONSTRAINT documents_row_key UNIQUE (kind, stored_id, body_sha256, entry_sha256)
);
-- A chain's entries in chain order (and the fork check), and an issuer's
-- checkpoints newest first, each read from an index.
CREATE INDEX IF NOT EXISTS documents_chain ON quorix_feed.documents (issuer, issuer_seq, seq)
    WHERE kind <> 'checkpoint';
CREATE INDEX IF NOT EXISTS documents_checkpoints ON quorix_feed.documents (issuer, kind, seq);

CREATE TABLE IF NOT EXISTS quorix_feed.chain_heads (
    issuer text PRIMARY KEY,
    entry_seq bigint NOT NULL DEFAULT 0,
    entry_hash text NOT NULL DEFAULT '',
    checkpoint_row bigint NOT NULL DEFAULT 0
);

CREATE OR REPLACE FUNCTION quorix_feed.number_document() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, quorix_feed AS $fn$
BEGIN
    UPDATE quorix_feed.head SET seq = seq + 1 RETURNING seq INTO NEW.seq;
    NEW.published_at := now();
    -- The function is volatile: this query sees every row committed before
    -- the head row's lock was granted to us.
    IF NEW.kind <> 'checkpoint' AND NEW.issuer_seq > 0 AND EXISTS (
        SELECT 1 FROM quorix_feed.documents d
        WHERE d.issuer = NEW.issuer AND d.issuer_seq = NEW.issuer_seq AND d.kind <> 'checkpoint'
          AND d.entry_hash <> NEW.entry_hash) THEN
        RAISE EXCEPTION USING ERRCODE = 'QX001',
            MESSAGE = format('the feed holds another entry #%s of %s: the chain would fork', NEW.issuer_seq,
                             NEW.issuer);
    END IF;
    RETURN NEW;
END
$fn$;

CREATE OR REPLACE FUNCTION quorix_feed.keep_chain_head() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, quorix_feed AS $fn$
BEGIN
    IF NEW.issuer = '' THEN
        RETURN NULL;
    END IF;
    IF NEW.kind = 'checkpoint' THEN
        INSERT INTO quorix_feed.chain_heads AS h (issuer, checkpoint_row) VALUES (NEW.issuer, NEW.seq)
        ON CONFLICT (issuer) DO UPDATE SET checkpoint_row = greatest(h.checkpoint_row, EXCLUDED.checkpoint_row);
    ELSIF NEW.issuer_seq > 0 THEN
        INSERT INTO quorix_feed.chain_heads AS h (issuer, entry_seq, entry_hash)
        VALUES (NEW.issuer, NEW.issuer_seq, NEW.entry_hash)
        ON CONFLICT (issuer) DO UPDATE SET entry_seq = EXCLUDED.entry_seq, entry_hash = EXCLUDED.entry_hash
        WHERE h.entry_seq < EXCLUDED.entry_seq;
    END IF;
    RETURN NULL;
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
CREATE OR REPLACE TRIGGER keep_chain_head AFTER INSERT ON quorix_feed.documents
    FOR EACH ROW EXECUTE FUNCTION quorix_feed.keep_chain_head();
CREATE OR REPLACE TRIGGER notify_document AFTER INSERT ON quorix_feed.documents
    FOR EACH ROW EXECUTE FUNCTION quorix_feed.notify_document();
CREATE OR REPLACE TRIGGER refuse_change BEFORE UPDATE OR DELETE ON quorix_feed.documents
    FOR EACH ROW EXECUTE FUNCTION quorix_feed.refuse_change();
CREATE OR REPLACE TRIGGER refuse_truncate BEFORE TRUNCATE ON quorix_feed.documents
    FOR EACH STATEMENT EXECUTE FUNCTION quorix_feed.refuse_change();

REVOKE ALL ON SCHEMA quorix_feed FROM PUBLIC;
REVOKE ALL ON quorix_feed.documents, quorix_feed.meta, quorix_feed.head, quorix_feed.chain_heads FROM PUBLIC;
REVOKE ALL ON FUNCTION quorix_feed.number_document(), quorix_feed.keep_chain_head(), quorix_feed.notify_document(),
    quorix_feed.refuse_change() FROM PUBLIC;

-- Publishers may add documents (not choose their number or time) and read
-- the feed (a person's machine reads its own chain's head before it
-- publishes; the documents are signed public data); readers may only read.
-- A user that may not create roles leaves them to the administrator; the
-- rights are granted whenever the roles exist.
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
        GRANT INSERT (kind, stored_id, delegator, delegate, body, issuer, issuer_seq, entry, entry_hash)
            ON quorix_feed.documents TO quorix_feed_publisher;
        GRANT SELECT ON quorix_feed.documents, quorix_feed.meta, quorix_feed.head, quorix_feed.chain_heads
            TO quorix_feed_publisher;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'quorix_feed_reader') THEN
        GRANT USAGE ON SCHEMA quorix_feed TO quorix_feed_reader;
        GRANT SELECT ON quorix_feed.documents, quorix_feed.meta, quorix_feed.head, quorix_feed.chain_heads
            TO quorix_feed_reader;
    END IF;
END
$do$;
INSERT INTO quorix_feed.meta (key, value) VALUES ('schema_version', '2')
    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
COMMIT;
)sql";

// The reads of rows, with the columns in the order the engine decodes
// them: the row's, then (from version 2) the chain's. $1 is the largest
// body fetched: the body of a row over it is left in the database and only
// its size travels. An entry comes with one byte over kMaxFeedEntrySize at
// most (4097), enough for its reader to refuse it.
#define QUORIX_FEED_ROW_COLUMNS                                                       \
    "seq, kind, stored_id, delegator, delegate, octet_length(body)::bigint, "         \
    "CASE WHEN octet_length(body) <= $1::bigint THEN body END, "                      \
    "to_char(published_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), " \
    "encode(sha256(body), 'hex')"
#define QUORIX_FEED_CHAIN_COLUMNS \
    QUORIX_FEED_ROW_COLUMNS ", issuer, issuer_seq, substring(entry::bytea FROM 1 FOR 4097), entry_hash"

// Rows above a cursor ($2), at most $3, on a feed of version 1 and 2.
inline constexpr const char* kSelectRowsAfterV1 =
    "SELECT " QUORIX_FEED_ROW_COLUMNS
    " FROM quorix_feed.documents WHERE seq > $2::bigint ORDER BY seq LIMIT $3::bigint";
inline constexpr const char* kSelectRowsAfter =
    "SELECT " QUORIX_FEED_CHAIN_COLUMNS
    " FROM quorix_feed.documents WHERE seq > $2::bigint ORDER BY seq LIMIT $3::bigint";

// The entry rows of issuer $2 after (issuer_seq $3, seq $4) in chain order,
// at most $5: read from the index documents_chain.
inline constexpr const char* kSelectChainRows =
    "SELECT " QUORIX_FEED_CHAIN_COLUMNS
    " FROM quorix_feed.documents WHERE issuer = $2 AND kind <> 'checkpoint' AND (issuer_seq, seq) > ($3::bigint, "
    "$4::bigint) ORDER BY issuer_seq, seq LIMIT $5::bigint";

// The newest $3 checkpoint rows of issuer $2, newest first: read from the
// index documents_checkpoints.
inline constexpr const char* kSelectCheckpointRows =
    "SELECT " QUORIX_FEED_CHAIN_COLUMNS
    " FROM quorix_feed.documents WHERE issuer = $2 AND kind = 'checkpoint' ORDER BY seq DESC LIMIT $3::bigint";

#undef QUORIX_FEED_CHAIN_COLUMNS
#undef QUORIX_FEED_ROW_COLUMNS

}  // namespace quorix::feed
