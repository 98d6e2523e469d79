# SPDX-License-Identifier: MIT
"""DBSCAN, its cuts at any eps, radius neighbours and the neighbour graphs, against scikit-learn,
cKDTree and a brute force that sums squared distances in coordinate order."""
import pickle

import numpy as np
import pytest

import lumo

sklearn_cluster = pytest.importorskip("sklearn.cluster")
sklearn_neighbors = pytest.importorskip("sklearn.neighbors")
spatial = pytest.importorskip("scipy.spatial")


def squared(x, y):
    """Squared distances of every row of x to every row of y, summed in coordinate order."""
    total = np.zeros((len(x), len(y)))
    for c in range(x.shape[1]):
        total = total + (x[:, c, None] - y[None, :, c]) ** 2
    return total


def reference_dbscan(x, eps, min_samples):
    """scikit-learn's core points and their labels; borders to the nearest core, ties by index."""
    sk = sklearn_cluster.DBSCAN(eps=eps, min_samples=min_samples, algorithm="kd_tree").fit(x)
    core = np.zeros(len(x), bool)
    core[sk.core_sample_indices_] = True
    labels = np.where(core, sk.labels_, -1)
    if not core.any():
        return labels, core
    d2 = squared(x[~core], x[core])
    within = d2 <= eps * eps
    nearest = np.argmin(np.where(within, d2, np.inf), axis=1)  # first of equal minima: the smaller index
    labels[~core] = np.where(within.any(axis=1), labels[core][nearest], -1)
    return labels, core


def cases():
    rng = np.random.default_rng(7)
    for d in (1, 2, 3, 5, 20):
        centres = rng.random((4, d)) * 10
        blobs = np.concatenate([c + rng.normal(0, 0.4, (150, d)) for c in centres])
        yield f"blobs-{d}", blobs, 0.45 * np.sqrt(d), 5
        yield f"uniform-{d}", rng.random((500, d)), 0.1 * d, 4
    grid = np.array([[i, j] for i in range(12) for j in range(9)], float)
    yield "grid-eps-on-distances", grid[rng.permutation(len(grid))[:80]], 1.0, 4
    yield "grid-diagonal", grid, np.sqrt(2.0), 5
    repeated = np.repeat(rng.random((60, 2)), rng.integers(1, 4, 60), axis=0)
    yield "repeated-rows", repeated, 0.05, 3
    yield "one-point", np.zeros((1, 2)), 1.0, 1


@pytest.mark.parametrize("name, x, eps, min_samples", list(cases()), ids=[c[0] for c in cases()])
def test_dbscan_matches_scikit_learn_and_the_border_rule(name, x, eps, min_samples):
    labels, core = lumo.dbscan(x, eps, min_samples)
    want_labels, want_core = reference_dbscan(x, eps, min_samples)
    np.testing.assert_array_equal(core, want_core)
    np.testing.assert_array_equal(labels, want_labels)
    assert labels.dtype == np.int64 and core.dtype == bool
    # Rows permuted, on two workers: the same core points and clusters of them (a border point
    # equally near two clusters' core points goes by index, which the permutation changes).
    perm = np.random.default_rng(1).permutation(len(x))
    again, again_core = lumo.dbscan(x[perm], eps, min_samples, workers=2)
    np.testing.assert_array_equal(again_core, core[perm])
    pairs = {(u, v) for u, v in zip(again[again_core], labels[perm][again_core])}
    assert len(pairs) == len({u for u, _ in pairs}) == len({v for _, v in pairs})
    # Every eps from one fit is a fresh call.
    levels = [eps / 3, eps, 2 * eps, 0.0]
    for value, (cut, cut_core) in zip(levels, lumo.dbscan(x, levels, min_samples)):
        fresh, fresh_core = lumo.dbscan(x, value, min_samples)
        np.testing.assert_array_equal(cut, fresh)
        np.testing.assert_array_equal(cut_core, fresh_core)


def test_dbscan_on_random_sets_of_many_small_cells():
    # Cells of the kd-tree linked to cells near them: clusters that touch through few points.
    for seed in range(40):
        rng = np.random.default_rng(seed)
        x = rng.random((int(rng.integers(50, 1500)), 2)) if seed % 2 else np.round(rng.random((800, 3)) * 20) / 20
        eps, min_samples = rng.uniform(0.02, 0.25), int(rng.integers(1, 8))
        labels, core = lumo.dbscan(x, eps, min_samples)
        want_labels, want_core = reference_dbscan(x, eps, min_samples)
        np.testing.assert_array_equal(core, want_core)
        np.testing.assert_array_equal(labels, want_labels)


def test_large_eps_and_min_samples_above_n():
    x = np.random.default_rng(3).random((3000, 2))
    for min_samples in (50, 700):  # a few hundred neighbours each; a border point listing too many
        labels, core = lumo.dbscan(x, 0.3, min_samples)
        want_labels, want_core = reference_dbscan(x, 0.3, min_samples)
        np.testing.assert_array_equal(labels, want_labels)
        np.testing.assert_array_equal(core, want_core)
    labels, core = lumo.dbscan(x[:10], 5.0, 11)
    assert labels.tolist() == [-1] * 10 and not core.any()


