"""Shared fixtures: a fresh store per test, and the programs built beside the
package (the quorix command and the C++ cross-check reader)."""

import os
import subprocess

import pytest

import quorix


@pytest.fixture
def store_dir(tmp_path):
    return tmp_path / "store"


@pytest.fixture
def store(store_dir):
    return quorix.Store(store_dir, create=True)


@pytest.fixture
def people(store):
    """alice (user, unprotected key), carol (user, protected by "s3cret") and
    the agent build-bot."""
    return {
        "alice": store.create_identity("alice"),
        "carol": store.create_identity("carol", password="s3cret"),
        "bot": store.create_identity("build-bot", agent=True),
    }


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    # The summary names every skipped test and its reason, not just a count.
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None and not reporter.hasopt("s"):
        reporter.reportchars += "s"


def _program(variable):
    """The path of a built program or library that ctest names in the
    environment. Outside ctest a test without it is skipped with the reason;
    under ctest (QUORIX_TEST_UNDER_CTEST) a missing one is a failure."""
    path = os.environ.get(variable)
    if path:
        return path
    if os.environ.get("QUORIX_TEST_UNDER_CTEST"):
        pytest.fail(f"{variable} is not set although the tests run under ctest")
    pytest.skip(f"{variable} is not set: the test needs a built program (run it through ctest)")


@pytest.fixture
def cli(store_dir):
    """Runs the quorix command on the test's store; returns the completed
    process (never raises on a non-zero status)."""
    program = _program("QUORIX_PROGRAM")

    def run(*args, stdin=None):
        return subprocess.run(
            [program, "--store", str(store_dir), *args],
            input=stdin,
            capture_output=True,
            timeout=60,
        )

    return run


@pytest.fixture
def cross_check():
    return _program("QUORIX_CROSS_CHECK")


@pytest.fixture
def getenv_probe():
    return _program("QUORIX_GETENV_PROBE")
