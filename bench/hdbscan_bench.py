# SPDX-License-Identifier: MIT
"""Benchmark of lumo's HDBSCAN* against the libraries on the package index.

1e6 points (20 Gaussian blobs of different spreads, and uniform), d = 2 and 3,
min_cluster_size = 10, min_samples = 11 in scikit-learn's convention (the point itself counts;
10 for fast_hdbscan and quitefastmst's M). Timed, each in a fresh child process (wall time, CPU
time, and the peak resident memory above what the process held before the call, ru_maxrss):

- lumo: the whole clustering, lumo.HDBSCAN().fit (labels, probabilities, outlier scores,
  condensed and single-linkage trees); the mutual-reachability tree alone (lumo.emst with
  min_samples); the tree stage alone (hierarchy to labels, lumo's private _hdbscan_tree on the
  tree found before the clock starts);
- quitefastmst.mst_euclid(X, M=10): its mutual-reachability tree alone;
- fast_hdbscan.HDBSCAN(...).fit, after a warm-up call on 1,000 points that compiles its code;
- scikit-learn's HDBSCAN at --small points (1e5), one thread only (it has no threads).

1 and 2 threads (OMP_NUM_THREADS and NUMBA_NUM_THREADS for the others). The calls of one row go
round-robin, --reps rounds, medians. With --ari, the adjusted Rand index of lumo's labels
against scikit-learn's at 2e4 points for several min_samples. The tables are printed and
put in bench/RESULTS.md, each section in place of its older one.

    PYTHONPATH=build-bench .venv-bench/bin/python bench/hdbscan_bench.py [--n 1000000]
        [--small 100000] [--reps 3] [--quick] [--ari]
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
if kind == "uniform":
    x = rng.random((n, d))
else:  # 20 Gaussian blobs of different spreads in the unit cube
    centres = rng.random((20, d))
    which = rng.integers(0, 20, n)
    x = centres[which] + rng.normal(0.0, 1.0, (n, d)) * (0.002 + 0.02 * rng.random(20))[which, None]
x = np.ascontiguousarray(x)
clusters = lambda labels: int(np.max(labels)) + 1
if method == "lumo":
    import lumo
    call = lambda: clusters(lumo.HDBSCAN(min_cluster_size=10, min_samples=11, workers=workers).fit(x).labels_)
elif method == "lumo.tree":
    import lumo
    call = lambda: lumo.emst(x, min_samples=11, workers=workers) and None
elif method == "lumo.stage":
    import lumo
    edges, lengths = lumo.emst(x, min_samples=11, workers=workers)
    call = lambda: len(lumo._hdbscan_tree(n, edges, lengths, min_cluster_size=10)["labels"])
elif method == "quitefastmst":
    import quitefastmst
    call = lambda: quitefastmst.mst_euclid(x, M=10) and None
elif method == "fast_hdbscan":
    import fast_hdbscan
    fast_hdbscan.HDBSCAN(min_cluster_size=10, min_samples=10).fit(x[:1000])
    call = lambda: clusters(fast_hdbscan.HDBSCAN(min_cluster_size=10, min_samples=10).fit(x).labels_)
else:
    import warnings
    from sklearn.cluster import HDBSCAN
    warnings.simplefilter("ignore")
    call = lambda: clusters(HDBSCAN(min_cluster_size=10, min_samples=11, copy=True).fit(x).labels_)
before = resource.getrusage(resource.RUSAGE_SELF)
t = time.perf_counter()
out = call()
seconds = time.perf_counter() - t
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mib": (after.ru_maxrss - before.ru_maxrss) / 1024.0,
                  "clusters": out}))
"""

