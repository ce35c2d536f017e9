"""Issuing, listing, selecting, checking and revoking grants."""

import datetime
import pathlib
import threading
import time

import pytest

import quorix


def test_grant_is_stored_active_and_described(store, store_dir, people):
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    grant = store.grant(
        "alice", people["bot"], permissions=["push", "read"], servers=["https://Git.Example.org/"],
        projects=["acme/*"], views=["main"], expires_in=datetime.timedelta(hours=12), software_agent="bot/1.0",
    )
    assert (store_dir / "delegations" / (grant.id + ".json")).is_file()
    assert grant.urn == "urn:quorix:delegation:" + grant.id
    assert grant.issuer_did == people["alice"].did
    assert grant.delegate_did == people["bot"].did
    assert grant.issuer_name == "alice" and grant.delegate_name == "build-bot"
    assert grant.issuer_key == people["alice"].public_key
    assert grant.software_agent == "bot/1.0"
    assert before <= grant.issued <= datetime.datetime.now(datetime.timezone.utc)
    assert grant.issued.tzinfo is not None and grant.issued.utcoffset() == datetime.timedelta(0)
    assert grant.expires - grant.issued == datetime.timedelta(hours=12)
    assert grant.scope.permissions == ["push", "read"]
    assert grant.scope.servers == ["https://Git.Example.org/"]
    assert grant.scope.projects == ["acme/*"] and grant.scope.views == ["main"]
    assert grant.scope.max_changes is None
    assert not grant.locally_revoked and not grant.expired and grant.usable

    document = grant.document
    assert document["@type"] == "AgentDelegation"
    assert document["@id"] == grant.urn
    assert document["issued"] == grant.issued.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert grant.storage_text == (store_dir / "delegations" / (grant.id + ".json")).read_text(encoding="utf-8")

    active = store.active_grant("build-bot")
    assert active == grant
    assert store.grants(people["bot"]) == [grant]


@pytest.mark.parametrize(
    "permission, server, project, view, allowed",
    [
        ("push", None, None, None, True),
        ("read", None, None, None, True),
        ("pull", None, None, None, False),
        ("push", "https://git.example.org", "acme/web", "main", True),
        ("push", "  HTTPS://GIT.EXAMPLE.ORG//", None, None, True),
        ("push", "https://other.example.org", None, None, False),
        ("push", None, "acme/deep/web", None, True),
        ("push", None, "other/web", None, False),
        ("push", None, None, "dev", False),
    ],
)
def test_scope_allows_follows_the_scope_rules(store, people, permission, server, project, view, allowed):
    grant = store.grant("alice", "build-bot", permissions=["push", "read"], servers=["https://git.example.org"],
                        projects=["acme/*"], views=["main"])
    assert grant.scope_allows(permission, server=server, project=project, view=view) is allowed
    scope = grant.scope
    assert scope.has_permission(permission) is (permission in ("push", "read"))


@pytest.mark.parametrize(
    "argument, name, text",
    [
        ("project", "acme/../evil", "segment"),
        ("project", "acme/x/../../evil", "segment"),
        ("project", "acme/%2e%2e/evil", "percent-encoded"),
        ("project", "acme/web\n", "control characters"),
        ("project", "acme/w\x00b", "control characters"),
        ("view", "main/../../etc", "segment"),
        ("view", "main/%2E%2E", "percent-encoded"),
    ],
)
def test_names_that_climb_out_are_no_question(store, people, argument, name, text):
    # acme/* and main* match each name as patterns; a path would leave them.
    grant = store.grant("alice", "build-bot", permissions=["push"], projects=["acme/*"], views=["main*"])
    with pytest.raises(quorix.InvalidArgumentError) as raised:
        grant.scope_allows("push", **{argument: name})
    assert text in str(raised.value) and argument in str(raised.value)
    with pytest.raises(quorix.InvalidArgumentError):
        getattr(grant.scope, "allows_" + argument)(name)


def test_full_and_admin_imply_other_permissions(store, people):
    full = store.grant("alice", "build-bot", permissions="full")
    assert all(full.scope_allows(p) for p in quorix.PERMISSIONS)
    admin = store.grant("carol", "build-bot", permissions=["admin"], password="s3cret")
    assert admin.scope_allows("manage_views") and not admin.scope_allows("push")


