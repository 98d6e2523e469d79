"""Well-separated pair decomposition (LUMO) plugin"""

from collections.abc import Iterator, Sequence
from typing import Any, Literal, NoReturn, Protocol, SupportsFloat, SupportsIndex, Union, overload

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Buffer, TypeAlias

from . import plots as plots

__version__: str

def __dir__() -> list[str]: ...

class _SupportsArray(Protocol):
    def __array__(self) -> Any: ...

# An (n, d) array of real numbers: a NumPy array (any real dtype, order or strides), any
# object with the buffer protocol, a sequence of equal-length sequences, or a list of point.
_Points: TypeAlias = Union[_SupportsArray, Buffer, Sequence[Sequence[SupportsFloat | SupportsIndex]], Sequence["point"]]
# n real numbers: a 1-D array of any real dtype, a buffer, or a sequence of numbers.
_Weights: TypeAlias = Union[_SupportsArray, Buffer, Sequence[SupportsFloat | SupportsIndex]]

class _pybind11_type(type):
    """Stands for pybind11_builtins.pybind11_type, the metaclass of every pybind11 class."""

class point(metaclass=_pybind11_type):
    """A point in d dimensions: a copy of its coordinates, fixed once made."""

    def __init__(self, arg0: Sequence[SupportsFloat | SupportsIndex], /) -> None:
        """Copy the coordinates from any sequence of numbers; each becomes a float.

        str and bytes raise TypeError (bytes passes a type check as a sequence of ints).
        """

    def coord(self, /) -> list[float]:
        """The coordinates, as a new list on every call."""

def build_lumo(
    arg0: SupportsIndex,
    arg1: SupportsIndex,
    arg2: SupportsFloat | SupportsIndex,
    arg3: Sequence[point],
    /,
) -> list[tuple[list[int], list[int]]]:
    """Well-separated pair decomposition of the first n points in their first d coordinates.

    arg0 is n, the number of points taken from the front of arg3 (1 <= n <= len(arg3)).
    arg1 is d, the number of leading coordinates that count (1 <= d <= every point's length).
    arg2 is s, the separation factor: two sets are well separated when their enclosing balls
    (centred on the bounding box, r the larger half diagonal) satisfy dist(centres) - 2r > s*r.
    arg3 holds the points; they are copied and never changed.

    Returns a list of (first, second) pairs of index lists, an index being a position in arg3.
    Every two distinct points among the first n have one in `first` and the other in `second`
    of exactly one pair. The order is deterministic: the pairs between the root's two subtrees
    of the fair split tree come first, then those inside its right subtree, then its left one.

    Raises ValueError when n is below 1 or above len(arg3), when d is 0 or above a point's
    coordinate count, when d is negative ("vector too long"), when a coordinate is NaN or
    infinite, when a dimension's extent max - min overflows, when s is not finite, or when two
    points are equal in their first d coordinates. Arguments that do not convert (a float for
    n or d, a str for s, a list holding something other than points) raise TypeError.
    """

class _Array(metaclass=_pybind11_type):
    """An array of a lumo result, read through numpy.asarray or memoryview."""

    @staticmethod
    def __new__(*args: NoReturn, **kwargs: NoReturn) -> NoReturn:
        """Not constructible from Python: made by the functions that return arrays."""
    def __init__(self, *args: NoReturn, **kwargs: NoReturn) -> None: ...

