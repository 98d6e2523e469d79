# SPDX-License-Identifier: MIT
"""HDBSCAN* (lumo.hdbscan, lumo.HDBSCAN and the tree stage lumo._hdbscan_tree) against
scikit-learn and the hdbscan package where no distances tie, its independence of tie order,
row order and workers where they do, and the estimator's conventions."""
import pathlib
import pickle
import warnings

import numpy as np
import pytest

import lumo

sklearn_cluster = pytest.importorskip("sklearn.cluster")
datasets = pytest.importorskip("sklearn.datasets")

CONDENSED = np.dtype([("parent", "<i8"), ("child", "<i8"), ("lambda_val", "<f8"), ("child_size", "<i8")])


def tree_stage(n, edges, weights, **options):
    r = lumo._hdbscan_tree(n, np.ascontiguousarray(edges, np.int64), np.ascontiguousarray(weights, np.float64), **options)
    return (np.frombuffer(r["labels"], np.int64), np.frombuffer(r["probabilities"]),
            np.frombuffer(r["outlier_scores"]), np.frombuffer(r["condensed_tree"], CONDENSED),
            np.frombuffer(r["single_linkage"]).reshape(-1, 4))


def clustering(points, **options):
    """The estimator's fit with min_samples=1 (the Euclidean tree), checked against lumo.hdbscan."""
    model = lumo.HDBSCAN(min_samples=1, **options).fit(points)
    labels, probabilities = lumo.hdbscan(points, min_samples=1, **options)
    np.testing.assert_array_equal(labels, model.labels_)
    np.testing.assert_array_equal(probabilities, model.probabilities_)
    return (model.labels_, model.probabilities_, model.outlier_scores_, model.condensed_tree_,
            model.single_linkage_tree_)


def same_partition(a, b):
    """Equal noise and a one-to-one renaming of the clusters."""
    if not np.array_equal(a < 0, b < 0):
        return False
    pairs = set(zip(a[a >= 0].tolist(), b[b >= 0].tolist()))
    return len(pairs) == len({x for x, _ in pairs}) == len({y for _, y in pairs})


def points(kind, d, seed, n=400):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((n, d))
    if kind == "blobs":
        return datasets.make_blobs(n, d, centers=5, random_state=seed)[0]
    if kind == "anisotropic":
        return datasets.make_blobs(n, d, centers=4, random_state=seed)[0] @ rng.normal(size=(d, d))
    return datasets.make_blobs(n, d, centers=3, cluster_std=[1.0, 2.5, 0.5], random_state=seed)[0]


SKLEARN_OPTIONS = [
    dict(min_cluster_size=5),
    dict(min_cluster_size=5, cluster_selection_method="leaf"),
    dict(min_cluster_size=15, allow_single_cluster=True),
    dict(min_cluster_size=40, allow_single_cluster=True),
    dict(min_cluster_size=5, max_cluster_size=60),
    dict(min_cluster_size=8, cluster_selection_method="leaf", allow_single_cluster=True),
]
# scikit-learn's epsilon search fails under NumPy 2.4; the hdbscan package's
# min_samples=1 is scikit-learn's 2, the same Euclidean tree in general position.
EPSILON_OPTIONS = [
    dict(min_cluster_size=5, cluster_selection_epsilon=0.3),
    dict(min_cluster_size=5, cluster_selection_method="leaf", cluster_selection_epsilon=0.3),
    dict(min_cluster_size=10, cluster_selection_epsilon=0.5, allow_single_cluster=True),
]


