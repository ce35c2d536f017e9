"""sign_request and verify_request: a request signed as the delegate, verified
together with its grant, with plain values in and out."""

import json
import math
import time

import pytest

import quorix

# The process's replay cache was made when quorix was imported, before now.
_IMPORTED_BY = time.time()

URL = "https://api.example.com/projects/acme/app"
BODY = b'{"change": 1}'


@pytest.fixture(scope="session")
def process_cache_remembers():
    """Waits, once, for the second after the import: the process's replay
    cache accepts only requests created after it began (plus the clock skew,
    which the tests that go through it set to 0: signer and verifier share
    one clock)."""
    time.sleep(max(0.0, math.floor(_IMPORTED_BY) + 1 - time.time()))


@pytest.fixture
def granted(store, people):
    grant = store.grant(people["alice"], people["bot"], permissions=["push"], servers=["https://api.example.com"],
                        projects=["acme/*"], expires_in=3600)
    return grant


@pytest.fixture(autouse=True)
def _after_the_process_cache_began(process_cache_remembers):
    pass


def _verify(store, people, headers, body=BODY, url=URL, **kwargs):
    kwargs.setdefault("permission", "push")
    kwargs.setdefault("project", "acme/app")
    kwargs.setdefault("clock_skew", 0)
    return quorix.verify_request("POST", url, headers, body, trusted_issuers=[people["alice"]], store=store,
                                 **kwargs)


def test_a_signed_request_is_allowed_once(store, people, granted):
    base = [("Content-Type", "application/json")]
    added = quorix.sign_request("POST", URL, base, BODY, store=store, delegate="build-bot")
    assert list(added) == ["Quorix-Grant", "Content-Digest", "Signature-Input", "Signature"]
    headers = base + list(added.items())
    verdict = _verify(store, people, headers)
    assert verdict["allowed"] is True, verdict
    assert verdict["status"] == 200
    assert verdict["grant_id"] == granted.id
    assert verdict["delegate"] == people["bot"].did
    again = _verify(store, people, headers)
    assert (again["allowed"], again["status"]) == (False, 401)
    assert "seen before" in again["reason"]


@pytest.mark.parametrize(
    "change, status, reason",
    [
        (dict(body=b'{"change": 2}'), 401, "Content-Digest"),
        (dict(url=URL + "/other"), 401, "does not verify"),
        (dict(permission="admin"), 403, "does not include admin"),
        (dict(project="acme/../evil"), 403, "is refused"),
        (dict(project="other/app"), 403, "outside the grant"),
        (dict(require=["date"]), 401, 'does not cover "date"'),
    ],
)
def test_each_refusal_has_its_status_and_reason(store, people, granted, change, status, reason):
    headers = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot").items())
    verdict = _verify(store, people, headers, **change)
    assert (verdict["allowed"], verdict["status"]) == (False, status), verdict
    assert reason in verdict["reason"]


def test_untrusted_and_revoked_grants_are_refused(store, people, granted):
    headers = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot").items())
    verdict = quorix.verify_request("POST", URL, headers, BODY, trusted_issuers=[people["carol"]], permission="push")
    assert verdict["status"] == 401
    assert "not a trusted issuer" in verdict["reason"]
    store.revoke(people["alice"], granted)
    headers = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot",
                                       grant=granted).items())
    verdict = _verify(store, people, headers)
    assert verdict["status"] == 401
    assert "revoked" in verdict["reason"]


def test_the_process_cache_refuses_a_request_an_earlier_process_may_have_accepted(store, people, granted):
    # With a clock skew reaching back before the import, a request signed
    # now may have been dated ahead by its signer and accepted by a server
    # process before this one.
    headers = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot").items())
    verdict = _verify(store, people, headers, clock_skew=int(time.time() - _IMPORTED_BY) + 60)
    assert (verdict["allowed"], verdict["status"]) == (False, 401), verdict
    assert "the replay cache in memory began at" in verdict["reason"]
    assert "only requests created after that moment plus the allowed clock skew" in verdict["reason"]
    # One created after it (no skew allowed) is accepted, once.
    headers = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot").items())
    assert _verify(store, people, headers)["allowed"]
    assert "seen before" in _verify(store, people, headers)["reason"]


def test_a_replay_cache_file_is_shared_by_calls(store, people, granted, tmp_path):
    headers = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot").items())
    cache = tmp_path / "nonces"
    assert _verify(store, people, headers, replay_cache=cache)["allowed"]
    assert cache.exists()
    assert "seen before" in _verify(store, people, headers, replay_cache=str(cache))["reason"]


def test_signing_refuses_what_it_cannot_sign(store, people, granted):
    with pytest.raises(quorix.InvalidArgumentError):
        quorix.sign_request("POST", "/relative", None, BODY, store=store, delegate="build-bot")
    with pytest.raises(quorix.InvalidArgumentError):
        quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot", valid_for=301)
    with pytest.raises(quorix.NotFoundError):
        quorix.sign_request("GET", URL, store=store, delegate="alice")
    with pytest.raises(TypeError):
        quorix.sign_request("GET", URL, [("only-a-name",)], store=store, delegate="build-bot")


def test_a_server_store_refuses_a_grant_whose_revocation_it_keeps(store, people, granted, tmp_path):
    """A server's store holds no certificate of the agent: the revocation it
    receives is kept until a certificate that never comes, and still counts."""
    headers = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot").items())
    later = list(quorix.sign_request("POST", URL, None, BODY, store=store, delegate="build-bot").items())
    server = quorix.Store(tmp_path / "server", create=True)
    assert _verify(server, people, headers)["allowed"]
    assert not quorix.verify(granted.storage_text, store=server).locally_revoked

    revocation = store.revoke(people["alice"], granted)
    kept = server.import_document(json.dumps(revocation.document))
    assert kept.pending
    verdict = _verify(server, people, later)
    assert (verdict["allowed"], verdict["status"]) == (False, 401), verdict
    assert "keeps its delegator's revocation" in verdict["reason"]
    assert quorix.verify(granted.storage_text, store=server).locally_revoked
    assert not quorix.verify(granted.storage_text).locally_revoked  # no store asked

    # Damaged where it waits: doubt denies.
    (tmp_path / "server" / "delegations" / "pending" / (granted.id + ".revocation.json")).write_text("{")
    assert quorix.verify(granted.storage_text, store=server).locally_revoked