# Every array lumo returns is a read-only numpy.ndarray over the result's memory (a memoryview
# where NumPy is not installed).
class Decomposition(metaclass=_pybind11_type):
    """A well-separated pair decomposition: the tree's leaf order and the pairs as runs of it.

    dec.order and dec.pairs share the decomposition's memory, read-only; dec[a:b]
    is a Decomposition of those pairs sharing it too. Pickles (protocol 5: out of band) and copies.
    """

    def __init__(self, *args: NoReturn, **kwargs: NoReturn) -> None:
        """Not constructible from Python: made by decompose() and SplitTree.decompose()."""

    @property
    def order(self) -> NDArray[np.int32]:
        """The point indices in the tree's leaf order (int32, shape (n,))."""
    @property
    def pairs(self) -> NDArray[np.int32]:
        """Per pair: start and count of each set in `order` (int32, shape (m, 4))."""
    @property
    def n(self) -> int:
        """The number of points."""
    @property
    def d(self) -> int:
        """The dimension of the points."""
    @property
    def s(self) -> float:
        """The separation factor."""
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, k: SupportsIndex) -> tuple[NDArray[np.int32], NDArray[np.int32]]:
        """The two index arrays (int32, slices of order) of pair k."""
    @overload
    def __getitem__(self, k: slice) -> Decomposition:
        """The pairs of a slice (step 1 only), sharing the same memory."""
    def __iter__(self) -> Iterator[tuple[NDArray[np.int32], NDArray[np.int32]]]: ...
    def representatives(self) -> NDArray[np.int32]:
        """One point of each set of every pair (int32, shape (m, 2)): the first of the set in order."""
    def to_list(self) -> list[tuple[list[int], list[int]]]:
        """The pairs as build_lumo returns them."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]: ...
    def __getstate__(self) -> tuple[int, int, float, Buffer, Buffer]: ...
    def __setstate__(self, state: tuple[int, int, float, Buffer, Buffer], /) -> None: ...

class SplitTree(metaclass=_pybind11_type):
    """The fair split tree of an (n, d) array of points, built once for any number of s."""

    def __init__(self, points: _Points, workers: int = 1) -> None: ...
    def decompose(self, s: float = 2.0, workers: int = 1) -> Decomposition:
        """The well-separated pair decomposition for s."""
    def count(self, s: float = 2.0, workers: int = 1) -> tuple[int, int]:
        """The size of decompose(s) without making it: (pairs, total set size)."""
    @property
    def n(self) -> int:
        """The number of points."""
    @property
    def d(self) -> int:
        """The dimension of the points."""
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[Any, ...]: ...
    def __getstate__(self) -> tuple[int, int, Buffer]: ...
    def __setstate__(self, state: tuple[int, int, Buffer], /) -> None: ...
    def emst(self, workers: int = 1) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
        """The Euclidean minimum spanning tree of the tree's points, as lumo.emst gives it.

        Euclidean only: for mutual-reachability distances call lumo.emst(points, min_samples=m).
        """
    def single_linkage(self, workers: int = 1) -> NDArray[np.float64]:
        """Single-linkage clustering of the tree's points, as lumo.single_linkage gives it."""

def decompose(points: _Points, s: float = 2.0, workers: int = 1) -> Decomposition:
    """Well-separated pair decomposition of an (n, d) array of points.

    Same as SplitTree(points, workers).decompose(s, workers); to_list() of the result equals
    build_lumo(n, d, s, [point(row) for row in points]). workers: a positive count, or -1 for
    every core; a count above the cores the process may use is lowered to it, and the result
    does not depend on it. Raises ValueError for a bad shape (n above 2**30 included), NaN or
    infinite values, overflowing coordinates, equal points, a non-finite s or a bad workers
    count, and TypeError for values that are not real numbers. The separation test is
    evaluated in double precision, so exact ties may go either way. Ctrl-C interrupts a call
    made on the main thread only.
    """

def emst(points: _Points, workers: int = 1, min_samples: int = 1,
         metric: str = "euclidean") -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """The exact Euclidean minimum spanning tree of an (n, d) array of points.

    Returns (edges, lengths): an int64 (n - 1, 2) array of point indices with i < j and the
    float64 Euclidean lengths, ascending by (length, i, j). Edges are compared by (squared
    distance as computed in doubles, smaller index, larger index), so the tree is unique and
    does not depend on workers. Equal rows join by edges of length 0. Raises as decompose does.
    With min_samples = m > 1 (at most n), the tree of mutual-reachability distances
    max(core(i), core(j), |x_i - x_j|), core(p) the distance to p's m-th nearest point counting
    p itself, as scikit-learn's HDBSCAN defines it; same order and tie rule. metric "cosine"
    or "haversine" (rows of latitude, longitude in radians): the tree of the points mapped to
    unit vectors or the unit sphere, lengths converted to the metric's; "precomputed": points
    is an (n, n) distance matrix, Prim's tree over its rows.
    """

