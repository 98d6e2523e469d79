# SPDX-License-Identifier: MIT
"""Time of the HDBSCAN* tree stage (hierarchy, condensed tree, selection, labels, probabilities,
outlier scores, single-linkage rows) on a spanning tree of n points, min_cluster_size=10.

The trees: lumo.emst of uniform points and of Gaussian blobs (edges ascending, as the spanning
tree step hands them over), and the same tree reweighted by mutual reachability,
max(d, core(a), core(b)) with core distances to the 10th neighbour (the point itself counted):
a tree with the ties of mutual reachability whose edges come unsorted. The call is timed as
the private binding runs it, the copies of its results into bytes included; medians of --reps, as wall time and as the
calling thread's CPU time (which a busy machine inflates less).

    PYTHONPATH=build python bench/hdbscan_tree_bench.py [--n 1000000] [--reps 3]
"""
import argparse
import gc
import statistics
import time

import numpy as np
from scipy.spatial import cKDTree

import lumo


def inputs(n, seed=7):
    rng = np.random.default_rng(seed)
    yield "uniform", rng.random((n, 2))
    for centers in (2, 20):
        c = rng.random((centers, 2)) * 100
        yield f"{centers} blobs", c[rng.integers(0, centers, n)] + rng.normal(size=(n, 2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    print(f"n = {args.n:,}, min_cluster_size = 10, one thread; seconds, median of {args.reps}")
    print(f"{'points':<10} {'weights':<22} {'clusters':>9} {'noise':>9} {'ties':>9} {'wall':>7} {'cpu':>7}")
    for name, x in inputs(args.n):
        edges, lengths = (np.asarray(a) for a in lumo.emst(x))
        core = cKDTree(x).query(x, k=10, workers=2)[0][:, -1]
        reach = np.maximum(lengths, np.maximum(core[edges[:, 0]], core[edges[:, 1]]))
        for kind, weights in (("euclidean, sorted", lengths), ("mutual reach., unsorted", reach)):
            times, cpu = [], []
            for _ in range(args.reps):
                gc.collect()
                start, start_cpu = time.perf_counter(), time.thread_time()
                result = lumo._hdbscan_tree(len(x), edges, weights, min_cluster_size=10)
                times.append(time.perf_counter() - start)
                cpu.append(time.thread_time() - start_cpu)
            labels = np.frombuffer(result["labels"], np.int64)
            ties = len(weights) - len(np.unique(weights))
            print(f"{name:<10} {kind:<22} {labels.max() + 1:>9,} {(labels < 0).sum():>9,} {ties:>9,} "
                  f"{statistics.median(times):>7.3f} {statistics.median(cpu):>7.3f}")


if __name__ == "__main__":
    main()
