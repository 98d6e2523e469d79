# SPDX-License-Identifier: MIT
"""Soft clustering of a fitted lumo.HDBSCAN: membership vectors (the hdbscan package's
``all_points_membership_vectors`` and ``membership_vector``), optionally the top k only, and the
exemplars they are measured from."""

import numpy

import lumo

from . import _reach

_DBL_MAX = numpy.finfo(numpy.float64).max


class _Tree:
    """The condensed tree as the membership vectors read it, in cluster offsets from the root."""

    def __init__(self, model):
        labels = model.labels_
        n = len(labels)
        rows = model.condensed_tree_
        self.n = n
        count = len(rows) - n + 1 if n > 1 else 1
        clusters = rows[rows["child"] >= n]
        self.parent = numpy.zeros(count, dtype=numpy.int64)
        self.birth = numpy.zeros(count)
        self.parent[clusters["child"] - n] = clusters["parent"] - n
        self.birth[clusters["child"] - n] = clusters["lambda_val"]
        self.leaf_max = numpy.zeros(count)
        numpy.maximum.at(self.leaf_max, rows["parent"] - n, rows["lambda_val"])
        points = rows[rows["child"] < n]
        self.cluster = numpy.zeros(n, dtype=numpy.int64)
        self.lam = numpy.zeros(n)
        self.cluster[points["child"]] = points["parent"] - n
        self.lam[points["child"]] = points["lambda_val"]
        # The selected clusters: per label, the highest cluster of it.
        label = numpy.asarray(model._selection[0]) if n > 1 else numpy.full(1, -1)
        top = (label >= 0) & ((numpy.arange(count) == 0) | (label[self.parent] != label))
        self.selected = numpy.flatnonzero(top).astype(numpy.int64)
        self.selected = self.selected[numpy.argsort(label[self.selected], kind="stable")]
        # Exemplars: in each selected cluster's leaves, the points that stay to the leaf's last level.
        has_children = numpy.zeros(count, bool)
        has_children[self.parent[1:]] = True
        under = numpy.full(count, -1, dtype=numpy.int64)  # the column of the selected cluster above
        under[self.selected] = numpy.arange(len(self.selected))
        for c in range(1, count):  # parents come before children
            if under[c] < 0:
                under[c] = under[self.parent[c]]
        leaf_point = (~has_children[self.cluster]) & (under[self.cluster] >= 0) & (
            self.lam == self.leaf_max[self.cluster])
        chosen = numpy.flatnonzero(leaf_point)
        self.exemplar_of = under[self.cluster[chosen]]
        order = numpy.argsort(self.exemplar_of, kind="stable")
        self.exemplar_index = chosen[order]
        self.exemplar_of = numpy.ascontiguousarray(self.exemplar_of[order])

    def vectors(self, fitted, metric, points, cluster, lam, lambda32, top, workers):
        """The vectors of `points` (rows of the fitted points' dimension), from the fitted points'
        exemplars, distances in the metric."""
        exemplars = numpy.ascontiguousarray(numpy.asarray(fitted)[self.exemplar_index])
        return lumo._membership(self.parent, self.birth, self.leaf_max, self.selected, exemplars,
                                self.exemplar_of, numpy.ascontiguousarray(points, dtype=numpy.float64), cluster, lam,
                                lambda32, top, workers, metric)


def _tree(model):
    """The model's tree for soft clustering, made on first use and kept with the labels it is of."""
    model._fitted("soft clustering")
    kept = getattr(model, "_soft", None)
    if kept is None or kept[0] is not model.labels_:
        model._soft = (model.labels_, _Tree(model), None)
    return model._soft[1]


def _core_distances(model, samples, workers):
    """The fitted points' core distances as the hdbscan package's prediction data has them."""
    labels, tree, core = model._soft
    if core is None:
        core = _reach.fitted_core(model, samples, "membership_vector", workers)
        model._soft = (labels, tree, core)
    return core


def _result(columns, probabilities, top):
    return probabilities if not top else (columns, probabilities)


