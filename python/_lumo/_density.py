# SPDX-License-Identifier: MIT
"""DBSCAN and radius neighbours: lumo.dbscan, lumo.DBSCAN, lumo.radius_neighbors, and the
neighbour graphs lumo.knn_graph and lumo.radius_graph in scikit-learn's layout."""

import numbers

import numpy

import lumo

from ._estimator import Estimator


def dbscan(points, eps, min_samples=5, workers=1, metric="euclidean", sample_weight=None):
    """DBSCAN of an (n, d) array of points: (labels, core).

    scikit-learn's meanings: a point is core when at least min_samples points (itself included)
    lie within eps of it; clusters are the components of the core points joined within eps; a
    point that is not core but lies within eps of a core point is a border point. A border point
    joins the cluster of its nearest core point (ties to the smaller index), so that the labels
    depend on the set of points alone, not on their order. Clusters are numbered by their
    smallest core point, as scikit-learn numbers them: core points and noise get exactly
    scikit-learn's labels. "Within eps" is the squared distance, summed over the coordinates in
    order in doubles, at most eps * eps.

    No neighbourhood is ever stored: the memory is a few dozen bytes per point whatever eps is,
    and large eps cost little more than small ones (whole nodes of the kd-tree are counted at
    once where they lie within eps).

    Parameters
    ----------
    points : array_like, shape (n, d)
        As for lumo.emst; rows need not be distinct. With metric="precomputed", the (n, n)
        matrix of the points' distances instead (as lumo.knn takes it).
    eps : float, or a sequence of floats
        The radius, finite and at least 0, in the metric's units. Given several, the labels at
        each of them come from one fit (the mutual-reachability tree of min_samples holds
        DBSCAN's core partition for every eps): a list of (labels, core), one per eps, each equal
        to a call with that eps (with sample_weight, one call per eps).
    min_samples : int, optional
        At least 1 (default 5).
    workers : int, optional
        Threads to use: a positive count, or -1 for every core (default 1); the result is the same.
    metric : {"euclidean", "cosine", "haversine", "precomputed"}, optional
        "cosine" and "haversine" (rows of latitude, longitude in radians) cluster the points
        mapped to unit vectors or to the unit sphere, where within eps is a squared chord of at
        most 2 * eps (cosine) or (2 sin(eps / 2))**2 (haversine; every angle is within an eps
        of pi or more): the labels of lumo.dbscan on the mapped points at that radius. Rows
        without a direction (cosine) or with a latitude outside [-pi/2, pi/2] raise ValueError.
        "precomputed": within eps is an entry of the matrix at most eps.
    sample_weight : array_like, shape (n,), optional
        Finite, non-negative weights (scikit-learn's sample_weight, whose negative weights lumo
        refuses): a point is core when the weights of the points within eps, its own included,
        add up to at least min_samples, summed in doubles. With whole weights, the labels and
        core points are those of each row repeated that many times. A point of weight 0 adds to
        no count, its own neither, and is core, border or noise by the others' weights.

    Returns
    -------
    labels : numpy.ndarray of int64, shape (n,)
        -1 for noise.
    core : numpy.ndarray of bool, shape (n,)
        The core points.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> pts = np.array([[0.0], [0.5], [1.0], [1.4], [5.0], [5.5], [6.0], [9.0]])
    >>> labels, core = lumo.dbscan(pts, eps=0.6, min_samples=3)
    >>> labels.tolist(), core.tolist()
    ([0, 0, 0, 0, 1, 1, 1, -1], [False, True, True, False, False, True, False, False])
    >>> [l.tolist() for l, _ in lumo.dbscan(pts, eps=[0.6, 3.0], min_samples=3)]
    [[0, 0, 0, 0, 1, 1, 1, -1], [0, 0, 0, 0, 1, 1, 1, 1]]
    >>> lumo.dbscan(pts, eps=0.6, min_samples=3, sample_weight=[1, 1, 1, 1, 1, 1, 1, 3])[0].tolist()
    [0, 0, 0, 0, 1, 1, 1, 2]
    >>> lumo.dbscan([[1.0, 0.0], [2.0, 0.1], [0.0, 1.0]], eps=0.01, min_samples=2, metric="cosine")[0].tolist()
    [0, 0, -1]
    """
    if isinstance(eps, numbers.Real) or numpy.ndim(eps) == 0:
        return lumo._dbscan(points, eps, min_samples, workers, metric, sample_weight)
    if sample_weight is not None:
        return [lumo._dbscan(points, value, min_samples, workers, metric, sample_weight) for value in eps]
    return lumo._dbscan_many(points, list(eps), min_samples, workers, metric)


