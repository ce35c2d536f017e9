"""The Python package and the other programs over the same store agree: a
grant made from Python is found, verified and checked by the quorix command
and by a C++ reader, and one made by the command is read by Python; the
stored text is the same bytes on every side."""

import json
import subprocess

import quorix


def test_grant_from_python_is_read_by_the_command_and_by_cpp(store, store_dir, cli, cross_check, people):
    grant = store.grant("alice", "build-bot", permissions=["push"], projects=["acme/*"], expires_in=3600)
    path = store_dir / "delegations" / (grant.id + ".json")
    stored = path.read_bytes()
    assert stored == grant.storage_text.encode("utf-8")

    allowed = cli("check", "build-bot", "push", "--project", "acme/web", "--issuer", "alice")
    assert allowed.returncode == 0, allowed.stderr
    assert allowed.stdout.decode().strip() == "allowed"
    denied = cli("check", "build-bot", "push", "--project", "other/web")
    assert denied.returncode == 1
    assert denied.stdout.decode().strip() == "denied: project other/web is outside the active grant"
    verified = cli("verify", str(path), "--issuer", "alice")
    assert verified.returncode == 0, verified.stderr
    wrong = cli("verify", str(path), "--issuer", "carol")
    assert wrong.returncode == 1

    listed = cli("--json", "grants", "build-bot")
    assert listed.returncode == 0, listed.stderr
    entries = json.loads(listed.stdout)["grants"]
    assert [e["stored_id"] for e in entries] == [grant.id]
    assert entries[0]["id"] == grant.urn and entries[0]["status"] == "active"

    result = subprocess.run([cross_check, str(store_dir), "build-bot", "alice", "push", "acme/web"],
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report == {"active": True, "stored_id": grant.id, "urn": grant.urn, "verified_by_issuer": True,
                      "allowed": True, "storage_text_matches": True}
    assert path.read_bytes() == stored

    # The command's canonical text of the certificate is the package's.
    canonical = cli("canonicalize", str(path))
    assert canonical.returncode == 0
    assert canonical.stdout.rstrip(b"\n") == quorix.canonicalize(stored)


def test_revocation_from_python_is_seen_by_the_command(store, cli, cross_check, store_dir, people):
    grant = store.grant("alice", "build-bot", permissions=["push"])
    store.revoke("alice", grant.id, reason="rotated")
    result = cli("check", "build-bot", "push")
    assert result.returncode == 1
    assert result.stdout.decode().strip() == "denied: its grant " + grant.id[:12] + " is revoked"
    reader = subprocess.run([cross_check, str(store_dir), "build-bot", "alice", "push", "x"],
                            capture_output=True, timeout=60)
    assert reader.returncode == 1


def test_grant_from_the_command_is_read_by_python(store, store_dir, cli, people):
    created = cli("identity", "create", "dave", "--agent", "--no-password")
    assert created.returncode == 0, created.stderr
    dave = store.identity("dave")
    assert dave.did == created.stdout.decode().strip()
    assert dave.is_agent

    made = cli("grant", "alice", "dave", "--permission", "pull", "--project", "acme/api", "--expires-in", "2h")
    assert made.returncode == 0, made.stderr
    stored_id = made.stdout.decode().strip()
    active = store.active_grant("dave")
    assert active is not None and active.id == stored_id
    assert active.scope_allows("pull", project="acme/api") and not active.scope_allows("push", project="acme/api")
    assert active.expires - active.issued == __import__("datetime").timedelta(hours=2)
    stored = (store_dir / "delegations" / (stored_id + ".json")).read_bytes()
    assert active.storage_text.encode("utf-8") == stored
    assert quorix.verify(stored, issuer=people["alice"]).id == stored_id

    revoked = cli("revoke", "alice", stored_id)
    assert revoked.returncode == 0, revoked.stderr
    assert store.active_grant("dave") is None
    assert store.grants("dave")[0].locally_revoked
