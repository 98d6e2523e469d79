# SPDX-License-Identifier: MIT
"""lumo.hdbscan_sweep: HDBSCAN* for several min_samples from one kd-tree and one neighbour search."""

import numpy

import lumo

from ._hdbscan import HDBSCAN


def hdbscan_sweep(X, min_samples, min_cluster_size=5, cluster_selection_method="eom", cluster_selection_epsilon=0.0,
                  allow_single_cluster=False, max_cluster_size=None, workers=1, metric="euclidean"):
    """HDBSCAN* for each of several min_samples: a list of fitted lumo.HDBSCAN models, each equal to
    ``lumo.HDBSCAN(min_samples=m, ...).fit(X)``, for less than the separate fits cost.

    The fits share one kd-tree and one neighbour search (the longest lists any of them reads);
    each then grows its own mutual-reachability tree and runs the tree stage. The other
    parameters are lumo.HDBSCAN's (metric "precomputed" and sample weights aside). The models
    share their copy of the points. Compare them with ``relative_validity_``, say.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> rng = np.random.default_rng(0)
    >>> pts = np.concatenate([rng.normal(c, 0.3, (200, 2)) for c in ([0, 0], [4, 0], [2, 3])])
    >>> models = lumo.hdbscan_sweep(pts, [2, 5, 10, 20], min_cluster_size=15)
    >>> [int(m.labels_.max()) + 1 for m in models]
    [3, 3, 3, 3]
    >>> bool((models[1].labels_ == lumo.HDBSCAN(min_cluster_size=15, min_samples=5).fit(pts).labels_).all())
    True
    """
    if not isinstance(X, numpy.ndarray) and hasattr(X, "__array__"):
        X = numpy.asarray(X)
    if isinstance(min_samples, (str, bytes)) or not hasattr(min_samples, "__iter__"):
        raise TypeError(f"min_samples must be a sequence of ints, got {type(min_samples).__name__}")
    values = list(min_samples)
    common = dict(min_cluster_size=min_cluster_size, cluster_selection_method=cluster_selection_method,
                  cluster_selection_epsilon=cluster_selection_epsilon, allow_single_cluster=allow_single_cluster,
                  max_cluster_size=max_cluster_size, workers=workers, metric=metric)
    fits = lumo._hdbscan_sweep(X, values, **common)
    models = []
    for value, fitted in zip(values, fits):
        model = HDBSCAN(min_samples=value, **common)
        models.append(model._take(fitted, model.get_params()))
    return models
