// SPDX-License-Identifier: MIT
// The spanning tree's, single linkage's and HDBSCAN*'s docstrings.
#include "docstrings.h"

// Defined after docstrings.h is included, so its extern declaration gives this namespace-scope
// const pointer external linkage; without that declaration it would be internal to this file. In
// the min_samples=3 example the core distances, counting each point itself, are 2, 1, 2 and 9 for
// the points at 0, 1, 2 and 10. Pairs (0,1), (0,2) and (1,2) all weigh 2, so index order keeps
// (0,1) and (0,2) and drops (1,2). Pairs (1,3) and (2,3) both weigh 9, and (1,3) wins on the
// smaller first index.
const char* const emst_doc = R"(The exact Euclidean minimum spanning tree of an (n, d) array of points.

Borůvka's algorithm over a kd-tree cut from the fair split tree. Edges are compared by
(squared distance, smaller index, larger index), the squared distance as computed in doubles:
the sum over k = 0 .. d-1, in that order, of (x[i, k] - x[j, k])**2. Under that total order
the minimum tree is unique, so the result is the same for every `workers`. Equal rows are
allowed; their edges of length 0 follow the same order.

With min_samples = m > 1, the tree of mutual-reachability distances
``max(core(i), core(j), |x_i - x_j|)`` instead, core(p) being the distance from p to its m-th
nearest point counting p itself (scikit-learn's HDBSCAN convention; equal rows count at
distance 0): the tree HDBSCAN* builds on. Compared squared, with the same tie rule; most of
its edges weigh a core distance, so ties are the rule there, and the index order settles them.

Parameters
----------
points : array_like, shape (n, d)
    As for lumo.decompose, n >= 1; rows need not be distinct.
workers : int, optional
    Threads to use: a positive count, or -1 for every core (default 1).
min_samples : int, optional
    1 (the default) for Euclidean lengths, up to n for mutual-reachability ones.
metric : {"euclidean", "cosine", "haversine", "precomputed"}, optional
    "cosine" and "haversine" (rows of latitude, longitude in radians): the tree of the points
    mapped to unit vectors or to the unit sphere (as lumo.knn maps them), whose order is the
    metric's, with its lengths converted from the mapped points' squared distances to the
    metric's units: the edges, and their order, are those of lumo.emst on the mapped points.
    "precomputed": `points` is the (n, n) matrix of distances lumo.knn takes; Prim's
    algorithm over its rows in O(n**2), core distances the min_samples-th smallest entry of
    each row, the diagonal's 0 included.

Returns
-------
edges : numpy.ndarray of int64, shape (n - 1, 2)
    Point indices, edges[k, 0] < edges[k, 1].
lengths : numpy.ndarray of float64, shape (n - 1,)
    Euclidean lengths, or the metric's. Edges ascend by (length, first index, second index)
    (under cosine and haversine, by the mapped points' lengths; the converted lengths never
    descend).

Both arrays are read-only, as every array lumo returns (np.array(a) gives a writable copy),
and memoryviews where NumPy is not installed.

Raises
------
ValueError
    For a bad shape, NaN or infinite values, coordinates whose squared distances overflow,
    or a bad workers count, or min_samples outside 1 .. n; for an unknown metric, rows it
    refuses (named), or a matrix that is not square, finite, non-negative, zero on the
    diagonal and symmetric.
TypeError
    For values that are not real numbers.
MemoryError
    When a step does not fit: says which step, for how many points, and how many bytes.
KeyboardInterrupt
    When Ctrl-C arrives during the call.

Examples
--------
>>> import numpy as np, lumo
>>> edges, lengths = lumo.emst(np.array([[0.0, 0.0], [3.0, 4.0], [0.0, 1.0]]))
>>> edges.tolist(), lengths.tolist()
([[0, 2], [1, 2]], [1.0, 4.242640687119285])
>>> edges, lengths = lumo.emst(np.array([[0.0], [1.0], [2.0], [10.0]]), min_samples=3)
>>> edges.tolist(), lengths.tolist()
([[0, 1], [0, 2], [1, 3]], [2.0, 2.0, 9.0])
>>> cities = np.radians([[51.5, -0.1], [48.9, 2.4], [40.7, -74.0]])  # London, Paris, New York
>>> edges, lengths = lumo.emst(cities, metric="haversine")
>>> edges.tolist(), (lengths * 6371).round().tolist()  # km
([[0, 1], [0, 2]], [339.0, 5573.0])
)";

// The raw string is kept verbatim, so its line breaks, indentation and section underlines are
// exactly what Python shows. In the weighted example the ninth point weighs 4, which alone covers
// min_samples=2 and min_cluster_size=3, as four equal rows would. It therefore forms its own
// cluster, label 2, instead of joining the first group, and the other two groups' label numbers
// swap with it.
const char* const hdbscan_doc = R"(HDBSCAN* clustering of an (n, d) array of points: (labels, probabilities).

The density-based hierarchy of Campello, Moulavi and Sander over the minimum spanning tree of
mutual-reachability distances (lumo.emst with min_samples), condensed to clusters of at least
min_cluster_size points, from which excess of mass ("eom") or the leaves ("leaf") select the
flat clustering. Parameters mean what they mean in scikit-learn's HDBSCAN. Exact and
deterministic: all merges at one distance happen at once, so labels depend only on the set of
points, neither on the row order (labels follow the rows) nor on `workers`, and equal rows
always share label and probability. Where distances tie, this can differ from libraries that
merge tied edges one at a time in some order; without ties the result is theirs.