ARI = r"""
import sys, warnings
import numpy as np
from sklearn.cluster import HDBSCAN
from sklearn.metrics import adjusted_rand_score
import lumo
try:
    import hdbscan
except ImportError:
    hdbscan = None
warnings.simplefilter("ignore")
n = int(sys.argv[1])
rng = np.random.default_rng(3)
sets = {"uniform 2-D": rng.random((n, 2)),
        "blobs 3-D": np.concatenate([rng.normal(c, 0.05, (n // 4, 3)) for c in rng.random((4, 3))]),
        "anisotropic 2-D": rng.normal(size=(n, 2)) @ np.array([[0.6, -0.6], [-0.4, 0.8]]),
        "varied 5-D": np.concatenate([rng.normal(0, s, (n // 3, 5)) + 3 * s for s in (0.5, 1.0, 2.5)])}
for name, x in sets.items():
    for m in (2, 5, 11):
        for method in ("eom", "leaf"):
            want = HDBSCAN(min_cluster_size=10, min_samples=m, cluster_selection_method=method, copy=True).fit(x).labels_
            got = lumo.hdbscan(x, min_cluster_size=10, min_samples=m, cluster_selection_method=method)[0]
            other = (hdbscan.HDBSCAN(min_cluster_size=10, min_samples=m - 1, cluster_selection_method=method,
                                     approx_min_span_tree=False).fit(x).labels_ if hdbscan else None)
            ari = lambda a, b: f"{adjusted_rand_score(a, b):.4f}" if a is not None and b is not None else "-"
            print(f"| {name} | {m} | {method} | {ari(want, got)} | {ari(other, got)} | {ari(want, other)} | "
                  f"{want.max() + 1} | {got.max() + 1} | {other.max() + 1 if other is not None else '-'} |", flush=True)
"""


def measure(kind, n, d, method, workers):
    env = dict(os.environ, OMP_NUM_THREADS=str(workers), NUMBA_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(d), method, str(workers)],
                         env=env, capture_output=True, text=True, timeout=7200)
    if out.returncode != 0:
        print(f"{method} failed: {out.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_of(runs):
    runs = [r for r in runs if r is not None]
    if not runs:
        return None
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def versions():
    code = ("import importlib.metadata as m\n"
            "for p in ('quitefastmst', 'fast_hdbscan', 'numba', 'scikit-learn', 'numpy'):\n"
            "    try: print(p, m.version(p))\n"
            "    except Exception: print(p, 'missing')\n")
    return [v for v in subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout.split("\n") if v]


def cell(figure, key="seconds"):
    if figure is None:
        return "-"
    return f"{figure[key]:.2f}" if key == "seconds" else f"{figure[key]:.0f}"


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1000000)
    parser.add_argument("--small", type=int, default=100000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="n = 1e5, small = 2e4, one rep")
    parser.add_argument("--ari", action="store_true", help="also the adjusted Rand index against scikit-learn")
    parser.add_argument("--no-sklearn", action="store_true")
    parser.add_argument("--ari-only", action="store_true", help="only the adjusted Rand index (any venv with "
                        "scikit-learn, and the hdbscan package for its column)")
    args = parser.parse_args(argv)
    if args.quick:
        args.n, args.small, args.reps = 100000, 20000, 1
    started = datetime.datetime.now()
    load = os.getloadavg()[0]
    if args.ari_only:
        ari = subprocess.run([sys.executable, "-c", ARI, str(20000)], capture_output=True, text=True).stdout
        print(ari)
        write_ari(ari)
        return
    rows = []
    for kind in ("clusters", "uniform"):
        for d in (2, 3):
            row = {"set": kind, "d": d}
            for workers in (1, 2):
                calls = ["lumo", "lumo.tree", "lumo.stage", "quitefastmst", "fast_hdbscan"]
                runs = {m: [] for m in calls}
                for _ in range(args.reps):
                    for m in calls:
                        runs[m].append(measure(kind, args.n, d, m, workers))
                for m in calls:
                    row[f"{m} {workers}w"] = median_of(runs[m])
            if not args.no_sklearn:
                row["lumo small"] = median_of([measure(kind, args.small, d, "lumo", 1) for _ in range(args.reps)])
                row["sklearn small"] = measure(kind, args.small, d, "sklearn", 1)
            rows.append(row)
            print(json.dumps(row), flush=True)
    ari = None
    if args.ari:
        ari = subprocess.run([sys.executable, "-c", ARI, str(20000)], capture_output=True, text=True).stdout
        print(ari)
    write(rows, ari, args, load, (datetime.datetime.now() - started).total_seconds())


