# SPDX-License-Identifier: MIT
"""Geometric t-spanner from the well-separated pair decomposition.

One edge per pair, joining one point of each set (the pair's representatives),
gives a graph whose shortest paths are at most t times the straight-line
distance between any two points.  The script builds that graph for random
points in the unit square or the points of a file, measures the worst stretch
(Dijkstra from scipy.sparse.csgraph) and compares it with t.

    PYTHONPATH=build python examples/spanner.py [--n 1000] [--t 2] [--seed 1] [--sources N]
    PYTHONPATH=build python examples/spanner.py --input points.txt [--check]
    PYTHONPATH=build python examples/spanner.py --input places.csv --columns lat,lon

An input file holds one point per line, as for the other examples; --columns
picks the columns that hold the coordinates.  The decomposition needs distinct
points: rows that repeat an earlier row are left out, a note says how many,
and points are still named by their row in the file (counted from 0).

The graph comes from lumo.spanner, edges with their lengths, straight into a
sparse matrix.  The stretch is measured from every point up to CHECKED points
(n^2 work), above that from 20 random points (each a Dijkstra run over the
whole graph) or from --sources N random ones; --check (or --sources 0)
measures it from every point at any size, --no-check skips it.  The default
of 1000 points takes about a second.  A tight t is expensive: the
separation s = 4(t + 1)/(t - 1) grows quickly as t approaches 1, and so does
the number of pairs.  Of the 44,850 possible edges on 300 random points,
t = 3 keeps 22%, t = 2 keeps 32%, t = 1.5 keeps 48%, t = 1.2 keeps 75% and
t = 1.1 keeps 40,313 (90%), hardly fewer than the complete graph.  The
measured stretch stays well below t (1.04 for t = 1.1, 1.26 for t = 2).
"""

import argparse
import sys
import time

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import shortest_path

import lumo
from points_io import COLUMNS_HELP, InputError, column_list, distinct_points, read_points, refusal, repeats_note

PROG = "spanner.py"
CHECKED = 3000  # every point as a source: time proportional to n^2
SAMPLE = 20  # each source is one Dijkstra run over the whole graph

# Why s = 4(t + 1)/(t - 1).  Let (A, B) be a pair with centres cA, cB at
# distance D and common radius r (the larger of the two radii), D - 2r > s*r.
# Every point of A lies within r of cA and every point of B within r of cB.
# So for p, a in A and q, b in B:
#   |pa| <= 2r, and |pq| >= D - 2r > s*r,       hence |pa| < (2/s)|pq|,
#   |ab| <= |ap| + |pq| + |qb| < (1 + 4/s)|pq|.
# Induction over the point pairs in order of distance: if every closer pair
# already has a path of at most t times its length, then p -> a, edge a-b,
# b -> q has length < t*(4/s)|pq| + (1 + 4/s)|pq|, which is <= t*|pq| when
# t*(1 - 4/s) >= 1 + 4/s, i.e. t >= (s + 4)/(s - 4) for s > 4.  (Since s > 4,
# |pa| and |qb| are shorter than |pq|, so the induction applies to them; for
# the closest pair of all this forces a = p and b = q: the edge itself.)
# Solving (s + 4)/(s - 4) = t for s gives s = 4(t + 1)/(t - 1).


def separation_for_stretch(t):
    return 4.0 * (t + 1.0) / (t - 1.0)


def stretch_bound(s):
    return (s + 4.0) / (s - 4.0)


def random_points(n, seed):
    return np.random.default_rng(seed).random((n, 2))


def spanner(xy, t):
    """The t-spanner's edges, (m, 2) with the smaller index first, and their lengths."""
    edges, lengths = lumo.spanner(xy, t, workers=-1)
    return np.asarray(edges), np.asarray(lengths)


def graph(xy, edges, lengths=None):
    """Sparse matrix of the edge lengths, for an undirected search.

    lumo.spanner's edges (given with their lengths) are distinct and none is a loop, so they
    go into the matrix as they are, marked canonical: the conversion to CSR then skips a sort
    of every row that would only look for repeats. Other edge lists lose repeats and loops
    first.
    """
    n = len(xy)
    if lengths is None:
        edges = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
        edges = np.unique(np.sort(edges[edges[:, 0] != edges[:, 1]], axis=1), axis=0)
        lengths = np.linalg.norm(xy[edges[:, 0]] - xy[edges[:, 1]], axis=1)
    # SciPy keeps indices that fit as int32; handing them over so spares it a slower check
    # and copy of its own.
    matrix = coo_matrix((lengths, np.asarray(edges, dtype=np.int32).T), shape=(n, n))
    matrix.has_canonical_format = True
    return matrix


