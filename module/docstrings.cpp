// SPDX-License-Identifier: MIT
#include "docstrings.h"

const char* const decompose_doc = R"(Well-separated pair decomposition of an (n, d) array of points.

Builds the fair split tree of the points and searches it for pairs of sets that are well
separated for s: two sets whose enclosing balls (centred on each set's bounding box, both of
radius r, the larger of the two half diagonals) have a gap larger than s*r. Every two distinct
points lie in exactly one pair, one in each set. Same as SplitTree(points, workers).decompose(s,
workers), and the pairs equal build_lumo(n, d, s, [point(row) for row in points]), in order.

The separation test is evaluated in double precision, as computed: at an exact tie (a gap equal
to s*r in exact arithmetic, as on integer grids) a pair may be taken as separated or not, so the
guarantees built on it (a spanner's stretch, the exactness of nearest pairs) hold up to the
rounding of that test.

Parameters
----------
points : array_like, shape (n, d)
    Real coordinates: a NumPy array of any real dtype (long doubles are rounded to doubles),
    byte order and strides, any object with the buffer protocol, a sequence of equal-length sequences of numbers, or a list of point.
    Rows must be pairwise distinct and finite; at most 2**30 of them.
s : float, optional
    The separation factor (default 2.0).
workers : int, optional
    Threads to use: a positive count, or -1 for every core this process may use (default 1).
    A count above the cores this process may use is lowered to that number. The result does
    not depend on it.

Returns
-------
Decomposition
    The leaf order of the tree (`order`) and the pairs as runs of it (`pairs`), as read-only
    numpy.ndarray (memoryviews where NumPy is not installed) over the decomposition's memory.

Raises
------
ValueError
    For a shape that is not (n, d) with 1 <= n <= 2**30 and d >= 1, a ragged sequence, NaN or
    infinite values, coordinates whose squared distances overflow, two equal points, a
    non-finite s, or a bad workers count.
TypeError
    For values that are not real numbers (complex, str, object, datetime).
MemoryError
    When a step does not fit: says which step, for how many points, and how many bytes.
KeyboardInterrupt
    When Ctrl-C arrives during a call made on the main thread; nothing is kept. Python runs
    signal handlers on the main thread only, so a call made on another thread runs to its end.

Examples
--------
>>> import numpy as np, lumo
>>> pts = np.array([[0, 0], [0.1, 0], [0, 0.1], [10, 10], [10.1, 10], [10, 10.1]])
>>> dec = lumo.decompose(pts, s=2.0)
>>> len(dec)
7
>>> [a.tolist() for a in dec[0]]          # the two sets of the first pair
[[5, 3, 4], [2, 0, 1]]
>>> dec.representatives()[0]  # one point of each set: an edge of a spanner
array([5, 2], dtype=int32)
)";

const char* const decomposition_doc = R"(A well-separated pair decomposition.

Attributes
----------
order : numpy.ndarray of int32, shape (n,)
    The point indices (rows of the input) in the leaf order of the fair split tree.
pairs : numpy.ndarray of int32, shape (m, 4)
    One row per pair: start and count of the first set in `order`, then start and count of the
    second.
n, d, s : the number of points, their dimension and the separation factor.

Every array shares the decomposition's memory, copying nothing, and is read-only: the arrays
are the decomposition's own state, which pickling and to_list() read (np.array(a) gives a
writable copy). Where NumPy is not installed they are memoryviews instead.

len(dec) is the number of pairs; dec[k] gives the two index arrays (int32, slices of `order`)
of pair k, and iterating gives those of every pair in order, one pair at a time. dec[a:b] is a
Decomposition of pairs a to b - 1 sharing the same memory (step 1 only). For a million pairs
or more, take the arrays dec.pairs and dec.order, or to_list(): an array per set costs about
120 bytes.

Pickling keeps n, d, s, order and the pairs (protocol 5 sends the arrays out of band), and a
loaded decomposition checks them; copy.copy and copy.deepcopy go the same way.

