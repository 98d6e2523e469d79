# SPDX-License-Identifier: MIT
"""What a fitted lumo.HDBSCAN gives beyond its labels: soft clusters against the hdbscan package,
their top k, exemplars, scikit-learn's centres, and predict."""
import numpy as np
import pytest

import lumo

hdbscan = pytest.importorskip("hdbscan")


def blobs(seed):
    rng = np.random.default_rng(seed)
    d, k = [2, 3, 5, 10][seed % 4], int(rng.integers(3, 8))
    return np.concatenate([rng.normal(c, s, (int(m), d)) for c, s, m in
                           zip(rng.random((k, d)) * 10, rng.uniform(0.3, 1.0, k), rng.integers(30, 150, k))]), rng


def same_tree(a, b, n):
    """The two condensed trees alike but for the numbering of clusters: where mutual-reachability
    distances tie, the hdbscan package condenses by the order it meets them, lumo by level sets."""
    pa, pb = np.sort(a[a["child"] < n], order="child"), np.sort(b[b["child"] < n], order="child")
    return np.array_equal(pa["lambda_val"], pb["lambda_val"]) and np.array_equal(np.sort(a["child_size"]),
                                                                               np.sort(b["child_size"]))


def hdbscan_vectors(want, queries, clusters):
    """The hdbscan package's membership vectors (all points, then the queries), by its own functions,
    the columns its selected clusters in the order given: where a point's highest merge ties
    between clusters, the first of them gives its probability's denominator."""
    from hdbscan import _prediction_utils as utils
    from hdbscan import prediction

    data, tree = want.prediction_data_, want.condensed_tree_._raw_tree
    index = [list(sorted(want.condensed_tree_._select_clusters())).index(c) for c in clusters]
    exemplars = [data.exemplars[k] for k in index]
    all_points = utils.all_points_dist_membership_vector(data.raw_data, exemplars, data.dist_metric)
    all_points = all_points * utils.all_points_outlier_membership_vector(clusters, tree, data.leaf_max_lambdas,
                                                                           data.cluster_tree)
    all_points /= all_points.sum(axis=1, keepdims=True)
    all_points *= utils.all_points_prob_in_some_cluster(clusters, tree, data.leaf_max_lambdas,
                                                        data.cluster_tree)[:, None]
    samples = want.min_samples
    distances, neighbours = data.tree.query(queries, k=2 * samples)
    new = []
    for q, near, dist in zip(queries, neighbours, distances):
        neighbour, lam = prediction._find_neighbor_and_lambda(near, dist, data.core_distances, samples)
        lam = min(lam, utils.get_tree_row_with_child(tree, neighbour)["lambda_val"])
        row = utils.dist_membership_vector(q, exemplars, data.dist_metric) ** 0.5 * utils.outlier_membership_vector(
            neighbour, lam, clusters, tree, data.leaf_max_lambdas, data.cluster_tree) ** 2.0
        new.append(row / row.sum() * utils.prob_in_some_cluster(neighbour, lam, clusters, tree, data.leaf_max_lambdas,
                                                               data.cluster_tree))
    return all_points, np.array(new)


def test_membership_vectors_equal_the_hdbscan_packages():
    compared = 0
    for seed in range(40):
        x, rng = blobs(seed)
        ms, mcs = int(rng.integers(2, 8)), int(rng.integers(5, 20))
        model = lumo.HDBSCAN(min_cluster_size=mcs, min_samples=ms).fit(x)
        want = hdbscan.HDBSCAN(min_cluster_size=mcs, min_samples=ms - 1, approx_min_span_tree=False,
                               prediction_data=True).fit(x)
        if not same_tree(model.condensed_tree_, want.condensed_tree_._raw_tree, len(x)):
            continue
        compared += 1
        # Columns go by label; the two number their clusters in different orders.
        perm = [int(np.bincount(want.labels_[model.labels_ == k]).argmax()) for k in range(model.labels_.max() + 1)]
        np.testing.assert_array_equal(np.asarray(perm)[model.labels_[model.labels_ >= 0]],
                                      want.labels_[model.labels_ >= 0])
        clusters = np.array(sorted(want.condensed_tree_._select_clusters()), dtype=np.intp)[perm]
        queries = x[:40] + rng.normal(0, 0.3, (40, x.shape[1]))
        all_points, new = hdbscan_vectors(want, queries, clusters)
        np.testing.assert_allclose(lumo.all_points_membership_vectors(model), all_points, rtol=0, atol=1e-9)
        np.testing.assert_allclose(lumo.membership_vector(model, queries), new, rtol=0, atol=1e-9)
        for got, expected in zip(model.exemplars_, [want.exemplars_[k] for k in perm]):
            np.testing.assert_array_equal(np.sort(got, axis=0), np.sort(expected, axis=0))
    assert compared >= 8


def test_top_k_is_the_head_of_the_full_vectors():
    x, _ = blobs(5)
    model = lumo.HDBSCAN(min_cluster_size=10, min_samples=4).fit(x)
    full = lumo.all_points_membership_vectors(model, workers=2)
    columns, probabilities = lumo.all_points_membership_vectors(model, top=2)
    order = np.argsort(-full, axis=1, kind="stable")[:, :2]
    np.testing.assert_array_equal(columns, order)
    np.testing.assert_array_equal(probabilities, np.take_along_axis(full, order, axis=1))
    wide_columns, wide = lumo.membership_vector(model, x[:7], top=full.shape[1] + 2)
    assert (wide_columns[:, -2:] == -1).all() and (wide[:, -2:] == 0).all()
    np.testing.assert_allclose(wide[:, :-2].sum(axis=1), lumo.membership_vector(model, x[:7]).sum(axis=1))


