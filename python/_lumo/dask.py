# SPDX-License-Identifier: MIT
"""lumo on Dask arrays: exact k nearest neighbours and DBSCAN of points spread over a cluster,
and the prediction and soft clustering of a fitted lumo.HDBSCAN over chunks of new points.

Every result equals, bit for bit, the single-machine call on the computed array. The points
are cut into cells by the fair-split rule (each cut halves the box of a sample of the points
across its longest side), each cell is worked on by lumo's own functions where it lies, and
only what crosses a cell's boundary travels: the points whose k-th neighbour ball meets other
cells (kNN), the points within eps of a cell (DBSCAN), and one union-find over the clusters
that meet at the boundaries, on the client. Runs on the current ``dask.distributed`` client if
there is one, else on Dask's default scheduler.
"""

import operator

import numpy

import lumo

from ._cells import (_Cells, _asked, _asks, _bucket, _dbscan_cell, _dbscan_core, _join, _join_clusters,
                     _knn_answer, _knn_cell, _knn_merge, _piece, _queries, _relabel, _summary)

try:
    import dask
    import dask.array as da
except ImportError:
    raise ImportError("lumo.dask needs Dask: pip install dask[distributed]") from None

__all__ = ["approximate_predict", "dbscan", "knn", "membership_vector"]



def _client():
    """The current dask.distributed client, or None (no distributed, or no client made)."""
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _ship(value):
    """value as a task argument that each worker receives once: scattered to every worker of the
    current client, else one task of the graph that the default scheduler computes once."""
    client = _client()
    if client is not None:
        return client.scatter(value, broadcast=True, hash=False)
    return dask.delayed(value, pure=True)


def _rows(points, name="points"):
    """points as a Dask array of (n, d) float64 chunks that split the rows only."""
    if not isinstance(points, da.Array):
        points = numpy.asarray(points)
        points = da.from_array(points, chunks=(max(1, min(len(points), 1 << 20)), -1) if points.ndim == 2 else -1)
    if points.ndim != 2:
        raise ValueError(f"{name} must be a 2-d array, got {points.ndim} dimensions")
    return points.rechunk({1: -1}).astype(numpy.float64)


def _split(pairs, chunks, widths, dtypes):
    """The fields of a Dask array whose blocks are tuples, each as a Dask array of its own."""
    return tuple(pairs.map_blocks(operator.itemgetter(f), dtype=dtype,
                                  chunks=(chunks, (width,)) if width else (chunks,),
                                  meta=numpy.empty((0, width) if width else (0,), dtype))
                 for f, (width, dtype) in enumerate(zip(widths, dtypes)))


# Prediction over chunks of new points ----------------------------------------------------------------------------


def _check_model(model):
    if not isinstance(model, lumo.HDBSCAN):
        raise TypeError(f"model must be a fitted lumo.HDBSCAN, got {type(model).__name__}")
    model._fitted("lumo.dask")


def _predict_block(block, shipped):
    from ._hdbscan import _predictions

    model, prediction = shipped
    # The worker keeps one copy of the model for all its chunks: its prediction data is
    # registered on the first one.
    if _predictions.get(model) is None:
        _predictions[model] = prediction
    return model.approximate_predict(block)


def approximate_predict(model, X):
    """``model.approximate_predict`` of a fitted lumo.HDBSCAN over the chunks of a Dask array X.

    The model, with the prediction data its first prediction finds (the fitted points' core
    distances, found here once), is sent to each worker once; each chunk of X is predicted
    where it lies. Returns (labels, probabilities), Dask arrays of int64 and float64 with X's
    row chunks, equal to ``model.approximate_predict(X.compute())``.
    """
    _check_model(model)
    X = _rows(X, "X")
    from ._hdbscan import _predictions

    prediction = _predictions.get(model)
    if prediction is None or prediction[0] is not model.labels_:  # found once, here
        prediction = _predictions[model] = (model.labels_, model._prediction_data())
    shipped = _ship((model, prediction))
    pairs = X.map_blocks(_predict_block, shipped, dtype=numpy.float64, chunks=(X.chunks[0],), drop_axis=1)
    return _split(pairs, X.chunks[0], (0, 0), (numpy.int64, numpy.float64))


def _membership_block(block, model, top):
    from ._soft import membership_vector

    return membership_vector(model, block, top=top)


