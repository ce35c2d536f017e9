"""Arguments the extension cannot take fail as the package's errors, with a
message; a grant's default expiry follows the command's."""

import datetime
import os

import pytest

import quorix

LONE = "\udc80"  # a lone surrogate: a str, but not text UTF-8 can hold


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.create_identity(b"\xff\xfe"), "name is not well-formed UTF-8"),
        (lambda s: s.create_identity("x" + LONE), "name holds a lone surrogate"),
        (lambda s: s.create_identity("x", email=LONE), "email holds a lone surrogate"),
        (lambda s: s.identity(LONE), "name holds a lone surrogate"),
        (lambda s: s.grants("bot" + LONE), "delegate holds a lone surrogate"),
        (lambda s: s.grant("alice", "build-bot", projects=["acme/" + LONE]), "projects holds a lone surrogate"),
        (lambda s: s.grant("alice", "build-bot", servers=LONE), "servers holds a lone surrogate"),
        (lambda s: s.grant("alice", "build-bot", software_agent=LONE), "software_agent holds a lone surrogate"),
        (lambda s: s.revoke("alice", LONE), "grant_id holds a lone surrogate"),
        (lambda s: quorix.verify(b"{}", issuer="did:key:" + LONE), "issuer holds a lone surrogate"),
        (lambda s: quorix.verify("{}" + LONE), "the document holds a lone surrogate"),
        (lambda s: s.create_identity("x", password=LONE), "the password holds a lone surrogate"),
    ],
)
def test_text_that_is_not_utf8_is_an_invalid_argument(store, people, call, text):
    with pytest.raises(quorix.InvalidArgumentError) as raised:
        call(store)
    assert text in str(raised.value)


def test_a_grants_questions_refuse_a_lone_surrogate(store, people):
    grant = store.grant("alice", "build-bot", permissions=["read"])
    for ask in (lambda: grant.scope_allows("read", project=LONE), lambda: grant.scope_allows(LONE),
                lambda: grant.scope.allows_project(LONE), lambda: grant.scope.allows_server(LONE),
                lambda: grant.scope.has_permission(LONE)):
        with pytest.raises(quorix.InvalidArgumentError) as raised:
            ask()
        assert "holds a lone surrogate" in str(raised.value)


def test_a_store_path_that_is_not_utf8_is_kept_and_named_in_errors(tmp_path):
    # os.fsdecode's form of the byte 0xFF in a file name.
    store = quorix.Store(tmp_path / "store\udcff", create=True)
    assert store.path == str(tmp_path / "store\udcff")
    assert os.path.isfile(os.fsencode(tmp_path) + b"/store\xff/config.toml")
    blocker = tmp_path / "file\udcff"
    blocker.write_text("not a directory")
    with pytest.raises(quorix.StoreError) as raised:
        quorix.Store(blocker / "store", create=True)
    assert "cannot open store" in str(raised.value) and "file\\xff" in str(raised.value)


def test_a_grant_expires_after_a_day_unless_told_otherwise(store, people):
    day = store.grant("alice", "build-bot")
    assert day.expires - day.issued == datetime.timedelta(hours=24)
    never = store.grant("build-bot", "alice", no_expiry=True)
    assert never.expires is None
    hour = store.grant("carol", "build-bot", expires_in=3600, password="s3cret")
    assert hour.expires - hour.issued == datetime.timedelta(hours=1)
    with pytest.raises(quorix.InvalidArgumentError) as raised:
        store.grant("alice", "build-bot", expires_in=3600, no_expiry=True)
    assert "exclude each other" in str(raised.value)