def test_default_permission_is_read(store, people):
    grant = store.grant("alice", "build-bot")
    assert grant.scope.permissions == ["read"]


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"permissions": ["fly"]}, quorix.InvalidArgumentError, "unknown permission 'fly'"),
        ({"expires_in": 0}, quorix.InvalidArgumentError, "expires_in is not positive"),
        ({"expires_in": -datetime.timedelta(seconds=5)}, quorix.InvalidArgumentError, "not positive"),
        ({"expires_in": 10**30}, quorix.InvalidArgumentError, "too long"),
        ({"expires_in": "12h"}, quorix.InvalidArgumentError, "timedelta or a number of seconds"),
        ({"expires_in": datetime.timedelta(days=3_000_000)}, quorix.InvalidArgumentError, "last instant"),
        ({"expires_in": datetime.timedelta(days=999_999_999)}, quorix.InvalidArgumentError, "too long"),
    ],
)
def test_grant_argument_errors(store, people, kwargs, error, text):
    with pytest.raises(error) as raised:
        store.grant("alice", "build-bot", **kwargs)
    assert text in str(raised.value)
    assert store.grants("build-bot") == []


def test_grant_argument_types(store, people):
    with pytest.raises(TypeError):
        store.grant("alice", "build-bot", projects=[1])
    with pytest.raises(TypeError):
        store.grant(42, "build-bot")
    with pytest.raises(quorix.NotFoundError):
        store.grant("alice", "nobody")
    grant = store.grant("alice", "build-bot")
    with pytest.raises(quorix.InvalidArgumentError):
        grant.scope_allows("fly")
    with pytest.raises(quorix.InvalidArgumentError):
        grant.scope.has_permission("fly")


def test_newest_grant_is_active_and_revocation_falls_back(store, cli, people):
    # An older grant from carol, then a newer one from alice a second later
    # (different issuers, so the two never share an identifier).
    older = store.grant("carol", "build-bot", permissions=["pull"], password="s3cret")
    result = cli("grant", "alice", "build-bot", "--permission", "push", "--expires-in", "1h")
    assert result.returncode == 0, result.stderr
    newer_id = result.stdout.decode().strip()
    grants = store.grants("build-bot")
    assert sorted(g.id for g in grants) == sorted([older.id, newer_id])
    assert [g.issued for g in grants] == sorted((g.issued for g in grants), reverse=True)
    assert store.active_grant("build-bot") == grants[0]

    revocation = store.revoke("alice", newer_id, reason="rotated")
    assert revocation.grant_id == newer_id
    assert revocation.delegation == "urn:quorix:delegation:" + newer_id
    assert revocation.issuer_did == people["alice"].did
    assert revocation.reason == "rotated"
    assert revocation.document["@type"] == "DelegationRevocation"
    assert revocation.revoked_at.tzinfo is not None

    revoked = [g for g in store.grants("build-bot") if g.id == newer_id][0]
    assert revoked.locally_revoked and not revoked.usable
    assert store.active_grant("build-bot").id == older.id


def test_revoke_by_urn_or_grant_object(store, people):
    grant = store.grant("alice", "build-bot")
    store.revoke(people["alice"], grant.urn)
    assert store.active_grant("build-bot") is None
    other = store.grant("carol", "build-bot", password="s3cret")
    store.revoke("carol", other, password=b"s3cret")
    assert store.active_grant("build-bot") is None


def test_revoke_by_identifier_typed_in_lower_case(store, people):
    grant = store.grant("alice", "build-bot")
    store.revoke("alice", grant.urn.lower())
    assert store.active_grant("build-bot") is None
    assert store.revoke("alice", grant.id.lower()).grant_id == grant.id


def test_revoke_by_the_beginning_of_an_identifier_that_begins_one_stored_name(store, store_dir, people):
    grant = store.grant("alice", "build-bot")
    copy = store_dir / "delegations" / (grant.id + "-copy.json")
    copy.write_text(grant.storage_text, encoding="utf-8")
    with pytest.raises(quorix.InvalidArgumentError) as raised:
        store.revoke("alice", grant.id[:12])
    assert str(raised.value) == (f"'{grant.id[:12]}' begins 2 stored certificate names ({grant.id}, {grant.id}-copy); "
                                 "give more of the identifier")
    assert store.active_grant("build-bot") == grant
    copy.unlink()
    assert store.revoke("alice", grant.id[:12].lower()).grant_id == grant.id
    assert store.active_grant("build-bot") is None