Examples
--------
>>> dec = lumo.decompose(np.random.default_rng(1).random((1000, 2)))
>>> pairs, order = dec.pairs, dec.order
>>> first, second = dec[0]           # index arrays of the first pair
>>> int(pairs[0, 1]) == len(first), len(dec[:10])
(True, 10)
)";

const char* const tree_doc = R"(The fair split tree of an (n, d) array of points, built once.

The tree does not depend on s: decompose(s) searches it for any number of separation factors
without building it again. A pickled tree holds its points and is built again when loaded,
giving the same decompositions.

Examples
--------
>>> tree = lumo.SplitTree(np.random.default_rng(0).random((10000, 3)), workers=-1)
>>> coarse, fine = tree.decompose(1.0), tree.decompose(8.0)
>>> tree.n, tree.d
(10000, 3)
>>> len(coarse) < len(fine)
True
)";

const char* const emst_doc = R"(The exact Euclidean minimum spanning tree of an (n, d) array of points.

Borůvka's algorithm over a kd-tree cut from the fair split tree. Edges are compared by
(squared distance, smaller index, larger index), the squared distance as computed in doubles:
the sum over k = 0 .. d-1, in that order, of (x[i, k] - x[j, k])**2. Under that total order
the minimum tree is unique, so the result is the same for every `workers`. Equal rows are
allowed; their edges of length 0 follow the same order.

With min_samples = m > 1, the tree of mutual-reachability distances
max(core(i), core(j), |x_i - x_j|) instead, core(p) being the distance from p to its m-th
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

Returns
-------
edges : numpy.ndarray of int64, shape (n - 1, 2)
    Point indices, edges[k, 0] < edges[k, 1].
lengths : numpy.ndarray of float64, shape (n - 1,)
    Euclidean lengths. Edges ascend by (length, first index, second index).

Both arrays are read-only, as every array lumo returns (np.array(a) gives a writable copy),
and memoryviews where NumPy is not installed.

Raises
------
ValueError
    For a bad shape, NaN or infinite values, coordinates whose squared distances overflow,
    or a bad workers count, or min_samples outside 1 .. n.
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
)";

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

Returns
-------
labels : numpy.ndarray of int64, shape (n,)
    Clusters 0, 1, ...; -1 for noise.
probabilities : numpy.ndarray of float64, shape (n,)
    How strongly each point belongs to its cluster, 0 for noise.

Raises
------
ValueError
    For bad points (as lumo.emst), a parameter out of range, or min_samples above n.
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
)";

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

const char* const spanner_doc = R"(Geometric t-spanner of an (n, d) array of points: its edges and their lengths.

One edge per pair of the well-separated pair decomposition for s = 4(t + 1)/(t - 1), joining
the representatives of the pair's two sets: a set is represented by the first point of its run
in the tree's leaf order, the point that Decomposition.representatives() gives. In the graph of
these edges, every two points are joined by a path at most t times as long as their distance.
Every two points lie in exactly one pair, so the edges are distinct: no edge repeats, in
either direction, and none is a loop.

Parameters
----------
points : array_like, shape (n, d)
    As for lumo.decompose.
t : float
    The stretch, a finite number greater than 1.
workers : int, optional
    Threads to use, as for lumo.decompose (default 1). The result does not depend on it.

Returns
-------
edges : numpy.ndarray of int64, shape (m, 2)
    The rows of the two points of each edge, the smaller first.
lengths : numpy.ndarray of float64, shape (m,)
    Each edge's Euclidean length: the square root of the squared differences of the
    coordinates summed in order, in doubles.

Both arrays share one result, kept alive by either, and are read-only (np.array(a) gives a
writable copy); memoryviews where NumPy is not installed.

Raises
------
ValueError
    For t not finite and greater than 1, and the inputs lumo.decompose refuses.
TypeError
    For values that are not real numbers.
MemoryError
    When a step does not fit: says which step, for how many points, and how many bytes.
KeyboardInterrupt
    When Ctrl-C arrives during the call; nothing is kept.

Examples
--------
>>> import numpy as np, lumo
>>> pts = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [5.0, 5.0]])
>>> edges, lengths = lumo.spanner(pts, t=2.0)
>>> edges.tolist()
[[1, 3], [0, 3], [2, 3], [0, 1], [1, 2], [0, 2]]
>>> lengths.round(3).tolist()
[6.403, 7.071, 6.403, 1.0, 1.414, 1.0]
)";