def test_centres_equal_scikit_learns_and_predict_labels():
    sklearn_cluster = pytest.importorskip("sklearn.cluster")
    rng = np.random.default_rng(1)
    x = np.concatenate([rng.normal(c, 0.4, (200, 3)) for c in rng.random((4, 3)) * 10])
    model = lumo.HDBSCAN(min_cluster_size=20, min_samples=1).fit(x)
    want = sklearn_cluster.HDBSCAN(min_cluster_size=20, min_samples=1, store_centers="both", copy=True).fit(x)
    # Clusters are numbered by their ids, which the two libraries give in different orders.
    perm = [int(np.bincount(want.labels_[model.labels_ == k]).argmax()) for k in range(model.labels_.max() + 1)]
    np.testing.assert_array_equal(want.labels_[model.labels_ >= 0], np.asarray(perm)[model.labels_[model.labels_ >= 0]])
    np.testing.assert_allclose(model.centroids_, want.centroids_[perm], rtol=1e-12)
    np.testing.assert_array_equal(model.medoids_, want.medoids_[perm])
    np.testing.assert_array_equal(model.predict(x), model.labels_)
    pipeline = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    piped = pipeline.make_pipeline(preprocessing.StandardScaler(), lumo.HDBSCAN(min_cluster_size=20)).fit(x)
    assert piped.predict(x).shape == (len(x),)


def test_no_cluster_and_unfitted():
    model = lumo.HDBSCAN(min_cluster_size=5, min_samples=1).fit(np.arange(12.0).reshape(6, 2) ** 3)
    assert model.labels_.max() == -1
    assert lumo.all_points_membership_vectors(model).shape == (6, 0)
    assert lumo.membership_vector(model, [[0.0, 0.0]], top=2)[0].tolist() == [[-1, -1]]
    assert model.exemplars_ == [] and model.centroids_.shape == (0, 2)
    with pytest.raises(ValueError, match="call fit first"):
        lumo.all_points_membership_vectors(lumo.HDBSCAN())


def test_recluster_equals_a_fresh_fit():
    x = np.random.default_rng(3).random((3000, 2))
    model = lumo.HDBSCAN(min_cluster_size=10).fit(x)  # min_samples None: 10, kept by recluster
    for change in (dict(min_cluster_size=40), dict(cluster_selection_method="leaf"),
                   dict(cluster_selection_epsilon=0.02, allow_single_cluster=True), dict(max_cluster_size=300)):
        again = model.recluster(**change)
        fresh = lumo.HDBSCAN(**{**model.get_params(), "min_samples": 10, **change}).fit(x)
        for name in ("labels_", "probabilities_", "outlier_scores_", "condensed_tree_", "single_linkage_tree_"):
            np.testing.assert_array_equal(getattr(again, name), getattr(fresh, name))
        np.testing.assert_array_equal(again.approximate_predict(x[:50] + 0.001)[0], fresh.approximate_predict(x[:50] + 0.001)[0])
    assert model.min_cluster_size == 10 and again is not model
    with pytest.raises(ValueError, match="min_samples needs a new fit"):
        model.recluster(min_samples=3)


@pytest.mark.parametrize("n, metric", [(25000, "euclidean"), (600, "cosine")])  # the shared search, and small sets
def test_a_sweep_equals_separate_fits(n, metric):
    rng = np.random.default_rng(5)
    x = np.round(rng.normal(size=(n, 3)) * 8) / 8 + rng.integers(0, 4, (n, 1))  # ties, and equal rows
    values = [9, 1, 3]
    models = lumo.hdbscan_sweep(x, values, min_cluster_size=25, metric=metric)
    for value, model in zip(values, models):
        fresh = lumo.HDBSCAN(min_cluster_size=25, min_samples=value, metric=metric).fit(x)
        assert repr(model) == repr(fresh)
        for name in ("labels_", "probabilities_", "outlier_scores_", "condensed_tree_", "single_linkage_tree_"):
            np.testing.assert_array_equal(getattr(model, name), getattr(fresh, name))
    for bad, error in (([0, 2], ValueError), (3, TypeError), ([2.5], TypeError)):
        with pytest.raises(error):
            lumo.hdbscan_sweep(x[:50], bad)
    with pytest.raises(ValueError, match="not a matrix"):
        lumo.hdbscan_sweep(np.zeros((3, 3)), [1], metric="precomputed")


@pytest.mark.parametrize("estimator", ["HDBSCAN", "DBSCAN", "OPTICS"])
def test_scikit_learn_estimator_checks(estimator):
    checks = pytest.importorskip("sklearn.utils.estimator_checks")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # Labels are numbered by each cluster's smallest row, and this check shuffles the weighted
        # rows: the same clusters come out under other numbers (the labels are checked equal to
        # the repeated rows' up to that in test_weights).
        expected = {"check_sample_weight_equivalence_on_dense_data": "labels numbered by row order"}
        results = checks.check_estimator(getattr(lumo, estimator)(), on_fail=None,
                                         expected_failed_checks=expected if estimator == "HDBSCAN" else {})
    failed = {r["check_name"]: str(r["exception"])[:200] for r in results if r["status"] == "failed"}
    assert not failed and len(results) > 30