def single_linkage(points: _Points, workers: int = 1) -> NDArray[np.float64]:
    """Single-linkage clustering of an (n, d) array of points, in SciPy's linkage format.

    An (n - 1, 4) float64 array: row k merges clusters Z[k, 0] < Z[k, 1] at distance Z[k, 2]
    into a cluster of Z[k, 3] points, made from the Euclidean minimum spanning tree.
    """

def knn(
    points: _Points, k: int = 1, queries: _Points | None = None, workers: int = 1, metric: str = "euclidean"
) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """The exact k nearest neighbours of every point, or of query points.

    Returns (distances, indices), (m, k) float64 and int64 arrays, each row ascending by
    (squared distance as computed in doubles, index). Without queries, m = n and each point's
    k nearest other points (an equal row is a neighbour at distance 0); with an (m, d) queries
    array, the k nearest points of each query. The result does not depend on workers. Raises
    ValueError for k below 1 or above the points available, queries of another d, and as emst
    does for either argument. metric "cosine" or "haversine": the neighbours of the mapped
    points (unit vectors, the unit sphere), distances in the metric's units; "precomputed":
    points is an (n, n) distance matrix (no queries), each row's k smallest off the diagonal.
    """

def closest_pair(points: _Points, workers: int = 1) -> tuple[int, int, float]:
    """The closest pair of an (n, d) array of points: (i, j, distance), i < j.

    The least pair by (squared distance as computed in doubles, i, j); equal rows are a pair at
    distance 0.0. Raises ValueError for fewer than 2 points, and as emst does.
    """

def spanner(points: _Points, t: float, workers: int = 1) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """Geometric t-spanner of an (n, d) array of points: its edges and their lengths.

    One edge per pair of the decomposition for s = 4(t + 1)/(t - 1), between the first points
    of the two sets' runs in the leaf order (the pair's representatives). Returns an (m, 2)
    int64 array of distinct edges, smaller index first, and an (m,) float64 array
    of their Euclidean lengths. Raises ValueError unless t is finite and above 1, and as
    decompose does for the points and workers.
    """

def hdbscan(points: _Points, min_cluster_size: int = 5, min_samples: int | None = None,
            cluster_selection_method: str = "eom", cluster_selection_epsilon: float = 0.0,
            allow_single_cluster: bool = False, max_cluster_size: int | None = None,
            workers: int = 1, metric: str = "euclidean",
            sample_weight: _Weights | None = None) -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """HDBSCAN* clustering of an (n, d) array of points: (labels, probabilities).

    Parameters as in scikit-learn's HDBSCAN (min_samples None is min_cluster_size; noise is
    -1). Exact and deterministic: all merges at one mutual-reachability distance happen at
    once, so the result depends only on the set of points (not on row order or workers) and
    equal rows share label and probability. Raises ValueError for a parameter out of range or
    min_samples above n, otherwise as emst does. metric as for emst; sample_weight: finite,
    non-negative weights, each point counting as that many (core distances where the weights
    reach min_samples, cluster sizes as sums of weights).
    """

