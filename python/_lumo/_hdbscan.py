# SPDX-License-Identifier: MIT
"""lumo.HDBSCAN, the estimator over lumo's HDBSCAN*.

It follows scikit-learn's conventions (parameters as attributes, get_params/set_params, fitted
attributes ending in "_") without importing scikit-learn; the numerics are the extension's.
"""

import weakref

import numpy

import lumo

from . import _reach
from ._estimator import Estimator
from ._validity import relative_validity

# Each fitted model's prediction data, found by its first approximate_predict and kept with the
# labels it is of, out of the model's __dict__ (predicting leaves the model as it was).
_predictions = weakref.WeakKeyDictionary()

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
                   "allow_single_cluster", "max_cluster_size", "workers", "metric")
    _defaults = (5, None, "eom", 0.0, False, None, 1, "euclidean")

    def __init__(self, min_cluster_size=5, min_samples=None, cluster_selection_method="eom",
                 cluster_selection_epsilon=0.0, allow_single_cluster=False, max_cluster_size=None, workers=1,
                 metric="euclidean"):
        self.min_cluster_size = min_cluster_size
        self.min_samples = min_samples
        self.cluster_selection_method = cluster_selection_method
        self.cluster_selection_epsilon = cluster_selection_epsilon
        self.allow_single_cluster = allow_single_cluster
        self.max_cluster_size = max_cluster_size
        self.workers = workers
        self.metric = metric

    def fit(self, X, y=None, sample_weight=None):
        """Clusters the (n, d) points X (read as lumo.hdbscan reads them; with metric="precomputed"
        the (n, n) matrix of their distances); y is ignored. sample_weight, n weights or None, as
        lumo.hdbscan takes it: the condensed tree's child_size is then float64, the weights' sums.
        Returns self."""
        if not isinstance(X, numpy.ndarray) and hasattr(X, "__array__"):
            X = numpy.asarray(X)  # a DataFrame, say
        params = self.get_params()
        return self._take(lumo._hdbscan_fit(X, **params, sample_weight=sample_weight), params, sample_weight)

    def _take(self, fitted, params, sample_weight=None):
        """Keeps what the native fit returned (_hdbscan_fit's tuple); returns self."""
        (labels, probabilities, scores, tree, linkage, cluster_labels, threshold, points, edges,
         weights, core) = fitted
        rows = _TREE_ROWS if sample_weight is None else numpy.dtype(
            [("parent", "<i8"), ("child", "<i8"), ("lambda_val", "<f8"), ("child_size", "<f8")])
        self.labels_ = labels
        self.probabilities_ = probabilities
        self.outlier_scores_ = scores
        self.condensed_tree_ = numpy.asarray(tree).view(rows)
        self.single_linkage_tree_ = linkage
        self.n_features_in_ = len(labels) if points is None else points.shape[1]
        self._fitted_points = points  # None for a matrix of distances
        self._fit_params = params
        self._selection = (numpy.asarray(cluster_labels), threshold)
        self._spanning_tree = (edges, weights)  # the mutual-reachability tree, for reclustering
        # With weights, what the tree stage needs besides the tree: the weights and core distances.
        self._point_weights = None if core is None else (
            numpy.array(sample_weight, dtype=numpy.float64).reshape(-1), core)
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
        _reach.fitted_points(self, "approximate_predict")
        X = self._queries(X)
        prediction = _predictions.get(self)
        if prediction is None or prediction[0] is not self.labels_:
            prediction = _predictions[self] = (self.labels_, self._prediction_data())
        prediction = prediction[1]
        n = len(self.labels_)
        params = self._fit_params
        samples = params["min_cluster_size"] if params["min_samples"] is None else params["min_samples"]
        distances, neighbours, own, usable = _reach.neighbours(self, X, samples, 2 * samples, "approximate_predict")
        cluster_labels, threshold = self._selection
        m = len(distances)
        if prediction is None:  # no cluster at all: fewer than two points
            labels, probabilities = numpy.full(m, -1, dtype=numpy.int64), numpy.zeros(m)
        else:
            core, point_parent, point_lambda, parent, birth, death = prediction
            reach = numpy.maximum(numpy.maximum(distances, own[:, None]), core[neighbours])
            reach[~usable] = numpy.inf  # points of weight 0 are not there to join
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
        # Points equal to a fitted point: that point's own (the first of equal ones that weighs).
        equal = (distances == 0.0) & usable
        same = numpy.flatnonzero(equal.any(axis=1))
        first = neighbours[same, numpy.argmax(equal[same], axis=1)]
        labels[same] = self.labels_[first]
        probabilities[same] = self.probabilities_[first]
        return labels, probabilities

    def predict(self, X):
        """The labels of approximate_predict(X): what a Pipeline's predict gives."""
        return self.approximate_predict(X)[0]

    @property
    def exemplars_(self):
        """Per selected cluster, in label order, the coordinates of its exemplars: the points of its
        leaves in the condensed tree that stay in them to their last level (the hdbscan package's
        ``exemplars_``, which soft clustering measures distances to)."""
        from ._soft import exemplars

        return exemplars(self)

    @property
    def centroids_(self):
        """Per cluster, in label order, the mean of its points weighted by their probabilities
        (scikit-learn's ``centroids_``; by probability times sample weight after a weighted fit):
        a float64 array (clusters, d)."""
        self._fitted("centroids_")
        points, _ = _reach.fitted_points(self, "centroids_")
        labels, weights = self.labels_, self._centre_weights()
        return numpy.array([numpy.average(points[labels == k], weights=weights[labels == k], axis=0)
                            for k in range(int(labels.max(initial=-1)) + 1)]).reshape(-1, points.shape[1])

    @property
    def medoids_(self):
        """Per cluster, in label order, the point of the cluster whose distances to the others (in
        the fit's metric), weighted by their probabilities (times their sample weights after a
        weighted fit), sum least (scikit-learn's ``medoids_``; ties to the first point): a float64
        array (clusters, d). Each cluster of m points costs m² distances, in blocks, with no m × m
        matrix."""
        self._fitted("medoids_")
        points, metric = _reach.fitted_points(self, "medoids_")
        labels, weights = self.labels_, self._centre_weights()
        searched = _reach.mapped(points, metric)
        out = numpy.empty((int(labels.max(initial=-1)) + 1, points.shape[1]))
        for k in range(len(out)):
            members, strength = searched[labels == k], weights[labels == k]
            sums = numpy.empty(len(members))
            for start in range(0, len(members), 1024):
                block = members[start:start + 1024]
                sums[start:start + 1024] = _reach.block_distances(block, members, metric) @ strength
            sums[strength == 0.0] = numpy.inf  # a point of weight 0 is not there
            out[k] = points[labels == k][numpy.argmin(sums)]
        return out

    def _centre_weights(self):
        weights = self.probabilities_
        kept = getattr(self, "_point_weights", None)
        return weights if kept is None else weights * kept[0]

    def recluster(self, **params):
        """A new model fitted to the same points with other selection parameters, from this fit's
        tree: min_cluster_size, cluster_selection_method, cluster_selection_epsilon,
        allow_single_cluster and max_cluster_size may change; min_samples stays the fit's (its
        value when None), since the tree depends on it. Equal to a fresh fit with those
        parameters, for the cost of the tree stage only (the spanning tree is the expensive step).
        """
        self._fitted("recluster")
        changing = set(params) - {"min_cluster_size", "cluster_selection_method", "cluster_selection_epsilon",
                                  "allow_single_cluster", "max_cluster_size"}
        if changing:
            raise ValueError(f"recluster changes the selection only; {', '.join(sorted(changing))} needs a new fit")
        if self._spanning_tree is None:
            raise ValueError("this model was pickled by an older lumo, without its tree: fit it again")
        fitted = self._fit_params
        samples = fitted["min_cluster_size"] if fitted["min_samples"] is None else fitted["min_samples"]
        model = type(self)(**{**fitted, "min_samples": samples, **params})
        edges, weights = self._spanning_tree
        n = len(self.labels_)
        point_weights = getattr(self, "_point_weights", None)
        sample_weight, core = (None, None) if point_weights is None else point_weights
        stage = lumo._hdbscan_tree(n, edges, weights, sample_weight=sample_weight, core_distances=core,
                                   min_cluster_size=model.min_cluster_size,
                                   cluster_selection_method=model.cluster_selection_method,
                                   cluster_selection_epsilon=model.cluster_selection_epsilon,
                                   allow_single_cluster=model.allow_single_cluster,
                                   max_cluster_size=model.max_cluster_size, root_first=True, single_linkage=False)
        model.labels_ = numpy.frombuffer(stage["labels"], numpy.int64)
        model.probabilities_ = numpy.frombuffer(stage["probabilities"])
        model.outlier_scores_ = numpy.frombuffer(stage["outlier_scores"])
        model.condensed_tree_ = numpy.asarray(stage["condensed_tree"]).view(self.condensed_tree_.dtype)
        model.single_linkage_tree_ = self.single_linkage_tree_  # the same spanning tree's
        model.n_features_in_ = self.n_features_in_
        model._fitted_points = self._fitted_points
        model._fit_params = model.get_params()
        model._selection = (numpy.frombuffer(stage["cluster_labels"], numpy.int64), stage["root_threshold"])
        model._spanning_tree = self._spanning_tree
        model._point_weights = point_weights
        model._prediction = None
        return model

    def dbscan_clustering(self, cut_distance, min_cluster_size=5):
        """DBSCAN* labels from this fit: the single-linkage tree cut below cut_distance.

        Points joined by mutual-reachability distances below cut_distance share a cluster (the
        hdbscan package's ``dbscan_clustering``: DBSCAN without its border points, at eps =
        cut_distance and this fit's min_samples); clusters of fewer than min_cluster_size points
        (of less weight after a weighted fit) are noise (-1). Clusters are numbered by their smallest point. Returns an int64 array.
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
        roots, first, at = numpy.unique(parent[:n], return_index=True, return_inverse=True)
        point_weights = getattr(self, "_point_weights", None)
        sizes = numpy.bincount(at, weights=None if point_weights is None else point_weights[0])
        kept = sizes >= min_cluster_size
        label = numpy.full(len(roots), -1, dtype=numpy.int64)
        order = numpy.argsort(first[kept], kind="stable")
        label[numpy.flatnonzero(kept)[order]] = numpy.arange(len(order))
        return label[at.reshape(-1)]

    def _prediction_data(self):
        """The fitted points' core distances; each point's cluster and lambda; each cluster's
        parent and birth lambda (offsets from the root, which is its own parent and born at 0);
        and each label's greatest lambda."""
        labels, rows = self.labels_, self.condensed_tree_
        n = len(labels)
        if len(self._selection[0]) == 0:
            return None  # fewer than two points: no cluster
        params = self._fit_params
        samples = params["min_cluster_size"] if params["min_samples"] is None else params["min_samples"]
        core = _reach.fitted_core(self, samples, "approximate_predict")
        clusters, points = rows[rows["child"] >= n], rows[rows["child"] < n]
        parent = numpy.zeros(len(clusters) + 1, dtype=numpy.int64)
        birth = numpy.zeros(len(clusters) + 1)
        parent[clusters["child"] - n] = clusters["parent"] - n
        birth[clusters["child"] - n] = clusters["lambda_val"]
        point_parent = numpy.empty(n, dtype=numpy.int64)
        point_lambda = numpy.empty(n)
        point_parent[points["child"]] = points["parent"]
        point_lambda[points["child"]] = points["lambda_val"]
        death = numpy.zeros(max(int(labels.max(initial=-1)) + 1, 1))
        clustered = labels >= 0
        numpy.maximum.at(death, labels[clustered], point_lambda[clustered])
        return core, point_parent, point_lambda, parent, birth, death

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

    def plot_condensed_tree(self, **options):
        """Draws the condensed tree as an icicle plot and returns the matplotlib axis.

        The same as ``lumo.plots.CondensedTree(self).plot(**options)``, whose options are the
        hdbscan package's (select_clusters=True circles the selected clusters); ``condensed_tree_``
        itself stays a NumPy array.

        Examples
        --------
        >>> import numpy as np, lumo, matplotlib.pyplot as plt
        >>> pts = np.concatenate([np.arange(10.0), np.arange(10.0) + 100])[:, None]
        >>> model = lumo.HDBSCAN(min_cluster_size=3).fit(pts)
        >>> ax = model.plot_condensed_tree(select_clusters=True, axis=plt.figure().gca())
        >>> sum(type(p).__name__ == "Ellipse" for p in ax.patches)  # the two selected clusters
        2
        """
        from . import plots

        return plots.CondensedTree(self).plot(**options)

    def plot_single_linkage_tree(self, **options):
        """Draws ``single_linkage_tree_`` as a dendrogram and returns the matplotlib axis: the same as
        ``lumo.plots.SingleLinkageTree(self).plot(**options)`` (truncate_mode, p, ...)."""
        from . import plots

        return plots.SingleLinkageTree(self).plot(**options)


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
