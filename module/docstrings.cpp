// SPDX-License-Identifier: MIT
#include "docstrings.h"

// A check of the example: 6 points make 6·5/2 = 15 point pairs. The first pair, sets of 3 and 3,
// covers 9 of them. The other 6 pairs cover the 3 point pairs inside each group of three, so there
// are 1 + 6 = 7 pairs, matching len(dec). Its representatives are the first entries of the two
// runs, [5, 3, 4] and [2, 0, 1], which gives 5 and 2.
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

// A row of pairs reads as start, count, start, count into order. The row (0, 3, 3, 3) makes dec[k]
// order[0:3] and order[3:6]. At about 120 bytes per set array, a million pairs read through dec[k]
// take about 2 × 10^6 × 120 bytes, roughly 240 MB, hence the advice to take the arrays whole.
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

// A larger s asks for a gap wider than s·r, so sets must be split further before they count as
// separated. That is why decompose(8.0) gives more pairs than decompose(1.0) over the same tree in
// the example.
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

// Worked values of the separation: t = 2 gives s = 4·3/1 = 12, and t = 3 gives s = 4·4/2 = 8. As t
// nears 1, s grows without bound, so t must be greater than 1. In the example, 4 points make 4·3/2
// = 6 point pairs and there are 6 edges, so each pair there joins single points. The edge [1, 3]
// runs from (1, 0) to (5, 5), with length √(16 + 25) ≈ 6.403.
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
