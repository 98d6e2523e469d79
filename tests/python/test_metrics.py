# SPDX-License-Identifier: MIT
"""metric="cosine", "haversine" and "precomputed" in knn, emst, hdbscan and dbscan: exactly the
Euclidean calls on the mapped points (or on the points a matrix was computed from), converted;
scikit-learn's results where no distances tie; the rows and matrices refused."""
import textwrap

import numpy as np
import pytest

import lumo

neighbors = pytest.importorskip("sklearn.neighbors")
sklearn_cluster = pytest.importorskip("sklearn.cluster")
cdist = pytest.importorskip("scipy.spatial.distance").cdist


def directions(n=300, d=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)) * rng.uniform(0.5, 50.0, (n, 1))


def places(n=300, seed=0):
    rng = np.random.default_rng(seed)
    return np.column_stack([np.arcsin(rng.uniform(-1, 1, n)), rng.uniform(-np.pi, np.pi, n)])


def mapped(metric, x):
    """The points the metric's searches run on."""
    if metric == "cosine":
        y = x / np.abs(x).max(axis=1, keepdims=True)
        return y / np.sqrt((y * y).sum(axis=1, keepdims=True))
    lat, lon = x[:, 0], x[:, 1]
    return np.column_stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)])


def converted(metric, lengths):
    return lengths ** 2 / 2 if metric == "cosine" else 2 * np.arcsin(np.minimum(1.0, lengths / 2))


def same_partition(a, b):
    if not np.array_equal(a < 0, b < 0):
        return False
    pairs = set(zip(a[a >= 0].tolist(), b[b >= 0].tolist()))
    return len(pairs) == len({x for x, _ in pairs}) == len({y for _, y in pairs})


POINTS = {"cosine": directions(), "haversine": places()}


@pytest.mark.parametrize("metric", ["cosine", "haversine"])
def test_mapped_points_give_the_euclidean_results_converted(metric):
    x = POINTS[metric]
    y = mapped(metric, x)
    d, i = lumo.knn(x, k=4, metric=metric)
    d0, i0 = lumo.knn(y, k=4)
    np.testing.assert_array_equal(i, i0)
    np.testing.assert_allclose(d, converted(metric, d0), rtol=1e-14, atol=0)
    queries = (directions(40, seed=1) if metric == "cosine" else places(40, seed=1))
    d, i = lumo.knn(x, k=3, queries=queries, metric=metric)
    np.testing.assert_array_equal(i, lumo.knn(y, k=3, queries=mapped(metric, queries))[1])
    for m in (1, 4):
        edges, lengths = lumo.emst(x, min_samples=m, metric=metric)
        edges0, lengths0 = lumo.emst(y, min_samples=m)
        np.testing.assert_array_equal(edges, edges0)
        np.testing.assert_allclose(lengths, converted(metric, lengths0), rtol=1e-14, atol=0)
        # HDBSCAN* is the tree stage of that tree, whose weights are the metric's.
        model = lumo.HDBSCAN(min_cluster_size=8, min_samples=m, metric=metric).fit(x)
        stage = lumo._hdbscan_tree(len(x), np.asarray(edges), np.asarray(lengths), min_cluster_size=8)
        np.testing.assert_array_equal(model.labels_, np.frombuffer(stage["labels"], np.int64))
        np.testing.assert_array_equal(model.probabilities_, np.frombuffer(stage["probabilities"]))
        np.testing.assert_array_equal(np.sort(model.single_linkage_tree_[:, 2]), lengths)
    # Within eps: a squared chord of at most 2 eps (cosine), (2 sin(eps / 2))**2 (haversine). For
    # cosine, eps = r**2 / 2 with r**2 exact, so that the Euclidean call at r compares the same.
    for eps, r in ([(0.0078125, 0.125), (0.03125, 0.25)] if metric == "cosine"
                   else [(0.15, 2 * np.sin(0.075)), (0.3, 2 * np.sin(0.15))]):
        labels, core = lumo.dbscan(x, eps, 5, metric=metric)
        labels0, core0 = lumo.dbscan(y, r, 5)
        np.testing.assert_array_equal(labels, labels0)
        np.testing.assert_array_equal(core, core0)
        model = lumo.DBSCAN(eps=0.01, min_samples=5, metric=metric).fit(x)
        np.testing.assert_array_equal(model.relabel(eps), labels)
    np.testing.assert_array_equal(lumo.dbscan(x, [0.01, 0.02], 5, metric=metric)[1][0],
                                  lumo.dbscan(x, 0.02, 5, metric=metric)[0])