Parameters
----------
points : array_like, shape (n, d)
    As for lumo.decompose, n >= 1; rows need not be distinct.
min_cluster_size : int, optional
    The fewest points a cluster has, at least 2 (default 5).
min_samples : int or None, optional
    Core distances are to the min_samples-th nearest point, the point itself counting
    (1 .. n); None (the default) takes min_cluster_size.
cluster_selection_method : {"eom", "leaf"}, optional
cluster_selection_epsilon : float, optional
    Clusters split below this distance are merged back (default 0.0, off).
allow_single_cluster : bool, optional
max_cluster_size : int or None, optional
    With "eom", no cluster larger than this is selected; its children may be (default None).
workers : int, optional
    Threads to use: a positive count, or -1 for every core (default 1).
metric : {"euclidean", "cosine", "haversine", "precomputed"}, optional
    "cosine" and "haversine" (rows of latitude, longitude in radians) cluster the points
    mapped to unit vectors or to the unit sphere (as lumo.knn maps them): distances are
    computed on the mapped points and converted to the metric's units before the tree stage
    (their lambda values and core distances are the metric's), so the result is the tree stage
    of lumo.emst(points, min_samples=..., metric=...). "precomputed": `points` is the (n, n)
    matrix of distances lumo.knn takes; Prim's tree over its rows, O(n**2) time, no copy of a
    float64 matrix with contiguous rows.
sample_weight : array_like of n floats, optional
    Finite, non-negative weights: a point counts as that many points. Its core distance is the
    distance at which the weights of its nearest points (its own included; by distance, then
    index) add up to min_samples (which may then exceed n, up to the weights' sum), and the
    sizes that min_cluster_size and max_cluster_size compare with are sums of weights. With
    whole weights, labels, probabilities and outlier scores are those of each row repeated
    that many times (up to the rounding of the stabilities, summed in another order). A point
    of weight 0 is not there, as a row repeated 0 times: the others' results are those of a
    fit without it, and it is noise (it hangs from the top of the tree). Weights that are all
    0 raise ValueError.

Returns
-------
labels : numpy.ndarray of int64, shape (n,)
    Clusters 0, 1, ...; -1 for noise.
probabilities : numpy.ndarray of float64, shape (n,)
    How strongly each point belongs to its cluster, 0 for noise.

Raises
------
ValueError
    For bad points (as lumo.emst), a parameter out of range, min_samples above n (above the
    weights' sum with sample_weight), a weight that is negative or not finite, or a metric
    lumo.emst refuses or its rows.
TypeError
    For values of the wrong type.
MemoryError, KeyboardInterrupt
    As lumo.emst.

Examples
--------
>>> import numpy as np, lumo
>>> pts = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0],
...                 [9.0, 9.0], [9.0, 10.0], [10.0, 9.0], [10.0, 10.0], [5.0, 4.0]])
>>> labels, probabilities = lumo.hdbscan(pts, min_cluster_size=3, min_samples=2)
>>> labels.tolist()
[0, 0, 0, 0, 1, 1, 1, 1, 0]
>>> probabilities.tolist()
[1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.2]
>>> lumo.hdbscan(pts, min_cluster_size=3, min_samples=2, sample_weight=[1] * 8 + [4])[0].tolist()
[1, 1, 1, 1, 0, 0, 0, 0, 2]
)";

// In the example, the tree's edges are (0,1) and (2,3) of length 1, and (1,2) of length 9. Row 0
// makes cluster 4 from points 0 and 1, row 1 makes cluster 5 from points 2 and 3, and row 2 joins
// 4 and 5 at 9 into all 4 points. That last merge is why fcluster with two clusters separates {0,
// 1} from {2, 3}.
const char* const single_linkage_doc = R"(Single-linkage clustering of an (n, d) array of points.

The dendrogram follows from the Euclidean minimum spanning tree (see lumo.emst; equal rows
merge at distance 0), without the n*n distance matrix, in SciPy's linkage format: row k
merges clusters Z[k, 0] < Z[k, 1] at distance Z[k, 2] into a cluster of Z[k, 3] points; point
i is cluster i and row k makes cluster n + k. scipy.cluster.hierarchy's fcluster, cophenet
and dendrogram take it as they take linkage(points, 'single').

Parameters
----------
points : array_like, shape (n, d)
    As for lumo.emst.
workers : int, optional
    Threads to use: a positive count, or -1 for every core (default 1).

Returns
-------
numpy.ndarray of float64, shape (n - 1, 4)
    Read-only; a memoryview where NumPy is not installed.

Raises
------
ValueError, TypeError, MemoryError, KeyboardInterrupt
    As lumo.emst.

Examples
--------
>>> import numpy as np, lumo
>>> from scipy.cluster.hierarchy import fcluster
>>> pts = np.array([[0.0], [1.0], [10.0], [11.0]])
>>> Z = lumo.single_linkage(pts)
>>> Z.tolist()
[[0.0, 1.0, 1.0, 2.0], [2.0, 3.0, 1.0, 2.0], [4.0, 5.0, 9.0, 4.0]]
>>> fcluster(Z, 2, 'maxclust').tolist()
[1, 1, 2, 2]
)";
