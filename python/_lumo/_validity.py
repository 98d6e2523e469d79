# SPDX-License-Identifier: MIT
"""lumo.validity_index: the density-based clustering validation index (DBCV) of a labelling."""

import numbers

import numpy

import lumo


def validity_index(X, labels, metric="euclidean", d=None, per_cluster_scores=False, mst_raw_dist=False,
                   verbose=False, *, workers=1):
    """The density-based clustering validation index (DBCV) of a labelling of X.

    DBCV (Moulavi, Jaskowiak, Campello, Zimek and Sander, 2014) as the hdbscan package's
    ``validity_index`` computes it, Euclidean distances only. Within each cluster C of m
    points, a point's all-points core distance is (the sum of r**-d over the points of C at a
    distance r > 0, divided by m - 1)**(-1/d); mutual reachability is max(r, core(a), core(b)).
    Prim's algorithm grows a spanning tree of those distances from C's first point (in index
    order), ties to the lower index, each edge's source being the earliest-indexed point
    already in the tree within numpy.isclose of the edge's weight, as the hdbscan package does;
    the points on two or more edges are internal (the first point if none is). C's density
    sparseness is the heaviest edge between internal points (of all edges if there is none),
    its separation the least mutual reachability between its internal points and those of
    another cluster, and its score (separation - sparseness) / max(separation, sparseness).
    The index is the sum of the scores weighted by cluster size / len(X); noise counts in
    len(X) only.

    The tree is that of the hdbscan package, not any minimum tree: mutual reachability ties
    often (an edge weighs a core distance), and which tied edge the tree takes changes the
    internal points and the index. The same points in another order can score otherwise.

    Parameters
    ----------
    X : array_like, shape (n, d)
        The points, read as lumo.hdbscan reads them.
    labels : array_like of int, shape (n,)
        Each point's cluster; any negative label is noise. A cluster of one point has no
        sparseness: ValueError.
    metric : str, optional
        "euclidean" (the default); no other metric (nor "precomputed") is supported.
    d : float, optional
        The exponent of the core distance (default None: the dimension of X). The hdbscan
        package ignores d unless metric is "precomputed"; here it is the exponent.
    per_cluster_scores : bool, optional
        Also return each cluster's score (default False).
    mst_raw_dist : bool, optional
        Trees and separations of plain distances, without core distances (default False).
    verbose : bool, optional
        Print, per cluster, the largest core distance / nearest distance ratio (unless
        mst_raw_dist), then each separation and sparseness, as the hdbscan package does.
    workers : int, optional
        Threads to use: a positive count, or -1 for every core (default 1). The result does
        not depend on it.

    Returns
    -------
    float, or (float, numpy.ndarray) with per_cluster_scores
        The index, between -1 and 1 (0.0 without clusters, nan with one cluster: it has no
        separation); with per_cluster_scores also an array with one score per label 0 ..
        labels.max(), nan for a label no point has.

    Notes
    -----
    The all-points core distances are sums over all pairs of a cluster: summed exactly for
    clusters of up to 16,384 points and in three or more dimensions (O(m**2 d) time). Larger
    clusters in one or two dimensions are summed over a kd-tree with series expansions whose
    truncation is bounded, so that each core distance is within a relative 1e-9 of the exact
    sum, in about O(m log m) time. Everything else is near-linear: the trees grow over
    kd-trees, the separations are nearest-neighbour searches between clusters.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> pts = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0], [0.5, 0.5],
    ...                 [9.0, 9.0], [9.0, 10.0], [10.0, 9.0], [10.0, 10.0], [9.5, 9.5]])
    >>> round(lumo.validity_index(pts, [0, 0, 0, 0, 0, 1, 1, 1, 1, 1]), 6)
    0.925926
    """
    if metric != "euclidean":
        raise ValueError(f"metric must be 'euclidean' (no other is supported), got {metric!r}")
    for name, flag in (("per_cluster_scores", per_cluster_scores), ("mst_raw_dist", mst_raw_dist),
                       ("verbose", verbose)):
        if not isinstance(flag, (bool, numpy.bool_)):
            raise TypeError(f"{name} must be a bool, got {type(flag).__name__}")
    points = lumo._points(X)
    n, dims = points.shape
    if d is None:
        exponent = float(dims)
    elif isinstance(d, numbers.Real) and not isinstance(d, (bool, numpy.bool_)):
        exponent = float(d)
        if not (exponent > 0.0 and numpy.isfinite(exponent)):
            raise ValueError(f"d must be finite and above 0, or None, got {d!r}")
    else:
        raise TypeError(f"d must be a real number or None, got {type(d).__name__}")
    labels = numpy.asarray(labels)
    if labels.dtype.kind not in "iu":
        raise TypeError(f"labels must be integers, got {labels.dtype}")
    if labels.shape != (n,):
        raise ValueError(f"labels must hold one label per point ({n}), got shape {labels.shape}")
    clustered = labels >= 0
    names, cluster = numpy.unique(labels[clustered], return_inverse=True)
    sizes = numpy.bincount(cluster, minlength=len(names))
    if numpy.any(sizes == 1):
        raise ValueError(f"cluster {names[sizes == 1][0]} has one point: a cluster needs two or more "
                         "for its density sparseness")
    compact = numpy.full(n, -1, dtype=numpy.int64)
    compact[clustered] = cluster
    core, internal, sparseness, separation = lumo._validity_parts(points, compact, len(names), exponent,
                                                                  raw_distances=bool(mst_raw_dist), workers=workers)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        scores = (separation - sparseness) / numpy.maximum(separation, sparseness)
    if verbose:
        if not mst_raw_dist:
            for c in range(len(names)):
                print("Max raw distance to coredistance ratio: " + str(_largest_ratio(points[compact == c],
                                                                                      core[compact == c])))
        for c in range(len(names)):
            print("Minimum density separation: " + str(separation[c]))
            print("Density sparseness: " + str(sparseness[c]))
    result = 0.0
    for c in range(len(names)):
        result += (sizes[c] / n) * scores[c]
    result = float(result)
    if not per_cluster_scores:
        return result
    per_cluster = numpy.full(int(names[-1]) + 1 if len(names) else 0, numpy.nan)
    per_cluster[names] = scores
    return result, per_cluster


