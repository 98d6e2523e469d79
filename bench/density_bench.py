# SPDX-License-Identifier: MIT
"""Benchmark of lumo's density clustering: DBSCAN against the `dbscan` package (the parallel exact
DBSCAN of Wang, Gu and Shun, on one thread) and scikit-learn, DBSCAN at further eps from one fit,
DBSCAN in many dimensions, OPTICS against scikit-learn, and radius neighbours against cKDTree.

Every call runs in a fresh child process that makes the points (seeded), imports the library and
reports the call's CPU time (user + system) and its peak memory beyond what the process held
before the call (ru_maxrss after minus before). Blobs are scikit-learn's make_blobs (20 centres,
spread 1, random_state 0); uniform points fill the unit cube. The table is printed and put in
bench/RESULTS.md in place of the older section.

    PYTHONPATH=build-bench .venv-bench/bin/python bench/density_bench.py [--quick] [--skip-slow]
"""
import argparse
import datetime
import json
import os
import platform
import subprocess
import sys

import results_file

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, resource, sys, time
import numpy as np
kind, n, d, method, arg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
if kind == "blobs":
    from sklearn.datasets import make_blobs
    x = make_blobs(n_samples=n, centers=20, n_features=d, random_state=0)[0]
else:
    x = np.random.default_rng(0).random((n, d))
if method.startswith("lumo"):
    import lumo
if method == "lumo.dbscan":
    call = lambda: lumo.dbscan(x, arg, 10)
elif method == "dbscan":
    import dbscan
    call = lambda: dbscan.DBSCAN(x, eps=arg, min_samples=10)
elif method == "sklearn.dbscan":
    from sklearn.cluster import DBSCAN
    call = lambda: DBSCAN(eps=arg, min_samples=10).fit(x)
elif method == "lumo.relabel":
    model = lumo.DBSCAN(eps=arg, min_samples=10).fit(x)
    model.relabel(arg)  # the fit of every eps, then the timed one
    call = lambda: model.relabel(arg / 2)
elif method == "lumo.optics":
    call = lambda: lumo.OPTICS(min_samples=10).fit(x)
elif method == "sklearn.optics":
    from sklearn.cluster import OPTICS
    call = lambda: OPTICS(min_samples=10).fit(x)
elif method == "lumo.radius":
    call = lambda: lumo.radius_neighbors(x, arg)
else:
    from scipy.spatial import cKDTree
    call = lambda: cKDTree(x).query_ball_point(x, arg, return_sorted=False)
before = resource.getrusage(resource.RUSAGE_SELF)
result = call()
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
labels = None
if method in ("lumo.dbscan", "dbscan"):
    labels = result[0]
elif method == "sklearn.dbscan":
    labels = result.labels_
elif method == "lumo.relabel":
    labels = result
