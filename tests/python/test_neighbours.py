# SPDX-License-Identifier: MIT
"""lumo.knn and lumo.closest_pair against brute force over all pairs and scipy's cKDTree."""
import textwrap
import time

import numpy as np
import pytest
from scipy.spatial import cKDTree

import lumo
from test_spanning_tree import sample, squared_distances
from test_threads import _counting_pace, interrupted_child


def cross_squared(q, x):
    """Squared distances from each query to each point, summed over the coordinates in order."""
    d2 = np.zeros((len(q), len(x)))
    for c in range(x.shape[1]):
        diff = x[None, :, c] - q[:, None, c]
        d2 = d2 + diff * diff
    return d2


def brute_knn(x, k, queries=None):
    """Each row's k nearest by (squared distance, index); without queries, a point is not its own."""
    d2 = squared_distances(x) if queries is None else cross_squared(queries, x)
    if queries is None:
        np.fill_diagonal(d2, np.inf)
    index = np.broadcast_to(np.arange(len(x)), d2.shape)
    order = np.lexsort((index, d2), axis=1)[:, :k]
    return np.sqrt(np.take_along_axis(d2, order, 1)), order.astype(np.int64)


def brute_closest(x):
    d2 = squared_distances(x)
    i, j = np.triu_indices(len(x), 1)
    best = np.lexsort((j, i, d2[i, j]))[0]
    return int(i[best]), int(j[best]), float(np.sqrt(d2[i[best], j[best]]))


CASES = [("uniform", 400, 1), ("uniform", 1500, 2), ("uniform", 1200, 3), ("uniform", 600, 5), ("uniform", 500, 8),
         ("uniform", 400, 16), ("grid", 1500, 2), ("grid", 800, 3), ("grid", 500, 16), ("duplicated", 1200, 2),
         ("duplicated", 600, 6), ("duplicated", 300, 16), ("collinear", 700, 16), ("clusters", 900, 4)]


@pytest.mark.parametrize("kind, n, d", CASES)
def test_knn_equals_brute_force(kind, n, d):
    x = sample(kind, n, d, seed=3 * n + d)
    rng = np.random.default_rng(n)
    queries = np.concatenate([x[rng.integers(0, n, 40)], sample(kind, 60, d, seed=d)])
    for k in (1, 7):
        want = brute_knn(x, k)
        want_q = brute_knn(x, k, queries)
        for workers in (1, 2, 3):
            distances, indices = lumo.knn(x, k=k, workers=workers)
            assert distances.dtype == np.float64 and indices.dtype == np.int64 and indices.shape == (n, k)
            np.testing.assert_array_equal(indices, want[1])
            np.testing.assert_array_equal(distances, want[0])
            got_q = lumo.knn(x, k=k, queries=queries, workers=workers)
            np.testing.assert_array_equal(got_q[1], want_q[1])
            np.testing.assert_array_equal(got_q[0], want_q[0])
    assert not distances.flags.writeable


def test_knn_of_few_points_and_k_up_to_the_limit():
    x = sample("grid", 12, 2, seed=1)
    for k in (len(x) - 1, 3):
        np.testing.assert_array_equal(lumo.knn(x, k=k)[1], brute_knn(x, k)[1])
    np.testing.assert_array_equal(lumo.knn(x, k=len(x), queries=x[:2])[1], brute_knn(x, len(x), x[:2])[1])
    assert lumo.knn([[0.0], [-0.0]])[0].tolist() == [[0.0], [0.0]]
    # 64-D like scikit-learn's digits: the brute force, bit for bit.
    digits = np.random.default_rng(2).integers(0, 17, (1797, 64)).astype(float)
    np.testing.assert_array_equal(lumo.knn(digits, k=5, workers=2)[1], brute_knn(digits, 5)[1])


def test_knn_agrees_with_ckdtree_on_1e5_points():
    rng = np.random.default_rng(5)
    x, q = rng.random((100_000, 3)), rng.random((20_000, 3))
    tree = cKDTree(x)
    for queries, got, want in [(None, lumo.knn(x, k=8, workers=2), tree.query(x, k=9)),
                               (q, lumo.knn(x, k=8, queries=q), tree.query(q, k=8))]:
        want_d, want_i = (want[0][:, 1:], want[1][:, 1:]) if queries is None else want
        np.testing.assert_allclose(got[0], want_d, rtol=1e-14)
        # Indices agree wherever the distances do not tie.
        tied = np.zeros(want_d.shape, bool)
        tied[:, 1:] |= np.diff(want_d, axis=1) == 0
        tied[:, :-1] |= tied[:, 1:]
        assert np.array_equal(got[1][~tied], want_i[~tied])


