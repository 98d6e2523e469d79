# SPDX-License-Identifier: MIT
"""Simulation, in one process, of the exact Euclidean minimum spanning tree over P partitions
(docs/distributed.md): what each machine would compute, what would travel, and how many rounds.

The points are cut into P cells by the fair-split rule (lumo.dask's cells, from a sample). Each
cell finds its own tree T_c = lumo.emst(points of c): every edge of the whole tree with both ends
in c is in T_c, so the whole tree is the tree of the union of the T_c and the cross-cell pairs.
Borůvka's rounds over that graph: each component's least outgoing edge, by (squared distance,
smaller index, larger index), is the least of (a) the T_c edges that leave it, found in each cell,
and (b) the nearest point of another component in another cell, asked of that cell only by the
points whose distance to its box is at most the component's best so far (a). The cells send
their points' questions and their components' best edges; a coordinator joins the components
and sends the new component of each.

Counted per round: the points asked of other cells (coordinates and index), the answers (index and
squared distance, more where the nearest answers lie in the asker's own component), and the
component records between the cells and the coordinator (only components that touch two cells or
ask another cell: the others are joined inside their cell). The tree is checked against
lumo.emst of all the points (edges and total weight). Results go to bench/RESULTS.md.

    PYTHONPATH=build .venv/bin/python bench/distributed_sim.py [--n 1000000] [--parts 4 8 16 32 64]
"""
import argparse
import datetime
import json
import os
import platform
import sys
import time

import numpy as np

import lumo
from lumo.dask import _Cells, _d2

import results_file

HERE = os.path.dirname(os.path.abspath(__file__))
INDEX, DISTANCE = 8, 8
FRAGMENTS = 64  # the most fragments a cell publishes the boxes of


def points(kind, n, seed=0):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((n, 2))
    centres = rng.uniform(-10, 10, (20, 2))
    return centres[rng.integers(0, 20, n)] + rng.normal(0.0, 1.0, (n, 2))


def first_per(group, *keys):
    """Positions of the least (keys...) row of each group."""
    order = np.lexsort(tuple(reversed(keys)) + (group,))
    g = group[order]
    keep = np.ones(len(g), bool)
    keep[1:] = g[1:] != g[:-1]
    return order[keep]


def components(n, a, b):
    """Labels 0.. of the components of the graph on n nodes with edges a-b (union-find by halving)."""
    parent = np.arange(n)
    a, b = np.asarray(a), np.asarray(b)
    while True:
        ra, rb = parent[a], parent[b]
        while True:  # path halving, vectorised
            na, nb = parent[ra], parent[rb]
            if np.array_equal(na, ra) and np.array_equal(nb, rb):
                break
            ra, rb = na, nb
        lo, hi = np.minimum(ra, rb), np.maximum(ra, rb)
        moving = lo != hi
        if not moving.any():
            break
        np.minimum.at(parent, hi[moving], lo[moving])
    while True:
        nxt = parent[parent]
        if np.array_equal(nxt, parent):
            break
        parent = nxt
    return np.unique(parent, return_inverse=True)[1]


