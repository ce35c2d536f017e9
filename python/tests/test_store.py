"""Identities, passwords and the store's location."""

import datetime
import json
import os

import pytest

import quorix


def test_created_identities_are_listed_and_found(store, people):
    names = [who.name for who in store.identities()]
    assert names == ["alice", "build-bot", "carol"]
    bot = store.identity("build-bot")
    assert bot == people["bot"]
    assert bot.identity_type == "agent" and bot.is_agent
    assert store.identity("alice").identity_type == "user"
    assert bot.did.startswith("did:quorix:") and len(bot.did) == 63
    assert bot.did == "did:quorix:" + bot.id
    assert bot.public_key.startswith("did:key:z6Mk")
    assert bot.created_at.tzinfo is not None
    assert bot.created_at.utcoffset() == datetime.timedelta(0)


def test_identity_options_are_kept(store, people):
    helper = store.create_identity("helper", email="h@example.org", delegated_by="alice", usage="work")
    assert helper.email == "h@example.org"
    assert helper.delegated_by == people["alice"].did
    assert helper.identity_type == "delegated"
    assert helper.usage == "work"


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda s: s.identity("nobody"), quorix.NotFoundError, "Identity not found: nobody"),
        (lambda s: s.create_identity("alice"), quorix.AlreadyExistsError, "identity alice already exists"),
        (lambda s: s.create_identity(""), quorix.InvalidArgumentError, "an identity needs a non-empty name"),
        (lambda s: s.create_identity("x", password=""), quorix.InvalidArgumentError, "the password is empty"),
        (lambda s: s.grants("nobody"), quorix.NotFoundError, "Identity not found: nobody"),
    ],
)
def test_store_errors_carry_the_library_text(store, people, call, error, text):
    with pytest.raises(error) as raised:
        call(store)
    assert text in str(raised.value)
    assert isinstance(raised.value, quorix.Error)


@pytest.mark.parametrize(
    "name, text",
    [
        ("alice\u200b", "may not contain invisible characters"),
        ("al\u00adice", "may not contain invisible characters"),
        ("ali\u2060ce", "may not contain invisible characters"),
        ("alice ", "may not begin or end with white space"),
        ("evil\nname", "may not contain control characters"),
        ("a\x00b", "may not contain control characters"),
        ("\u0430lice", "'\u0430lice' can be confused with the identity 'alice'"),
        ("a1ice", "can be confused with the identity 'alice'"),
    ],
)
def test_create_identity_refuses_what_the_library_refuses(store, people, name, text):
    with pytest.raises(quorix.InvalidArgumentError) as raised:
        store.create_identity(name)
    assert text in str(raised.value)
    assert [who.name for who in store.identities()] == ["alice", "build-bot", "carol"]


def test_a_look_alike_name_needs_allow_confusable(store, people):
    created = store.create_identity("\u0430lice", allow_confusable=True)
    assert created.name == "\u0430lice"
    with pytest.raises(quorix.InvalidArgumentError):
        store.create_identity("alice\u200b", allow_confusable=True)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.identity("alce"), "Identity not found: alce; did you mean 'alice'?"),
        (lambda s: s.grants("build-bto"), "Identity not found: build-bto; did you mean 'build-bot'?"),
        (lambda s: s.grant("carl", "build-bot"), "Identity not found: carl; did you mean 'carol'?"),
        (lambda s: s.active_grant("zed"), "Identity not found: zed"),
    ],
)
def test_a_mistyped_name_gets_the_nearest_names_of_the_store(store, people, call, text):
    with pytest.raises(quorix.NotFoundError) as raised:
        call(store)
    assert str(raised.value) == text


def test_granting_as_a_public_record_says_there_is_no_secret_key_here(tmp_path, store, people, cli):
    bob = quorix.Store(tmp_path / "other", create=True).create_identity("bob")
    record = {"name": bob.name, "did": bob.did, "public_key": bob.public_key, "identity_type": "user"}
    imported = cli("identity", "import", "-", stdin=json.dumps(record).encode())
    assert imported.returncode == 0, imported.stderr
    with pytest.raises(quorix.NotFoundError) as raised:
        store.grant("bob", "build-bot")
    assert str(raised.value) == "bob has no secret key here (public record only)"
    assert store.grants("build-bot") == []


def test_hierarchy():
    assert issubclass(quorix.NotFoundError, quorix.StoreError)
    assert issubclass(quorix.AlreadyExistsError, quorix.StoreError)
    for cls in (quorix.AdmissionError, quorix.VerificationError, quorix.StoreError, quorix.PasswordRequired,
                quorix.InvalidPassword, quorix.InvalidArgumentError, quorix.TimeRangeError):
        assert issubclass(cls, quorix.Error)
        assert cls.__module__ == "quorix"
    assert issubclass(quorix.InvalidArgumentError, ValueError)
    assert issubclass(quorix.Error, Exception)


