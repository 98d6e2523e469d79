# SPDX-License-Identifier: MIT
"""lumo.HDBSCAN, the estimator over lumo's HDBSCAN*.

It follows scikit-learn's conventions (parameters as attributes, get_params/set_params, fitted
attributes ending in "_") without importing scikit-learn; the numerics are the extension's.
"""

import numpy

import lumo

from ._estimator import Estimator
from ._validity import relative_validity

_TREE_ROWS = numpy.dtype([("parent", "<i8"), ("child", "<i8"), ("lambda_val", "<f8"), ("child_size", "<i8")])


class HDBSCAN(Estimator):
    """HDBSCAN* clustering as an estimator in scikit-learn's conventions.

    The parameters are those of lumo.hdbscan (and mean what they mean in
    scikit-learn's HDBSCAN); fit computes the clustering and keeps:

    - ``labels_``: int64 array (n,), -1 for noise
    - ``probabilities_``: float64 array (n,)
    - ``outlier_scores_``: float64 array (n,), the GLOSH scores
    - ``condensed_tree_``: structured array of rows (parent, child, lambda_val,
      child_size), as the hdbscan package's ``condensed_tree_.to_numpy()``:
      points are 0 .. n - 1, clusters n, n + 1, ... with n the root; rows by
      parent, root first, then by lambda_val and child
    - ``single_linkage_tree_``: float64 array (n - 1, 4), SciPy's linkage layout
      of the mutual-reachability distances

    get_params and set_params make it work with sklearn.base.clone, Pipeline
    and GridSearchCV; instances pickle with their fitted attributes. A fitted
    model keeps a copy of the points it was fitted on and the parameters of
    that fit: changing either afterwards does not change what it predicts.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> pts = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0],
    ...                 [9.0, 9.0], [9.0, 10.0], [10.0, 9.0], [10.0, 10.0], [5.0, 4.0]])
    >>> model = lumo.HDBSCAN(min_cluster_size=3, min_samples=2).fit(pts)
    >>> model
    HDBSCAN(min_cluster_size=3, min_samples=2)
    >>> model.labels_.tolist(), model.outlier_scores_.tolist()[-1]
    ([0, 0, 0, 0, 1, 1, 1, 1, 0], 0.8)
    """

    _parameters = ("min_cluster_size", "min_samples", "cluster_selection_method", "cluster_selection_epsilon",
                   "allow_single_cluster", "max_cluster_size", "workers")
    _defaults = (5, None, "eom", 0.0, False, None, 1)

    def __init__(self, min_cluster_size=5, min_samples=None, cluster_selection_method="eom",
                 cluster_selection_epsilon=0.0, allow_single_cluster=False, max_cluster_size=None, workers=1):
        self.min_cluster_size = min_cluster_size
        self.min_samples = min_samples
        self.cluster_selection_method = cluster_selection_method
        self.cluster_selection_epsilon = cluster_selection_epsilon
        self.allow_single_cluster = allow_single_cluster
        self.max_cluster_size = max_cluster_size
        self.workers = workers

    def fit(self, X, y=None):
        """Clusters the (n, d) points X (read as lumo.hdbscan reads them); y is ignored. Returns self."""
        if not isinstance(X, numpy.ndarray) and hasattr(X, "__array__"):
            X = numpy.asarray(X)  # a DataFrame, say
        params = self.get_params()
        (labels, probabilities, scores, tree, linkage, cluster_labels, threshold, points, edges,
         weights) = lumo._hdbscan_fit(X, **params)
        self.labels_ = labels
        self.probabilities_ = probabilities
        self.outlier_scores_ = scores
        self.condensed_tree_ = _root_first(numpy.asarray(tree).view(_TREE_ROWS))
        self.single_linkage_tree_ = linkage
        self.n_features_in_ = points.shape[1]
        self._fitted_points = points
        self._fit_params = params
        self._selection = (numpy.asarray(cluster_labels), threshold)
        self._spanning_tree = (edges, weights)  # the mutual-reachability tree, for reclustering
        self._prediction = None
        return self

    @property
    def relative_validity_(self):
        """A fast relative score of the clustering: DBCV over the fit's mutual-reachability tree.

        The hdbscan package's ``relative_validity_``: per cluster, the heaviest edge of the
        minimum spanning tree of mutual-reachability distances inside it against the lightest
        one to another cluster, instead of DBCV's trees of all-points core distances (see
        lumo.validity_index). Meant for comparing fits of the same points, not as an absolute
        measure. Computed on first use from the tree the fit keeps; a float, nan when a
        cluster's edges all weigh 0.
        """
        if not hasattr(self, "labels_"):
            raise AttributeError("relative_validity_ needs a fitted HDBSCAN: call fit first")
        cached = self.__dict__.get("_relative_validity")
        if cached is not None and cached[0] is self.labels_:
            return cached[1]
        if getattr(self, "_spanning_tree", None) is None:
            raise AttributeError("relative_validity_ needs the spanning tree of the fit, which this model, pickled "
                                 "by an earlier version, does not keep: fit it again")
        value = relative_validity(self.labels_, *self._spanning_tree)
        self._relative_validity = (self.labels_, value)
        return value

    def approximate_predict(self, X):
        """Labels and probabilities of new (m, d) points X against the fitted clusters.

        A new point equal to a fitted point is that point: it gets the fitted point's label and
        probability. Any other takes the fitted point nearest to it in mutual reachability,
        among its 2 * min_samples nearest (its core distance counted as scikit-learn's HDBSCAN
        counts a fitted point's, the new point itself included), and joins the condensed tree at
        lambda = 1 / that distance: in the cluster the neighbour leaves, or the one above it that
        existed at that lambda. The label is that of the selected cluster it lies in (-1 if none;
        with the root selected as the single cluster, -1 below the lambda where fitted points
        become noise), the probability min(lambda, the cluster's greatest) / the greatest. The
        parameters are those of the fit, whatever set_params changed since. The first call finds
        the fitted points' core distances. Returns (labels, probabilities), int64 and float64
        arrays of m values.
        """
        self._fitted("approximate_predict")
        if self._prediction is None:
            self._prediction = self._prediction_data()
        points = self._fitted_points
        n = len(self.labels_)
        params = self._fit_params
        samples = params["min_cluster_size"] if params["min_samples"] is None else params["min_samples"]
        distances, neighbours = lumo.knn(points, k=min(n, 2 * samples), queries=X, workers=params["workers"])
        distances, neighbours = numpy.asarray(distances), numpy.asarray(neighbours)
        cluster_labels, threshold = self._selection
        m = len(distances)
        if self._prediction is None:  # no cluster at all: fewer than two points
            labels, probabilities = numpy.full(m, -1, dtype=numpy.int64), numpy.zeros(m)
        else:
            core, point_parent, point_lambda, parent, birth, death = self._prediction
            own = distances[:, samples - 2] if samples > 1 else numpy.zeros(m)
            reach = numpy.maximum(numpy.maximum(distances, own[:, None]), core[neighbours])
            nearest = neighbours[numpy.arange(m), numpy.argmin(reach, axis=1)]
            with numpy.errstate(divide="ignore"):
                lam = 1.0 / reach.min(axis=1, initial=numpy.inf)
            # Clusters as offsets from the root n; the neighbour's own, then up while the cluster
            # was born above the new point's lambda.
            cluster = point_parent[nearest] - n
            lam = numpy.minimum(lam, point_lambda[nearest])
            climbing = numpy.flatnonzero(birth[cluster] > lam)
            while climbing.size:
                cluster[climbing] = parent[cluster[climbing]]
                climbing = climbing[birth[cluster[climbing]] > lam[climbing]]
            labels = cluster_labels[cluster].copy()
            if cluster_labels[0] >= 0:  # the root is the single cluster
                labels[~(lam >= threshold)] = -1
            top = death[numpy.maximum(labels, 0)]
            with numpy.errstate(invalid="ignore", divide="ignore"):
                probabilities = numpy.where((top == 0.0) | numpy.isinf(lam), 1.0, numpy.minimum(lam, top) / top)
            probabilities = numpy.where(labels >= 0, probabilities, 0.0)
        # Points equal to a fitted point: that point's own (the first of equal ones).
        same = numpy.flatnonzero(distances[:, 0] == 0.0)
        labels[same] = self.labels_[neighbours[same, 0]]
        probabilities[same] = self.probabilities_[neighbours[same, 0]]
        return labels, probabilities

    def dbscan_clustering(self, cut_distance, min_cluster_size=5):
        """DBSCAN* labels from this fit: the single-linkage tree cut below cut_distance.

        Points joined by mutual-reachability distances below cut_distance share a cluster (the
        hdbscan package's ``dbscan_clustering``: DBSCAN without its border points, at eps =
        cut_distance and this fit's min_samples); clusters of fewer than min_cluster_size points
        are noise (-1). Clusters are numbered by their smallest point. Returns an int64 array.
        """
        self._fitted("dbscan_clustering")
        z = numpy.asarray(self.single_linkage_tree_)
        n = len(self.labels_)
        joined = numpy.flatnonzero(z[:, 2] < cut_distance)  # a prefix: rows ascend by distance
        parent = numpy.arange(2 * n - 1 if n else 0)
        parent[z[joined, 0].astype(numpy.int64)] = joined + n
        parent[z[joined, 1].astype(numpy.int64)] = joined + n
        while True:  # each point's root, halving the paths
            up = parent[parent]
            if numpy.array_equal(up, parent):
                break
            parent = up
        roots, first, sizes = numpy.unique(parent[:n], return_index=True, return_counts=True)
        kept = sizes >= min_cluster_size
        label = numpy.full(len(roots), -1, dtype=numpy.int64)
        order = numpy.argsort(first[kept], kind="stable")
        label[numpy.flatnonzero(kept)[order]] = numpy.arange(len(order))
        return label[numpy.searchsorted(roots, parent[:n])]

    def _prediction_data(self):
        """The fitted points' core distances; each point's cluster and lambda; each cluster's
        parent and birth lambda (offsets from the root, which is its own parent and born at 0);
        and each label's greatest lambda."""
        labels, tree = self.labels_, _by_child(self.condensed_tree_, len(self.labels_))
        n = len(labels)
        if len(self._selection[0]) == 0:
            return None  # fewer than two points: no cluster
        params = self._fit_params
        samples = params["min_cluster_size"] if params["min_samples"] is None else params["min_samples"]
        core = (numpy.asarray(lumo.knn(self._fitted_points, k=samples - 1, workers=params["workers"])[0])[:, -1]
                if samples > 1 else numpy.zeros(n))
        parent = numpy.concatenate([[0], tree["parent"][n:] - n])
        birth = numpy.concatenate([[0.0], tree["lambda_val"][n:]])
        death = numpy.zeros(max(int(labels.max(initial=-1)) + 1, 1))
        clustered = labels >= 0
        numpy.maximum.at(death, labels[clustered], tree["lambda_val"][:n][clustered])
        return core, tree["parent"][:n], tree["lambda_val"][:n], parent, birth, death

    def __setstate__(self, state):
        # Models pickled before the fit kept its parameters and selection: the parameters as
        # pickled, the selection read off the fitted labels as those models read it.
        self.__dict__.update(state)
        if "labels_" in state and "_fit_params" not in state:
            self._fit_params = self.get_params()
            self._fitted_points = numpy.array(self._fitted_points, dtype=numpy.float64)
            self.condensed_tree_ = _root_first(self.condensed_tree_)
            self._selection = _selection_of(self.labels_, _by_child(self.condensed_tree_, len(self.labels_)))
            self._prediction = None
            self._spanning_tree = None