@pytest.mark.parametrize(
    "issuer, grant_id, error, text",
    [
        ("carol", None, quorix.VerificationError, "carol is not the delegator of"),
        ("alice", "A" * 52, quorix.NotFoundError, "no stored certificate"),
        ("alice", "../x", quorix.InvalidArgumentError, "is not a stored certificate identifier"),
        ("alice", ".hidden", quorix.NotFoundError, "no stored certificate .hidden"),
    ],
)
def test_revoke_errors(store, store_dir, people, issuer, grant_id, error, text):
    grant = store.grant("alice", "build-bot")
    with pytest.raises(error) as raised:
        store.revoke(issuer, grant_id or grant.id, password="s3cret")
    assert text in str(raised.value)
    assert store.active_grant("build-bot") == grant
    assert not list((store_dir / "delegations").glob("*.revocation.json"))


def test_a_new_grant_names_the_grant_of_its_issuer_it_supersedes(store, people):
    first = store.grant("alice", "build-bot", permissions=["push"], projects=["acme/*"])
    assert first.superseded is None
    assert store.grant("carol", "build-bot", password="s3cret").superseded is None
    second = store.grant("alice", "build-bot", permissions=["read"])
    assert second.superseded == first
    assert second.superseded.scope.projects == ["acme/*"]
    assert store.active_grant("build-bot", issuer="alice") == second
    # Grants read from the store supersede nothing.
    assert all(g.superseded is None for g in store.grants("build-bot"))


def test_grants_within_one_second_never_replace_each_other(store, store_dir, people):
    first = store.grant("alice", "build-bot", permissions=["read"])
    second = store.grant("alice", "build-bot", permissions=["push"])
    assert first.id != second.id
    assert {g.id for g in store.grants("build-bot")} == {first.id, second.id}
    assert (store_dir / "delegations" / (first.id + ".json")).read_text(encoding="utf-8") == first.storage_text


def test_grant_into_a_store_whose_delegations_path_is_a_file_fails_at_once(store, store_dir, people):
    delegations = store_dir / "delegations"
    delegations.write_text("not a directory")
    with pytest.raises(quorix.StoreError) as raised:
        store.grant("alice", "build-bot")
    assert "cannot save the certificate" in str(raised.value)
    assert str(delegations) in str(raised.value)
    assert delegations.read_text() == "not a directory"


def test_a_second_revocation_keeps_the_first(store, store_dir, people):
    grant = store.grant("alice", "build-bot")
    first = store.revoke("alice", grant.id, reason="first")
    marker = store_dir / "delegations" / (grant.id + ".revocation.json")
    written = marker.read_bytes()
    again = store.revoke("alice", grant.id, reason="second")
    assert again.reason == "first" and again.revoked_at == first.revoked_at
    assert again.document == first.document
    assert marker.read_bytes() == written


def test_import_never_replaces_a_different_certificate(store, store_dir, people):
    grant = store.grant("alice", "build-bot", permissions=["read"])
    assert store.import_certificate(grant.storage_text).id == grant.id
    other = store.grant("alice", "build-bot", permissions=["push"])
    path = store_dir / "delegations" / (grant.id + ".json")
    path.write_text(other.storage_text, encoding="utf-8")
    with pytest.raises(quorix.AlreadyExistsError) as raised:
        store.import_certificate(grant.storage_text)
    assert "a different certificate is stored as " + grant.id in str(raised.value)
    assert path.read_text(encoding="utf-8") == other.storage_text


def test_active_grant_of_one_issuer_among_two(store, people):
    by_carol = store.grant("carol", "build-bot", permissions=["pull"], password="s3cret")
    by_alice = store.grant("alice", "build-bot", permissions=["push"])
    for alice in ("alice", people["alice"], people["alice"].public_key, people["alice"].did):
        assert store.active_grant("build-bot", issuer=alice) == by_alice
    assert store.active_grant("build-bot", issuer="carol") == by_carol
    assert store.active_grant("build-bot") in (by_alice, by_carol)
    store.revoke("carol", by_carol, password="s3cret")
    assert store.active_grant("build-bot", issuer="carol") is None
    assert store.active_grant("build-bot", issuer="alice") == by_alice
    assert store.active_grant("build-bot") == by_alice