def all_points_membership_vectors(model, top=None, workers=None):
    """Soft cluster memberships of every point a lumo.HDBSCAN was fitted on.

    As the hdbscan package's ``all_points_membership_vectors`` computes them: row i holds, for each
    selected cluster (columns in label order), the distance part (the inverse of the point's
    distance to the cluster's exemplars) times the outlier part (a softmax over how high in the
    condensed tree the point's cluster merges with each), normalised, times the probability
    that the point is in some cluster (its highest merge over that cluster's greatest λ; where
    the highest merge ties between clusters, the one of the smallest label gives the latter,
    where the hdbscan package takes the first in its own numbering of clusters). With ``top=k``,
    only each row's k greatest:
    ``(columns, probabilities)``, both (n, k), columns -1 past the number of clusters, in O(n·k)
    memory. Runs on the model's workers unless given.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> rng = np.random.default_rng(0)
    >>> pts = np.concatenate([rng.normal(c, 0.3, (50, 2)) for c in ([0, 0], [4, 0])])
    >>> model = lumo.HDBSCAN(min_cluster_size=10).fit(pts)
    >>> vectors = lumo.all_points_membership_vectors(model)
    >>> vectors.shape, bool((vectors.argmax(axis=1) == model.labels_).all())
    ((100, 2), True)
    >>> columns, probabilities = lumo.all_points_membership_vectors(model, top=1)
    >>> columns.shape, bool((columns[:, 0] == model.labels_).all())
    ((100, 1), True)
    """
    tree = _tree(model)
    points, metric = _reach.fitted_points(model, "all_points_membership_vectors")
    workers = model._fit_params["workers"] if workers is None else workers
    columns, probabilities = tree.vectors(points, metric, points, tree.cluster, tree.lam, None, top or 0, workers)
    return _result(columns, probabilities, top)


def membership_vector(model, X, top=None, workers=None):
    """Soft cluster memberships of new points X against a fitted lumo.HDBSCAN.

    As the hdbscan package's ``membership_vector`` computes them (its min_samples being the
    model's minus one): each new point joins the condensed tree beside its nearest neighbour in
    mutual reachability among its nearest fitted points, and its vector is the distance part
    (square-rooted) times the outlier part (squared), normalised, times the probability that it
    is in some cluster. With ``top=k``, only each row's k greatest: ``(columns, probabilities)``.
    """
    tree = _tree(model)
    params = model._fit_params
    workers = params["workers"] if workers is None else workers
    points, metric = _reach.fitted_points(model, "membership_vector")
    samples = (params["min_cluster_size"] if params["min_samples"] is None else params["min_samples"]) - 1
    samples = max(samples, 1)
    core = _core_distances(model, samples, workers)
    queries = lumo._points(X)
    # A new point's core distance at its (samples + 1)-th neighbour, itself not counted.
    distances, neighbours, own, usable = _reach.neighbours(model, queries, samples + 2, 2 * samples,
                                                           "membership_vector", workers=workers)
    own = numpy.where(numpy.isinf(own), distances[:, -1], own)  # fewer points than that
    reach = numpy.maximum(numpy.maximum(core[neighbours], own[:, None]), distances)
    reach[~usable] = numpy.inf
    at = numpy.argmin(reach, axis=1)
    nearest = neighbours[numpy.arange(len(at)), at]
    least = reach[numpy.arange(len(at)), at]
    with numpy.errstate(divide="ignore"):
        lam = numpy.where(least > 0.0, 1.0 / least, _DBL_MAX)
    lam = numpy.minimum(lam, tree.lam[nearest])
    columns, probabilities = tree.vectors(points, metric, queries, tree.cluster[nearest], lam,
                                          lam.astype(numpy.float32).astype(numpy.float64), top or 0, workers)
    return _result(columns, probabilities, top)


def exemplars(model):
    """Per selected cluster (in label order), the coordinates of its exemplars: the points of its
    leaves in the condensed tree that stay in them to their last level (the hdbscan package's
    ``exemplars_``)."""
    tree = _tree(model)
    points = _reach.fitted_points(model, "exemplars_")[0][tree.exemplar_index]
    return [points[tree.exemplar_of == j] for j in range(len(tree.selected))]
