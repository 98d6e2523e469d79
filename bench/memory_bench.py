# SPDX-License-Identifier: MIT
"""Peak memory per point of each function, beyond its input.

Each call runs in a fresh process on float64 points drawn uniformly in the unit cube; the figure
is the process's peak resident size (ru_maxrss) after the call minus before it, per point, so it
counts every copy the call makes of the input and the result it returns.

    python bench/memory_bench.py [--n 1000000] [--dims 2 3]
"""
import argparse
import datetime
import json
import os
import subprocess
import sys

import results_file

CALLS = {
    "emst": "lumo.emst(x)",
    "emst(min_samples=10)": "lumo.emst(x, min_samples=10)",
    "hdbscan(min_samples=11)": "lumo.hdbscan(x, min_cluster_size=20, min_samples=11)",
    "dbscan(eps, min_samples=10)": "lumo.dbscan(x, eps=2.0 / n ** (1 / d), min_samples=10)",
    "knn(k=10)": "lumo.knn(x, k=10)",
    "closest_pair": "lumo.closest_pair(x)",
}

CHILD = """
import resource, sys, numpy as np, lumo
n, d = int(sys.argv[1]), int(sys.argv[2])
x = np.random.default_rng(0).random((n, d))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = {call}
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024 / n)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=float, default=1e6)
    parser.add_argument("--dims", type=int, nargs="+", default=[2, 3])
    parser.add_argument("--json", action="store_true", help="print the figures as JSON too")
    parser.add_argument("--no-results", action="store_true", help="leave bench/RESULTS.md as it is")
    args = parser.parse_args()
    n = int(args.n)
    rows = {}
    for name, call in CALLS.items():
        rows[name] = [float(subprocess.run([sys.executable, "-c", CHILD.format(call=call), str(n), str(d)],
                                           check=True, capture_output=True, text=True).stdout)
                      for d in args.dims]
    lines = [f"## Memory per point, n = {n:,} ({datetime.date.today()})", "",
             "Peak resident bytes per point beyond the float64 input (ru_maxrss after the call minus "
             "before it, each call in a fresh process), uniform points in the unit cube, one worker; "
             "the result returned is counted.", "",
             "| call | " + " | ".join(f"{d}-D" for d in args.dims) + " |",
             "|---|" + "---:|" * len(args.dims)]
    lines += [f"| `{name}` | " + " | ".join(f"{v:.0f}" for v in values) + " |" for name, values in rows.items()]
    text = "\n".join(lines) + "\n"
    print(text)
    if not args.no_results:
        results_file.put(os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md"), text)
    if args.json:
        print(json.dumps(rows))


if __name__ == "__main__":
    main()