@pytest.mark.parametrize("d", [2, 3, 5])
@pytest.mark.parametrize("kind", ["uniform", "blobs", "anisotropic", "varied"])
def test_matches_scikit_learn_in_general_position(kind, d):
    x = points(kind, d, d)
    for options in SKLEARN_OPTIONS:
        labels, probabilities, _, _, _ = clustering(x, **options)
        want = sklearn_cluster.HDBSCAN(min_samples=1, copy=True, **options).fit(x)
        assert same_partition(labels, want.labels_), options
        np.testing.assert_allclose(probabilities, want.probabilities_, rtol=0, atol=1e-12)

    hdbscan = pytest.importorskip("hdbscan")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for options in EPSILON_OPTIONS:
            labels, probabilities, _, _, _ = clustering(x, **options)
            want = hdbscan.HDBSCAN(min_samples=1, approx_min_span_tree=False, **options).fit(x)
            assert same_partition(labels, want.labels_), options
            np.testing.assert_allclose(probabilities, want.probabilities_, rtol=0, atol=1e-12)
        # GLOSH scores, and the condensed tree up to the numbering of clusters:
        # each point's λ, and the (λ, size) of every cluster row.
        _, _, scores, condensed, _ = clustering(x, min_cluster_size=5)
        want = hdbscan.HDBSCAN(min_samples=1, min_cluster_size=5, approx_min_span_tree=False).fit(x)
        np.testing.assert_allclose(scores, want.outlier_scores_, rtol=0, atol=1e-12)
        other = want.condensed_tree_.to_numpy()
        for tree in (condensed, other):
            assert sorted(tree["child"][tree["child_size"] == 1].tolist()) == list(range(len(x)))
        point_lambda = lambda tree: tree["lambda_val"][tree["child_size"] == 1][np.argsort(tree["child"][tree["child_size"] == 1])]
        np.testing.assert_array_equal(point_lambda(condensed), point_lambda(other))
        cluster_rows = lambda tree: sorted(zip(tree["lambda_val"][tree["child_size"] > 1], tree["child_size"][tree["child_size"] > 1]))
        assert cluster_rows(condensed) == cluster_rows(other)


def mutual_reachability_tree(x, min_samples, seed):
    """Kruskal over all pairs of mutual-reachability distances, equal weights
    taken in an order drawn from `seed`."""
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    core = np.sort(d, axis=1)[:, min_samples - 1]
    i, j = np.triu_indices(len(x), 1)
    w = np.maximum(d[i, j], np.maximum(core[i], core[j]))
    shuffle = np.random.default_rng(seed).permutation(len(w))
    order = shuffle[np.argsort(w[shuffle], kind="stable")]
    parent = list(range(len(x)))

    def find(p):
        while parent[p] != p:
            parent[p] = parent[parent[p]]
            p = parent[p]
        return p

    tree = []
    for k in order.tolist():
        a, b = find(int(i[k])), find(int(j[k]))
        if a != b:
            parent[a] = b
            tree.append(k)
    return np.stack([i[tree], j[tree]], 1), w[tree]


@pytest.mark.parametrize("seed", [1, 2])
def test_ties_give_one_answer(seed):
    # Points snapped to a coarse grid: many equal rows and equal distances.
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=(300, 2)) * 3)
    perm = rng.permutation(len(x))
    for options in [dict(min_cluster_size=5), dict(min_cluster_size=8, cluster_selection_method="leaf"),
                    dict(min_cluster_size=5, cluster_selection_epsilon=1.5)]:
        for min_samples in (1, 4):
            first = tree_stage(len(x), *mutual_reachability_tree(x, min_samples, seed), **options)
            second = tree_stage(len(x), *mutual_reachability_tree(x, min_samples, seed + 10), **options)
            shuffled = tree_stage(len(x), *mutual_reachability_tree(x[perm], min_samples, seed + 20), **options)
            assert same_partition(first[0], second[0]) and same_partition(first[0], shuffled[0][np.argsort(perm)])
            for k in (1, 2):
                np.testing.assert_array_equal(first[k], second[k])
                np.testing.assert_array_equal(first[k], shuffled[k][np.argsort(perm)])
            np.testing.assert_array_equal(first[3], second[3])
            # The whole clustering: lumo's tree is one of the minimum ones, found the same way
            # for any row order and workers.
            for workers in (1, 2, 3):
                model = lumo.HDBSCAN(min_samples=min_samples, workers=workers, **options).fit(x[perm])
                got = [np.asarray(a)[np.argsort(perm)] for a in (model.labels_, model.probabilities_, model.outlier_scores_)]
                assert same_partition(first[0], got[0])
                np.testing.assert_array_equal(first[1], got[1])
                np.testing.assert_array_equal(first[2], got[2])
            # Equal rows share label, probability and score.
            _, group = np.unique(x, axis=0, return_inverse=True)
            for values in first[:3]:
                for g in np.unique(group):
                    assert len(set(values[group.ravel() == g].tolist())) == 1


GOOD = dict(n=3, edges=np.array([[0, 1], [1, 2]]), weights=np.array([1.0, 2.0]))