def write(rows, ari, args, load, seconds):
    lines = [f"\n## HDBSCAN* ({datetime.date.today()}, `hdbscan_bench.py`)\n",
             f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, load average {load:.1f} at the start; "
             f"n = {args.n:,}, min_cluster_size = 10, min_samples = 11 (M = 10 for quitefastmst, min_samples = 10 for "
             f"fast_hdbscan); medians of {args.reps}; {seconds:.0f} s in all. " + ", ".join(versions()) + ".\n",
             "Seconds (wall). lumo: the whole clustering (labels, probabilities, outlier scores, both trees); "
             "lumo tree: the mutual-reachability tree alone; lumo stage: the tree stage alone; qfm: "
             "quitefastmst.mst_euclid(X, M=10), its tree alone; fast: fast_hdbscan. Peak MiB above the "
             "process before the call.\n",
             "| set | d | threads | lumo | lumo tree | lumo stage | qfm | fast | lumo / qfm | fast / lumo | lumo MiB | fast MiB | clusters lumo / fast |",
             "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for row in rows:
        for w in (1, 2):
            f = lambda m: row.get(f"{m} {w}w")
            lumo, qfm, fast = f("lumo"), f("quitefastmst"), f("fast_hdbscan")
            ratio = lambda a, b: f"{a['seconds'] / b['seconds']:.2f}" if a and b else "-"
            lines.append(f"| {row['set']} | {row['d']} | {w} | {cell(lumo)} | {cell(f('lumo.tree'))} | {cell(f('lumo.stage'))} | "
                         f"{cell(qfm)} | {cell(fast)} | {ratio(lumo, qfm)} | {ratio(fast, lumo)} | {cell(lumo, 'peak_mib')} | "
                         f"{cell(fast, 'peak_mib')} | {lumo['clusters'] if lumo else '-'} / {fast['clusters'] if fast else '-'} |")
    if not args.no_sklearn:
        lines += ["", f"At n = {args.small:,}, one thread: scikit-learn's HDBSCAN against lumo.HDBSCAN.", "",
                  "| set | d | lumo s | scikit-learn s | scikit-learn / lumo |", "| --- | --- | --- | --- | --- |"]
        for row in rows:
            a, b = row.get("lumo small"), row.get("sklearn small")
            lines.append(f"| {row['set']} | {row['d']} | {cell(a)} | {cell(b)} | "
                         f"{b['seconds'] / a['seconds'] if a and b else 0:.0f} |")
    if ari:
        lines += ari_lines(ari)
    text = "\n".join(lines) + "\n"
    print(text)
    # With --ari, the labels' table is in this section and an older one of its own goes.
    results_file.put(os.path.join(HERE, "RESULTS.md"), text,
                     replaces=["HDBSCAN* labels against other libraries"] if ari else ())


def ari_lines(ari):
    return ["", "Adjusted Rand index between the labels of lumo, scikit-learn's HDBSCAN and the hdbscan package "
            "(min_samples - 1 there, approx_min_span_tree=False), n = 20,000, min_cluster_size = 10. Where they "
            "differ, distances tie; eom can then flip between the root's children and many small clusters.", "",
            "| set | min_samples | method | lumo-sklearn | lumo-hdbscan | sklearn-hdbscan | clusters sklearn | lumo | hdbscan |",
            "| --- | --- | --- | --- | --- | --- | --- | --- | --- |", ari.rstrip()]


def write_ari(ari):
    text = "\n".join([f"\n## HDBSCAN* labels against other libraries ({datetime.date.today()}, "
                      "`hdbscan_bench.py --ari-only`)"] + ari_lines(ari)) + "\n"
    print(text)
    results_file.put(os.path.join(HERE, "RESULTS.md"), text)


if __name__ == "__main__":
    main()