@pytest.mark.parametrize("metric", ["cosine", "haversine"])
def test_matches_scikit_learn_where_nothing_ties(metric):
    x = POINTS[metric]
    d, i = lumo.knn(x, k=5, metric=metric)
    sd, si = neighbors.NearestNeighbors(n_neighbors=5, metric=metric).fit(x).kneighbors()
    np.testing.assert_array_equal(i, si)
    np.testing.assert_allclose(d, sd, rtol=1e-12, atol=1e-15)
    for m in (1, 2):
        for method in ("eom", "leaf"):
            labels, probabilities = lumo.hdbscan(x, min_cluster_size=6, min_samples=m, metric=metric,
                                                 cluster_selection_method=method)
            theirs = sklearn_cluster.HDBSCAN(min_cluster_size=6, min_samples=m, metric=metric, copy=True,
                                             cluster_selection_method=method).fit(x)
            assert same_partition(labels, theirs.labels_)
            np.testing.assert_allclose(probabilities, theirs.probabilities_, rtol=1e-12, atol=1e-12)
    eps = 0.02 if metric == "cosine" else 0.25
    labels, core = lumo.dbscan(x, eps, 4, metric=metric)
    theirs = sklearn_cluster.DBSCAN(eps=eps, min_samples=4, metric=metric).fit(x)
    np.testing.assert_array_equal(np.flatnonzero(core), theirs.core_sample_indices_)
    np.testing.assert_array_equal(labels[core], theirs.labels_[core])
    np.testing.assert_array_equal(labels < 0, theirs.labels_ < 0)


def test_a_matrix_gives_the_results_of_the_points_it_was_computed_from():
    # Integer coordinates: cdist's distances are the square roots of lumo's exact squared ones,
    # distinct wherever those are, so both order ties alike.
    x = np.random.default_rng(3).integers(-20, 21, (200, 2)).astype(float)
    matrix = cdist(x, x)
    for given in (matrix, matrix.astype(np.float32).astype(np.float64).tolist(), np.asfortranarray(matrix)):
        np.testing.assert_array_equal(lumo.knn(given, k=6, metric="precomputed")[1], lumo.knn(x, k=6)[1])
    for m in (1, 3):
        for got, want in zip(lumo.emst(matrix, min_samples=m, metric="precomputed"), lumo.emst(x, min_samples=m)):
            np.testing.assert_array_equal(got, want)
        model = lumo.HDBSCAN(min_cluster_size=5, min_samples=m, metric="precomputed").fit(matrix)
        euclid = lumo.HDBSCAN(min_cluster_size=5, min_samples=m).fit(x)
        for name in ("labels_", "probabilities_", "outlier_scores_", "condensed_tree_", "single_linkage_tree_"):
            np.testing.assert_array_equal(getattr(model, name), getattr(euclid, name))
        assert model.n_features_in_ == len(x)
    for eps in (1.0, 2.5):
        for got, want in zip(lumo.dbscan(matrix, eps, 4, metric="precomputed"), lumo.dbscan(x, eps, 4)):
            np.testing.assert_array_equal(got, want)
    model = lumo.DBSCAN(eps=1.0, min_samples=4, metric="precomputed").fit(matrix)
    np.testing.assert_array_equal(model.relabel(2.5), lumo.dbscan(x, 2.5, 4)[0])
    np.testing.assert_array_equal(model.components_, matrix[model.core_sample_indices_])
    theirs = sklearn_cluster.DBSCAN(eps=2.5, min_samples=4, metric="precomputed").fit(matrix)
    np.testing.assert_array_equal(lumo.dbscan(matrix, 2.5, 4, metric="precomputed")[1],
                                  np.isin(np.arange(len(x)), theirs.core_sample_indices_))


def test_matrix_core_distance_counts_the_diagonal_and_ties_go_to_the_smaller_index():
    matrix = np.array([[0, 1, 1, 3], [1, 0, 2, 1], [1, 2, 0, 2], [3, 1, 2, 0]], dtype=float)
    distances, indices = lumo.knn(matrix, k=2, metric="precomputed")
    assert indices.tolist() == [[1, 2], [0, 3], [0, 1], [1, 2]]
    # Core distances with min_samples 3 (the diagonal's 0 first): 1, 1, 2, 2.
    edges, lengths = lumo.emst(matrix, min_samples=3, metric="precomputed")
    assert edges.tolist() == [[0, 1], [0, 2], [1, 3]] and lengths.tolist() == [1.0, 2.0, 2.0]


@pytest.mark.parametrize("call, matrix, match", [
    ("knn", np.zeros((3, 2)), r"square matrix of distances; got shape \(3, 2\)"),
    ("knn", [[0.0, -1.0], [-1.0, 0.0]], r"entry \[0, 1\] is -1.*finite and at least 0"),
    ("emst", [[0.0, np.nan], [np.nan, 0.0]], r"entry \[0, 1\] is nan"),
    ("hdbscan", [[1.0, 2.0], [2.0, 0.0]], r"entry \[0, 0\] is 1.*diagonal must be 0"),
    ("dbscan", [[0.0, 2.0, 1.0], [2.0, 0.0, 1.0], [1.0, 1.001, 0.0]], r"entry \[2, 1\] is 1.0009.*mirror is 1: the matrix must be symmetric"),
])
def test_refuses_what_is_not_a_distance_matrix(call, matrix, match):
    run = {"knn": lambda m: lumo.knn(m, k=1, metric="precomputed"),
           "emst": lambda m: lumo.emst(m, metric="precomputed"),
           "hdbscan": lambda m: lumo.hdbscan(m, min_cluster_size=2, metric="precomputed"),
           "dbscan": lambda m: lumo.dbscan(m, 1.0, 2, metric="precomputed")}[call]
    with pytest.raises(ValueError, match=match):
        run(matrix)