def membership_vector(model, X, top=None):
    """``lumo.membership_vector(model, X, top)`` of a fitted lumo.HDBSCAN over the chunks of a
    Dask array X: the soft cluster memberships of the new points.

    The model, with its soft-clustering tree and core distances (found here once), is sent to
    each worker once; each chunk of X is worked on where it lies. Returns a Dask array (m, number
    of clusters), or with ``top=k`` the pair (columns, probabilities) of (m, k) Dask arrays, with
    X's row chunks, equal to the single-machine call.
    """
    from ._soft import _tree, _core_distances

    _check_model(model)
    X = _rows(X, "X")
    params = model._fit_params
    samples = (params["min_cluster_size"] if params["min_samples"] is None else params["min_samples"]) - 1
    tree = _tree(model)
    _core_distances(model, max(samples, 1), params["workers"])
    shipped = _ship(model)
    if top:
        pairs = X.map_blocks(_membership_block, shipped, top, dtype=numpy.float64, chunks=(X.chunks[0], (top,)))
        return _split(pairs, X.chunks[0], (top, top), (numpy.int64, numpy.float64))
    width = len(tree.selected)
    return X.map_blocks(_membership_block, shipped, None, dtype=numpy.float64, chunks=(X.chunks[0], (width,)))


def _knn_block(block, points, k, workers):
    if not len(block):
        return numpy.zeros((0, k)), numpy.zeros((0, k), dtype=numpy.int64)
    return lumo.knn(points, k=k, queries=block, workers=workers)


# Cells: the fair-split partition of space ------------------------------------------------------------------------


