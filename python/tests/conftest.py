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
    return quorix.Store(store_dir)


@pytest.fixture
def people(store):
    """alice (user, unprotected key), carol (user, protected by "s3cret") and
    the agent build-bot."""
    return {
        "alice": store.create_identity("alice"),
        "carol": store.create_identity("carol", password="s3cret"),
        "bot": store.create_identity("build-bot", agent=True),
    }


def _program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (run through ctest)")
    return path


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
