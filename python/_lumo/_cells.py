# SPDX-License-Identifier: MIT
"""The work lumo.dask hands to the cells, in NumPy and lumo alone (no Dask here): the fair-split
cells, a chunk's rows bucketed by cell, each cell's kNN and DBSCAN, and the merges on the client."""

import numpy

import lumo

_NO_INDEX = numpy.iinfo(numpy.int64).max  # sorts after every real index in a (d2, index) merge


class _Cells:
    """A partition of space into boxes (sides may be infinite), cut from a sample of the points:
    the cell with the most sample points is split through the middle of its sample's bounding
    box across its longest side (the lowest such coordinate), until there are `count` cells or
    none can be split. A point lies in the left part when its coordinate is below the cut."""

    def __init__(self, sample, count):
        d = sample.shape[1]
        self.nodes = []  # (coordinate, cut, left, right); a child < 0 is the cell ~child
        low = [numpy.full(d, -numpy.inf)]
        high = [numpy.full(d, numpy.inf)]
        members = [numpy.arange(len(sample))]
        where = [None]  # (node, side) that points to each cell
        final = [False]
        while len(members) < count:
            open_ = [c for c in range(len(members)) if not final[c]]
            if not open_:
                break
            c = max(open_, key=lambda c: (len(members[c]), -c))
            part = sample[members[c]]
            if len(part) < 2:
                final[c] = True
                continue
            lo, hi = part.min(axis=0), part.max(axis=0)
            axis = int(numpy.argmax(hi - lo))
            if not hi[axis] > lo[axis]:
                final[c] = True
                continue
            cut = lo[axis] + (hi[axis] - lo[axis]) / 2
            if not cut > lo[axis]:
                cut = hi[axis]
            left = part[:, axis] < cut
            node = len(self.nodes)
            self.nodes.append([axis, cut, ~c, ~len(members)])
            if where[c] is not None:
                self.nodes[where[c][0]][where[c][1]] = node
            low.append(low[c].copy())
            high.append(high[c].copy())
            high[c][axis] = cut
            low[-1][axis] = cut
            members.append(members[c][~left])
            members[c] = members[c][left]
            where[c] = (node, 2)
            where.append((node, 3))
            final.append(False)
        self.count = len(members)
        self.low = numpy.array(low)
        self.high = numpy.array(high)

    def assign(self, x):
        """The cell of each row of x."""
        cell = numpy.zeros(len(x), dtype=numpy.int64)
        if not self.nodes:
            return cell
        stack = [(0, numpy.arange(len(x)))]
        while stack:
            node, rows = stack.pop()
            axis, cut, left, right = self.nodes[node]
            below = x[rows, axis] < cut
            for child, part in ((left, rows[below]), (right, rows[~below])):
                if child < 0:
                    cell[part] = ~child
                elif len(part):
                    stack.append((child, part))
        return cell

    def box_d2(self, x, c):
        """A lower bound of the squared distance from each row of x to every point of cell c, in
        the arithmetic of lumo's box bounds: for a point p of the cell, each gap is rounded from
        a difference no larger than p's, so the bound never exceeds the squared distance to p as
        lumo computes it."""
        total = numpy.zeros(len(x))
        for j in range(x.shape[1]):
            gap = numpy.maximum(self.low[c, j] - x[:, j], 0.0) + numpy.maximum(x[:, j] - self.high[c, j], 0.0)
            total = total + gap * gap
        return total


def _d2(a, b):
    """Squared distances between rows of a and b as lumo computes them: summed over the
    coordinates in order."""
    total = numpy.zeros(a.shape[:-1])
    for j in range(a.shape[-1]):
        diff = a[..., j] - b[..., j]
        total = total + diff * diff
    return total


def _bucket(block, offset, cells, eps):
    """One chunk's rows by home cell, (global rows, points, cell) per cell, and, with eps, by the
    cells whose halo they are in (within eps of the cell's box, not in it)."""
    x = lumo._points(block) if len(block) else numpy.zeros((0, block.shape[1]))
    cell = cells.assign(x)
    rows = numpy.arange(offset, offset + len(x), dtype=numpy.int64)
    order = numpy.argsort(cell, kind="stable")
    bounds = numpy.searchsorted(cell[order], numpy.arange(cells.count + 1))
    home = [(rows[order[a:b]], x[order[a:b]], cell[order[a:b]]) for a, b in zip(bounds[:-1], bounds[1:])]
    halo = None
    if eps is not None:
        halo = []
        for c in range(cells.count):
            near = numpy.flatnonzero((cells.box_d2(x, c) <= eps * eps) & (cell != c))
            halo.append((rows[near], x[near], cell[near]))
    return home, halo


