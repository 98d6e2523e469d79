# SPDX-License-Identifier: MIT
"""Benchmark of lumo.knn and lumo.closest_pair against scipy's cKDTree, quitefastmst and cdist.

Every call runs in a fresh child process that makes the points (seeded), imports the library
and reports the call's wall time and CPU time (user + system). The calls of one row go
round-robin, --reps rounds, and each figure is the median over them, so that the load of a
shared machine falls on all alike. All-kNN asks each point's k = 10 nearest others:
`lumo.knn(x, k=10, workers=w)`, `cKDTree(x).query(x, k=11, workers=w)` (tree included, the point
itself dropped), `quitefastmst.knn_euclid(x, 10)` with OMP_NUM_THREADS=w. closest_pair is timed
against lumo.emst on the same points; the dense rows (few points in many dimensions) against
`cdist` + `argpartition` + a sort of the k columns. The tables are printed and put in
bench/RESULTS.md, in place of the older section.

    PYTHONPATH=build-bench .venv-bench/bin/python bench/knn_bench.py [--n 1000000] [--reps 3] [--quick]
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

import results_file

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, resource, sys, time
import numpy as np
kind, n, d, method, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
rng = np.random.default_rng(12345)
x = rng.integers(0, 17, (n, d)).astype(float) if kind == "digits" else rng.random((n, d))
if method == "lumo.knn":
    import lumo
    call = lambda: lumo.knn(x, k=10, workers=workers)
elif method == "lumo.closest_pair":
    import lumo
    call = lambda: lumo.closest_pair(x, workers=workers)
elif method == "lumo.emst":
    import lumo
    call = lambda: lumo.emst(x, workers=workers)
elif method == "ckdtree":
    from scipy.spatial import cKDTree
    call = lambda: cKDTree(x).query(x, k=11, workers=workers)
elif method == "quitefastmst":
    import quitefastmst
    call = lambda: quitefastmst.knn_euclid(x, 10)
else:  # cdist: the all-pairs matrix, the 10 least of each row, those sorted
    from scipy.spatial.distance import cdist
    def call():
        m = cdist(x, x)
        np.fill_diagonal(m, np.inf)
        part = np.argpartition(m, 10, axis=1)[:, :10]
        near = np.take_along_axis(m, part, 1)
        order = np.argsort(near, axis=1)
        return np.take_along_axis(near, order, 1), np.take_along_axis(part, order, 1)
before = resource.getrusage(resource.RUSAGE_SELF)
t = time.perf_counter()
out = call()
seconds = time.perf_counter() - t
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
print(json.dumps({"seconds": seconds, "cpu": cpu}))
"""


def measure(kind, n, d, method, workers):
    env = dict(os.environ, OMP_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(d), method, str(workers)],
                         env=env, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def round_robin(kind, n, d, calls, reps):
    """calls: {name: (method, workers)}; each figure the median over reps rounds."""
    runs = {name: [] for name in calls}
    for _ in range(reps):
        for name, (method, workers) in calls.items():
            runs[name].append(measure(kind, n, d, method, workers))
    out = {}
    for name, results in runs.items():
        results = [r for r in results if r is not None]
        out[name] = {k: statistics.median(r[k] for r in results) for k in results[0]} if results else None
    return out


def has(module):
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def cell(result, key="seconds"):
    return "" if result is None else f"{result[key]:.2f}"


def ratio(a, b):
    return "" if a is None or b is None else f"**{a['seconds'] / b['seconds']:.2f}**"


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1000000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="n = 1e5, one rep, small dense rows")
    args = parser.parse_args(argv)
    if args.quick:
        args.n, args.reps = 100000, 1
    qfm = has("quitefastmst")
    started = datetime.datetime.now()
    knn_rows, pair_rows, dense_rows = [], [], []
    for d in (2, 3, 5):
        calls = {}
        for w in (1, 2):
            calls[f"lumo {w}w"] = ("lumo.knn", w)
            calls[f"ckd {w}w"] = ("ckdtree", w)
            if qfm:
                calls[f"qfm {w}w"] = ("quitefastmst", w)
        knn_rows.append({"d": d, **round_robin("uniform", args.n, d, calls, args.reps)})
        print(json.dumps(knn_rows[-1]), flush=True)
        calls = {"pair 1w": ("lumo.closest_pair", 1), "emst 1w": ("lumo.emst", 1),
                 "pair 2w": ("lumo.closest_pair", 2), "emst 2w": ("lumo.emst", 2)}
        pair_rows.append({"d": d, **round_robin("uniform", args.n, d, calls, args.reps)})
        print(json.dumps(pair_rows[-1]), flush=True)
    dense = [("digits", 1797, 64), ("uniform", 5000, 16), ("uniform", 20000, 16), ("uniform", 20000, 64)]
    for kind, n, d in dense[:2] if args.quick else dense:
        calls = {"lumo 1w": ("lumo.knn", 1), "cdist": ("cdist", 1)}
        dense_rows.append({"set": kind, "n": n, "d": d, **round_robin(kind, n, d, calls, args.reps)})
        print(json.dumps(dense_rows[-1]), flush=True)
    write(knn_rows, pair_rows, dense_rows, args, qfm, (datetime.datetime.now() - started).total_seconds())


