"""Feeds from Python: a store follows a PostgreSQL feed of the test's own
(started by the built postgres_server program), publishes to it, and denies
while it cannot show that it is up to date."""

import json
import os
import subprocess
import time

import pytest

import quorix

from conftest import _program


@pytest.fixture
def postgres():
    """The URL of a PostgreSQL server of the test's own, and a way to stop
    and start it again."""
    server = subprocess.Popen([_program("QUORIX_POSTGRES_SERVER")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()
    assert url.startswith("postgresql://"), "the test server did not start"

    def ask(command):
        server.stdin.write(command + "\n")
        server.stdin.flush()
        return server.stdout.readline().strip()

    try:
        yield url, ask
    finally:
        server.stdin.close()
        server.wait(timeout=60)


@pytest.fixture
def fleet(tmp_path, postgres, cli):
    """The person's store (alice) and the agent's host (bot, alice trusted),
    both on the feed "main" of one database."""
    url, ask = postgres
    laptop = quorix.Store(tmp_path / "laptop", create=True)
    host = quorix.Store(tmp_path / "host", create=True)
    alice = laptop.create_identity("alice")
    bot = host.create_identity("bot", agent=True)
    program = os.environ["QUORIX_PROGRAM"]

    def run(store, *args):
        done = subprocess.run([program, "--store", store.path, *args], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout

    record = run(host, "identity", "export", "bot")
    subprocess.run([program, "--store", laptop.path, "identity", "import", "-"], input=record, text=True, check=True,
                   capture_output=True)
    record = run(laptop, "identity", "export", "alice")
    subprocess.run([program, "--store", host.path, "identity", "import", "-"], input=record, text=True, check=True,
                   capture_output=True)
    run(laptop, "feed", "init", url)
    run(laptop, "feed", "add", "main", url)
    run(host, "feed", "add", "main", url, "--max-staleness", "60s")
    run(host, "trust", "add", "alice")
    return laptop, host, ask, run


def test_feed_sync_brings_grants_and_revocations(fleet):
    laptop, host, _, run = fleet
    assert host.staleness() == "revocations from feed main were never confirmed"
    grant = laptop.grant("alice", "bot", permissions=["push"])
    # alice's key opens without a password: the certificate is her chain's entry #1.
    assert laptop.publish(grant) == [{"feed": "main", "added": True, "chained": True, "error": None}]
    assert laptop.publish(grant.id) == [{"feed": "main", "added": False, "chained": False, "error": None}]

    (report,) = host.feed_sync()
    assert report["feed"] == "main" and report["applied"] == 1 and report["refused"] == 0
    assert host.staleness() is None
    active = host.active_grant("bot")
    assert active.id == grant.id and active.usable and active.scope_allows("push")

    laptop.revoke("alice", grant)
    assert laptop.publish(grant, revocation=True)[0]["added"]
    host.feed_sync("main")
    assert host.active_grant("bot") is None
    assert host.grants("bot")[0].locally_revoked


def test_a_stale_store_honours_no_grant(fleet, store):
    laptop, host, ask, run = fleet
    run(host, "feed", "remove", "main")
    grant = laptop.grant("alice", "bot", permissions=["push"])
    laptop.publish(grant)
    listed = subprocess.run([os.environ["QUORIX_PROGRAM"], "--store", laptop.path, "feed", "list", "--json"],
                            capture_output=True, text=True, check=True)
    url = json.loads(listed.stdout)["feeds"][0]["url"]
    # (A checkpoint's time is in whole seconds, so it may be nearly a second
    # old when published: the bound leaves room for that.)
    run(host, "feed", "add", "main", url, "--max-staleness", "3s")
    host.feed_sync()
    active = host.active_grant("bot")
    assert active.usable and active.scope_allows("push")

    assert ask("stop") == "stopped"
    with pytest.raises(quorix.StoreError, match="feed main"):
        host.feed_sync()
    time.sleep(4.5)
    # The grant came chained: its issuer's last checkpoint is what grows old.
    assert host.staleness().startswith("issuer alice (did:quorix:")
    assert "on feed main: last checkpoint (#1) is" in host.staleness()
    assert host.staleness().endswith("the limit is 3 s")
    assert not active.usable and not active.scope_allows("push")
    assert host.active_grant("bot").scope_allows("push") is False
    stale = host.check("bot", "push")
    # (Denied for its issuer's chain: the answer names the grant it is about.)
    assert not stale and stale.reason == host.staleness() and stale.grant_id == grant.id
    assert quorix.verify(active.storage_text).scope_allows("push"), "a grant read from no store is not concerned"

    assert ask("start") == "started"
    run(laptop, "feed", "checkpoint")  # as the person's machine's timer does
    host.feed_sync()
    assert active.usable and active.scope_allows("push")
    assert host.check("bot", "push").allowed

    with pytest.raises(quorix.NotFoundError):
        host.feed_sync("elsewhere")
    with pytest.raises(quorix.InvalidArgumentError, match="no feed"):
        store.publish("X" * 52)


def test_what_a_feed_cannot_take_waits_in_the_outbox(fleet):
    laptop, host, ask, run = fleet
    grant = laptop.grant("alice", "bot", permissions=["push"])
    laptop.publish(grant)
    host.feed_sync()
    laptop.revoke("alice", grant)

    assert ask("stop") == "stopped"
    with pytest.raises(quorix.StoreError, match="kept in the outbox"):
        laptop.publish(grant, revocation=True)
    status = laptop.feed_status()
    (feed,) = status["feeds"]
    (waiting,) = feed["outbox"]
    assert waiting["feed"] == "main" and waiting["kind"] == "revocation" and waiting["grant"] == grant.id
    assert waiting["waiting_seconds"] >= 0 and waiting["queued_at"].tzinfo is not None
    assert status["all_well"] is False

    assert ask("start") == "started"
    (report,) = laptop.feed_sync()
    assert report["outbox_published"] == 1 and report["outbox_left"] == 0 and report["outbox_error"] is None
    assert laptop.feed_status()["feeds"][0]["outbox"] == []
    host.feed_sync()
    assert host.active_grant("bot") is None


def test_a_publish_only_feed_is_published_to_and_never_read(tmp_path, postgres, cli):
    url, _ = postgres
    person = quorix.Store(tmp_path / "person", create=True)
    person.create_identity("alice")
    person.create_identity("bot", agent=True)
    with pytest.raises(quorix.InvalidArgumentError, match="sslpassword"):
        person.add_feed("main", url + ("&" if "?" in url else "?") + "sslpassword=keypass")
    with pytest.raises(quorix.InvalidArgumentError, match="publish-only"):
        person.add_feed("main", url, max_staleness=30, publish_only=True)
    subprocess.run([os.environ["QUORIX_PROGRAM"], "--store", person.path, "feed", "init", url], check=True,
                   capture_output=True)
    person.add_feed("main", url, publish_only=True)
    with pytest.raises(quorix.AlreadyExistsError):
        person.add_feed("main", url)
    assert person.staleness() is None, "a feed never read here holds no grant back"
    grant = person.grant("alice", "bot", permissions=["push"])
    assert person.active_grant("bot").allows("push")
    assert person.publish(grant) == [{"feed": "main", "added": True, "chained": True, "error": None}]
    status = person.feed_status("main")
    assert status["feeds"][0]["publish_only"] is True and status["feeds"][0]["stale"] is None
    assert status["all_well"] is True
    (report,) = person.feed_sync()
    assert report["publish_only"] is True and report["rows"] == 0


def test_publish_chains_with_the_issuers_key_and_without_it_publishes_unchained(tmp_path, postgres, cli):
    url, _ = postgres
    person = quorix.Store(tmp_path / "person", create=True)
    person.create_identity("carol", password="s3cret")
    person.create_identity("bot", agent=True)
    subprocess.run([os.environ["QUORIX_PROGRAM"], "--store", person.path, "feed", "init", url], check=True,
                   capture_output=True)
    person.add_feed("main", url)
    first = person.grant("carol", "bot", permissions=["push"], password="s3cret")
    second = person.grant("carol", "bot", permissions=["read"], password="s3cret")
    # Without the password the key does not open: published unchained.
    assert person.publish(first) == [{"feed": "main", "added": True, "chained": False, "error": None}]
    # With it, the next entry of carol's chain.
    assert person.publish(second, password="s3cret") == [
        {"feed": "main", "added": True, "chained": True, "error": None}]
    # The keyed `feed push` chains what was published unchained.
    password = tmp_path / "password"
    password.write_text("s3cret")
    pushed = subprocess.run([os.environ["QUORIX_PROGRAM"], "--store", person.path, "feed", "push", "--json",
                             "--password-file", str(password)], check=True, capture_output=True, text=True)
    (chain,) = json.loads(pushed.stdout)["pushed"][0]["chains"]
    assert chain["name"] == "carol" and chain["chained"] == 1 and chain["head"] == 2


def test_a_chained_feed_denies_only_the_grants_of_an_issuer_whose_chain_is_broken(store_dir, cli):
    """The state a follower keeps of a chained feed, written as it writes it:
    Store.check and Grant.usable deny only the broken issuer's grants, and
    Store.feed_status() says per issuer why."""
    store = quorix.Store(store_dir, create=True)
    alice = store.create_identity("alice")
    carol = store.create_identity("carol")
    store.create_identity("bot", agent=True)
    grant = store.grant("alice", "bot", permissions=["push"])
    for name in ("alice", "carol"):
        assert cli("trust", "add", name).returncode == 0
    store.add_feed("main", "postgresql://reader@127.0.0.1:1/feeds")

    now_ms = int(time.time() * 1000)
    missing = "entry #6 is missing (the feed holds #7 to #9)"

    def chain(identity, broken):
        text = (f'\n[[chain]]\nissuer = "{identity.did}"\napplied = 9\napplied_hash = "blake3:{"a" * 64}"\n'
                f'after_row = 12\ncheckpoint_seq = 9\ncheckpoint_time_ms = {now_ms}\n'
                f'checkpoint_signer = "{identity.public_key}"\ncheckpoint_row = 13\n')
        return text + (f'broken = "{broken}"\n' if broken else "")

    def write_state(chains):
        (store_dir / "feeds" / "main.state.toml").write_text(
            'feed_id = "feed-1"\ncursor = 0\nrefused = 0\nchained = true\n' + chains)

    reason = f"issuer alice ({alice.did}) on feed main: {missing}"
    write_state(chain(alice, missing) + chain(carol, None))
    answer = store.check("bot", "push")
    assert not answer.allowed
    assert answer.reason == reason
    assert answer.grant_id == grant.id
    assert not store.active_grant("bot").usable
    status = store.feed_status()["feeds"][0]
    assert status["chained"] is True
    alice_status, carol_status = status["issuers"]
    assert alice_status["issuer"] == alice.did and alice_status["applied"] == 9
    assert alice_status["broken"] == missing and alice_status["stale"] == reason
    assert alice_status["checkpoint"]["sequence"] == 9
    assert alice_status["checkpoint"]["signer"] == alice.public_key
    assert carol_status["stale"] is None and carol_status["broken"] is None

    write_state(chain(alice, None) + chain(carol, missing))
    assert store.check("bot", "push").allowed
    assert store.active_grant("bot").usable
    assert store.feed_status()["all_well"] is False