def worst_stretch(xy, g, sources=None, block=256):
    """Largest distance in the graph g / Euclidean distance over all point pairs (from the
    given sources only, if any), with the pair that attains it (None when no pair is
    stretched beyond 1). Disconnected points give an infinite stretch."""
    g = g.tocsr()  # once, rather than in every shortest_path call
    sources = np.arange(len(xy)) if sources is None else np.asarray(sources)
    worst, where = 1.0, None
    for lo in range(0, len(sources), block):
        part = sources[lo:lo + block]
        dist = shortest_path(g, method="D", directed=False, indices=part)
        euclid = np.linalg.norm(xy[part, None, :] - xy[None, :, :], axis=2)
        euclid[np.arange(len(part)), part] = np.inf  # 0 / inf = 0 for the source itself
        ratio = dist / euclid
        i, v = np.unravel_index(np.argmax(ratio), ratio.shape)
        if ratio[i, v] > worst:
            worst, where = float(ratio[i, v]), (int(part[i]), int(v))
    return worst, where


def sources_for(n, check, sources, seed):
    """The points to measure the stretch from: None for all, [] for none."""
    if check is False:
        return []
    if check or sources == 0 or (sources is None and n <= CHECKED) or (sources or SAMPLE) >= n:
        return None
    return np.random.default_rng(seed).choice(n, sources or SAMPLE, replace=False)


def main(argv=None):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1000, help="number of random points (default 1000)")
    parser.add_argument("--t", type=float, default=2.0, help="target stretch, > 1 (default 2)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    parser.add_argument("--input", help="read the points from this file instead")
    parser.add_argument("--columns", type=column_list, help=COLUMNS_HELP)
    parser.add_argument("--sources", type=int, default=None,
                        help=f"measure the stretch from this many random points (0: all; default all up to "
                             f"{CHECKED} points, else {SAMPLE})")
    parser.add_argument("--check", action=argparse.BooleanOptionalAction, default=None,
                        help="measure the stretch from every point, whatever n (--no-check: not at all)")
    args = parser.parse_args(argv)
    if args.input is None and args.n < 2:
        parser.error("--n must be at least 2")
    if not args.t > 1.0:
        parser.error("--t must be greater than 1")
    if args.sources is not None and args.sources < 0:
        parser.error("--sources must not be negative")
    if args.columns and args.input is None:
        parser.error("--columns picks columns of the --input file")

    s = separation_for_stretch(args.t)
    source = args.input or "random points"
    try:
        rows = read_points(args.input, args.columns) if args.input else random_points(args.n, args.seed)
        xy, row_of = distinct_points(rows)
        n = len(xy)
        start = time.perf_counter()
        edges, lengths = spanner(xy, args.t)
    except (InputError, ValueError) as err:  # the reader or lumo rejects the points
        print(refusal(PROG, source, err), file=sys.stderr)
        return 2
    g = graph(xy, edges, lengths)
    built = time.perf_counter()

    note = repeats_note(len(rows), n, numbers=True)
    if note:
        print(note)
    print(f"points: {n}  dimensions: {xy.shape[1]}  target stretch t = {args.t:g}  separation s = {s:.4f}")
    possible = max(n * (n - 1) // 2, 1)
    print(f"edges: {len(edges)}  edges per point: {len(edges) / n:.2f}  "
          f"({100 * len(edges) / possible:.1f}% of the {possible} possible edges)")
    if len(edges) >= possible / 2 and n > 2:
        print(f"note: t = {args.t:g} is tight; the spanner keeps most of the complete graph's edges")
    sources = sources_for(n, args.check, args.sources, args.seed)
    if sources is not None and len(sources) == 0:
        print(f"stretch: not measured (--no-check)  bound (s+4)/(s-4) = {stretch_bound(s):.4f}")
        print(f"time: graph {built - start:.2f} s")
        return 0
    worst, where = worst_stretch(xy, g, sources=sources)
    measured = time.perf_counter()
    at = f" (points {row_of[where[0]]} and {row_of[where[1]]})" if where else ""
    base = "every point" if sources is None else f"{len(sources)} random points"
    print(f"worst stretch: {worst:.4f}{at} from {base}  bound (s+4)/(s-4) = {stretch_bound(s):.4f}")
    print(f"time: graph {built - start:.2f} s, stretch measurement {measured - built:.2f} s")
    if worst > args.t:
        print(f"FAIL: worst stretch {worst:.6f} exceeds t = {args.t:g}", file=sys.stderr)
        return 1
    return 0

if __name__ == "__main__":
    sys.exit(main())
