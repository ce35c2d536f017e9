"""Store.check: whether a delegate may do something now, read from the store
at the call and answered as `quorix check` answers it; and what a Grant
object held by the program does and does not say."""

import json
import time
import warnings

import pytest

import quorix


def test_a_grant_held_across_revoke_is_denied_by_check(store, people):
    held = store.grant("alice", "build-bot", permissions=["push"])
    assert store.check("build-bot", "push").allowed

    store.revoke("alice", held.id)
    # The object is what was read before the revocation; the check reads the
    # store again.
    assert held.usable and not held.locally_revoked
    answer = store.check("build-bot", "push")
    assert not answer and answer.allowed is False
    assert answer.reason == "its grant " + held.id[:12] + " is revoked"
    assert answer.text == "denied: " + answer.reason
    assert answer.grant_id == held.id and answer.issuer == people["alice"].did
    assert store.check(people["bot"], "push", issuer="alice").reason == answer.reason


def test_check_of_an_expired_grant_and_of_no_grant(store, cli, people):
    assert store.check("build-bot", "read").reason == "no active grant"
    made = cli("grant", "alice", "build-bot", "--permission", "push", "--expires", "2001-02-03T04:05:06Z",
               "--allow-expired")
    assert made.returncode == 0, made.stderr
    stored_id = made.stdout.decode().strip()
    answer = store.check("build-bot", "push")
    assert not answer.allowed
    assert answer.reason.startswith("its grant " + stored_id[:12] + " expired at 2001-02-03T04:05:06")
    assert answer.grant_id == stored_id
    assert store.check("build-bot", "push", issuer="carol").reason == "no active grant from carol"


def test_check_is_allowed_only_as_asked(store, people):
    grant = store.grant("alice", "build-bot", permissions=["read"], projects=["docs/*"])
    limited = store.check("build-bot", "read")
    assert limited.allowed is False and not limited
    assert limited.text == "allowed only for project docs/*; no project was asked"
    assert limited.reason == limited.text + " (granted by alice)"
    assert limited.unchecked_limits == {"projects": ("docs/*",)}
    assert limited.grant_id == grant.id

    allowed = store.check("build-bot", "read", project="docs/a")
    assert allowed and allowed.text == "allowed" and allowed.reason == "granted by alice"
    assert allowed.unchecked_limits == {}
    denied = store.check("build-bot", "read", project="src/a")
    assert not denied and denied.reason == "project src/a is outside the active grant"

    # The scope alone says yes without a project: that is all it is asked.
    assert grant.scope_allows("read")
    with pytest.raises(quorix.InvalidArgumentError, match="project"):
        store.check("build-bot", "read", project="docs/../etc")
    with pytest.raises(quorix.InvalidArgumentError, match="unknown permission"):
        store.check("build-bot", "fly")