@pytest.mark.parametrize("kind, n, d", [("uniform", 500, 2), ("grid", 400, 2), ("grid", 300, 3), ("duplicated", 400, 3),
                                        ("grid", 200, 16), ("uniform", 300, 20), ("collinear", 300, 1)])
def test_closest_pair_equals_brute_force(kind, n, d):
    x = sample(kind, n, d, seed=n * d)
    want = brute_closest(x)
    assert [lumo.closest_pair(x, workers=w) for w in (1, 2, 3)] == [want] * 3


def test_closest_pair_ties_go_to_the_least_indices():
    assert lumo.closest_pair([[0.0, 0.0], [3.0, 0.0], [1.0, 0.0], [2.0, 0.0]]) == (0, 2, 1.0)
    assert lumo.closest_pair([[5.0], [1.0], [5.0], [1.0]]) == (0, 2, 0.0)
    grid = np.array([[i, j] for i in range(300) for j in range(300)], float)[::-1]
    assert lumo.closest_pair(grid, workers=2) == (0, 1, 1.0)  # 179,400 pairs at distance 1


@pytest.mark.parametrize("call, match, error", [
    (lambda: lumo.knn([[0.0], [1.0]], k=0), "k must be at least 1, got 0", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], k=2), "k is 2, but each point has only 1 other points", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], k=3, queries=[[0.5]]), "k is 3, but there are only 2 points", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], k=2**70), "k is 1180591620717411303424, but", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], k=-2**70), "k must be at least 1, got -1180591620717411303424", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], k=1.0), "incompatible function arguments", TypeError),
    (lambda: lumo.knn([[0.0], [1.0]], queries=[[0.0, 1.0]]), r"queries must have as many coordinates as the points \(1\); got 2", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], queries=[[np.nan]]), "queries: point 0 has a non-finite coordinate", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], queries=[["a"]]), "queries must hold real numbers", TypeError),
    (lambda: lumo.knn([[0.0], [1.0]], queries=[]), "queries must hold at least one point", ValueError),
    (lambda: lumo.knn([[-1e300], [-1e300]], queries=[[1e300]]), "the points and the queries lie too far apart", ValueError),
    (lambda: lumo.knn([[np.inf], [1.0]]), "point 0 has a non-finite coordinate", ValueError),
    (lambda: lumo.knn([[0.0], [1.0]], workers=0), "workers must be -1", ValueError),
    (lambda: lumo.closest_pair([[0.0, 1.0]]), "closest_pair needs at least 2 points; got 1", ValueError),
    (lambda: lumo.closest_pair([[0.0], [np.nan]]), "point 1 has a non-finite coordinate", ValueError),
    (lambda: lumo.closest_pair([[0.0], [1.0]], workers=-2), "workers must be -1", ValueError),
])
def test_errors(call, match, error):
    with pytest.raises(error, match=match):
        call()


NEIGHBOUR_SCRIPT = textwrap.dedent("""
    import json, sys, time
    import numpy as np, lumo

    call = sys.argv[1]
    x = np.random.default_rng(0).random((3000000, 3) if call == "closest_pair" else (1500000, 3))
    run = (lambda: lumo.closest_pair(x)) if call == "closest_pair" else (lambda: lumo.knn(x, k=10, workers=2))
    print("start", flush=True)
    try:
        until = time.monotonic() + 20
        while time.monotonic() < until:
            run()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(json.dumps({"outcome": outcome, "end": time.monotonic()}))
""")


@pytest.mark.slow
@pytest.mark.parametrize("call", ["knn", "closest_pair"])
def test_ctrl_c_stops_a_call_and_the_lock_is_released(call):
    report, sent = interrupted_child(NEIGHBOUR_SCRIPT, call, 0.3)
    assert report["end"] - sent < 1.0, f"KeyboardInterrupt came {report['end'] - sent:.2f} s after SIGINT"
    x = np.random.default_rng(1).random((300000, 3))
    once = (lambda: lumo.closest_pair(x)) if call == "closest_pair" else (lambda: lumo.knn(x, k=10))

    def run():
        end = time.perf_counter() + 1.5
        while time.perf_counter() < end:
            once()

    baseline, during = _counting_pace(run)
    assert during >= 0.5 * baseline
