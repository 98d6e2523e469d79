# SPDX-License-Identifier: MIT
"""The block path (matrix-product filter, exact distances where it cannot decide) in 16 to 1,024
dimensions: bit for bit the brute force's answers, and the tree's, on inputs that strain the filter."""
import numpy as np
import pytest

import lumo
from test_neighbours import brute_knn
from test_spanning_tree import prim, squared_distances


@pytest.fixture
def blocks():
    """Forces the block path for the test, and lets the searches choose again afterwards."""
    if lumo._search_route("blocks") is None:
        lumo._search_route("auto")
        pytest.skip("built without the matrix products")
    yield
    lumo._search_route("auto")


def points(kind, n, d, seed):
    rng = np.random.default_rng(seed)
    if kind == "gauss":
        return rng.normal(size=(n, d)) + rng.integers(0, 4, (n, 1)) * 3.0
    if kind == "blobs":  # far apart: most pairs of clusters need no search
        return rng.uniform(-10, 10, (20, d))[rng.integers(0, 20, n)] + rng.normal(size=(n, d))
    if kind == "ties":  # small integers: a great many exactly equal distances
        return rng.integers(0, 3, (n, d)).astype(float)
    if kind == "equal":  # rows repeated, some with -0.0 for 0.0
        x = np.round(rng.normal(size=(n // 2, d)), 1)
        return np.concatenate([x, -(-x[rng.integers(0, n // 2, n - n // 2)])]) + 0.0 * x[:1]
    if kind == "norms":  # norms from 1e-4 to 1e4 far from the origin: the products' formula cancels
        return 1e6 + rng.normal(size=(n, d)) * 10.0 ** rng.uniform(-4, 4, (n, 1))
    if kind == "huge":
        return rng.normal(size=(n, d)) * 1e150
    if kind == "tiny":
        return rng.normal(size=(n, d)) * 1e-150
    raise AssertionError(kind)


def nearest_of(d2, k):
    """Each row's k nearest others by (squared distance, index), from all squared distances."""
    d2 = d2.copy()
    np.fill_diagonal(d2, np.inf)
    order = np.lexsort((np.broadcast_to(np.arange(len(d2)), d2.shape), d2), axis=1)[:, :k]
    return np.sqrt(np.take_along_axis(d2, order, 1)), order


def closest_of(d2):
    i, j = np.triu_indices(len(d2), 1)
    best = np.lexsort((j, i, d2[i, j]))[0]
    return int(i[best]), int(j[best]), float(np.sqrt(d2[i[best], j[best]]))


CASES = [("gauss", 1000, 16), ("gauss", 1000, 64), ("gauss", 600, 300), ("gauss", 400, 1024), ("ties", 800, 16),
         ("ties", 600, 64), ("equal", 600, 64), ("equal", 400, 300), ("norms", 600, 16), ("norms", 400, 1024),
         ("huge", 400, 64), ("tiny", 400, 64)]


@pytest.mark.parametrize("kind, n, d", CASES)
def test_block_path_equals_brute_force(blocks, kind, n, d):
    x = points(kind, n, d, seed=n + d)
    rng = np.random.default_rng(d)
    queries = np.concatenate([x[rng.integers(0, n, 50)], points(kind, 50, d, seed=d)])
    want_q = brute_knn(x, 10, queries)
    d2 = squared_distances(x)
    for k in (1, 10):
        want = nearest_of(d2, k)
        for workers in (1, 2):
            distances, indices = lumo.knn(x, k=k, workers=workers)
            np.testing.assert_array_equal(indices, want[1])
            np.testing.assert_array_equal(distances, want[0])
    for workers in (1, 2):
        distances, indices = lumo.knn(x, k=10, queries=queries, workers=workers)
        np.testing.assert_array_equal(indices, want_q[1])
        np.testing.assert_array_equal(distances, want_q[0])
        assert lumo.closest_pair(x, workers=workers) == closest_of(d2)


def test_routes_agree_on_float32_rows_and_large_k(blocks):
    # Rows that are float32 values, k up to n - 1 (a panel larger than the default), and the
    # tree's result for the same calls.
    x = points("gauss", 1200, 48, seed=1).astype(np.float32)
    got = [lumo.knn(x, k=k, workers=2) for k in (600, 1199)] + [lumo.closest_pair(x)]
    lumo._search_route("tree")
    want = [lumo.knn(x, k=k, workers=2) for k in (600, 1199)] + [lumo.closest_pair(x)]
    for a, b in zip(got[:2], want[:2]):
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
    assert got[2] == want[2]


@pytest.mark.parametrize("kind, n, d", [("gauss", 1500, 64), ("blobs", 2000, 64), ("ties", 800, 16), ("equal", 600, 64), ("norms", 500, 300),
                                        ("huge", 300, 32)])
def test_block_spanning_tree_equals_prim_and_the_tree(blocks, kind, n, d):
    x = points(kind, n, d, seed=n + d)
    for min_samples in (1, 4):
        want_edges, want_lengths = prim(x, min_samples)
        for workers in (1, 2):
            edges, lengths = lumo.emst(x, min_samples=min_samples, workers=workers)
            np.testing.assert_array_equal(edges, want_edges)
            np.testing.assert_array_equal(lengths, want_lengths)
    labels = lumo.hdbscan(x, min_cluster_size=10, min_samples=4)
    lumo._search_route("tree")
    np.testing.assert_array_equal(labels, lumo.hdbscan(x, min_cluster_size=10, min_samples=4))