class DBSCAN(Estimator):
    """DBSCAN as an estimator in scikit-learn's conventions; the clustering of lumo.dbscan.

    fit keeps:

    - ``labels_``: int64 array (n,), -1 for noise
    - ``core_sample_indices_``: int64 array, the indices of the core points, ascending
    - ``components_``: float64 array, those points' rows (with metric="precomputed", their rows
      of the matrix, as scikit-learn keeps them)

    ``relabel(eps)`` gives the labels at another eps from the same fit; its first call finds the
    mutual-reachability tree that holds them all, each later one costs a cut of it (with
    sample weights, each call clusters again). A fitted model keeps a copy of its points, and of
    its sample weights; with metric="precomputed", the matrix it was given, not a copy.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> pts = np.array([[0.0], [0.5], [1.0], [1.4], [5.0], [5.5], [6.0], [9.0]])
    >>> model = lumo.DBSCAN(eps=0.6, min_samples=3).fit(pts)
    >>> model.labels_.tolist(), model.core_sample_indices_.tolist()
    ([0, 0, 0, 0, 1, 1, 1, -1], [1, 2, 5])
    >>> model.relabel(3.0).tolist()
    [0, 0, 0, 0, 1, 1, 1, 1]
    >>> lumo.DBSCAN(eps=0.6, min_samples=4).fit(pts, sample_weight=[1, 2, 1, 1, 1, 1, 1, 1]).labels_.tolist()
    [0, 0, 0, 0, -1, -1, -1, -1]
    """

    _parameters = ("eps", "min_samples", "workers", "metric")
    _defaults = (0.5, 5, 1, "euclidean")

    def __init__(self, eps=0.5, min_samples=5, workers=1, metric="euclidean"):
        self.eps = eps
        self.min_samples = min_samples
        self.workers = workers
        self.metric = metric

    def fit(self, X, y=None, sample_weight=None):
        """Clusters the (n, d) points X (read as lumo.dbscan reads them; with metric="precomputed"
        the (n, n) matrix of their distances), each weighing its sample_weight if given; y is
        ignored. Returns self."""
        if not isinstance(X, numpy.ndarray) and hasattr(X, "__array__"):
            X = numpy.asarray(X)
        points = X if self.metric == "precomputed" else lumo._points(X)
        labels, core = lumo._dbscan(points, self.eps, self.min_samples, self.workers, self.metric, sample_weight)
        self.labels_ = labels
        self.core_sample_indices_ = numpy.flatnonzero(core)
        self.components_ = numpy.asarray(points, dtype=numpy.float64)[self.core_sample_indices_]
        self.n_features_in_ = numpy.shape(points)[1]
        self._fitted_points = points
        self._sample_weight = None if sample_weight is None else numpy.array(sample_weight, dtype=numpy.float64)
        self._fit_params = self.get_params()
        self._levels = None
        return self

    def relabel(self, eps):
        """The labels (int64 array) at another eps, as fit with that eps would give them."""
        self._fitted("relabel")
        params = self._fit_params
        metric = params.get("metric", "euclidean")  # models pickled before metrics were Euclidean
        weights = getattr(self, "_sample_weight", None)
        if weights is not None:
            return lumo._dbscan(self._fitted_points, eps, params["min_samples"], params["workers"], metric, weights)[0]
        if self._levels is None:
            self._levels = lumo._dbscan_levels(self._fitted_points, params["min_samples"], params["workers"], metric)
        return lumo._dbscan_cut(*self._levels, eps, metric)[0]