def test_estimator():
    base = pytest.importorskip("sklearn.base")
    x = np.concatenate([np.random.default_rng(2).normal(c, 0.2, (100, 2)) for c in (0, 3)])
    model = lumo.DBSCAN(eps=0.25, min_samples=6)
    assert repr(model) == "DBSCAN(eps=0.25, min_samples=6)" and base.clone(model).get_params() == model.get_params()
    with pytest.raises(ValueError, match="call fit first"):
        model.relabel(0.3)
    labels = model.fit_predict(x.tolist())
    want, core = lumo.dbscan(x, 0.25, 6)
    np.testing.assert_array_equal(labels, want)
    np.testing.assert_array_equal(model.core_sample_indices_, np.flatnonzero(core))
    np.testing.assert_array_equal(model.components_, x[core])
    model.set_params(eps=9.0)  # relabel keeps the fit's min_samples and points
    for eps in (0.1, 0.4, 2.0):
        np.testing.assert_array_equal(model.relabel(eps), lumo.dbscan(x, eps, 6)[0])
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.relabel(0.4), model.relabel(0.4))


def test_hdbscan_dbscan_clustering_is_the_hdbscan_packages():
    hdbscan = pytest.importorskip("hdbscan")
    x = np.random.default_rng(5).random((400, 2))
    model = lumo.HDBSCAN(min_samples=4).fit(x)
    want = hdbscan.HDBSCAN(min_samples=3, approx_min_span_tree=False).fit(x)
    for cut, size in [(0.03, 5), (0.06, 10), (1.0, 2)]:
        got, expected = model.dbscan_clustering(cut, size), want.dbscan_clustering(cut, size)
        assert (got == -1).tolist() == (expected == -1).tolist()
        pairs = {(u, v) for u, v in zip(got, expected)}
        assert len(pairs) == len({u for u, _ in pairs}) == len({v for _, v in pairs})
        firsts = [np.flatnonzero(got == c)[0] for c in range(got.max() + 1)]
        assert firsts == sorted(firsts)


@pytest.mark.parametrize("d", [1, 2, 3, 6])
def test_radius_neighbors_against_ckdtree_and_the_brute_force(d):
    rng = np.random.default_rng(d)
    x = np.round(rng.random((700, d)) * 8) / 8  # ties at exactly r
    r = 0.25
    indptr, indices, distances = lumo.radius_neighbors(x, r)
    tree = spatial.cKDTree(x)
    d2 = squared(x, x)
    for i, want in enumerate(tree.query_ball_point(x, r)):
        row = slice(indptr[i], indptr[i + 1])
        assert indices[row].tolist() == sorted(set(want) - {i})
        np.testing.assert_array_equal(distances[row], np.sqrt(d2[i, indices[row]]))
    queries = rng.random((90, d))
    indptr, indices, distances = lumo.radius_neighbors(x, r, queries=queries, sort_results=True, workers=2)
    qd2 = squared(queries, x)
    for i in range(len(queries)):
        row = slice(indptr[i], indptr[i + 1])
        want = sorted((qd2[i, j], j) for j in np.flatnonzero(qd2[i] <= r * r))
        assert indices[row].tolist() == [j for _, j in want]
        np.testing.assert_array_equal(distances[row], np.sqrt([v for v, _ in want]))


def test_graphs_equal_scikit_learns():
    x = np.random.default_rng(9).random((300, 3))
    for mode in ("connectivity", "distance"):
        got = lumo.knn_graph(x, 5, mode=mode)
        want = sklearn_neighbors.kneighbors_graph(x, 5, mode=mode, include_self=False)
        assert got.shape == want.shape and (got != want).nnz == 0
        got = lumo.radius_graph(x, 0.2, mode=mode)
        want = sklearn_neighbors.radius_neighbors_graph(x, 0.2, mode=mode, include_self=False)
        np.testing.assert_allclose(got.toarray(), want.toarray(), rtol=1e-12)
        np.testing.assert_array_equal(got.toarray() != 0, want.toarray() != 0)