def _selection_of(labels, tree):
    """Each cluster's label, the one label of every point under it (or -1), and no threshold."""
    n = len(labels)
    if n < 2:
        return numpy.zeros(0, dtype=numpy.int64), 0.0
    count = len(tree) - n + 1
    parent = numpy.concatenate([[0], tree["parent"][n:] - n])
    low = numpy.full(count, n, dtype=numpy.int64)
    high = numpy.full(count, -2, dtype=numpy.int64)
    numpy.minimum.at(low, tree["parent"][:n] - n, labels)
    numpy.maximum.at(high, tree["parent"][:n] - n, labels)
    for c in range(count - 1, 0, -1):  # children come after their parents
        low[parent[c]] = min(low[parent[c]], low[c])
        high[parent[c]] = max(high[parent[c]], high[c])
    return numpy.where((low == high) & (low >= 0), low, -1), 0.0


def _root_first(rows):
    """The condensed tree's rows in the hdbscan package's order: by parent, then lambda, then child."""
    return rows[numpy.lexsort((rows["child"], rows["lambda_val"], rows["parent"]))]


def _by_child(rows, n):
    """The rows ordered by child: row i for point i, row n + k - 1 for cluster n + k."""
    return rows[numpy.argsort(rows["child"], kind="stable")] if n > 1 else rows