def test_revocation_reaches_the_identifier_and_every_copy(store, store_dir, people):
    grant = store.grant("alice", "build-bot")
    delegations = store_dir / "delegations"
    (delegations / (grant.id + ".json")).rename(delegations / "held.json")
    (delegations / "copy.json").write_text(grant.storage_text, encoding="utf-8")
    revocation = store.revoke("alice", "held")
    written = (delegations / "held.revocation.json").read_bytes()
    for name in (grant.id, "copy"):
        assert (delegations / (name + ".revocation.json")).read_bytes() == written
    # The same certificate imported again is stored revoked.
    imported = store.import_certificate(grant.storage_text)
    assert imported.id == grant.id and imported.locally_revoked
    assert store.active_grant("build-bot") is None
    assert store.revoke("alice", grant.id).document == revocation.document


def test_revoke_of_a_damaged_certificate_is_refused(store, store_dir, people):
    grant = store.grant("alice", "build-bot")
    path = store_dir / "delegations" / (grant.id + ".json")
    path.write_text(path.read_text().replace('"read"', '"full"'))
    with pytest.raises(quorix.VerificationError) as raised:
        store.revoke("alice", grant.id)
    assert "does not verify" in str(raised.value)
    path.write_text("{")
    with pytest.raises(quorix.AdmissionError):
        store.revoke("alice", grant.id)


def test_expired_and_tampered_grants_are_not_active(store, store_dir, cli, people):
    result = cli("grant", "alice", "build-bot", "--permission", "push", "--expires", "2001-02-03T04:05:06Z",
                 "--allow-expired")
    assert result.returncode == 0, result.stderr
    [expired] = store.grants("build-bot")
    assert expired.expired and not expired.usable
    assert expired.expires == datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)
    assert store.active_grant("build-bot") is None

    grant = store.grant("carol", "build-bot", password="s3cret")
    path = store_dir / "delegations" / (grant.id + ".json")
    path.write_text(path.read_text().replace('"read"', '"full"'))
    assert [g.id for g in store.grants("build-bot")] == [expired.id]


def test_an_instant_before_year_one_is_a_time_range_error(store, cli, people):
    result = cli("grant", "alice", "build-bot", "--expires", "0000-06-01T00:00:00Z", "--allow-expired")
    assert result.returncode == 0, result.stderr
    [grant] = store.grants("build-bot")
    assert grant.expired and grant.issued.year >= 2024
    with pytest.raises(quorix.TimeRangeError) as raised:
        grant.expires
    assert str(raised.value) == "the instant 0000-06-01T00:00:00Z lies outside the years 1 to 9999"
    assert isinstance(raised.value, ValueError)


def test_import_certificate_into_another_store(tmp_path, store, people):
    grant = store.grant("alice", "build-bot", permissions=["push"])
    other = quorix.Store(tmp_path / "other", create=True)
    imported = other.import_certificate(grant.storage_text.encode())
    assert imported == grant
    assert (tmp_path / "other" / "delegations" / (grant.id + ".json")).read_text() == grant.storage_text
    # The compact form of the same document is stored in the same text.
    compact = quorix.canonicalize(grant.storage_text)
    assert other.import_certificate(compact).storage_text == grant.storage_text


@pytest.mark.parametrize(
    "mutate, error",
    [
        (lambda text: text.replace('"push"', '"full"'), quorix.VerificationError),
        (lambda text: text[:-1], quorix.AdmissionError),
        (lambda text: "[]", quorix.VerificationError),
        (lambda text: '{"a": 1, "a": 2}', quorix.AdmissionError),
    ],
)
def test_import_refuses_what_does_not_verify(tmp_path, store, people, mutate, error):
    grant = store.grant("alice", "build-bot", permissions=["push"])
    other = quorix.Store(tmp_path / "other", create=True)
    with pytest.raises(error):
        other.import_certificate(mutate(grant.storage_text))
    assert not (tmp_path / "other" / "delegations").exists() or not list((tmp_path / "other" / "delegations").iterdir())


def test_lookups_from_several_threads_agree(store, people):
    grant = store.grant("alice", "build-bot", permissions=["push"])
    store.grant("carol", "alice", password="s3cret")
    results = []
    errors = []

    def look():
        try:
            for _ in range(20):
                results.append(store.active_grant("build-bot").id)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=look) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert results == [grant.id] * 80