def test_approximate_predict():
    rng = np.random.default_rng(4)
    centres = np.array([[0.0, 0.0], [6.0, 0.0], [3.0, 5.0]])
    x = np.concatenate([rng.normal(c, 0.4, (400, 2)) for c in centres])
    model = lumo.HDBSCAN(min_cluster_size=15, min_samples=5)
    with pytest.raises(ValueError, match="call fit first"):
        model.approximate_predict(x)
    model.fit(x)
    # The fitted points themselves, and new points near each centre and far from all.
    labels, probabilities = model.approximate_predict(x)
    np.testing.assert_array_equal(labels, model.labels_)
    assert labels.dtype == np.int64 and probabilities.dtype == np.float64
    assert np.all((probabilities > 0) == (labels >= 0)) and probabilities.max() <= 1.0
    near = np.concatenate([centres + 0.05, [[40.0, 40.0]]])
    labels, probabilities = model.approximate_predict(near)
    np.testing.assert_array_equal(labels, np.append(model.labels_[[0, 400, 800]], -1))
    assert np.all(probabilities[:3] > 0.5)
    assert probabilities[3] == 0.0
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.approximate_predict(near)[0], labels)


def test_approximate_predict_gives_fitted_points_their_own():
    # min_samples 3: a query equal to a fitted point must not count that point as its own neighbour.
    x = np.array([[0.782, 0.633], [0.55, 0.775], [0.283, 0.1], [0.695, 0.401], [0.083, 0.58], [0.125, 0.005],
                  [0.001, 0.064]])
    model = lumo.HDBSCAN(min_cluster_size=2, min_samples=3).fit(x)
    assert model.labels_.tolist() == [0, 0, 1, 0, -1, 1, 1]
    labels, probabilities = model.approximate_predict(x)
    np.testing.assert_array_equal(labels, model.labels_)
    np.testing.assert_array_equal(probabilities, model.probabilities_)
    # The parameters and points of the fit, whatever changes afterwards.
    y = x.copy()
    model.fit(y)
    y *= 100
    model.set_params(min_samples=1, min_cluster_size=7)
    np.testing.assert_array_equal(model.approximate_predict(x)[0], model.labels_)
    # The root as the single cluster: its points, and its centroid, are in it.
    x = np.array([[0.641, 0.129], [0.114, 0.653], [0.853, 0.202], [0.218, 0.717], [0.471, 0.415]])
    model = lumo.HDBSCAN(min_cluster_size=3, min_samples=1, allow_single_cluster=True).fit(x)
    assert model.labels_.max() == 0
    np.testing.assert_array_equal(model.approximate_predict(x)[0], model.labels_)
    assert model.approximate_predict(x.mean(axis=0, keepdims=True))[0].tolist() == [0]
    # One point: no cluster, and an answer for every query.
    model = lumo.HDBSCAN(min_samples=1).fit([[0.0, 1.0]])
    labels, probabilities = model.approximate_predict([[0.0, 1.0], [3.0, 3.0]])
    assert labels.tolist() == [-1, -1] and probabilities.tolist() == [0.0, 0.0]


