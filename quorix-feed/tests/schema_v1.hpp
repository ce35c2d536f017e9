/*
 * Holds one PostgreSQL script that builds a feed as an append-only table of documents. An insert
 * first passes a trigger that raises the counter in head and takes the new value as the row's seq;
 * a second trigger then announces that number on a notification channel. Updating head locks its
 * single row until the transaction ends, so concurrent publishers are numbered one after another,
 * and a rollback gives the number back. Further triggers refuse update, delete and truncate. The
 * script runs as one transaction under an advisory lock, so two runs cannot interleave.
 */
#pragma once

// The feed's schema as version 1 of this library created it, kept word for
// word so that tests can make a feed of version 1 (holding rows) and check
// what the library does with it: read it as unchained, and migrate it.

namespace quorix::feed::testing {

// Running the script again keeps an existing feed's rows, feed_id and counter, as tables and first
// values are added only where absent. The counter starts at 0, so the first document gets seq 1.
// The unique key includes the body's hash, so one stored_id may have several rows if their bodies
// differ. Publishers have no rights on head; number_document can still update it because it runs
// with its owner's rights. In the role block, the inner BEGIN catches a refused CREATE ROLE, which
// would otherwise abort the whole transaction. Grants follow the REVOKE statements and need the
// roles to exist.
inline constexpr const char* kSchemaV1 = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(7036492318501267313);
CREATE SCHEMA IF NOT EXISTS quorix_feed;
CREATE TABLE IF NOT EXISTS quorix_feed.meta (
    key text PRIMARY KEY,
    value text NOT NULL
);
SELECT value FROM quorix_feed.meta WHERE key = 'schema_version';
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

}  // namespace quorix::feed::testing