def _cells_of(points, cells, sample_size):
    """The cells cut from about sample_size evenly spaced rows of the Dask array points."""
    n = points.shape[0]
    step = max(1, n // max(sample_size, 1))
    sample = numpy.asarray(points[::step].compute(), dtype=numpy.float64)
    return _Cells(sample, cells)


def _default_cells(points):
    client = _client()
    workers = len(client.nthreads()) if client is not None else 1
    return max(2 * workers, len(points.chunks[0]))


def _pieces(buckets, cells, part):
    """Per cell, the delayed (rows, points, cell) that the chunks' buckets hold for it."""
    piece = dask.delayed(_piece, pure=True)
    joined = dask.delayed(_join, pure=True)
    return [joined([piece(b, part, c) for b in buckets]) for c in range(cells.count)]


def _bucketed(points, cells, eps):
    offsets = numpy.concatenate([[0], numpy.cumsum(points.chunks[0])])
    bucket = dask.delayed(_bucket, pure=True)
    blocks = points.to_delayed().ravel()
    return [bucket(b, int(o), cells, eps) for b, o in zip(blocks, offsets)]


def _assemble(chunks, per_cell, fields, widths, dtypes):
    """Dask arrays in row order from per-cell results (rows ascending, then the fields)."""
    offsets = numpy.concatenate([[0], numpy.cumsum(chunks)])

    def gather(parts, lo, hi, f, width, dtype):
        out = numpy.empty((hi - lo, width) if width else (hi - lo,), dtype=dtype)  # each row is in one cell
        for part in parts:
            rows = part[0]
            a, b = numpy.searchsorted(rows, [lo, hi])
            out[rows[a:b] - lo] = part[f][a:b]
        return out

    gather = dask.delayed(gather, pure=True)
    result = []
    for f, width, dtype in zip(fields, widths, dtypes):
        blocks = [da.from_delayed(gather(per_cell, int(lo), int(hi), f, width, dtype),
                                  shape=(int(hi - lo), width) if width else (int(hi - lo),), dtype=dtype)
                  for lo, hi in zip(offsets[:-1], offsets[1:])]
        result.append(da.concatenate(blocks) if blocks else da.zeros((0, width) if width else (0,), dtype=dtype))
    # Persisted while the cells' results are held here: arrays made from persisted parts keep
    # their keys but not the parts, which the scheduler would otherwise release.
    return dask.persist(*result)


# Exact k nearest neighbours --------------------------------------------------------------------------------------


def _knn_points(points, k, cells, sample_size, workers):
    n = points.shape[0]
    if isinstance(k, bool) or not isinstance(k, (int, numpy.integer)):
        raise TypeError(f"k must be an int, got {type(k).__name__}")
    if k < 1 or k > n - 1:
        raise ValueError(f"k must be between 1 and the number of points less one ({n - 1}), got {k}")
    cells = _cells_of(points, cells or _default_cells(points), sample_size)
    buckets = _bucketed(points, cells, None)
    homes = dask.persist(*_pieces(buckets, cells, 0))
    cell_task = dask.delayed(_knn_cell, pure=True)
    locals_ = dask.persist(*[cell_task(homes[c], cells, c, k, workers) for c in range(cells.count)])
    asks = dask.compute(*[dask.delayed(_asks, pure=True)(t) for t in locals_])
    # Each cell answers the questions of all the others in one search.
    asked = {(c, other): dask.delayed(_asked, pure=True)(locals_[c], other)
             for c in range(cells.count) for other in sorted(asks[c])}
    answers = {}
    for other in range(cells.count):
        askers = [c for c in range(cells.count) if other in asks[c]]
        if askers:
            queries = [dask.delayed(_queries, pure=True)(locals_[c], asked[c, other]) for c in askers]
            found = dask.delayed(_knn_answer, pure=True)(homes[other], queries, k, workers)
            for at, c in enumerate(askers):
                answers[c, other] = dask.delayed(operator.getitem, pure=True)(found, at)
    merge = dask.delayed(_knn_merge, pure=True)
    merged = [merge(locals_[c], [asked[c, o] for o in sorted(asks[c])], [answers[c, o] for o in sorted(asks[c])], k)
              for c in range(cells.count)]
    return _assemble(points.chunks[0], merged, (1, 2), (k, k), (numpy.float64, numpy.int64))


def knn(points, k=1, queries=None, cells=None, sample_size=None, workers=1):
    """The exact k nearest neighbours of Dask arrays: equal to ``lumo.knn`` on the computed arrays.

    With queries (an (m, d) Dask array), points is an (n, d) array that fits in memory: it is
    sent to each worker once and each chunk of queries is searched where it lies. Without, the
    k nearest other points of every row of the Dask array points: the rows are cut into `cells`
    cells (by default twice the client's workers or the number of chunks, whichever is more)
    along cuts through the middle of a sample of `sample_size` rows (by default 1000 per cell);
    each cell's points search their own cell with lumo.knn, then only the points whose k-th
    nearest distance reaches past another cell's box ask that cell, and the answers merge by
    (squared distance, row). Either way, rows ascend by (squared distance, index), ties going to
    the smaller index, with indices the global rows of points. Returns (distances, indices),
    (m, k) Dask arrays of float64 and int64 with the row chunks of queries (or points). workers
    is the threads of each lumo call on a worker.
    """
    if queries is not None:
        if isinstance(points, da.Array):
            points = points.compute()
        points = lumo._points(points)
        queries = _rows(queries, "queries")
        lumo.knn(points, k=k, queries=points[:1], workers=workers)  # checks k here
        pairs = queries.map_blocks(_knn_block, _ship(points), k, workers, dtype=numpy.float64,
                                   chunks=(queries.chunks[0], (k,)))
        return _split(pairs, queries.chunks[0], (k, k), (numpy.float64, numpy.int64))
    points = _rows(points)
    cells = cells or _default_cells(points)
    return _knn_points(points, k, cells, sample_size or 1000 * cells, workers)


# Exact DBSCAN ----------------------------------------------------------------------------------------------------


def dbscan(points, eps, min_samples=5, cells=None, sample_size=None, workers=1):
    """DBSCAN of the rows of a Dask array: equal to ``lumo.dbscan(points.compute(), eps, min_samples)``.

    The rows are cut into cells as for knn; each cell gets the points within eps of its box (its
    halo) and decides the core points of its own with their whole neighbourhood; the clusters of
    the core points of each cell and its halo are joined across cells through the core points
    the halos share, by a union-find on the client; a border point joins the cluster of its
    nearest core point within eps (ties to the smaller index), as lumo.dbscan does; clusters are
    numbered by their smallest core point. Returns (labels, core), Dask arrays of int64 and bool
    with the row chunks of points. workers is the threads of each lumo call on a worker.
    """
    points = _rows(points)
    eps = float(eps)
    if not eps >= 0.0 or eps == numpy.inf:
        raise ValueError(f"eps must be finite and at least 0, got {eps}")
    if isinstance(min_samples, bool) or not isinstance(min_samples, (int, numpy.integer)) or min_samples < 1:
        raise ValueError(f"min_samples must be an int of at least 1, got {min_samples!r}")
    cells = cells or _default_cells(points)
    cells = _cells_of(points, cells, sample_size or 1000 * cells)
    buckets = _bucketed(points, cells, eps)
    both = dask.persist(*_pieces(buckets, cells, 0), *_pieces(buckets, cells, 1))
    homes, halos = both[:cells.count], both[cells.count:]
    core_task = dask.delayed(_dbscan_core, pure=True)
    core_of = dask.persist(*[core_task(homes[c], halos[c], cells, c, eps, min_samples, workers)
                             for c in range(cells.count)])
    cell_task = dask.delayed(_dbscan_cell, pure=True)
    found = dask.persist(*[cell_task(homes[c], halos[c], list(core_of), cells, c, eps, workers)
                           for c in range(cells.count)])
    summaries = dask.compute(*[dask.delayed(_summary, pure=True)(t) for t in found])
    labels = _join_clusters(summaries)
    final = [dask.delayed(_relabel, pure=True)(found[c], labels[c]) for c in range(cells.count)]
    return _assemble(points.chunks[0], final, (1, 2), (0, 0), (numpy.int64, bool))
