#!/usr/bin/env python3
"""The Python package's speed row: Store.active_grant over 1,000 stored
certificates against the same call (active_for_delegate) in C++.

    active_grant.py --build DIR [--certificates N] [--rounds R]

DIR is a build with the package (DIR/python) and the C++ reference program
(DIR/python/quorix_python_bench_reference). A store of N certificates (one
issuer, one delegate, issued a second apart) is written once by the
reference program; then rounds
of the C++ reference and of the Python call alternate, each timed by the
thread's CPU time over the same number of calls, and the best round of each
side is compared. Prints one JSON object: figure, value, target, ok.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

TARGET = 1.10


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--certificates", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=10)
    args = ap.parse_args()

    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import quorix  # noqa: E402 - from the build named on the command line

    reference = build / "python" / "quorix_python_bench_reference"
    figure = "6. Python Store.active_grant, %d certificates / same call in C++" % args.certificates
    with tempfile.TemporaryDirectory(prefix="quorix-bench-python-") as tmp:
        subprocess.run([str(reference), "populate", tmp, str(args.certificates)], check=True, timeout=600)
        store = quorix.Store(tmp)
        delegate = store.identity("runner")
        assert len(store.grants(delegate)) == args.certificates
        assert store.active_grant(delegate) is not None

        best_cpp = best_py = float("inf")
        for _ in range(args.rounds):
            out = subprocess.run([str(reference), "time", tmp, "runner", str(args.calls)], check=True,
                                 capture_output=True, text=True, timeout=600)
            best_cpp = min(best_cpp, json.loads(out.stdout)["ns_per_call"])
            start = time.thread_time_ns()
            for _ in range(args.calls):
                store.active_grant(delegate)
            best_py = min(best_py, (time.thread_time_ns() - start) / args.calls)

    ratio = best_py / best_cpp
    print(json.dumps({
        "figure": figure,
        "value": "%.3fx (%.2f ms vs %.2f ms per call)" % (ratio, best_py / 1e6, best_cpp / 1e6),
        "target": "<= %.2fx" % TARGET,
        "ok": ratio <= TARGET,
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