class HDBSCAN:
    """HDBSCAN* as an estimator in scikit-learn's conventions (lumo.hdbscan's parameters).

    fit keeps labels_, probabilities_, outlier_scores_ (GLOSH), condensed_tree_ (rows parent,
    child, lambda_val, child_size) and single_linkage_tree_ (SciPy's linkage layout of the
    mutual-reachability distances); get_params/set_params serve clone, Pipeline and
    GridSearchCV.
    """
    min_cluster_size: int
    min_samples: int | None
    cluster_selection_method: str
    cluster_selection_epsilon: float
    allow_single_cluster: bool
    max_cluster_size: int | None
    workers: int
    metric: str
    labels_: NDArray[np.int64]
    probabilities_: NDArray[np.float64]
    outlier_scores_: NDArray[np.float64]
    condensed_tree_: NDArray[np.void]
    single_linkage_tree_: NDArray[np.float64]
    n_features_in_: int
    def __init__(self, min_cluster_size: int = 5, min_samples: int | None = None,
                 cluster_selection_method: str = "eom", cluster_selection_epsilon: float = 0.0,
                 allow_single_cluster: bool = False, max_cluster_size: int | None = None,
                 workers: int = 1, metric: str = "euclidean") -> None: ...
    def get_params(self, deep: bool = True) -> dict[str, object]: ...
    def set_params(self, **params: object) -> HDBSCAN: ...
    def fit(self, X: _Points, y: object = None, sample_weight: _Weights | None = None) -> HDBSCAN: ...
    def fit_predict(self, X: _Points, y: object = None) -> NDArray[np.int64]: ...
    def approximate_predict(self, X: _Points) -> tuple[NDArray[np.int64], NDArray[np.float64]]: ...
    def dbscan_clustering(self, cut_distance: float, min_cluster_size: int = 5) -> NDArray[np.int64]: ...
    @property
    def relative_validity_(self) -> float:
        """The hdbscan package's fast relative DBCV, from the fit's mutual-reachability tree."""
    def predict(self, X: _Points) -> NDArray[np.int64]: ...
    def recluster(self, **params: object) -> HDBSCAN: ...
    @property
    def exemplars_(self) -> list[NDArray[np.float64]]: ...
    @property
    def centroids_(self) -> NDArray[np.float64]: ...
    @property
    def medoids_(self) -> NDArray[np.float64]: ...
    def plot_condensed_tree(self, *, leaf_separation: float = 1, cmap: Any = "viridis",
                            select_clusters: bool = False, label_clusters: bool = False,
                            selection_palette: Sequence[Any] | None = None, axis: Any = None,
                            colorbar: bool = True, log_size: bool = False,
                            max_rectangles_per_icicle: int = 20) -> Any: ...
    def plot_single_linkage_tree(self, *, axis: Any = None, truncate_mode: str | None = None, p: int = 0,
                                 vary_line_width: bool = True, cmap: Any = "viridis",
                                 colorbar: bool = True) -> Any: ...
    def __sklearn_tags__(self) -> Any: ...

def hdbscan_sweep(X: _Points, min_samples: Sequence[SupportsIndex], min_cluster_size: int = 5,
                  cluster_selection_method: str = "eom", cluster_selection_epsilon: float = 0.0,
                  allow_single_cluster: bool = False, max_cluster_size: int | None = None, workers: int = 1,
                  metric: str = "euclidean") -> list[HDBSCAN]:
    """One fitted HDBSCAN per min_samples, each equal to its own fit, from one neighbour search."""

@overload
def dbscan(points: _Points, eps: float, min_samples: int = 5, workers: int = 1, metric: str = "euclidean",
           sample_weight: _Weights | None = None) -> tuple[NDArray[np.int64], NDArray[np.bool_]]:
    """DBSCAN: (labels, core); exact, linear memory, scikit-learn's core points and labels."""
@overload
def dbscan(points: _Points, eps: Sequence[float], min_samples: int = 5, workers: int = 1, metric: str = "euclidean",
           sample_weight: _Weights | None = None) -> list[tuple[NDArray[np.int64], NDArray[np.bool_]]]: ...

class DBSCAN:
    """DBSCAN as an estimator in scikit-learn's conventions; relabel(eps) from one fit."""
    eps: float
    min_samples: int
    workers: int
    metric: str
    labels_: NDArray[np.int64]
    core_sample_indices_: NDArray[np.int64]
    components_: NDArray[np.float64]
    n_features_in_: int
    def __init__(self, eps: float = 0.5, min_samples: int = 5, workers: int = 1, metric: str = "euclidean") -> None: ...
    def get_params(self, deep: bool = True) -> dict[str, object]: ...
    def set_params(self, **params: object) -> DBSCAN: ...
    def fit(self, X: _Points, y: object = None, sample_weight: _Weights | None = None) -> DBSCAN: ...
    def fit_predict(self, X: _Points, y: object = None) -> NDArray[np.int64]: ...
    def relabel(self, eps: float) -> NDArray[np.int64]: ...
    def __sklearn_tags__(self) -> Any: ...