def test_import_document_takes_certificates_and_revocations(tmp_path, store, store_dir, people):
    grant = store.grant("alice", "build-bot", permissions=["push"])
    revocation = store.revoke("alice", grant.id, reason="rotated")
    marker = store_dir / "delegations" / (grant.id + ".revocation.json")
    host = quorix.Store(tmp_path / "host", create=True)

    # The revocation first: it waits for its certificate.
    waiting = host.import_document(marker.read_bytes())
    assert isinstance(waiting, quorix.Revocation) and waiting.pending
    assert waiting.grant_id == grant.id and waiting.reason == "rotated"
    imported = host.import_document(grant.storage_text)
    assert isinstance(imported, quorix.Grant)
    assert imported.id == grant.id and imported.locally_revoked
    applied = host.import_document(marker.read_text(encoding="utf-8"))
    assert not applied.pending and applied.revoked_at == revocation.revoked_at


def test_import_document_refuses_a_revocation_not_signed_by_the_delegator(tmp_path, store, store_dir, people):
    grant = store.grant("alice", "build-bot")
    store.revoke("alice", grant.id)
    marker = store_dir / "delegations" / (grant.id + ".revocation.json")
    host = quorix.Store(tmp_path / "host", create=True)
    host.import_document(grant.storage_text)
    edited = marker.read_text(encoding="utf-8").replace('"revokedAt":"2', '"revokedAt":"1')
    with pytest.raises(quorix.VerificationError) as raised:
        host.import_document(edited)
    assert "is not signed by the delegator" in str(raised.value)
    assert not (tmp_path / "host" / "delegations" / (grant.id + ".revocation.json")).exists()
    with pytest.raises(quorix.AdmissionError):
        host.import_document(b"{")


def test_prune_removes_only_long_expired_grants(store, store_dir, cli, people):
    result = cli("grant", "alice", "build-bot", "--expires", "2001-02-03T04:05:06Z", "--allow-expired")
    assert result.returncode == 0, result.stderr
    expired = result.stdout.decode().strip()
    live = store.grant("alice", "build-bot")
    delegations = store_dir / "delegations"
    (delegations / "notes.json").write_text("not json")

    assert [p["id"] for p in store.prune(dry_run=True)] == [expired]
    assert (delegations / (expired + ".json")).exists()
    pruned = store.prune(expired_for=datetime.timedelta(days=1))
    assert [p["id"] for p in pruned] == [expired]
    assert pruned[0]["expired"] == datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)
    assert not (delegations / (expired + ".json")).exists()
    assert (delegations / (live.id + ".json")).exists() and (delegations / "notes.json").exists()
    assert store.prune() == []
    with pytest.raises(quorix.InvalidArgumentError):
        store.prune(expired_for=-1)


def test_a_store_with_trusted_issuers_counts_only_their_grants(store, people, cli, tmp_path):
    """Once the trust list names alice, a stranger's newer, broader grant is
    no answer, no grant to present, and is imported only when asked for."""
    mine = store.grant(people["alice"], people["bot"], permissions=["push"])
    time.sleep(1.1)  # the stranger's grant is issued in a later second: newer
    mallory = store.create_identity("mallory")
    stranger = store.grant(mallory, people["bot"], permissions=["full"])
    assert store.active_grant("build-bot").id == stranger.id  # no trust list: every issuer counts
    assert cli("trust", "add", "alice").returncode == 0

    assert store.active_grant("build-bot").id == mine.id
    assert store.active_grant("build-bot", issuer=mallory) is None
    headers = quorix.sign_request("POST", "https://api.example.com/x", store=store, delegate="build-bot")
    verdict = quorix.verify_request("POST", "https://api.example.com/x", headers,
                                    trusted_issuers=[people["alice"], mallory], permission="push",
                                    replay_cache=tmp_path / "nonces")  # new: no request seen before it
    assert verdict["grant_id"] == mine.id, verdict

    text = stranger.storage_text
    (pathlib.Path(store.path) / "delegations" / (stranger.id + ".json")).unlink()
    with pytest.raises(quorix.VerificationError, match="is issued by mallory.*not a trusted issuer.*untrusted=True"):
        store.import_certificate(text)
    with pytest.raises(quorix.VerificationError, match="not a trusted issuer"):
        store.import_document(text)
    assert [g.id for g in store.grants("build-bot")] == [mine.id]
    assert store.import_certificate(text, untrusted=True).id == stranger.id
    assert store.active_grant("build-bot").id == mine.id