def test_symmetry_is_checked_within_a_tolerance():
    matrix = np.array([[0.0, 1.0], [1.0 + 1e-8, 0.0]])
    assert lumo.emst(matrix, metric="precomputed")[0].tolist() == [[0, 1]]


@pytest.mark.parametrize("call, args, kwargs, match", [
    (lumo.knn, ([[1.0, 2.0], [0.0, 0.0]],), dict(metric="cosine"), r"point 1 has no direction"),
    (lumo.knn, ([[1.0, 2.0], [3.0, 1.0]],), dict(metric="cosine", queries=[[0.0, 0.0]]), r"query 0 has no direction"),
    (lumo.emst, ([[0.1, 0.0], [1.6, 0.0]],), dict(metric="haversine"), r"point 1 has latitude 1.6.*outside \[-pi/2, pi/2\]"),
    (lumo.hdbscan, ([[0.1, 0.0, 1.0], [0.0, 0.0, 1.0]],), dict(metric="haversine", min_cluster_size=2), r"haversine.*2 values; got 3"),
    (lumo.dbscan, ([[1.0, np.inf], [1.0, 0.0]], 0.5), dict(metric="cosine"), r"point 0 has a non-finite coordinate"),
    (lumo.knn, ([[0.0, 1.0], [1.0, 0.0]],), dict(metric="l1"),
     r"metric must be 'euclidean', 'cosine', 'haversine' or 'precomputed', got 'l1'"),
    (lumo.knn, ([[0.0, 1.0], [1.0, 0.0]],), dict(metric="precomputed", queries=[[0.0, 0.0]]),
     r"queries cannot be given with metric='precomputed'"),
])
def test_refuses_rows_the_metric_cannot_take(call, args, kwargs, match):
    with pytest.raises(ValueError, match=match):
        call(*args, **kwargs)


def test_haversine_eps_of_pi_or_more_takes_every_point():
    x = places(50)
    labels, core = lumo.dbscan(x, np.pi, 50, metric="haversine")
    assert core.all() and (labels == 0).all()


@pytest.mark.slow
def test_ctrl_c_stops_a_matrix_call():
    from test_threads import interrupted_child

    script = textwrap.dedent("""
        import json, sys, time
        import numpy as np, lumo
        from scipy.spatial.distance import cdist
        x = np.random.default_rng(0).random((6000, 2))
        matrix = cdist(x, x)
        print("start", flush=True)
        try:
            until = time.monotonic() + 20
            while time.monotonic() < until:
                lumo.hdbscan(matrix, min_cluster_size=10, metric="precomputed")
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "interrupted"
        print(json.dumps({"outcome": outcome, "end": time.monotonic()}))
    """)
    report, sent = interrupted_child(script, "", 0.3)
    assert report["end"] - sent < 1.0


@pytest.mark.parametrize("metric", ["cosine", "haversine"])
def test_a_fitted_model_measures_in_its_metric(metric):
    rng = np.random.default_rng(7)
    if metric == "haversine":
        x = np.concatenate([rng.normal(c, 0.05, (60, 2)) for c in ([0.3, 0.2], [-0.5, 1.5], [1.0, -2.0])])
    else:
        x = np.concatenate([rng.normal(c, 0.1, (60, 3)) for c in ([1, 0, 0], [0, 1, 0], [0, 0, 1])]) * rng.uniform(1, 9, (180, 1))
    model = lumo.HDBSCAN(min_cluster_size=10, metric=metric).fit(x)
    assert model.labels_.max() == 2
    np.testing.assert_array_equal(model.predict(x), model.labels_)
    vectors = lumo.all_points_membership_vectors(model)
    clustered = model.labels_ >= 0
    np.testing.assert_array_equal(vectors[clustered].argmax(axis=1), model.labels_[clustered])
    # The distance part measures in the metric: scaling rows changes nothing under cosine.
    if metric == "cosine":
        np.testing.assert_allclose(lumo.membership_vector(model, x[:20] * 3.0), lumo.membership_vector(model, x[:20]),
                                   rtol=1e-12)


def test_a_matrix_fit_has_no_points_to_measure_new_ones_against():
    x = np.random.default_rng(0).normal(size=(40, 2))
    model = lumo.HDBSCAN(min_cluster_size=5, metric="precomputed").fit(np.sqrt(((x[:, None] - x) ** 2).sum(-1)))
    for call in (lambda: model.predict(x[:2]), lambda: lumo.all_points_membership_vectors(model),
                 lambda: model.exemplars_, lambda: model.medoids_):
        with pytest.raises(ValueError, match="fitted on a matrix of distances"):
            call()
