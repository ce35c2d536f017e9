"""Installs the package the way a user would, from a copy of the source tree:
`pip install --no-build-isolation --no-index --target DIR .` (offline, with
Debian's setuptools; --target because Debian's interpreter is externally
managed), then imports it from DIR and uses it once.

The copy keeps pip's in-tree build files (build/, *.egg-info) out of the
real source tree. Exits non-zero on any failure.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

SMOKE = """
import pathlib, sys, tempfile
import quorix
assert pathlib.Path(quorix.__file__).parent == pathlib.Path(sys.argv[1]) / "quorix", quorix.__file__
assert (pathlib.Path(quorix.__file__).parent / "__init__.pyi").is_file()
assert (pathlib.Path(quorix.__file__).parent / "py.typed").is_file()
with tempfile.TemporaryDirectory() as tmp:
    store = quorix.Store(tmp, create=True)
    store.create_identity("alice")
    store.create_identity("bot", agent=True)
    grant = store.grant("alice", "bot", permissions=["push"])
    assert store.active_grant("bot") == grant
    assert quorix.verify(grant.storage_text, issuer=store.identity("alice")).id == grant.id
print("installed package works:", quorix.__file__)
"""


def ignore(directory, names):
    top = pathlib.Path(directory) == ROOT
    return [n for n in names if n in (".git", "__pycache__") or n.endswith(".egg-info")
            or (top and n.startswith("build"))]


def main():
    with tempfile.TemporaryDirectory(prefix="quorix-pip-") as tmp:
        source = pathlib.Path(tmp) / "source"
        target = pathlib.Path(tmp) / "site"
        shutil.copytree(ROOT, source, ignore=ignore, symlinks=True)
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        env["PIP_ROOT_USER_ACTION"] = "ignore"
        subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                        "--target", str(target), str(source)], check=True, env=env, timeout=1800)
        env["PYTHONPATH"] = str(target)
        subprocess.run([sys.executable, "-c", SMOKE, str(target)], check=True, env=env, cwd=tmp, timeout=120)
    return 0


if __name__ == "__main__":
    sys.exit(main())
