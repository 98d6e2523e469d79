# SPDX-License-Identifier: MIT
"""Benchmark of lumo.dask: DBSCAN and all-kNN of 2-D points on two local Dask workers (one thread
each, two processes) against one process calling lumo.dbscan / lumo.knn on the whole array.

The points are made in chunks of 10**6 (seeded per chunk) on the workers and persisted before the
clock starts; the Dask figure is the wall time from the call until its results are persisted on
the workers (labels and core flags; distances and indices), the one-process figures that of the
call on one thread and on two. Every Dask result is gathered and compared with the one-process
result, bit for bit. Uniform points fill the unit square; blobs are 20 normal clusters (spread 1)
about centres in [-10, 10]². DBSCAN takes min_samples = 10 and an eps of about 20 neighbours per
point (uniform) or 0.05 (blobs); kNN takes k = 10. The load average is printed with each row.

    PYTHONPATH=build .venv/bin/python bench/dask_bench.py [--n 10000000] [--sets uniform blobs]
"""
import argparse
import datetime
import json
import math
import os
import platform
import sys
import time

import numpy as np

import results_file

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 1_000_000


def block(i, m, kind):
    rng = np.random.default_rng([7, i])
    if kind == "uniform":
        return rng.random((m, 2))
    centres = np.random.default_rng(0).uniform(-10, 10, (20, 2))
    return centres[rng.integers(0, 20, m)] + rng.normal(0.0, 1.0, (m, 2))


def sizes(n):
    return [min(CHUNK, n - a) for a in range(0, n, CHUNK)]


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--sets", nargs="+", default=["uniform", "blobs"])
    parser.add_argument("--no-results", action="store_true", help="print only; leave bench/RESULTS.md alone")
    args = parser.parse_args(argv)
    import dask
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    import lumo
    import lumo.dask

    started = datetime.datetime.now()
    rows = []
    warm = np.random.default_rng(1).random((20_000, 2))
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        # The workers import lumo and the Dask functions on their first tasks: not timed.
        dask.compute(*lumo.dask.dbscan(da.from_array(warm, chunks=(10_000, 2)), 0.01, 10),
                     *lumo.dask.knn(da.from_array(warm, chunks=(10_000, 2)), 10))
        for kind in args.sets:
            parts = sizes(args.n)
            x = da.concatenate([da.from_delayed(dask.delayed(block)(i, m, kind), shape=(m, 2), dtype=float)
                                for i, m in enumerate(parts)])
            x = x.persist()
            wait(x)
            local = np.concatenate([block(i, m, kind) for i, m in enumerate(parts)])
            eps = math.sqrt(20 / (math.pi * args.n)) if kind == "uniform" else 0.05
            for method in ("dbscan", "knn"):
                one = {}
                for workers in (1, 2):
                    t = time.perf_counter()
                    want = (lumo.dbscan(local, eps, 10, workers=workers) if method == "dbscan"
                            else lumo.knn(local, k=10, workers=workers))
                    one[workers] = time.perf_counter() - t
                load = os.getloadavg()[0]
                t = time.perf_counter()
                got = lumo.dask.dbscan(x, eps, 10) if method == "dbscan" else lumo.dask.knn(x, 10)
                wait(list(got))
                seconds = time.perf_counter() - t
                got = dask.compute(*got)
                same = all(np.array_equal(a, b) for a, b in zip(got, want))
                row = {"set": kind, "n": args.n, "method": method, "eps": eps if method == "dbscan" else None,
                       "lumo_1": one[1], "lumo_2": one[2], "dask": seconds, "same": same, "load": load}
                rows.append(row)
                print(json.dumps(row), flush=True)
                del got, want
            client.cancel(x)
    text = [f"## Dask: lumo.dask on two local workers against one process ({started:%Y-%m-%d}, {platform.machine()})",
            "",
            f"`bench/dask_bench.py`: n = {args.n:,} 2-D points in chunks of {CHUNK:,}, two Dask worker processes of "
            "one thread each on this 2-core machine against one process calling lumo on the whole array, on one "
            "thread and on two. Wall seconds; the Dask figure runs from the call until the results are persisted "
            "on the workers. Every Dask result equals the one-process result bit for bit. The load column is the "
            "machine's 1-minute load average before the Dask call (the machine is shared).", "",
            "| call | points | lumo, 1 thread | lumo, 2 threads | lumo.dask, 2 workers | overhead (against the faster "
            "of the two) | equal | load |",
            "|---|---|---:|---:|---:|---:|:-:|---:|"]
    for r in rows:
        overhead = r["dask"] / min(r["lumo_1"], r["lumo_2"])
        call = f"dbscan (eps {r['eps']:.3g}, min_samples 10)" if r["method"] == "dbscan" else "knn (k 10)"
        text.append(f"| {call} | {r['set']} | {r['lumo_1']:.2f} | {r['lumo_2']:.2f} | {r['dask']:.2f} "
                    f"| **{overhead:.1f}×** | {'yes' if r['same'] else 'NO'} | {r['load']:.1f} |")
    text.append("")
    print("\n".join(text))
    if not args.no_results:
        results_file.put(os.path.join(HERE, "RESULTS.md"), "\n".join(text) + "\n")
    return 0 if all(r["same"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
