# SPDX-License-Identifier: MIT
"""Benchmark of a fitted lumo.HDBSCAN: soft clustering against the hdbscan package, the top k
of it at a size whose full matrix would not fit, reclustering against a fresh fit, and a sweep of
min_samples against separate fits.

Every figure comes from a fresh child process that makes the points (scikit-learn's make_blobs,
seeded), fits, and reports the CPU time (user + system) of the step timed and the peak memory
beyond what the process held before it. The table is printed and put in bench/RESULTS.md.

    PYTHONPATH=build-bench .venv-bench/bin/python bench/model_bench.py [--quick]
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
from sklearn.datasets import make_blobs
task, n, d, centres = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
x = make_blobs(n_samples=n, centers=centres, n_features=d, random_state=0, cluster_std=0.5,
               center_box=(-10.0 * centres ** (1 / d), 10.0 * centres ** (1 / d)))[0]
size = max(5, n // (centres * 20))
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
if task.startswith("hdbscan"):
    import hdbscan
    model = hdbscan.HDBSCAN(min_cluster_size=size, min_samples=9, prediction_data=True, core_dist_n_jobs=1).fit(x)
    clusters = int(model.labels_.max()) + 1
    before, start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, cpu()
    hdbscan.all_points_membership_vectors(model)
elif task.startswith("lumo.sweep") or task == "lumo.separate":
    import lumo
    values, clusters, fit = list(range(5, 55, 5)), None, None
    before, start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, cpu()
    if task == "lumo.sweep":
        models = lumo.hdbscan_sweep(x, values, min_cluster_size=size)
    else:
        models = [lumo.HDBSCAN(min_cluster_size=size, min_samples=m).fit(x) for m in values]
else:
    import lumo
    start = cpu()
    model = lumo.HDBSCAN(min_cluster_size=size, min_samples=10).fit(x)
    fit = cpu() - start
    clusters = int(model.labels_.max()) + 1
    before, start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, cpu()
    if task == "lumo.soft":
        lumo.all_points_membership_vectors(model)
    elif task == "lumo.top10":
        lumo.all_points_membership_vectors(model, top=10, workers=2)
    elif task == "lumo.recluster":
        model.recluster(min_cluster_size=2 * size)
seconds = cpu() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "mib": (after - before) / 1024, "clusters": clusters,
                  "fit": fit if task.startswith("lumo") else None}))
"""


def measure(task, n, d, centres, timeout=None):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", NUMBA_NUM_THREADS="1")
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, task, str(n), str(d), str(centres)], capture_output=True,
                             text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"timeout": timeout}
    if run.returncode != 0:
        print(run.stderr[-2000:], file=sys.stderr)
        return None
    return json.loads(run.stdout.strip().splitlines()[-1])


def seconds(r):
    if r is None:
        return ""
    return f"> {r['timeout']:.0f}" if "timeout" in r else f"{r['seconds']:.2f}"


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, to try the script")
    parser.add_argument("--hdbscan-timeout", type=float, default=3600.0,
                        help="seconds the hdbscan package may take for its soft clustering (default 3600)")
    args = parser.parse_args(argv)
    started = datetime.datetime.now()
    n_soft, n_top, centres_top = (20000, 100000, 1000) if args.quick else (200000, 1500000, 15000)
    soft = {"lumo": measure("lumo.soft", n_soft, 5, 200)}
    soft["hdbscan"] = measure("hdbscan.soft", n_soft, 5, 200, timeout=args.hdbscan_timeout)
    print(json.dumps(soft), flush=True)
    top = measure("lumo.top10", n_top, 5, centres_top)
    print(json.dumps(top), flush=True)
    n_big = 100000 if args.quick else 1000000
    recluster = measure("lumo.recluster", n_big, 2, 20)
    print(json.dumps(recluster), flush=True)
    sweep = {task: measure(f"lumo.{task}", n_big, 2, 20) for task in ("sweep", "separate")}
    print(json.dumps(sweep), flush=True)
    write(soft, top, recluster, sweep, n_soft, n_top, n_big, args, (datetime.datetime.now() - started).total_seconds())


def write(soft, top, recluster, sweep, n_soft, n_top, n_big, args, elapsed):
    versions = subprocess.run(
        [sys.executable, "-c", "import importlib.metadata as m\nfor p in ('hdbscan', 'scikit-learn', 'numpy'):\n"
         "    try: print(p, m.version(p))\n    except Exception: print(p, 'missing')"],
        capture_output=True, text=True).stdout.split("\n")
    lumo_soft, theirs = soft["lumo"], soft["hdbscan"]
    lines = ["", "## A fitted HDBSCAN*", "",
             f"Date: {datetime.date.today()}; machine: {os.cpu_count()} cores, {platform.platform()}; "
             + ", ".join(v for v in versions if v) + f"; the run took {elapsed / 60:.1f} min.  ",
             f"Command: `bench/model_bench.py{' --quick' if args.quick else ''}`", "",
             "CPU seconds of the step alone (the fit before it not counted) and its peak memory beyond what the "
             "process held before it, each in a fresh process; blobs of scikit-learn's make_blobs in 5-D "
             "(2-D for reclustering), min_samples 10 (the hdbscan package's 9).", "",
             "| step | n | clusters | lumo s | lumo MiB | hdbscan package s | × faster |",
             "|---|---|---|---|---|---|---|"]
    ratio = "" if not lumo_soft or not theirs else (
        f"**> {theirs['timeout'] / lumo_soft['seconds']:.0f}**" if "timeout" in theirs
        else f"**{theirs['seconds'] / lumo_soft['seconds']:.0f}**")
    if lumo_soft:
        lines.append(f"| `all_points_membership_vectors`, one thread | {n_soft:,} | {lumo_soft['clusters']} | "
                     f"{seconds(lumo_soft)} | {lumo_soft['mib']:.0f} | {seconds(theirs)} | {ratio} |")
    if top:
        lines.append(f"| `all_points_membership_vectors(top=10)`, two threads | {n_top:,} | {top['clusters']:,} | "
                     f"{seconds(top)} | {top['mib']:.0f} | | |")
    if recluster:
        lines += ["", f"`recluster(min_cluster_size=...)` at {recluster['clusters']} clusters: "
                  f"**{recluster['seconds']:.2f} s** against {recluster['fit']:.2f} s for the fit "
                  f"(**{recluster['seconds'] / recluster['fit']:.2f}** of it)."]
    if sweep["sweep"] and sweep["separate"]:
        lines += ["", f"`hdbscan_sweep` over min_samples 5, 10, …, 50 at {n_big:,} points: "
                  f"**{sweep['sweep']['seconds']:.1f} s** ({sweep['sweep']['mib']:.0f} MiB) against "
                  f"{sweep['separate']['seconds']:.1f} s ({sweep['separate']['mib']:.0f} MiB) for the ten fits "
                  f"one after the other (**{sweep['sweep']['seconds'] / sweep['separate']['seconds']:.2f}** of "
                  "them; equal models, as the tests check)."]
    text = "\n".join(lines) + "\n"
    print(text)
    results_file.put(os.path.join(HERE, "RESULTS.md"), text)


if __name__ == "__main__":
    main()