def _largest_ratio(points, core):
    """The largest core distance / distance to another point at a distance above 0; 0 if none is."""
    distinct, row = numpy.unique(points, axis=0, return_inverse=True)
    if len(distinct) < 2:
        return 0
    nearest = numpy.asarray(lumo.knn(distinct, k=1)[0])[:, 0]
    return numpy.max(core / nearest[row.reshape(-1)])


def relative_validity(labels, edges, weights):
    """The hdbscan package's relative_validity_ of a labelling from its mutual-reachability tree.

    Per cluster, the heaviest tree edge inside it is its sparseness and the lightest one to
    another cluster its separation; a cluster with no edge to another takes twice the heaviest
    edge of the tree (with one cluster, twice the lightest edge between it and noise, or the
    heaviest edge if there is none). The scores (separation - sparseness) / max(separation,
    sparseness) are summed weighted by cluster size / number of points.
    """
    labels = numpy.asarray(labels)
    edges = numpy.asarray(edges).reshape(-1, 2)
    weights = numpy.asarray(weights)
    sizes = numpy.bincount(labels + 1, minlength=1)[1:]
    count = len(sizes)
    a, b = labels[edges[:, 0]], labels[edges[:, 1]]
    heaviest = weights.max() if len(weights) else 0.0
    to_noise = (a < 0) != (b < 0)
    clustered = (a >= 0) & (b >= 0)
    inside, across = clustered & (a == b), clustered & (a != b)
    sparseness = numpy.zeros(count)
    numpy.maximum.at(sparseness, a[inside], weights[inside])
    separation = numpy.full(count, numpy.inf)
    numpy.minimum.at(separation, a[across], weights[across])
    numpy.minimum.at(separation, b[across], weights[across])
    if count > 1:
        separation[numpy.isinf(separation)] = 2 * heaviest
    else:
        separation[numpy.isinf(separation)] = 2 * (weights[to_noise].min() if to_noise.any() else heaviest)
    with numpy.errstate(invalid="ignore", divide="ignore"):
        scores = (separation - sparseness) / numpy.maximum(separation, sparseness)
    return float(numpy.sum(sizes * scores / len(labels)))
