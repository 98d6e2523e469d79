# SPDX-License-Identifier: MIT
"""OPTICS: lumo.optics (the ordering) and lumo.OPTICS (the estimator, with scikit-learn's two
ways of reading clusters off the reachability plot, "xi" and "dbscan")."""

import math
import numbers

import numpy

import lumo

from ._estimator import Estimator


def _size(value, n, name):
    """A count given as an int (at least 2) or as a fraction of n in (0, 1], as scikit-learn takes them."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        if value < 2:
            raise ValueError(f"{name} must be an int of at least 2 or a fraction in (0, 1], got {value}")
        if value > n:
            raise ValueError(f"{name} must be at most the number of points (n_samples={n}), got {value}")
        return int(value)
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        if not 0 < value <= 1:
            raise ValueError(f"{name} must be an int of at least 2 or a fraction in (0, 1], got {value}")
        return max(2, int(value * n))
    raise TypeError(f"{name} must be an int or a float, got {type(value).__name__}")


def optics(points, min_samples=5, max_eps=math.inf, workers=1):
    """The OPTICS ordering of an (n, d) array of points, as scikit-learn's OPTICS computes it.

    The next point is always the unprocessed one of least reachability (ties to the smaller
    index; with none reachable, the unprocessed point of least index), and each point processed
    with a finite core distance lowers the reachability of the unprocessed points within max_eps
    to max(its core distance, their distance), so that a point's predecessor is the first point
    to reach it as near as it ever gets. The core distance is the distance to the
    min_samples-th nearest point, the point itself included, infinite beyond max_eps. Distances
    are compared squared, summed over the coordinates in order, in doubles.

    Each step takes the least of the candidates that processed points offer, one each, from a
    heap; an offer is searched for in the kd-tree again only when another step took its point.
    That is near n log n in a few dimensions, where the definition costs n^2 distances.

    Parameters
    ----------
    points : array_like, shape (n, d)
        As for lumo.emst; rows need not be distinct.
    min_samples : int or float, optional
        An int of at least 2, or a fraction of n in (0, 1] (then at least 2); default 5.
    max_eps : float, optional
        At least 0; infinity (the default) for no limit.
    workers : int, optional
        Threads for the core distances (the ordering is sequential); the result is the same.

    Returns
    -------
    ordering : numpy.ndarray of int64, shape (n,)
    core_distances : numpy.ndarray of float64, shape (n,)
    reachability : numpy.ndarray of float64, shape (n,)
        inf for the first point of each stretch that nothing reached.
    predecessor : numpy.ndarray of int64, shape (n,)
        -1 where nothing reached the point.

    The order is that of scikit-learn's ``compute_optics_graph``.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> ordering, core, reach, pred = lumo.optics(np.array([[0.0], [1.0], [1.5], [8.0], [8.5]]), min_samples=2)
    >>> ordering.tolist(), reach.tolist(), pred.tolist()
    ([0, 1, 2, 3, 4], [inf, 1.0, 0.5, 6.5, 0.5], [-1, 0, 1, 2, 3])
    """
    points = lumo._points(points)
    return lumo._optics_order(points, _size(min_samples, len(points), "min_samples"), max_eps, workers)


def dbscan_labels(reachability, core_distances, ordering, eps):
    """DBSCAN at eps read off an OPTICS ordering (scikit-learn's cluster_optics_dbscan).

    Walking the ordering, a point reached from farther than eps starts a new cluster when its
    core distance is at most eps and is noise otherwise; every other point joins the cluster
    being walked (noise before the first start)."""
    far = numpy.asarray(reachability)[ordering] > eps
    core = numpy.asarray(core_distances)[ordering] <= eps
    walked = numpy.cumsum(far & core) - 1
    walked[far & ~core] = -1
    labels = numpy.empty(len(ordering), dtype=numpy.int64)
    labels[ordering] = walked
    return labels


def xi_clusters(reachability, predecessor, ordering, min_samples, min_cluster_size, xi, predecessor_correction):
    """The clusters of the Xi-steep method (Ankerst et al., 1999, figure 19) on an OPTICS
    ordering, as scikit-learn extracts them: (start, end) rows of positions in the ordering, both
    inclusive, smaller clusters before the larger ones that hold them."""
    plot = numpy.append(numpy.asarray(reachability, dtype=float)[ordering], numpy.inf)
    before = numpy.asarray(predecessor)[ordering]
    keep = 1 - xi
    with numpy.errstate(invalid="ignore", divide="ignore"):
        ratio = plot[:-1] / plot[1:]
    steep_up, steep_down = ratio <= keep, ratio >= 1 / keep
    up, down = ratio < 1, ratio > 1

    def region_end(steep, against, start):
        """The last steep point of the region from `start`: it runs on while no more than
        min_samples points in a row are neither steep nor against its direction."""
        end, flat = start, 0
        for i in range(start, len(steep)):
            if steep[i]:
                end, flat = i, 0
            elif against[i]:
                break
            else:
                flat += 1
                if flat > min_samples:
                    break
        return end

    def corrected(start, end):
        """Schubert and Gertz's predecessor correction: the end moves back until its point's
        predecessor lies in the cluster, or the start stands above the end."""
        while start < end:
            if plot[start] > plot[end] or before[end] in ordering[start:end]:
                return start, end
            end -= 1
        return None

    downs = []  # open steep-down regions: [start, end, the greatest value seen since]
    clusters = []
    index, between = 0, 0.0
    for steep in numpy.flatnonzero(steep_up | steep_down):
        if steep < index:
            continue
        between = max(between, plot[index:steep + 1].max())
        # Only steep-down regions that start xi above everything since stay open.
        downs = [] if numpy.isinf(between) else [
            [s, e, max(m, between)] for s, e, m in downs if between <= plot[s] * keep]
        if steep_down[steep]:
            end = region_end(steep_down, up, steep)
            downs.append([steep, end, 0.0])
            index = end + 1
            between = plot[index]
            continue
        up_end = region_end(steep_up, down, steep)
        index = up_end + 1
        between = plot[index]
        found = []
        for down_start, down_end, down_between in downs:
            start, end = down_start, up_end
            if plot[end + 1] * keep < down_between:
                continue
            top = plot[down_start]
            if top * keep >= plot[end + 1]:
                while plot[start + 1] > plot[end + 1] and start < down_end:
                    start += 1
            elif plot[end + 1] * keep >= top:
                while plot[end - 1] > top and end > steep:
                    end -= 1
            if predecessor_correction:
                bounds = corrected(start, end)
                if bounds is None:
                    continue
                start, end = bounds
            if end - start + 1 >= min_cluster_size and start <= down_end and end >= steep:
                found.append((start, end))
        clusters.extend(reversed(found))
    return numpy.array(clusters, dtype=numpy.int64).reshape(-1, 2)


def xi_labels(ordering, clusters):
    """Labels from Xi clusters: each cluster, smallest first, labels its points if none has a label yet."""
    walked = numpy.full(len(ordering), -1, dtype=numpy.int64)
    label = 0
    for start, end in clusters:
        if (walked[start:end + 1] == -1).all():
            walked[start:end + 1] = label
            label += 1
    labels = numpy.empty(len(ordering), dtype=numpy.int64)
    labels[ordering] = walked
    return labels


class OPTICS(Estimator):
    """OPTICS clustering as an estimator in scikit-learn's conventions and parameters.

    fit computes lumo.optics's ordering and keeps ``ordering_``, ``core_distances_``,
    ``reachability_`` and ``predecessor_``, then ``labels_`` by cluster_method: "xi" (the
    Xi-steep clusters, also kept as ``cluster_hierarchy_``, rows of (start, end) positions in the
    ordering) or "dbscan" (DBSCAN at eps, max_eps when eps is None), each as scikit-learn reads
    them off the same reachability. min_samples and min_cluster_size take ints or fractions of n.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> pts = np.array([[0.0], [0.1], [0.2], [0.3], [5.0], [5.1], [5.2], [5.3]])
    >>> model = lumo.OPTICS(min_samples=2).fit(pts)
    >>> model.labels_.tolist(), model.cluster_hierarchy_.tolist()
    ([0, 0, 0, 0, 1, 1, 1, 1], [[0, 3], [4, 7], [0, 7]])
    >>> lumo.OPTICS(min_samples=2, cluster_method="dbscan", eps=1.0).fit(pts).labels_.tolist()
    [0, 0, 0, 0, 1, 1, 1, 1]
    """

    _parameters = ("min_samples", "max_eps", "cluster_method", "eps", "xi", "predecessor_correction",
                   "min_cluster_size", "workers")
    _defaults = (5, math.inf, "xi", None, 0.05, True, None, 1)

    def __init__(self, min_samples=5, max_eps=math.inf, cluster_method="xi", eps=None, xi=0.05,
                 predecessor_correction=True, min_cluster_size=None, workers=1):
        self.min_samples = min_samples
        self.max_eps = max_eps
        self.cluster_method = cluster_method
        self.eps = eps
        self.xi = xi
        self.predecessor_correction = predecessor_correction
        self.min_cluster_size = min_cluster_size
        self.workers = workers

    def fit(self, X, y=None):
        """Orders the (n, d) points X and reads the clusters off it; y is ignored. Returns self."""
        if self.cluster_method not in ("xi", "dbscan"):
            raise ValueError(f"cluster_method must be 'xi' or 'dbscan', got {self.cluster_method!r}")
        if not isinstance(self.xi, numbers.Real) or not 0 <= self.xi <= 1:
            raise ValueError(f"xi must be a float in [0, 1], got {self.xi!r}")
        if not isinstance(self.predecessor_correction, (bool, numpy.bool_)):
            raise TypeError(f"predecessor_correction must be a bool, got {self.predecessor_correction!r}")
        if not isinstance(X, numpy.ndarray) and hasattr(X, "__array__"):
            X = numpy.asarray(X)
        points = lumo._points(X)
        n = len(points)
        samples = _size(self.min_samples, n, "min_samples")
        self.ordering_, self.core_distances_, self.reachability_, self.predecessor_ = lumo._optics_order(
            points, samples, self.max_eps, self.workers)
        if self.cluster_method == "xi":
            size = samples if self.min_cluster_size is None else _size(self.min_cluster_size, n, "min_cluster_size")
            self.cluster_hierarchy_ = xi_clusters(self.reachability_, self.predecessor_, self.ordering_, samples, size,
                                                  self.xi, bool(self.predecessor_correction))
            self.labels_ = xi_labels(self.ordering_, self.cluster_hierarchy_)
        else:
            eps = self.max_eps if self.eps is None else self.eps
            if eps > self.max_eps:
                raise ValueError(f"eps must be at most max_eps ({self.max_eps}), got {eps}")
            self.labels_ = dbscan_labels(self.reachability_, self.core_distances_, self.ordering_, eps)
        self.n_features_in_ = points.shape[1]
        return self
