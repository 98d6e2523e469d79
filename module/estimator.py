# SPDX-License-Identifier: MIT
# lumo.HDBSCAN, the estimator over lumo's HDBSCAN*. This file is compiled
# into the module and run in its namespace at import: _hdbscan_fit is the
# module's own. It follows scikit-learn's conventions (parameters as
# attributes, get_params/set_params, fitted attributes ending in "_") without
# importing scikit-learn; NumPy is imported only by fit.


class HDBSCAN:
    """HDBSCAN* clustering as an estimator in scikit-learn's conventions.

    The parameters are those of lumo.hdbscan (and mean what they mean in
    scikit-learn's HDBSCAN); fit computes the clustering and keeps:

    - ``labels_``: int64 array (n,), -1 for noise
    - ``probabilities_``: float64 array (n,)
    - ``outlier_scores_``: float64 array (n,), the GLOSH scores
    - ``condensed_tree_``: structured array of rows (parent, child, lambda_val,
      child_size), as the hdbscan package's ``condensed_tree_.to_numpy()``:
      points are 0 .. n - 1, clusters n, n + 1, ... with n the root
    - ``single_linkage_tree_``: float64 array (n - 1, 4), SciPy's linkage layout
      of the mutual-reachability distances

    get_params and set_params make it work with sklearn.base.clone, Pipeline
    and GridSearchCV; instances pickle with their fitted attributes.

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

    def get_params(self, deep=True):
        """The parameters by name, the very objects that were set."""
        return {name: getattr(self, name) for name in self._parameters}

    def set_params(self, **params):
        """Sets parameters by name; ValueError for a name it does not have. Returns self."""
        for name, value in params.items():
            if name not in self._parameters:
                raise ValueError(f"invalid parameter {name!r} for HDBSCAN; valid ones are {', '.join(self._parameters)}")
            setattr(self, name, value)
        return self

    def fit(self, X, y=None):
        """Clusters the (n, d) points X (read as lumo.hdbscan reads them); y is ignored. Returns self."""
        import numpy

        if not isinstance(X, numpy.ndarray) and hasattr(X, "__array__"):
            X = numpy.asarray(X)  # a DataFrame, say
        labels, probabilities, scores, tree, linkage = _hdbscan_fit(X, **self.get_params())
        self.labels_ = labels
        self.probabilities_ = probabilities
        self.outlier_scores_ = scores
        self.condensed_tree_ = numpy.asarray(tree).view(numpy.dtype(
            [("parent", "<i8"), ("child", "<i8"), ("lambda_val", "<f8"), ("child_size", "<i8")]))
        self.single_linkage_tree_ = linkage
        self.n_features_in_ = int(numpy.shape(X)[1]) if numpy.ndim(X) == 2 else 0
        self._fitted_points = X
        self._prediction = None
        return self

    def fit_predict(self, X, y=None):
        """fit(X), then its ``labels_``."""
        return self.fit(X).labels_

    def approximate_predict(self, X):
        """Labels and probabilities of new (m, d) points X against the fitted clusters.

        Each new point takes the fitted point nearest to it in mutual reachability, among its
        2 * min_samples nearest (its core distance counted as scikit-learn's HDBSCAN counts a
        fitted point's, the new point itself included), and joins the condensed tree at
        lambda = 1 / that distance: in the cluster the neighbour leaves, or the one above it
        that existed at that lambda. The label is that of the selected cluster it lies in (-1
        if none), the probability min(lambda, the cluster's greatest) / the greatest. The
        fitted points are kept by fit; the first call also finds their core distances.
        Returns (labels, probabilities), int64 and float64 arrays of m values.
        """
        import numpy

        if not hasattr(self, "labels_"):
            raise ValueError("approximate_predict needs a fitted HDBSCAN: call fit first")
        if self._prediction is None:
            self._prediction = self._prediction_data()
        points = self._fitted_points
        n = len(self.labels_)
        samples = self.min_cluster_size if self.min_samples is None else self.min_samples
        k = min(n, 2 * samples)
        distances, neighbours = knn(points, k=k, queries=X, workers=self.workers)
        distances, neighbours = numpy.asarray(distances), numpy.asarray(neighbours)
        core, point_parent, point_lambda, parent, birth, label, death = self._prediction
        own = distances[:, samples - 2] if samples > 1 else numpy.zeros(len(distances))
        reach = numpy.maximum(numpy.maximum(distances, own[:, None]), core[neighbours])
        nearest = neighbours[numpy.arange(len(neighbours)), numpy.argmin(reach, axis=1)]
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
        labels = label[cluster]
        top = death[numpy.maximum(labels, 0)]
        with numpy.errstate(invalid="ignore", divide="ignore"):
            probabilities = numpy.where((top == 0.0) | numpy.isinf(lam), 1.0, numpy.minimum(lam, top) / top)
        return labels, numpy.where(labels >= 0, probabilities, 0.0)

    def _prediction_data(self):
        """The fitted points' core distances; each point's cluster and lambda; each cluster's
        parent and birth lambda (offsets from the root, which is its own parent and born at 0),
        the label of the selected cluster it lies in (the one label of every point under it,
        or -1), and each label's greatest lambda."""
        import numpy

        labels, tree = self.labels_, self.condensed_tree_
        n = len(labels)
        samples = self.min_cluster_size if self.min_samples is None else self.min_samples
        core = (numpy.asarray(knn(self._fitted_points, k=samples - 1, workers=self.workers)[0])[:, -1]
                if samples > 1 else numpy.zeros(n))
        count = len(tree) - n + 1
        parent = numpy.concatenate([[0], tree["parent"][n:] - n])
        birth = numpy.concatenate([[0.0], tree["lambda_val"][n:]])
        low = numpy.full(count, n, dtype=numpy.int64)
        high = numpy.full(count, -2, dtype=numpy.int64)
        numpy.minimum.at(low, tree["parent"][:n] - n, labels)
        numpy.maximum.at(high, tree["parent"][:n] - n, labels)
        for c in range(count - 1, 0, -1):  # children come after their parents
            low[parent[c]] = min(low[parent[c]], low[c])
            high[parent[c]] = max(high[parent[c]], high[c])
        label = numpy.where((low == high) & (low >= 0), low, -1)
        death = numpy.zeros(max(int(labels.max(initial=-1)) + 1, 1))
        clustered = labels >= 0
        numpy.maximum.at(death, labels[clustered], tree["lambda_val"][:n][clustered])
        return core, tree["parent"][:n], tree["lambda_val"][:n], parent, birth, label, death

    def __sklearn_tags__(self):
        # Asked for by scikit-learn's model selection, so scikit-learn is there.
        from sklearn.utils import Tags, TargetTags

        return Tags(estimator_type="clusterer", target_tags=TargetTags(required=False))

    def __repr__(self):
        changed = [f"{name}={getattr(self, name)!r}" for name, default in zip(self._parameters, self._defaults)
                   if not self._same_value(getattr(self, name), default)]
        return f"HDBSCAN({', '.join(changed)})"

    @staticmethod
    def _same_value(value, default):
        try:
            return type(value) is type(default) and bool(value == default)
        except Exception:
            return False