def simulate(x, parts, sample=None):
    n, d = x.shape
    step = max(1, n // (sample or 1000 * parts))
    cells = _Cells(x[::step], parts)
    cell = cells.assign(x)
    members = [np.flatnonzero(cell == c) for c in range(cells.count)]
    # Local trees: global (lo, hi, d2) of each T_c edge.
    lo, hi = [], []
    for rows in members:
        if len(rows) > 1:
            e, _ = lumo.emst(x[rows])
            e = rows[np.asarray(e)]
            lo.append(e.min(axis=1))
            hi.append(e.max(axis=1))
    lo, hi = np.concatenate(lo), np.concatenate(hi)
    w = _d2(x[lo], x[hi])
    # Each point's squared box distance to every other cell (the bound its questions are tested by).
    box = np.full((n, cells.count), np.inf)
    for c in range(cells.count):
        far = cell != c
        box[far, c] = cells.box_d2(x[far], c)
    nearest_other = box.min(axis=1)
    comp = np.arange(n)
    ghosts = np.zeros(0, np.int64)
    tree = []
    rounds = []
    while True:
        count = int(comp.max()) + 1
        if count == 1:
            break
        stats = {"asked": 0, "answers": 0, "records": 0, "ghosts": 0, "boxes": 0}
        # (a) T_c edges that leave a component: the least per component.
        live = comp[lo] != comp[hi]
        lo, hi, w = lo[live], hi[live], w[live]
        cand_c = np.concatenate([comp[lo], comp[hi]])
        cand = (np.concatenate([w, w]), np.concatenate([lo, lo]), np.concatenate([hi, hi]))
        beta = np.full(count, np.inf)
        if len(cand_c):
            at = first_per(cand_c, *cand)
            beta[cand_c[at]] = cand[0][at]
        # (b) Questions to other cells from points whose distance to them is within their
        # component's best.
        active = np.flatnonzero(nearest_other <= beta[comp])
        # A cell that holds few fragments (component by cell) publishes their boxes: a point asks
        # it only if the box of a fragment of another component lies within its bound.
        frag = comp * cells.count + cell
        order = np.argsort(frag, kind="stable")
        keys, starts = np.unique(frag[order], return_index=True)
        low = np.minimum.reduceat(x[order], starts, axis=0)
        high = np.maximum.reduceat(x[order], starts, axis=0)
        frag_comp, frag_cell = keys // cells.count, keys % cells.count
        per_cell = np.bincount(frag_cell, minlength=cells.count)
        q_p, q_c = [], []
        for c in range(cells.count):
            ask = active[box[active, c] <= beta[comp[active]]]
            if len(ask) and per_cell[c] <= FRAGMENTS:
                mine = np.flatnonzero(frag_cell == c)
                stats["boxes"] += len(mine)
                near = np.zeros(len(ask), bool)
                for f in mine:
                    gap = np.maximum(low[f] - x[ask], 0.0) + np.maximum(x[ask] - high[f], 0.0)
                    bound = np.zeros(len(ask))
                    for j in range(d):
                        bound = bound + gap[:, j] * gap[:, j]
                    near |= (bound <= beta[comp[ask]]) & (comp[ask] != frag_comp[f])
                ask = ask[near]
            q_p.append(ask)
            q_c.append(np.full(len(ask), c))
        q_p, q_c = np.concatenate(q_p), np.concatenate(q_c)
        stats["asked"] = len(q_p)
        # A point travels to a cell the first time it asks it; later rounds ask by its index.
        pair = q_p * cells.count + q_c
        stats["ghosts"] = int((~np.isin(pair, ghosts)).sum())
        ghosts = np.union1d(ghosts, pair)
        xl, xh, xw = [], [], []
        for c in range(cells.count):
            mine = q_p[q_c == c]
            if not len(mine):
                continue
            rows = members[c]
            k = 1
            pending = mine
            while len(pending):
                kk = min(k, len(rows))
                _, near = lumo.knn(x[rows], k=kk, queries=x[pending])
                near = rows[np.asarray(near)]
                d2 = _d2(x[pending][:, None, :], x[near])
                foreign = comp[near] != comp[pending][:, None]
                first = np.argmax(foreign, axis=1)
                has = foreign.any(axis=1)
                got = np.flatnonzero(has)
                # A cell answers with its nearest point of another component (the search of the
                # nearest foreign point, one answer); here the k nearest stand in for that search.
                stats["answers"] += int((d2[got, first[got]] <= beta[comp[pending[got]]]).sum())
                j = near[got, first[got]]
                p = pending[got]
                xl.append(np.minimum(p, j))
                xh.append(np.maximum(p, j))
                xw.append(d2[got, first[got]])
                # Still unanswered: all k in the asker's component, the k-th within its best.
                more = ~has & (d2[:, -1] <= beta[comp[pending]]) & (kk < len(rows))
                pending = pending[more]
                k *= 4
                if k > 16 and len(pending):  # deep inside a component: search the cell's others
                    for own in np.unique(comp[pending]):
                        asking = pending[comp[pending] == own]
                        others = rows[comp[rows] != own]
                        if not len(others):
                            continue
                        _, near = lumo.knn(x[others], k=1, queries=x[asking])
                        j = others[np.asarray(near)[:, 0]]
                        d2 = _d2(x[asking], x[j])
                        xl.append(np.minimum(asking, j))
                        xh.append(np.maximum(asking, j))
                        xw.append(d2)
                        stats["answers"] += int((d2 <= beta[own]).sum())
                    break
        if xl:
            xl, xh, xw = np.concatenate(xl), np.concatenate(xh), np.concatenate(xw)
            cand_c = np.concatenate([cand_c, comp[xl], comp[xh]])
            cand = tuple(np.concatenate([a, b, b]) for a, b in zip(cand, (xw, xl, xh)))
        at = first_per(cand_c, *cand)
        chosen = np.unique(np.stack([cand[1][at], cand[2][at], cand[0][at].view(np.int64)], axis=1), axis=0)
        # Components the coordinator hears of: those in two cells or that asked another cell.
        spans = np.zeros(count, np.int64)
        frag = np.unique(comp * cells.count + cell)
        np.add.at(spans, frag // cells.count, 1)
        heard = spans > 1
        heard[comp[active]] = True
        stats["records"] += int(spans[heard].sum())
        stats["components"] = count
        tree.append(chosen)
        comp = components(count, comp[chosen[:, 0]], comp[chosen[:, 1]])[comp]
        rounds.append(stats)
    tree = np.concatenate(tree)
    tree = tree[np.lexsort((tree[:, 1], tree[:, 0]))]
    return tree, rounds, cells.count


def check(x, tree):
    edges, weights = lumo.emst(x)
    edges = np.sort(np.asarray(edges), axis=1)
    edges = edges[np.lexsort((edges[:, 1], edges[:, 0]))]
    same = np.array_equal(edges, tree[:, :2])
    total = float(np.sqrt(tree[:, 2].view(np.float64)).sum())
    return same, total, float(np.sum(weights))


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1000000)
    parser.add_argument("--parts", type=int, nargs="+", default=[4, 8, 16, 32, 64])
    parser.add_argument("--kinds", nargs="+", default=["uniform", "blobs"])
    parser.add_argument("--no-results", action="store_true", help="print only; leave bench/RESULTS.md alone")
    args = parser.parse_args(argv)
    started = datetime.datetime.now()
    rows = []
    for kind in args.kinds:
        x = points(kind, args.n)
        for parts in args.parts:
            t = time.perf_counter()
            tree, rounds, count = simulate(x, parts)
            seconds = time.perf_counter() - t
            same, total, want = check(x, tree)
            asked = sum(r["asked"] for r in rounds)
            ghosts = sum(r["ghosts"] for r in rounds)
            boxes = sum(r["boxes"] for r in rounds)
            answers = sum(r["answers"] for r in rounds)
            records = sum(r["records"] for r in rounds)
            row = {"set": kind, "n": args.n, "P": count, "rounds": len(rounds), "ghosts": ghosts, "asked": asked,
                   "answers": answers, "records": records,
                   "bytes": ghosts * (2 * DISTANCE + INDEX) + answers * (2 * INDEX + DISTANCE)
                   + records * (3 * INDEX + DISTANCE) + boxes * (2 * x.shape[1] * DISTANCE + INDEX),
                   "boxes": boxes, "same": same, "weight": total, "emst": want,
                   "seconds": seconds, "per_round": [r["asked"] for r in rounds]}
            rows.append(row)
            print(json.dumps(row), flush=True)
    text = [f"## Distributed EMST, simulated ({started:%Y-%m-%d}, {platform.machine()}, one process)", "",
            f"`bench/distributed_sim.py` at n = {args.n:,} 2-D points: Borůvka's rounds over P fair-split cells "
            "(docs/distributed.md). Traffic beyond moving each point to its cell once (16 bytes a point): "
            "the points sent to other cells (once each, 24 bytes: a cell keeps the copies, and knows their "
            "components and bounds from the records, so that asking again costs nothing more), the answers (two "
            "indices and a distance) and the component records to and from the coordinator (32 bytes). Questions "
            "counts each (point, cell) asked in each round. The tree equals lumo.emst's in every row.", "",
            "| points | P | rounds | points sent (% of n) | questions | answers | component records "
            "| bytes (% of the points' 16n) | same tree as lumo.emst | simulation s |",
            "|---|---:|---:|---:|---:|---:|---:|---:|:-:|---:|"]
    for r in rows:
        text.append(f"| {r['set']} | {r['P']} | {r['rounds']} | {r['ghosts']:,} ({100 * r['ghosts'] / r['n']:.2f}%) "
                    f"| {r['asked']:,} | {r['answers']:,} | {r['records']:,} | {r['bytes'] / 2**20:.1f} MiB "
                    f"({100 * r['bytes'] / (16 * r['n']):.1f}%) | {'yes' if r['same'] else 'NO'} "
                    f"| {r['seconds']:.1f} |")
    text.append("")
    print("\n".join(text))
    if not args.no_results:
        results_file.put(os.path.join(HERE, "RESULTS.md"), "\n".join(text) + "\n")
    return 0 if all(r["same"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
