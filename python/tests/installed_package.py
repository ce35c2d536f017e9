"""Installs the build's Python component with `cmake --install --prefix`
(what `make install PREFIX=...` runs), then imports the package from the
prefix's package directory and uses it once.

    installed_package.py BUILD_DIR PACKAGE_DIR_BELOW_PREFIX
"""

import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from pip_install import SMOKE  # noqa: E402


def main():
    build, below = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="quorix-install-") as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "python"], check=True,
                       timeout=300)
        site = pathlib.Path(prefix) / below
        env = dict(os.environ, PYTHONPATH=str(site))
        subprocess.run([sys.executable, "-c", SMOKE, str(site)], check=True, env=env, cwd=prefix, timeout=120)
    return 0


if __name__ == "__main__":
    sys.exit(main())
