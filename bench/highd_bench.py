# SPDX-License-Identifier: MIT
"""Benchmark of lumo in many dimensions (the block path): knn, emst and hdbscan against faiss and quitefastmst.

Every call runs in a fresh child process that makes the points (seeded: 20 Gaussian blobs of unit
spread, centres uniform in [-10, 10]^d, or uniform points in the unit cube) and reports the call's
process CPU time (user + system) and wall time; the calls of one row go round-robin, --reps rounds,
each figure the median. k = 10 nearest others: `lumo.knn(x, k=10, workers=w)`; faiss
`IndexFlatL2` on the points as float32 (add + search k = 11, the point itself dropped) with
`omp_set_num_threads(w)`; `quitefastmst.knn_euclid` and `quitefastmst.mst_euclid` with
OMP_NUM_THREADS=w. The machine's load average is printed before each row: read the figures of a
loaded machine as such.

    PYTHONPATH=build-bench .venv-bench/bin/python bench/highd_bench.py [--n 100000] [--reps 1]
        [--dims 32,64,128] [--workers 1] [--kind blobs] [--qfm] [--hdbscan]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
kind, n, d, method, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
rng = np.random.default_rng(12345)
if kind == "blobs":
    x = rng.uniform(-10, 10, (20, d))[rng.integers(0, 20, n)] + rng.normal(size=(n, d))
else:
    x = rng.random((n, d))
if method.startswith("lumo"):
    import lumo
    call = {"lumo.knn": lambda: lumo.knn(x, k=10, workers=workers),
            "lumo.emst": lambda: lumo.emst(x, workers=workers),
            "lumo.hdbscan": lambda: lumo.hdbscan(x, min_cluster_size=50, min_samples=10, workers=workers)}[method]
elif method == "faiss":
    import faiss
    faiss.omp_set_num_threads(workers)
    x = x.astype(np.float32)
    def call():
        index = faiss.IndexFlatL2(d)
        index.add(x)
        return index.search(x, 11)
else:
    import quitefastmst
    call = {"qfm.knn": lambda: quitefastmst.knn_euclid(x, 10),
            "qfm.mst": lambda: quitefastmst.mst_euclid(x)}[method]
before = resource.getrusage(resource.RUSAGE_SELF)
t = time.perf_counter()
call()
seconds = time.perf_counter() - t
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"seconds": seconds, "cpu": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime}))
"""


def measure(kind, n, d, method, workers):
    env = dict(os.environ, OMP_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), str(d), method, str(workers)], env=env,
                         capture_output=True, text=True, timeout=7200)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("--dims", default="32,64,128")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--kind", default="blobs", choices=("blobs", "uniform"))
    parser.add_argument("--qfm", action="store_true", help="quitefastmst's knn and MST too (slow above 16 dimensions)")
    parser.add_argument("--hdbscan", action="store_true", help="lumo.hdbscan (min_samples=10) too")
    args = parser.parse_args(argv)
    methods = ["lumo.knn", "faiss", "lumo.emst"] + (["lumo.hdbscan"] if args.hdbscan else [])
    methods += ["qfm.knn", "qfm.mst"] if args.qfm else []
    print(f"| d | {' | '.join(methods)} | knn / faiss | emst / knn |" + (" hdbscan / knn |" if args.hdbscan else ""))
    print("|---" * (len(methods) + 3 + args.hdbscan) + "|")
    for d in (int(v) for v in args.dims.split(",")):
        load = os.getloadavg()[0]
        runs = {m: [] for m in methods}
        for _ in range(args.reps):
            for m in methods:
                runs[m].append(measure(args.kind, args.n, d, m, args.workers))
        cpu = {m: statistics.median(r["cpu"] for r in rs if r) if any(rs) else None for m, rs in runs.items()}

        def ratio(a, b):
            return f"{cpu[a] / cpu[b]:.2f}" if cpu.get(a) and cpu.get(b) else ""

        cells = " | ".join("" if cpu[m] is None else f"{cpu[m]:.1f} s" for m in methods)
        extra = f" {ratio('lumo.hdbscan', 'lumo.knn')} |" if args.hdbscan else ""
        print(f"| {d} | {cells} | {ratio('lumo.knn', 'faiss')} | {ratio('lumo.emst', 'lumo.knn')} |{extra}"
              f" (load {load:.1f}, n = {args.n}, {args.kind}, {args.workers} worker(s), CPU time)", flush=True)


if __name__ == "__main__":
    main()