const char* const knn_doc = R"(The exact k nearest neighbours of every point, or of query points.

A kd-tree over the points, searched for each point (or query) with its k-th neighbour so far
as the limit; sets of up to 32,768 points that the tree prunes poorly (many dimensions) go to
a brute force over all pairs instead. Neighbours are ordered by (squared distance, index), the
squared distance as computed in doubles: the sum over c = 0 .. d-1, in that order, of
(x[i, c] - y[c])**2. Under that order the k nearest are unique, so the result is the same for
every `workers`.

Parameters
----------
points : array_like, shape (n, d)
    As for lumo.decompose; rows need not be distinct.
k : int, optional
    Neighbours per row (default 1): at most n - 1 without queries, n with them.
queries : array_like, shape (m, d), optional
    Points whose neighbours among `points` are sought, read as `points` are. Without them
    (None, the default) each point's k nearest other points: a point is not its own neighbour,
    but an equal row is, at distance 0.
workers : int, optional
    Threads to use: a positive count, or -1 for every core (default 1).

Returns
-------
distances : numpy.ndarray of float64, shape (m, k)
    Euclidean distances (square roots of the squared distances), ascending along each row.
indices : numpy.ndarray of int64, shape (m, k)
    Rows of `points`; at equal squared distances, the smaller index first.

m is n without queries. Both arrays share one result and are read-only (np.array(a) gives a
writable copy); memoryviews where NumPy is not installed.

Raises
------
ValueError
    For k below 1 or above the points available, queries whose d differs from the points',
    the inputs lumo.emst refuses (for either argument), points and queries too far apart for
    their squared distances, or a bad workers count.
TypeError
    For values that are not real numbers, or a k that is not an int.
MemoryError
    When a step does not fit: says which step, for how many points, and how many bytes.
KeyboardInterrupt
    When Ctrl-C arrives during the call.

Examples
--------
>>> import numpy as np, lumo
>>> pts = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [1.0, 0.0]])
>>> distances, indices = lumo.knn(pts, k=2)
>>> indices.tolist()
[[1, 3], [3, 0], [0, 1], [1, 0]]
>>> distances.tolist()
[[1.0, 1.0], [0.0, 1.0], [2.0, 2.23606797749979], [0.0, 1.0]]
>>> distances, indices = lumo.knn(pts, k=1, queries=[[0.9, 0.1], [0.0, 3.0]])
>>> indices.tolist(), distances.round(3).tolist()
([[1], [2]], [[0.141], [1.0]])
)";

const char* const closest_pair_doc = R"(The closest pair of an (n, d) array of points.

The pair (i, j), i < j, least by (squared distance, i, j), the squared distance as computed in
doubles in coordinate order, as lumo.knn and lumo.emst compare them: unique, so the same for
every `workers`. Equal rows are a pair at distance 0.0. A kd-tree over the points is searched
with the best pair so far as the limit; sets of up to 32,768 points that it prunes poorly go to
a brute force over all pairs.

Parameters
----------
points : array_like, shape (n, d)
    As for lumo.emst, n >= 2; rows need not be distinct.
workers : int, optional
    Threads to use: a positive count, or -1 for every core (default 1).

Returns
-------
(i, j, distance) : tuple of int, int, float
    The two row indices, i < j, and their Euclidean distance.

Raises
------
ValueError
    For fewer than 2 points, and the inputs lumo.emst refuses.
TypeError
    For values that are not real numbers.
MemoryError
    When a step does not fit.
KeyboardInterrupt
    When Ctrl-C arrives during the call.

Examples
--------
>>> import numpy as np, lumo
>>> lumo.closest_pair(np.array([[0.0, 0.0], [5.0, 5.0], [1.0, 1.0], [5.0, 6.0]]))
(1, 3, 1.0)
>>> lumo.closest_pair([[2.0], [7.0], [2.0], [7.0]])
(0, 2, 0.0)
)";
