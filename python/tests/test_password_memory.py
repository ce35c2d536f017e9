"""The extension's copy of a password is wiped after use: a child
interpreter runs under the scanning allocator (LD_PRELOAD), which counts the
heap blocks that held the password when they were freed and those that
still hold it at exit. The interpreter's own objects are not the
extension's to wipe; small ones live in its own arenas, outside the heap,
unless PYTHONMALLOC=malloc puts them there (the check that the watch sees
anything at all)."""

import os
import secrets
import subprocess
import sys

import pytest

SCRIPT = """
import os, sys
import quorix
store = quorix.Store(sys.argv[1], create=True)
password = os.environ["QUORIX_TEST_PASSWORD"]
if sys.argv[2] == "bytes":
    password = password.encode()
store.create_identity("carol", password=password)
store.create_identity("build-bot", agent=True)
store.grant("carol", "build-bot", permissions=["read"], password=password)
"""


def _run(tmp_path, kind, password, extra_env=()):
    preload = os.environ.get("QUORIX_HEAP_WATCH_PRELOAD")
    if not preload:
        pytest.skip("QUORIX_HEAP_WATCH_PRELOAD is not set (run through ctest, without a sanitizer)")
    report = tmp_path / f"report-{kind}"
    env = dict(os.environ)
    env.update(
        LD_PRELOAD=preload,
        QUORIX_HEAP_WATCH_HEX=password.encode().hex(),
        QUORIX_HEAP_WATCH_REPORT=str(report),
        QUORIX_TEST_PASSWORD=password,
    )
    env.update(extra_env)
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(tmp_path / f"store-{kind}"), kind],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr.decode()
    freed, live = report.read_text().split()[1::2]
    return int(freed), int(live)


@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_no_heap_block_holds_the_password_after_use(tmp_path, kind):
    password = "wiped after use " + secrets.token_hex(12)
    assert _run(tmp_path, kind, password) == (0, 0)


def test_the_watch_sees_the_interpreters_own_copies(tmp_path):
    password = "seen in the heap " + secrets.token_hex(12)
    freed, live = _run(tmp_path, "str", password, {"PYTHONMALLOC": "malloc"})
    assert freed + live > 0