def test_allows_is_scope_allows_and_warns(store, people):
    grant = store.grant("alice", "build-bot", permissions=["push"], projects=["acme/*"])
    for args, kwargs in ((("push",), {}), (("push",), {"project": "acme/web"}), (("pull",), {})):
        with pytest.warns(DeprecationWarning, match="scope_allows"):
            said = grant.allows(*args, **kwargs)
        assert said is grant.scope_allows(*args, **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        grant.scope_allows("push")


def test_check_answers_as_the_command_does(store, cli, people):
    """A table of questions asked of Store.check and of `quorix check`: the
    same answer, reason, grant, issuer, limits, line and exit status."""
    for name in ("dave", "erin", "frank"):
        store.create_identity(name, agent=True)
    by_alice = store.grant("alice", "build-bot", permissions=["push", "read"], servers=["https://git.example.org"],
                           projects=["acme/*"])
    store.grant("carol", "build-bot", permissions=["pull"], views=["main"], password="s3cret")
    revoked = store.grant("alice", "dave", permissions=["push"])
    store.revoke("alice", revoked.id)
    made = cli("grant", "alice", "erin", "--permission", "push", "--expires", "2001-02-03T04:05:06Z",
               "--allow-expired")
    assert made.returncode == 0, made.stderr
    alice_key = quorix.verify(by_alice.storage_text).issuer_key

    questions = [
        ("build-bot", "pull", {}),
        ("build-bot", "pull", {"view": "main"}),
        ("build-bot", "pull", {"view": "dev"}),
        ("build-bot", "push", {}),
        ("build-bot", "push", {"issuer": "alice"}),
        ("build-bot", "push", {"issuer": "alice", "project": "acme/web"}),
        ("build-bot", "push", {"issuer": "alice", "project": "acme/web", "server": "https://git.example.org"}),
        ("build-bot", "push", {"issuer": "alice", "project": "other/web", "server": "https://git.example.org"}),
        ("build-bot", "push", {"issuer": "alice", "project": "acme/web", "server": "https://other.example.org"}),
        ("build-bot", "admin", {"issuer": "alice"}),
        ("build-bot", "push", {"issuer": "frank"}),
        ("build-bot", "read", {"issuer": alice_key, "project": "acme/x", "server": "https://git.example.org"}),
        ("build-bot", "pull", {"issuer": people["carol"].did, "view": "main"}),
        ("dave", "push", {}),
        ("dave", "push", {"issuer": "alice"}),
        ("dave", "push", {"issuer": "carol"}),
        ("erin", "push", {}),
        ("frank", "read", {}),
    ]
    for delegate, permission, asked in questions:
        answer = store.check(delegate, permission, **asked)
        args = ["check", delegate, permission]
        for option in ("server", "project", "view", "issuer"):
            if option in asked:
                args += ["--" + option, asked[option]]
        line = cli(*args)
        shown = cli("--json", *args)
        where = f"{args}: {answer!r}"
        assert line.returncode == shown.returncode == (0 if answer.allowed else 1), where
        assert line.stdout.decode().rstrip("\n") == answer.text, where
        said = json.loads(shown.stdout)
        assert said["allowed"] is answer.allowed, where
        assert said["reason"] == answer.reason, where
        assert said["stored_id"] == answer.grant_id, where
        assert said["issuer"] == answer.issuer, where
        limits = {key: tuple(values) for key, values in said.get("unchecked_limits", {}).items()}
        assert limits == answer.unchecked_limits, where


def test_check_on_a_store_with_trusted_issuers_ignores_a_strangers_grant(store, cli, people):
    """Once the trust list names alice, a stranger's newer, broader grant is
    no answer of Store.check, nor the reason of a denial; asked for, the
    stranger is no issuer here. The command answers the same."""
    mine = store.grant("alice", "build-bot", permissions=["push"])
    time.sleep(1.1)  # the stranger's grant is issued in a later second: newer
    mallory = store.create_identity("mallory")
    stranger = store.grant(mallory, "build-bot", permissions=["full"])
    assert store.check("build-bot", "full").grant_id == stranger.id  # no trust list: every issuer counts
    assert cli("trust", "add", "alice").returncode == 0

    def same_as_the_command(answer, *args):
        shown = cli("--json", "check", *args)
        assert shown.returncode == (0 if answer.allowed else 1), args
        said = json.loads(shown.stdout)
        assert (said["allowed"], said["reason"], said["stored_id"]) == (answer.allowed, answer.reason,
                                                                        answer.grant_id), args

    full = store.check("build-bot", "full")
    assert not full and full.reason == "the active grant does not include full" and full.grant_id == mine.id
    same_as_the_command(full, "build-bot", "full")
    push = store.check("build-bot", "push")
    assert push and push.reason == "granted by alice" and push.grant_id == mine.id
    from_mallory = store.check("build-bot", "full", issuer=mallory)
    assert not from_mallory
    assert from_mallory.reason == "mallory is not a trusted issuer of this store: no grant of theirs counts here"
    same_as_the_command(from_mallory, "build-bot", "full", "--issuer", "mallory")

    # Alice's grant revoked, the delegate is told so: the stranger's grant is
    # none of its grants here.
    store.revoke("alice", mine.id)
    revoked = store.check("build-bot", "full")
    assert not revoked and revoked.reason == "its grant " + mine.id[:12] + " is revoked"
    same_as_the_command(revoked, "build-bot", "full")