def _join(pieces):
    """The pieces (rows, points, cell) of one cell from every chunk, ascending by row."""
    return tuple(numpy.concatenate(part) for part in zip(*pieces))


def _piece(bucket, part, c):
    return bucket[part][c]


def _knn_cell(home, cells, c, k, workers):
    """Each point's k nearest in its own cell (local positions), ascending by (squared distance,
    row), and which of its points each other cell must answer for: those whose k-th nearest
    distance reaches the other cell's box."""
    rows, x, _ = home
    m = len(rows)
    own = min(k, m - 1)
    if own == k:
        d, near = lumo.knn(x, k=k, workers=workers)
        reach = _d2(x, x[near[:, -1]])
    else:  # fewer than k + 1 points: every point asks the cells its whole space reaches
        d = numpy.full((m, k), numpy.inf)
        near = numpy.full((m, k), -1, dtype=numpy.int64)
        if own > 0:
            d[:, :own], near[:, :own] = lumo.knn(x, k=own, workers=workers)
        reach = numpy.full(m, numpy.inf)
    asks = {}
    for other in range(cells.count):
        if other != c:
            asked = numpy.flatnonzero(cells.box_d2(x, other) <= reach)
            if len(asked):
                asks[other] = asked
    return rows, x, d, near, asks


def _asks(local):
    return {other: len(asked) for other, asked in local[4].items()}


def _asked(local, other):
    return local[4][other]


def _queries(local, asked):
    return local[1][asked]


def _knn_answer(home, queries, k, workers):
    """The k nearest points of cell `home` to the query points of each asking cell, one search of
    them all: per asking cell, (distances, rows, d2)."""
    rows, x, _ = home
    sizes = numpy.cumsum([len(q) for q in queries])[:-1]
    queries = numpy.concatenate(queries)
    dist, near = lumo.knn(x, k=min(k, len(rows)), queries=queries, workers=workers)
    d2 = _d2(queries[:, None, :], x[near])
    return list(zip(numpy.split(dist, sizes), numpy.split(rows[near], sizes), numpy.split(d2, sizes)))


def _knn_merge(local, asked_of, answers, k):
    """The cell's rows with their k nearest over all cells: the local ones merged with the
    answers of the other cells by (squared distance, row)."""
    rows, x, d, near, _ = local
    j = numpy.where(near >= 0, rows[near], _NO_INDEX)
    if answers:
        asked = numpy.unique(numpy.concatenate(asked_of))
        mine = near[asked]
        d2 = numpy.where(mine >= 0, _d2(x[asked][:, None, :], x[mine]), numpy.inf)
        parts = [(numpy.repeat(asked, k), d[asked].ravel(), j[asked].ravel(), d2.ravel())]
        for who, (ad, aj, ad2) in zip(asked_of, answers):
            parts.append((numpy.repeat(who, ad.shape[1]), ad.ravel(), aj.ravel(), ad2.ravel()))
        at, cd, cj, cd2 = (numpy.concatenate(p) for p in zip(*parts))
        order = numpy.lexsort((cj, cd2, at))
        start = numpy.searchsorted(at[order], asked)
        pick = order[start[:, None] + numpy.arange(k)]
        d = d.copy()
        d[asked] = cd[pick]
        j[asked] = cj[pick]
    return rows, d, j


def _dbscan_core(home, halo, cells, c, eps, min_samples, workers):
    """The core points of cell c (each point's count within eps, the halo included), and for
    every other cell the core flags of the points of c in that cell's halo."""
    rows, x, _ = home
    core = numpy.zeros(len(rows), dtype=bool)
    if len(rows):
        both = numpy.concatenate([x, halo[1]])
        order = numpy.argsort(numpy.concatenate([rows, halo[0]]), kind="stable")
        flags = numpy.empty(len(order), dtype=bool)
        flags[order] = lumo.dbscan(both[order], eps, min_samples, workers=workers)[1]
        core = flags[:len(rows)]
    shared = [core[(cells.box_d2(x, other) <= eps * eps)] if other != c else None for other in range(cells.count)]
    return core, shared


