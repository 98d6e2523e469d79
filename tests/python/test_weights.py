# SPDX-License-Identifier: MIT
"""sample_weight in HDBSCAN* and DBSCAN: whole weights give exactly what repeating each row that
many times gives; real weights follow scikit-learn's DBSCAN; what a weight of 0 does; the weights
refused."""
import numpy as np
import pytest

import lumo

sklearn_cluster = pytest.importorskip("sklearn.cluster")


def weighted_set(seed):
    """Points (on a grid for every third seed: ties everywhere) with whole weights, some of them
    heavier than a cluster's least size."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 70))
    x = rng.normal(size=(n, 2)) + rng.integers(0, 3, (n, 1)) * 4.0
    if seed % 3 == 0:
        x = np.round(x * 2) / 2
    return x, rng.integers(1, 9, n)


HDBSCAN_CASES = [
    dict(min_cluster_size=6, min_samples=4),
    dict(min_cluster_size=8, min_samples=1, cluster_selection_method="leaf"),
    dict(min_cluster_size=5, min_samples=12, allow_single_cluster=True),
    dict(min_cluster_size=4, min_samples=3, max_cluster_size=40),
    dict(min_cluster_size=15, min_samples=72, cluster_selection_method="leaf"),  # min_samples above n
]


@pytest.mark.parametrize("options", HDBSCAN_CASES)
@pytest.mark.parametrize("seed", range(6))
def test_hdbscan_whole_weights_are_repeated_rows(options, seed):
    x, w = weighted_set(seed)
    if options["min_samples"] > w.sum():
        pytest.skip("the weights do not reach min_samples")
    model = lumo.HDBSCAN(**options).fit(x, sample_weight=w)
    repeated = lumo.HDBSCAN(**options).fit(np.repeat(x, w, axis=0))
    for name in ("labels_", "probabilities_", "outlier_scores_"):
        np.testing.assert_array_equal(np.repeat(getattr(model, name), w), getattr(repeated, name))
    labels, probabilities = lumo.hdbscan(x, sample_weight=w.tolist(), **options)
    np.testing.assert_array_equal(labels, model.labels_)
    np.testing.assert_array_equal(probabilities, model.probabilities_)
    # Sizes are sums of weights: each cluster's row holds those of the points below it.
    tree = model.condensed_tree_
    assert tree.dtype["child_size"] == np.float64
    size = dict(zip(tree["child"].tolist(), tree["child_size"].tolist()))
    for c in tree["child"][tree["child"] >= len(x)].tolist():
        below, todo = 0.0, [c]
        while todo:
            kids = tree["child"][tree["parent"] == todo.pop()]
            below += w[kids[kids < len(x)]].sum()
            todo.extend(kids[kids >= len(x)].tolist())
        assert size[c] == below
    # The weights and core distances kept give the tree stage again.
    edges, weights = model._spanning_tree
    weight, core = model._point_weights
    stage = lumo._hdbscan_tree(len(x), np.asarray(edges), np.asarray(weights), sample_weight=weight,
                               core_distances=np.asarray(core), **options_without(options, "min_samples"))
    np.testing.assert_array_equal(np.frombuffer(stage["labels"], np.int64), model.labels_)


def test_hdbscan_whole_weights_on_a_set_the_tree_prunes():
    # Large enough for Borůvka's rounds; light points among heavy ones read their core distances
    # off their lists, the others search for them.
    rng = np.random.default_rng(9)
    x = rng.normal(size=(4000, 2)) + rng.integers(0, 4, (4000, 1)) * 3.0
    w = np.where(rng.random(4000) < 0.05, 25, rng.integers(1, 4, 4000))
    for options in (dict(min_cluster_size=30, min_samples=20), dict(min_cluster_size=25, min_samples=9, cluster_selection_method="leaf")):
        weighted = lumo.HDBSCAN(**options).fit(x, sample_weight=w)
        repeated = lumo.HDBSCAN(**options).fit(np.repeat(x, w, axis=0))
        assert weighted.labels_.max() >= 2
        for name in ("labels_", "probabilities_", "outlier_scores_"):
            np.testing.assert_array_equal(np.repeat(getattr(weighted, name), w), getattr(repeated, name))


def options_without(options, name):
    return {k: v for k, v in options.items() if k != name}


def test_weighted_distance_matrix_and_metric_give_the_weighted_points():
    from scipy.spatial.distance import cdist

    x = np.random.default_rng(5).integers(-6, 7, (60, 2)).astype(float)
    w = np.random.default_rng(6).integers(1, 6, 60)
    options = dict(min_cluster_size=8, min_samples=7)
    euclid = lumo.HDBSCAN(**options).fit(x, sample_weight=w)
    matrix = lumo.HDBSCAN(metric="precomputed", **options).fit(cdist(x, x), sample_weight=w)
    np.testing.assert_array_equal(matrix.labels_, euclid.labels_)
    np.testing.assert_allclose(matrix.probabilities_, euclid.probabilities_, rtol=1e-14)
    for got, want in zip(lumo.dbscan(cdist(x, x), 1.5, 9, metric="precomputed", sample_weight=w),
                         lumo.dbscan(x, 1.5, 9, sample_weight=w)):
        np.testing.assert_array_equal(got, want)
    angles = x + 20.0  # no row of zeros
    unit = angles / np.linalg.norm(angles, axis=1, keepdims=True)
    weighted = lumo.hdbscan(angles, metric="cosine", sample_weight=w, **options)[0]
    assert (np.repeat(weighted, w) == lumo.hdbscan(np.repeat(angles, w, axis=0), metric="cosine", **options)[0]).all()
    assert (weighted >= 0).any() and (lumo.hdbscan(unit, sample_weight=w, **options)[0] >= 0).any()


@pytest.mark.parametrize("seed", range(6))
def test_dbscan_whole_weights_are_repeated_rows(seed):
    x, w = weighted_set(seed)
    for eps, min_samples in ((0.6, 5), (1.0, 14)):
        labels, core = lumo.dbscan(x, eps, min_samples, sample_weight=w)
        labels_r, core_r = lumo.dbscan(np.repeat(x, w, axis=0), eps, min_samples)
        np.testing.assert_array_equal(np.repeat(labels, w), labels_r)
        np.testing.assert_array_equal(np.repeat(core, w), core_r)
    model = lumo.DBSCAN(eps=0.6, min_samples=5).fit(x, sample_weight=w)
    np.testing.assert_array_equal(model.relabel(1.0), lumo.dbscan(x, 1.0, 5, sample_weight=w)[0])
    np.testing.assert_array_equal(lumo.dbscan(x, [0.6, 1.0], 5, sample_weight=w)[1][0], model.relabel(1.0))


def test_dbscan_real_and_zero_weights_follow_scikit_learn():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(400, 3))
    w = rng.uniform(0.0, 3.0, 400)
    w[::7] = 0.0
    for eps, min_samples in ((0.4, 3), (0.6, 9)):
        labels, core = lumo.dbscan(x, eps, min_samples, sample_weight=w)
        theirs = sklearn_cluster.DBSCAN(eps=eps, min_samples=min_samples).fit(x, sample_weight=w)
        np.testing.assert_array_equal(np.flatnonzero(core), theirs.core_sample_indices_)
        np.testing.assert_array_equal(labels[core], theirs.labels_[core])
        np.testing.assert_array_equal(labels < 0, theirs.labels_ < 0)


def test_a_point_of_weight_zero_adds_nothing():
    rng = np.random.default_rng(4)
    x = np.concatenate([rng.normal(0, 0.3, (40, 2)), rng.normal(5, 0.3, (40, 2))])
    w = np.ones(80)
    inside, far = [[0.05, 0.0]], [[30.0, 30.0]]
    base = lumo.HDBSCAN(min_cluster_size=10, min_samples=5).fit(x, sample_weight=w)
    more = lumo.HDBSCAN(min_cluster_size=10, min_samples=5).fit(np.concatenate([x, inside, far]),
                                                                sample_weight=np.concatenate([w, [0.0, 0.0]]))
    for name in ("labels_", "probabilities_", "outlier_scores_"):
        np.testing.assert_array_equal(getattr(more, name)[:80], getattr(base, name))
    # Not in the tree: noise, which prediction places as a new point.
    assert more.labels_[80:].tolist() == [-1, -1] and more.probabilities_[80:].tolist() == [0.0, 0.0]
    assert more.predict(np.array([inside[0], far[0]])).tolist() == [more.labels_[0], -1]
    # DBSCAN: not even its own count; core by the others' weights.
    labels, core = lumo.dbscan([[0.0], [0.1], [0.2], [5.0]], 0.15, 2, sample_weight=[0.0, 1.0, 1.0, 0.0])
    assert core.tolist() == [False, True, True, False] and labels.tolist() == [0, 0, 0, -1]


@pytest.mark.parametrize("call, weights, error, match", [
    ("hdbscan", [1.0, -1.0, 1.0, 1.0], ValueError, r"sample_weight\[1\] is -1; weights must be finite and at least 0"),
    ("dbscan", [1.0, 1.0, np.nan, 1.0], ValueError, r"sample_weight\[2\] is nan"),
    ("hdbscan", [1.0, 1.0, 1.0], ValueError, r"one weight per point \(4\); got a sequence of 3"),
    ("dbscan", np.ones((4, 1)), ValueError, r"one weight per point \(4\); got an array of shape \(4, 1\)"),
    ("hdbscan", [0.5, 0.5, 0.5, 0.5], ValueError, r"min_samples is 3, more than the sample weights add up to \(2\)"),
    ("dbscan", ["1", 1, 1, 1], TypeError, r"sample_weight must hold real numbers; got a value of type str"),
])
def test_refuses_weights(call, weights, error, match):
    x = [[0.0], [1.0], [2.0], [3.0]]
    with pytest.raises(error, match=match):
        if call == "hdbscan":
            lumo.hdbscan(x, min_cluster_size=2, min_samples=3, sample_weight=weights)
        else:
            lumo.dbscan(x, 1.0, 2, sample_weight=weights)


def test_a_weighted_model_predicts_and_measures_as_its_repeated_rows():
    """Prediction, soft clusters, centres, reclustering and the DBSCAN cut of a weighted fit are
    those of the fit of the repeated rows (weights 0 included: those rows are not there)."""
    rng = np.random.default_rng(1)
    x = np.concatenate([rng.normal(c, 0.4, (80, 2)) for c in ([0, 0], [5, 0], [0, 5])])
    w = rng.integers(0, 4, len(x))
    w[:3] = 0
    weighted = lumo.HDBSCAN(min_cluster_size=10, min_samples=5).fit(x, sample_weight=w)
    repeated = lumo.HDBSCAN(min_cluster_size=10, min_samples=5).fit(np.repeat(x, w, axis=0))
    row = np.cumsum(w) - 1  # each weighted row's last copy
    kept = w > 0
    np.testing.assert_array_equal(weighted.labels_[kept], repeated.labels_[row[kept]])
    q = np.concatenate([rng.normal(2, 2, (300, 2)), x[:3]])
    for a, b in zip(weighted.approximate_predict(q), repeated.approximate_predict(q)):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(lumo.membership_vector(weighted, q), lumo.membership_vector(repeated, q), atol=1e-15)
    np.testing.assert_allclose(weighted.centroids_, repeated.centroids_, rtol=1e-13)
    np.testing.assert_array_equal(weighted.medoids_, repeated.medoids_)
    np.testing.assert_array_equal(weighted.recluster(min_cluster_size=30).labels_[kept],
                                  repeated.recluster(min_cluster_size=30).labels_[row[kept]])
    np.testing.assert_array_equal(weighted.dbscan_clustering(0.5, 10)[kept], repeated.dbscan_clustering(0.5, 10)[row[kept]])
