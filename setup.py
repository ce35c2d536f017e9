"""Builds the Python package quorix from this source tree with the project's
CMake, so that `pip install --no-build-isolation .` works offline with the
setuptools that Debian ships.

The extension quorix._quorix is compiled by CMake together with the two
libraries it links statically (a Release build in the build_temp directory,
without tests); the pure-Python part comes from python/quorix. CMAKE_ARGS in
the environment adds arguments to the CMake configuration.
"""

import os
import pathlib
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUORIX_PYTHON=ON",
            "-DQUORIX_BUILD_TESTS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ] + shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_quorix", "-j", jobs], check=True)
        built = sorted((build_dir / "python" / "quorix").glob("_quorix*.so"))
        if not built:
            raise RuntimeError("the CMake build made no quorix._quorix extension")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="quorix",
    version="0.1.0",
    description="Grants between identities, checked where they are used (over the quorix C++ libraries)",
    packages=["quorix"],
    package_dir={"": "python"},
    package_data={"quorix": ["__init__.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("quorix._quorix")],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