@pytest.mark.parametrize("call, error, match", [
    (lambda: lumo.dbscan([[0.0], [1.0]], -1.0), ValueError, "eps must be finite and at least 0, got -1.0"),
    (lambda: lumo.dbscan([[0.0], [1.0]], float("nan")), ValueError, "eps must be finite"),
    (lambda: lumo.dbscan([[0.0], [1.0]], [0.5, float("inf")]), ValueError, "eps must be finite"),
    (lambda: lumo.dbscan([[0.0], [1.0]], 0.5, min_samples=0), ValueError, "min_samples must be at least 1, got 0"),
    (lambda: lumo.dbscan([[0.0], [1.0]], 0.5, min_samples=2.5), TypeError, "incompatible"),
    (lambda: lumo.dbscan([[0.0], [np.nan]], 0.5), ValueError, "non-finite"),
    (lambda: lumo.DBSCAN(eps=0.5, min_samples=3).fit([[0.0], [1.0]]).relabel(0.5), ValueError, "min_samples must be between 1"),
    (lambda: lumo.radius_neighbors([[0.0]], -0.5), ValueError, "r must be finite and at least 0"),
    (lambda: lumo.radius_neighbors([[0.0]], 1.0, queries=[[0.0, 1.0]]), ValueError, "queries must have as many"),
    (lambda: lumo.radius_graph([[0.0]], 1.0, mode="weights"), ValueError, "mode must be"),
    (lambda: lumo.knn_graph([[0.0], [1.0]], 1, mode="weights"), ValueError, "mode must be"),
    (lambda: lumo._dbscan_cut(np.zeros((2, 1), np.int64) + 5, np.zeros((2, 1)), np.zeros((1, 2), np.int64),
                              np.zeros(1), 1.0), ValueError, "outside"),
])
def test_rejects(call, error, match):
    with pytest.raises(error, match=match):
        call()


def optics_sets():
    for seed in range(6):
        rng = np.random.default_rng(seed)
        sizes = rng.integers(20, 200, 5)
        yield np.concatenate([rng.normal(c, s, (k, 2)) for c, s, k in
                              zip(rng.random((5, 2)) * 10, rng.uniform(0.1, 1, 5), sizes)])
    yield np.random.default_rng(9).random((1500, 3))


@pytest.mark.parametrize("options", [
    dict(min_samples=5), dict(min_samples=0.02, xi=0.1), dict(min_samples=8, min_cluster_size=0.05,
                                                              predecessor_correction=False),
    dict(min_samples=5, cluster_method="dbscan", eps=0.5), dict(min_samples=4, max_eps=0.8, cluster_method="dbscan")])
def test_optics_matches_scikit_learn(options):
    for x in optics_sets():
        got, want = lumo.OPTICS(**options).fit(x), sklearn_cluster.OPTICS(**options).fit(x)
        np.testing.assert_array_equal(got.ordering_, want.ordering_)
        np.testing.assert_array_equal(got.predecessor_, want.predecessor_)
        np.testing.assert_allclose(got.reachability_, want.reachability_, rtol=1e-12)
        np.testing.assert_allclose(got.core_distances_, want.core_distances_, rtol=1e-12)
        np.testing.assert_array_equal(got.labels_, want.labels_)
        if options.get("cluster_method", "xi") == "xi":
            np.testing.assert_array_equal(got.cluster_hierarchy_, want.cluster_hierarchy_)
    # The ordering of lumo.optics, on two workers.
    for got, want in zip(lumo.optics(x, options["min_samples"], options.get("max_eps", np.inf), workers=2),
                         (want.ordering_, want.core_distances_, want.reachability_, want.predecessor_)):
        np.testing.assert_allclose(got, want, rtol=1e-12)


def test_optics_on_ties_takes_the_smaller_index():
    # Equal rows and a grid: every reachability ties; the next point is the least index among them.
    x = np.repeat(np.array([[i, j] for i in range(5) for j in range(4)], float), 2, axis=0)
    ordering, core, reach, pred = lumo.optics(x, min_samples=3)
    # Each step: the unprocessed point of least (reachability, index), by the definition.
    best = np.full(len(x), np.inf)
    done = np.zeros(len(x), bool)
    for p in ordering:
        candidates = np.flatnonzero(~done)
        assert p == candidates[np.argmin(best[candidates])]
        done[p] = True
        d = np.sqrt(((x - x[p]) ** 2).sum(axis=1))
        best = np.where(~done, np.minimum(best, np.maximum(d, core[p])), best)
    assert ordering[:2].tolist() == [0, 1] and reach[1] == core[0] == 1.0 and pred[1] == 0
    assert sorted(ordering.tolist()) == list(range(len(x)))


@pytest.mark.parametrize("call, error, match", [
    (lambda: lumo.optics([[0.0], [1.0]], min_samples=1), ValueError, "min_samples must be an int of at least 2"),
    (lambda: lumo.optics([[0.0], [1.0]], min_samples=3), ValueError, "at most the number of points"),
    (lambda: lumo.optics([[0.0], [1.0]], min_samples=2, max_eps=-1.0), ValueError, "max_eps must be at least 0"),
    (lambda: lumo.OPTICS(min_samples=2, cluster_method="k").fit([[0.0], [1.0]]), ValueError, "cluster_method"),
    (lambda: lumo.OPTICS(min_samples=2, cluster_method="dbscan", eps=2.0, max_eps=1.0).fit([[0.0], [1.0]]),
     ValueError, "eps must be at most max_eps"),
])
def test_optics_rejects(call, error, match):
    with pytest.raises(error, match=match):
        call()