def optics(points: _Points, min_samples: float = 5, max_eps: float = ..., workers: int = 1) -> tuple[
        NDArray[np.int64], NDArray[np.float64], NDArray[np.float64], NDArray[np.int64]]:
    """The OPTICS ordering: (ordering, core_distances, reachability, predecessor)."""

class OPTICS:
    """OPTICS as an estimator in scikit-learn's conventions and parameters."""
    min_samples: float
    max_eps: float
    cluster_method: str
    eps: float | None
    xi: float
    predecessor_correction: bool
    min_cluster_size: float | None
    workers: int
    ordering_: NDArray[np.int64]
    core_distances_: NDArray[np.float64]
    reachability_: NDArray[np.float64]
    predecessor_: NDArray[np.int64]
    labels_: NDArray[np.int64]
    cluster_hierarchy_: NDArray[np.int64]
    n_features_in_: int
    def __init__(self, min_samples: float = 5, max_eps: float = ..., cluster_method: str = "xi",
                 eps: float | None = None, xi: float = 0.05, predecessor_correction: bool = True,
                 min_cluster_size: float | None = None, workers: int = 1) -> None: ...
    def get_params(self, deep: bool = True) -> dict[str, object]: ...
    def set_params(self, **params: object) -> OPTICS: ...
    def fit(self, X: _Points, y: object = None) -> OPTICS: ...
    def fit_predict(self, X: _Points, y: object = None) -> NDArray[np.int64]: ...
    def __sklearn_tags__(self) -> Any: ...

def radius_neighbors(points: _Points, r: float, queries: _Points | None = None, workers: int = 1,
                     sort_results: bool = False) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64]]:
    """Every point's neighbours within r as compressed rows: (indptr, indices, distances)."""

def knn_graph(points: _Points, k: int, mode: str = "connectivity", workers: int = 1) -> Any:
    """The k-nearest-neighbour graph as a scipy.sparse.csr_matrix (scikit-learn's layout)."""

def radius_graph(points: _Points, r: float, mode: str = "connectivity", workers: int = 1) -> Any:
    """The radius-neighbour graph as a scipy.sparse.csr_matrix (scikit-learn's layout)."""

@overload
def all_points_membership_vectors(model: HDBSCAN, top: None = None, workers: int | None = None) -> NDArray[np.float64]:
    """Soft cluster memberships of every fitted point, as the hdbscan package computes them."""
@overload
def all_points_membership_vectors(model: HDBSCAN, top: int, workers: int | None = None) -> tuple[
        NDArray[np.int64], NDArray[np.float64]]: ...
@overload
def membership_vector(model: HDBSCAN, X: _Points, top: None = None, workers: int | None = None) -> NDArray[np.float64]:
    """Soft cluster memberships of new points, as the hdbscan package computes them."""
@overload
def membership_vector(model: HDBSCAN, X: _Points, top: int, workers: int | None = None) -> tuple[
        NDArray[np.int64], NDArray[np.float64]]: ...
# Labels of points: an integer array, or a sequence of ints.
_Labels: TypeAlias = Union[_SupportsArray, Buffer, Sequence[SupportsIndex]]

@overload
def validity_index(X: _Points, labels: _Labels, metric: str = "euclidean", d: float | None = None,
                   per_cluster_scores: Literal[False] = False, mst_raw_dist: bool = False, verbose: bool = False,
                   *, workers: int = 1) -> float:
    """DBCV of a labelling as the hdbscan package computes it (Euclidean); noise is negative."""
@overload
def validity_index(X: _Points, labels: _Labels, metric: str = "euclidean", d: float | None = None,
                   *, per_cluster_scores: Literal[True], mst_raw_dist: bool = False, verbose: bool = False,
                   workers: int = 1) -> tuple[float, NDArray[np.float64]]: ...
@overload
def validity_index(X: _Points, labels: _Labels, metric: str, d: float | None,
                   per_cluster_scores: Literal[True], mst_raw_dist: bool = False, verbose: bool = False,
                   *, workers: int = 1) -> tuple[float, NDArray[np.float64]]: ...