def write(knn_rows, pair_rows, dense_rows, args, qfm, elapsed):
    versions = subprocess.run(
        [sys.executable, "-c", "import importlib.metadata as m\nfor p in ('scipy', 'quitefastmst', 'numpy'):\n"
         "    try: print(p, m.version(p))\n    except Exception: print(p, 'missing')"],
        capture_output=True, text=True).stdout.split("\n")
    lines = [
        "",
        "## Nearest neighbours and the closest pair",
        "",
        f"Date: {datetime.date.today()}; machine: {os.cpu_count()} cores, {platform.platform()}; "
        + ", ".join(v for v in versions if v) + f"; the run took {elapsed / 60:.1f} min.  ",
        f"Command: `bench/knn_bench.py --n {args.n} --reps {args.reps}`",
        "",
        f"All-kNN, k = 10 others, {args.n:,} uniform points: seconds per call, the median over round-robin "
        "rounds, each call in a fresh process. `lumo.knn(x, k=10, workers=w)`; ckd = "
        "`cKDTree(x).query(x, k=11, workers=w)`, tree included; qfm = `quitefastmst.knn_euclid(x, 10)` "
        "with OMP_NUM_THREADS=w" + ("" if qfm else " (not installed: no figures)") + ".",
        "",
        "| d | lumo 1w s | ckd 1w s | qfm 1w s | lumo/ckd 1w | lumo/qfm 1w | lumo 2w s | ckd 2w s | qfm 2w s | "
        "lumo/ckd 2w | lumo/qfm 2w |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in knn_rows:
        lines.append(
            f"| {r['d']} | {cell(r['lumo 1w'])} | {cell(r['ckd 1w'])} | {cell(r.get('qfm 1w'))} | "
            f"{ratio(r['lumo 1w'], r['ckd 1w'])} | {ratio(r['lumo 1w'], r.get('qfm 1w'))} | {cell(r['lumo 2w'])} | "
            f"{cell(r['ckd 2w'])} | {cell(r.get('qfm 2w'))} | {ratio(r['lumo 2w'], r['ckd 2w'])} | "
            f"{ratio(r['lumo 2w'], r.get('qfm 2w'))} |")
    lines += ["", f"`lumo.closest_pair` against `lumo.emst` on the same {args.n:,} uniform points:", "",
              "| d | closest_pair 1w s | emst 1w s | pair/emst 1w | closest_pair 2w s | emst 2w s | pair/emst 2w |",
              "|---|---|---|---|---|---|---|"]
    for r in pair_rows:
        lines.append(f"| {r['d']} | {cell(r['pair 1w'])} | {cell(r['emst 1w'])} | {ratio(r['pair 1w'], r['emst 1w'])} | "
                     f"{cell(r['pair 2w'])} | {cell(r['emst 2w'])} | {ratio(r['pair 2w'], r['emst 2w'])} |")
    lines += ["", "Few points in many dimensions, k = 10, one thread: `lumo.knn` (which takes the brute force "
              "by itself there) against `cdist` + `argpartition` + a sort of the 10 columns; digits = integers "
              "0..16, the shape of scikit-learn's digits.", "",
              "| set | n | d | lumo s | cdist s | lumo/cdist |", "|---|---|---|---|---|---|"]
    for r in dense_rows:
        lines.append(f"| {r['set']} | {r['n']:,} | {r['d']} | {cell(r['lumo 1w'])} | {cell(r['cdist'])} | "
                     f"{ratio(r['lumo 1w'], r['cdist'])} |")
    text = "\n".join(lines) + "\n"
    print(text)
    results_file.put(os.path.join(HERE, "RESULTS.md"), text)


if __name__ == "__main__":
    main()