def radius_neighbors(points, r, queries=None, workers=1, sort_results=False):
    """Every point (or query point) with the points within r of it, as compressed rows.

    Row i is ``indices[indptr[i]:indptr[i + 1]]`` with ``distances`` beside them: the points
    within r of point i, itself excluded (with queries: of query i, none excluded). "Within r"
    is the squared distance summed over the coordinates in order, in doubles, at most r * r
    (cKDTree's query_ball_point counts the same points); the distances are its square roots,
    bit for bit those knn gives. Equal rows are neighbours at distance 0. Rows ascend by index,
    or by (distance, index) with sort_results. The result is the same for every workers.

    Parameters
    ----------
    points : array_like, shape (n, d)
    r : float
        Finite and at least 0.
    queries : array_like, shape (m, d), optional
    workers : int, optional
    sort_results : bool, optional

    Returns
    -------
    indptr : numpy.ndarray of int64, shape (n + 1,) (or m + 1)
    indices : numpy.ndarray of int64
    distances : numpy.ndarray of float64

    Examples
    --------
    >>> import numpy as np, lumo
    >>> indptr, indices, distances = lumo.radius_neighbors(np.array([[0.0], [1.0], [3.0]]), r=2.0)
    >>> indptr.tolist(), indices.tolist(), distances.tolist()
    ([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0])
    """
    return lumo._radius_neighbors(points, r, queries, sort_results, workers)


def _csr(indptr, indices, distances, n, mode):
    try:
        from scipy.sparse import csr_matrix
    except ImportError:
        raise ImportError("the neighbour graphs are scipy.sparse matrices: install SciPy (pip install scipy)") from None
    if mode == "connectivity":
        data = numpy.ones(len(indices))
    elif mode == "distance":
        data = numpy.array(distances)
    else:
        raise ValueError(f"mode must be 'connectivity' or 'distance', got {mode!r}")
    return csr_matrix((data, numpy.array(indices), numpy.array(indptr)), shape=(len(indptr) - 1, n))


def knn_graph(points, k, mode="connectivity", workers=1):
    """The k-nearest-neighbour graph as scikit-learn's ``kneighbors_graph`` gives it.

    A scipy.sparse.csr_matrix of shape (n, n): row i holds the k nearest other points of point i
    (lumo.knn's, nearest first, ties to the smaller index), 1.0 each with mode "connectivity",
    their distances with mode "distance" (include_self=False). SciPy is imported here only.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> lumo.knn_graph(np.array([[0.0], [1.0], [3.0]]), k=1).toarray().tolist()
    [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    """
    if mode not in ("connectivity", "distance"):
        raise ValueError(f"mode must be 'connectivity' or 'distance', got {mode!r}")
    distances, indices = lumo.knn(points, k=k, workers=workers)
    n, width = numpy.shape(indices)
    indptr = numpy.arange(0, n * width + 1, width, dtype=numpy.int64)
    return _csr(indptr, numpy.ravel(indices), numpy.ravel(distances), n, mode)


def radius_graph(points, r, mode="connectivity", workers=1):
    """The radius-neighbour graph as scikit-learn's ``radius_neighbors_graph`` gives it.

    A scipy.sparse.csr_matrix of shape (n, n): row i holds the points within r of point i
    (lumo.radius_neighbors's, itself excluded), 1.0 each with mode "connectivity", their
    distances with mode "distance" (explicit zeros for equal rows). SciPy is imported here only.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> lumo.radius_graph(np.array([[0.0], [1.0], [3.0]]), r=1.5, mode="distance").toarray().tolist()
    [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0]]
    """
    if mode not in ("connectivity", "distance"):
        raise ValueError(f"mode must be 'connectivity' or 'distance', got {mode!r}")
    indptr, indices, distances = lumo._radius_neighbors(points, r, None, False, workers)
    return _csr(indptr, indices, distances, len(indptr) - 1, mode)