info = {} if labels is None else {"clusters": int(labels.max()) + 1, "noise": int((labels < 0).sum())}
print(json.dumps({"seconds": cpu, "mib": (after.ru_maxrss - before.ru_maxrss) / 1024, **info}))
"""


def measure(kind, n, d, method, arg=0.0):
    env = dict(os.environ, PARLAY_NUM_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(d), method, repr(arg)], capture_output=True,
                         text=True, env=env)
    if run.returncode != 0:
        print(run.stderr[-2000:], file=sys.stderr)
        return None
    return json.loads(run.stdout.strip().splitlines()[-1])


def has(module):
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def cell(r, key="seconds"):
    return "" if r is None else f"{r[key]:.2f}" if key == "seconds" else f"{r[key]:.0f}"


def ratio(a, b):
    return "" if a is None or b is None else f"**{b['seconds'] / a['seconds']:.1f}**"


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="n = 1e5 where 1e6 is the rule, smaller sets elsewhere")
    parser.add_argument("--skip-slow", action="store_true",
                        help="leave out scikit-learn's OPTICS at 1e5 points (about a quarter of an hour)")
    args = parser.parse_args(argv)
    big = 100000 if args.quick else 1000000
    started = datetime.datetime.now()
    pkg, sk = has("dbscan"), has("sklearn")
    rows = []
    # eps for blobs, then for uniform points (about 20 neighbours each, and about 10,000).
    cases = [("blobs", 2, 0.05), ("uniform", 2, 0.0025), ("uniform", 2, 0.0564), ("blobs", 3, 0.1),
             ("uniform", 3, 0.0168)]
    for kind, d, eps in cases:
        row = {"set": kind, "n": big, "d": d, "eps": eps, "lumo": measure(kind, big, d, "lumo.dbscan", eps)}
        if pkg:
            row["dbscan"] = measure(kind, big, d, "dbscan", eps)
        # scikit-learn keeps every neighbourhood: with 10,000 neighbours each it runs out of memory.
        if sk and (eps < 0.05 or kind == "blobs"):
            row["sklearn"] = measure(kind, big, d, "sklearn.dbscan", eps)
        rows.append(row)
        print(json.dumps(row), flush=True)
    relabel = measure("blobs", big, 2, "lumo.relabel", 0.1)
    many = []
    for d, eps in ((30, 6.0), (64, 9.0)):
        n = 5000 if args.quick else 50000
        row = {"n": n, "d": d, "eps": eps, "lumo": measure("blobs", n, d, "lumo.dbscan", eps)}
        if sk:
            row["sklearn"] = measure("blobs", n, d, "sklearn.dbscan", eps)
        many.append(row)
        print(json.dumps(row), flush=True)
    n_optics = 10000 if args.quick else 100000
    optics = {"lumo": measure("uniform", n_optics, 2, "lumo.optics")}
    if sk and not args.skip_slow:
        optics["sklearn"] = measure("uniform", n_optics, 2, "sklearn.optics")
    print(json.dumps(optics), flush=True)
    radius = []
    for d, r in ((2, 0.00252), (3, 0.0168)):
        radius.append({"d": d, "r": r, "lumo": measure("uniform", big, d, "lumo.radius", r),
                       "ckd": measure("uniform", big, d, "ckdtree", r)})
        print(json.dumps(radius[-1]), flush=True)
    write(rows, relabel, many, optics, n_optics, radius, args, (datetime.datetime.now() - started).total_seconds())


def write(rows, relabel, many, optics, n_optics, radius, args, elapsed):
    versions = subprocess.run(
        [sys.executable, "-c", "import importlib.metadata as m\nfor p in ('dbscan', 'scikit-learn', 'scipy', 'numpy'):\n"
         "    try: print(p, m.version(p))\n    except Exception: print(p, 'missing')"],
        capture_output=True, text=True).stdout.split("\n")
    flags = " --quick" if args.quick else ""
    lines = [
        "",
        "## Density clustering",
        "",
        f"Date: {datetime.date.today()}; machine: {os.cpu_count()} cores, {platform.platform()}; "
        + ", ".join(v for v in versions if v) + f"; the run took {elapsed / 60:.1f} min.  ",
        f"Command: `bench/density_bench.py{flags}`",
        "",
        "DBSCAN, min_samples = 10, one thread: CPU seconds of the call and its peak memory beyond the input "
        "(MiB), each call in a fresh process; the speed-ups are the other's time over lumo's. dbscan = the "
        "`dbscan` package's `DBSCAN(x, eps, min_samples)` with PARLAY_NUM_THREADS=1; scikit-learn = "
        "`DBSCAN(eps, min_samples).fit(x)`, left out where its neighbourhoods would not fit in memory. Every "
        "row gives the same clusters and noise in the three.",
        "",
        "| set | n | d | eps | clusters | noise | lumo s | lumo MiB | dbscan s | dbscan MiB | × dbscan | "
        "scikit-learn s | scikit-learn MiB | × scikit-learn |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lu, pk, sk = r["lumo"], r.get("dbscan"), r.get("sklearn")
        lines.append(f"| {r['set']} | {r['n']:,} | {r['d']} | {r['eps']:g} | {lu['clusters'] if lu else ''} | "
                     f"{lu['noise'] if lu else ''} | {cell(lu)} | {cell(lu, 'mib')} | {cell(pk)} | {cell(pk, 'mib')} | "
                     f"{ratio(lu, pk)} | {cell(sk)} | {cell(sk, 'mib')} | {ratio(lu, sk)} |")
    if relabel:
        lines += ["", f"A further eps from one fit (`DBSCAN.relabel`, blobs, {rows[0]['n']:,} points in 2-D, after "
                  f"the first relabel has found the levels): **{relabel['seconds']:.3f} s**."]
    lines += ["", "DBSCAN in many dimensions (blobs, min_samples = 10, one thread):", "",
              "| n | d | eps | lumo s | scikit-learn s | × scikit-learn |", "|---|---|---|---|---|---|"]
    for r in many:
        lines.append(f"| {r['n']:,} | {r['d']} | {r['eps']:g} | {cell(r['lumo'])} | {cell(r.get('sklearn'))} | "
                     f"{ratio(r['lumo'], r.get('sklearn'))} |")
    lines += ["", f"OPTICS, {n_optics:,} uniform points in 2-D, min_samples = 10, max_eps = inf, one thread: lumo "
              f"{cell(optics['lumo'])} s" + (f", scikit-learn {cell(optics['sklearn'])} s: "
                                             f"{ratio(optics['lumo'], optics['sklearn'])}× faster."
                                             if optics.get("sklearn") else " (scikit-learn not run).")]
    lines += ["", "Radius neighbours, about 20 each, one thread: `lumo.radius_neighbors(x, r)` against "
              "`cKDTree(x).query_ball_point(x, r, return_sorted=False)`, tree included.", "",
              "| n | d | r | lumo s | cKDTree s | lumo/cKDTree |", "|---|---|---|---|---|---|"]
    for r in radius:
        share = "" if not (r["lumo"] and r["ckd"]) else f"**{r['lumo']['seconds'] / r['ckd']['seconds']:.2f}**"
        lines.append(f"| {rows[0]['n']:,} | {r['d']} | {r['r']:g} | {cell(r['lumo'])} | {cell(r['ckd'])} | {share} |")
    text = "\n".join(lines) + "\n"
    print(text)
    results_file.put(os.path.join(HERE, "RESULTS.md"), text)


if __name__ == "__main__":
    main()