def test_python_side_and_pickles_of_0_2_0():
    import inspect
    import lumo._hdbscan
    from lumo import _hdbscan

    assert _hdbscan is lumo._hdbscan and lumo.HDBSCAN is _hdbscan.HDBSCAN
    assert "class HDBSCAN" in inspect.getsource(lumo.HDBSCAN)
    with open(pathlib.Path(__file__).parent / "data" / "pickles-0.2.0.pkl", "rb") as f:
        old = pickle.load(f)
    model, x = old["model"], old["points"]
    fresh = lumo.HDBSCAN(min_cluster_size=4, min_samples=3).fit(x)
    for name in ("labels_", "probabilities_", "outlier_scores_", "condensed_tree_", "single_linkage_tree_"):
        np.testing.assert_array_equal(getattr(model, name), getattr(fresh, name))
    queries = np.concatenate([x + 0.01, x])
    for got, want in zip(model.approximate_predict(queries), fresh.approximate_predict(queries)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(old["decomposition"].pairs, old["tree"].decompose(2.0).pairs)


@pytest.mark.parametrize("change, error, match", [
    (dict(min_cluster_size=1), ValueError, "min_cluster_size must be at least 2"),
    (dict(cluster_selection_method="centre"), ValueError, "'eom' or 'leaf'"),
    (dict(cluster_selection_epsilon=-0.1), ValueError, "cluster_selection_epsilon"),
    (dict(cluster_selection_epsilon=float("nan")), ValueError, "cluster_selection_epsilon"),
    (dict(max_cluster_size=0), ValueError, "max_cluster_size"),
    (dict(edges=np.array([[0, 1], [1, 0]])), ValueError, "closes a cycle"),
    (dict(edges=np.array([[0, 1], [1, 3]])), ValueError, "index outside"),
    (dict(weights=np.array([1.0, -2.0])), ValueError, "negative or not finite"),
    (dict(weights=np.array([1.0, np.inf])), ValueError, "negative or not finite"),
    (dict(edges=np.array([[0, 1]])), ValueError, "n - 1 edges"),
    (dict(edges=np.array([[0, 1], [1, 2]], np.int32)), TypeError, "int64"),
])
def test_rejects(change, error, match):
    arguments = {**GOOD, **change}
    with pytest.raises(error, match=match):
        lumo._hdbscan_tree(arguments.pop("n"), arguments.pop("edges"), arguments.pop("weights"), **arguments)


def test_estimator_conventions():
    base = pytest.importorskip("sklearn.base")
    pipeline = pytest.importorskip("sklearn.pipeline")
    model_selection = pytest.importorskip("sklearn.model_selection")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    x = points("blobs", 2, 4, n=300)
    limit = [50]
    model = lumo.HDBSCAN(min_cluster_size=8, max_cluster_size=limit)
    assert repr(model) == "HDBSCAN(min_cluster_size=8, max_cluster_size=[50])"
    assert repr(lumo.HDBSCAN()) == "HDBSCAN()"
    assert model.get_params()["max_cluster_size"] is limit
    twin = base.clone(model)
    assert twin is not model and twin.get_params() == model.get_params()
    assert model.set_params(max_cluster_size=None, cluster_selection_method="leaf") is model
    with pytest.raises(ValueError, match="invalid parameter 'min_size'"):
        model.set_params(min_size=3)
    labels = model.fit_predict(x)
    assert labels is model.labels_ and model.n_features_in_ == 2
    # The single-linkage tree is that of the mutual-reachability tree; fcluster reads it.
    z = model.single_linkage_tree_
    assert z.shape == (299, 4) and z[-1, 3] == 300
    np.testing.assert_array_equal(z[:, 2], lumo.emst(x, min_samples=8)[1])
    copy = pickle.loads(pickle.dumps(model))
    for name in ("labels_", "probabilities_", "outlier_scores_", "condensed_tree_", "single_linkage_tree_"):
        np.testing.assert_array_equal(getattr(copy, name), getattr(model, name))
    assert repr(copy) == repr(model)
    piped = pipeline.make_pipeline(preprocessing.StandardScaler(), lumo.HDBSCAN(min_cluster_size=8))
    scaled = preprocessing.StandardScaler().fit_transform(x)
    np.testing.assert_array_equal(piped.fit_predict(x), lumo.hdbscan(scaled, min_cluster_size=8)[0])
    search = model_selection.GridSearchCV(lumo.HDBSCAN(), {"min_cluster_size": [5, 20]}, cv=2,
                                          scoring=lambda est, X, y=None: float(est.labels_.max()))
    assert search.fit(x).best_params_["min_cluster_size"] in (5, 20)


@pytest.mark.parametrize("change, error, match", [
    (dict(min_cluster_size=1), ValueError, "min_cluster_size must be at least 2"),
    (dict(min_cluster_size=2.5), TypeError, "incompatible"),
    (dict(min_samples=0), ValueError, r"min_samples must be between 1 and the number of points \(n_samples=20\)"),
    (dict(min_samples=21), ValueError, "min_samples must be between"),
    (dict(min_cluster_size=2**70), ValueError,
     r"min_cluster_size \(min_samples is None\) must be between 1 and the number of points \(n_samples=20\), got 1180591620717411303424"),
    (dict(min_samples=np.float32(3.5)), TypeError, "incompatible"),
    (dict(cluster_selection_method=b"eom"), TypeError, "incompatible"),
    (dict(allow_single_cluster=None), TypeError, "incompatible"),
    (dict(allow_single_cluster=2), TypeError, "incompatible"),
    (dict(cluster_selection_method="centre"), ValueError, "'eom' or 'leaf'"),
    (dict(cluster_selection_epsilon=float("inf")), ValueError, "cluster_selection_epsilon"),
    (dict(max_cluster_size=0), ValueError, "max_cluster_size must be at least 1"),
    (dict(workers=0), ValueError, "workers"),
    (dict(points=[[0.0, np.nan]] * 20), ValueError, "non-finite"),
])
def test_clustering_rejects(change, error, match):
    arguments = {"points": np.arange(40.0).reshape(20, 2), **change}
    with pytest.raises(error, match=match):
        lumo.hdbscan(**arguments)
    x = arguments.pop("points")
    with pytest.raises(error, match=match):
        lumo.HDBSCAN(**arguments).fit(x)