@pytest.mark.parametrize("password", ["s3cret", b"s3cret", bytearray(b"s3cret")])
def test_a_protected_key_signs_with_its_password_as_str_or_bytes(store, people, password):
    grant = store.grant("carol", "build-bot", permissions=["read"], password=password)
    assert grant.issuer_did == people["carol"].did


@pytest.mark.parametrize(
    "password, error",
    [(None, quorix.PasswordRequired), ("wrong", quorix.InvalidPassword), (b"s3cre", quorix.InvalidPassword)],
)
def test_a_protected_key_refuses_a_missing_or_wrong_password(store, people, password, error):
    with pytest.raises(error):
        store.grant("carol", "build-bot", password=password)
    assert store.grants("build-bot") == []


def test_a_password_must_be_text_or_bytes(store, people):
    with pytest.raises(TypeError):
        store.grant("carol", "build-bot", password=1234)


def test_store_accepts_path_objects_and_reports_its_path(tmp_path):
    store = quorix.Store(tmp_path / "s", create=True)
    assert store.path == str(tmp_path / "s")
    assert (tmp_path / "s" / "config.toml").is_file()


def test_a_store_is_created_only_when_asked_and_only_where_nothing_else_is(tmp_path):
    home = tmp_path / "home"
    (home / "Documents").mkdir(parents=True)
    (home / ".profile").write_text("export PATH\n")
    empty = tmp_path / "empty"
    empty.mkdir()
    mistyped = tmp_path / "stroe"
    for where in (mistyped, empty, home):
        with pytest.raises(quorix.NotFoundError, match="no store at"):
            quorix.Store(where)
    assert not mistyped.exists()
    assert list(empty.iterdir()) == []
    assert sorted(p.name for p in home.iterdir()) == [".profile", "Documents"]
    # create=True makes a store in a missing or empty directory, never in one holding other files.
    with pytest.raises(quorix.StoreError, match="not empty and holds no config.toml"):
        quorix.Store(home, create=True)
    assert sorted(p.name for p in home.iterdir()) == [".profile", "Documents"]
    for where in (mistyped, empty):
        quorix.Store(where, create=True).create_identity("alice")
        assert quorix.Store(where).identity("alice").name == "alice"


def test_an_unusable_store_path_is_a_store_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(quorix.StoreError) as raised:
        quorix.Store(blocker / "store", create=True)
    assert "cannot open store" in str(raised.value)


@pytest.mark.parametrize(
    "environment, expected",
    [
        ({"QUORIX_STORE": "{tmp}/q", "XDG_DATA_HOME": "{tmp}/x", "HOME": "{tmp}/h"}, "{tmp}/q"),
        ({"XDG_DATA_HOME": "{tmp}/x", "HOME": "{tmp}/h"}, "{tmp}/x/quorix"),
        ({"XDG_DATA_HOME": "relative/x", "HOME": "{tmp}/h"}, "{tmp}/h/.local/share/quorix"),
        ({"QUORIX_STORE": "", "HOME": "{tmp}/h"}, "{tmp}/h/.local/share/quorix"),
    ],
)
def test_default_store_follows_the_command_line_rule(tmp_path, monkeypatch, environment, expected):
    for name in ("QUORIX_STORE", "XDG_DATA_HOME", "HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value.format(tmp=tmp_path))
    want = expected.format(tmp=tmp_path)
    assert quorix.Store.default_path() == want
    store = quorix.Store.default()
    assert store.path == want
    assert os.path.isfile(os.path.join(want, "config.toml"))


def test_default_store_without_any_variable_is_a_store_error(monkeypatch):
    for name in ("QUORIX_STORE", "XDG_DATA_HOME", "HOME"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(quorix.StoreError) as raised:
        quorix.Store.default()
    assert "no store directory" in str(raised.value)


def test_a_store_that_others_can_write_is_refused(store, store_dir, people):
    # A grant in a delegations directory that anyone can write to could have
    # been planted by anyone: the store refuses it, whether opened before or after.
    store.grant("alice", "build-bot", permissions="full")
    os.chmod(store_dir / "delegations", 0o777)
    with pytest.raises(quorix.StoreError, match="writable by group or others"):
        quorix.Store(store_dir).active_grant("build-bot")
    with pytest.raises(quorix.StoreError, match="chmod go-w"):
        store.active_grant("build-bot")
    os.chmod(store_dir / "delegations", 0o755)
    assert quorix.Store(store_dir).active_grant("build-bot").scope_allows("full")
