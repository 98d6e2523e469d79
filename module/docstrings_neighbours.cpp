// SPDX-License-Identifier: MIT
// The nearest neighbours' and the closest pair's docstrings.
#include "docstrings.h"

// In the first example, point 0 sees points 1 and 3 both at squared distance 1, so index order
// gives [1, 3]. Point 2 sees point 0 at squared distance 4 and points 1 and 3 at 5, giving [0, 1]
// and sqrt(5) = 2.236. The query (0.9, 0.1) is sqrt(0.02) = 0.141 from (1, 0). In the matrix
// example, row 2's off-diagonal entries 5 and 4 order as indices [1, 0].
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
metric : {"euclidean", "cosine", "haversine", "precomputed"}, optional
    "cosine" (1 - cosine similarity) and "haversine" (great-circle angles between rows of
    latitude, longitude in radians, scikit-learn's layout) search the points mapped to unit
    vectors (each row over its norm) or to the unit sphere, whose Euclidean order is theirs: the
    neighbours are those of the mapped points, found and ordered as above, and the distances are
    computed from the mapped points' squared distances d2, as d2 / 2 and 2 asin(sqrt(d2) / 2).
    Rows of zeros (cosine) or latitudes outside [-pi/2, pi/2] raise ValueError naming the row.
    "precomputed": `points` is the (n, n) matrix of the points' distances (finite, at least 0,
    a zero diagonal, symmetric within 1e-9 + 1e-7 times the smaller of D[i, j] and D[j, i]),
    read in place when it is float64 with contiguous rows; each row's k smallest entries off
    the diagonal, by (value, index). No queries then; O(n**2).

Returns
-------
distances : numpy.ndarray of float64, shape (m, k)
    Euclidean distances (square roots of the squared distances), or the metric's, ascending
    along each row.
indices : numpy.ndarray of int64, shape (m, k)
    Rows of `points`; at equal squared distances, the smaller index first.

m is n without queries. Both arrays share one result and are read-only (np.array(a) gives a
writable copy); memoryviews where NumPy is not installed.

Raises
------
ValueError
    For k below 1 or above the points available, queries whose d differs from the points',
    the inputs lumo.emst refuses (for either argument), points and queries too far apart for
    their squared distances, or a bad workers count; for an unknown metric, rows it refuses
    (named), queries with metric="precomputed", or a matrix that is not square, finite,
    non-negative, zero on the diagonal and symmetric.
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
>>> cities = np.radians([[51.5, -0.1], [48.9, 2.4], [40.7, -74.0]])  # London, Paris, New York
>>> distances, indices = lumo.knn(cities, k=1, metric="haversine")
>>> indices.tolist(), (distances * 6371).round().tolist()  # km on a sphere of radius 6371 km
([[1], [0], [0]], [[339.0], [339.0], [5573.0]])
>>> matrix = np.array([[0.0, 2.0, 5.0], [2.0, 0.0, 4.0], [5.0, 4.0, 0.0]])
>>> lumo.knn(matrix, k=2, metric="precomputed")[1].tolist()
[[1, 2], [0, 2], [1, 0]]
)";

// In the first example, the pair (1, 3) at squared distance 1 beats (0, 2) at 2. In the second,
// (0, 2) and (1, 3) both lie at 0.0, and the smaller i decides.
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