def _dbscan_cell(home, halo, core_of, cells, c, eps, workers):
    """The clusters of cell c: the components of its core points and the halo's (each home core
    point with its component), border points to the component of their nearest core point
    within eps, and what the client joins across cells."""
    rows, x, _ = home
    hrows, hx, hcell = halo
    core = core_of[c][0]
    hcore = numpy.zeros(len(hrows), dtype=bool)
    for other in range(cells.count):
        if other != c:
            hcore[hcell == other] = core_of[other][1][c]
    # Core points of home and halo together, ascending by row, so that the smallest index wins ties.
    crows = numpy.concatenate([rows[core], hrows[hcore]])
    cx = numpy.concatenate([x[core], hx[hcore]])
    order = numpy.argsort(crows, kind="stable")
    crows, cx = crows[order], cx[order]
    label = numpy.full(len(rows), -1, dtype=numpy.int64)
    if len(crows):
        component = numpy.asarray(lumo.dbscan(cx, eps, 1, workers=workers)[0])
        count = int(component.max()) + 1
        smallest = numpy.full(count, _NO_INDEX, dtype=numpy.int64)
        numpy.minimum.at(smallest, component, crows)
        label[core] = component[numpy.searchsorted(crows, rows[core])]
        border = numpy.flatnonzero(~core)
        if len(border):
            _, near = lumo.knn(cx, k=1, queries=x[border], workers=workers)
            near = near[:, 0]
            within = _d2(x[border], cx[near]) <= eps * eps
            label[border[within]] = component[near[within]]
        in_halo = numpy.zeros(len(rows), dtype=bool)
        for other in range(cells.count):
            if other != c:
                in_halo |= cells.box_d2(x, other) <= eps * eps
        shared = core & in_halo
        links = numpy.isin(crows, hrows[hcore], assume_unique=True)
        joins = ((rows[shared], label[shared]), (crows[links], component[links]))
    else:
        smallest = numpy.zeros(0, dtype=numpy.int64)
        empty = numpy.zeros(0, dtype=numpy.int64)
        joins = ((empty, empty), (empty, empty))
    return rows, label, core, smallest, joins


def _summary(found):
    return found[3], found[4]


def _join_clusters(summaries):
    """Per cell, the global label of each of its components: components that share a core point
    are one cluster, numbered by its smallest core point (the union-find over the cells)."""
    offsets = numpy.concatenate([[0], numpy.cumsum([len(s[0]) for s in summaries])])
    smallest = numpy.concatenate([s[0] for s in summaries]) if len(summaries) else numpy.zeros(0, numpy.int64)
    home_rows = numpy.concatenate([s[1][0][0] for s in summaries])
    home_node = numpy.concatenate([s[1][0][1] + offsets[c] for c, s in enumerate(summaries)])
    order = numpy.argsort(home_rows)
    home_rows, home_node = home_rows[order], home_node[order]
    link_rows = numpy.concatenate([s[1][1][0] for s in summaries])
    link_node = numpy.concatenate([s[1][1][1] + offsets[c] for c, s in enumerate(summaries)])
    a = link_node
    b = home_node[numpy.searchsorted(home_rows, link_rows)]
    # A union-find over the components, one union per pair of components that share core points.
    parent = list(range(len(smallest)))

    def find(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i, j in numpy.unique(numpy.stack([a, b], axis=1), axis=0).tolist():
        i, j = find(i), find(j)
        if i != j:
            parent[max(i, j)] = min(i, j)
    root = numpy.array(parent, dtype=numpy.int64)
    while not numpy.array_equal(root[root], root):
        root = root[root]
    # Each cluster goes by the least smallest core point of its components.
    least = numpy.full(len(smallest), _NO_INDEX, dtype=numpy.int64)
    numpy.minimum.at(least, root, smallest)
    key = least[root]
    label = numpy.searchsorted(numpy.unique(key), key)
    return [label[offsets[c]:offsets[c + 1]] for c in range(len(summaries))]


def _relabel(found, to):
    rows, label, core = found[:3]
    return rows, (numpy.where(label >= 0, to[numpy.maximum(label, 0)], -1) if len(to) else label), core
