# SPDX-License-Identifier: MIT
"""Benchmark of lumo.validity_index (DBCV) against the hdbscan package's validity_index.

Every call runs in a fresh child process that makes the points (seeded: scikit-learn's make_blobs
in 2-D, 3 centres, spread 1, random_state 0; the labels are the blobs'), imports the library and
reports the call's wall time, its CPU time (user + system) and its peak memory beyond what the
process held before the call (ru_maxrss after minus before). The hdbscan package builds dense
matrices per cluster: it runs up to the sizes given by --hdbscan-max. Prints a table.

    PYTHONPATH=build .venv/bin/python bench/validity_bench.py [--sizes 1e4 1e5 1e6] [--workers 1 2]
"""
import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
from sklearn.datasets import make_blobs
library, n, workers = sys.argv[1], int(float(sys.argv[2])), int(sys.argv[3])
x, y = make_blobs(n_samples=n, centers=3, n_features=2, random_state=0)
if library == "lumo":
    import lumo
    call = lambda: lumo.validity_index(x, y, workers=workers)
else:
    import hdbscan
    call = lambda: hdbscan.validity_index(x, y)
before = resource.getrusage(resource.RUSAGE_SELF)
start = time.perf_counter()
score = call()
wall = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
print(json.dumps({"score": float(score), "wall": wall, "cpu": cpu,
                  "memory": (after.ru_maxrss - before.ru_maxrss) / 1024}))
"""


def run(library, n, workers):
    out = subprocess.run([sys.executable, "-c", CHILD, library, str(n), str(workers)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", type=float, default=[1e3, 1e4, 1e5, 1e6])
    parser.add_argument("--workers", nargs="+", type=int, default=[1, 2])
    parser.add_argument("--hdbscan-max", type=float, default=1e4)
    args = parser.parse_args()
    print(f"{'n':>9}  {'library':<16} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}  score")
    for n in args.sizes:
        rows = [("lumo", w) for w in args.workers] + ([("hdbscan", 1)] if n <= args.hdbscan_max else [])
        for library, workers in rows:
            r = run(library, n, workers)
            name = f"{library} ({workers} thr)" if library == "lumo" else library
            print(f"{int(n):>9}  {name:<16} {r['wall']:8.2f} {r['cpu']:8.2f} {r['memory']:8.0f}  {r['score']:.12f}",
                  flush=True)


if __name__ == "__main__":
    main()
