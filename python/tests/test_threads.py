"""Threads and the interpreter lock, each in a fresh interpreter: the first
conversions of a process (durations, datetimes) must not deadlock, and the
environment is read only while the lock is held."""

import os
import subprocess
import sys
import textwrap

import pytest

import quorix

# Four threads start together on a store prepared without any duration or
# datetime conversion, so that each of them makes the process's first one.
_FIRST_USE = textwrap.dedent(
    """
    import sys, threading
    import quorix

    store = quorix.Store(sys.argv[1], create=True)
    alice = store.create_identity("alice")
    bots = [store.create_identity("bot-%d" % i, agent=True) for i in range(4)]
    start = threading.Barrier(len(bots))
    seen = []

    def work(bot):
        start.wait()
        grant = store.grant(alice, bot, expires_in=600)
        seen.append(grant.expires - grant.issued)

    threads = [threading.Thread(target=work, args=(bot,)) for bot in bots]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(len(seen), sorted({str(span) for span in seen}))
    """
)


def _python(code, *args, **env):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorix.__file__)))
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=package_root, **env), timeout=60,
    )


def test_first_conversions_from_several_threads_do_not_deadlock(tmp_path):
    try:
        done = _python(_FIRST_USE, str(tmp_path / "store"))
    except subprocess.TimeoutExpired:
        pytest.fail("four threads making their first grant at once did not finish in 60 seconds")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "4 ['0:10:00']\n"


# Every call that finds the default store: os.environ may change under the
# interpreter lock at any time, so none of them may read it without.
_DEFAULT_STORE = textwrap.dedent(
    """
    import quorix

    store = quorix.Store.default()
    alice = store.create_identity("alice")
    bot = store.create_identity("bot", agent=True)
    grant = store.grant(alice, bot)
    assert quorix.Store.default_path() == store.path
    assert quorix.verify(grant.storage_text, issuer=alice.did) == quorix.verify(grant.storage_text)
    print("ok")
    """
)


def test_the_default_store_is_found_with_the_interpreter_lock_held(tmp_path, getenv_probe):
    done = _python(_DEFAULT_STORE, LD_PRELOAD=getenv_probe, QUORIX_STORE=str(tmp_path / "store"))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"
    assert "without the interpreter lock" not in done.stderr
