# SPDX-License-Identifier: MIT
"""lumo.validity_index (DBCV) and HDBSCAN.relative_validity_ against the hdbscan package, the
bounded core distances against the exact sums, and the errors."""
import pickle
import re

import numpy as np
import pytest

import lumo
from lumo._validity import relative_validity

hdbscan = pytest.importorskip("hdbscan")
datasets = pytest.importorskip("sklearn.datasets")


def blobs(n, d, seed, centers=4):
    return datasets.make_blobs(n, n_features=d, centers=centers, random_state=seed)


def labellings(y, seed):
    """The true labels with noise, a merge of two clusters, a two-point cluster and a gap in the
    labels, one cluster among noise, and every point in one cluster."""
    rng = np.random.default_rng(seed)
    noisy = y.copy()
    noisy[rng.choice(len(y), len(y) // 10, replace=False)] = -1
    merged = np.where(y == 3, 2, y)
    small = y.copy()
    small[:2] = 6
    gap = np.where(y == 0, 5, y)
    one = np.where(y == 1, 0, -1)
    return [noisy, merged, small, gap, one, np.zeros_like(y)]


@pytest.mark.parametrize("d, seed", [(2, 0), (3, 1), (5, 2), (10, 3)])
def test_equals_the_hdbscan_package(d, seed):
    x, y = blobs(240, d, seed)
    order = np.random.default_rng(seed).permutation(len(x))  # the tree depends on it
    x, y = x[order], y[order]
    for labels in labellings(y, seed):
        present = np.unique(labels[labels >= 0])
        for raw in (False, True):
            score, per_cluster = lumo.validity_index(x, labels, mst_raw_dist=raw, per_cluster_scores=True)
            with np.errstate(invalid="ignore"):
                want, want_per_cluster = hdbscan.validity_index(x, labels, mst_raw_dist=raw, per_cluster_scores=True)
            np.testing.assert_allclose(score, want, rtol=0, atol=1e-9, equal_nan=True)
            assert per_cluster.shape == want_per_cluster.shape
            np.testing.assert_allclose(per_cluster[present], want_per_cluster[present], rtol=0, atol=1e-9)
            assert np.isnan(np.delete(per_cluster, present)).all()
    assert lumo.validity_index(x, y, workers=2) == lumo.validity_index(x, y)


def test_edge_cases_and_verbose_output(capsys):
    x, y = blobs(90, 2, 4, centers=3)
    assert lumo.validity_index(x, np.full(90, -1)) == 0.0
    assert lumo.validity_index(x, np.full(90, -1), per_cluster_scores=True)[1].shape == (0,)
    assert np.isnan(lumo.validity_index(x, np.where(y == 0, 0, -1)))
    # Any negative label is noise; d is the exponent; lists are labels too.
    assert lumo.validity_index(x, np.where(y == 0, -3, y)) == lumo.validity_index(x, np.where(y == 0, -1, y))
    assert lumo.validity_index(x.tolist(), y.tolist(), d=2) == lumo.validity_index(x, y)
    assert lumo.validity_index(x, y, d=3.0) != lumo.validity_index(x, y)
    # Equal rows: distance 0 is left out of the core distances; a cluster of equal rows scores 1.
    same = x.copy()
    same[y == 0] = same[y == 0][0]
    score, per_cluster = lumo.validity_index(same, y, per_cluster_scores=True)
    assert per_cluster[0] == 1.0 and score == pytest.approx(hdbscan.validity_index(same, y), abs=1e-9)
    for raw in (False, True):
        lumo.validity_index(x, y, verbose=True, mst_raw_dist=raw)
        ours = capsys.readouterr().out
        hdbscan.validity_index(x, y, verbose=True, mst_raw_dist=raw)
        theirs = capsys.readouterr().out
        assert re.sub(r"[0-9.e+-]+\n", "\n", ours) == re.sub(r"[0-9.e+-]+\n", "\n", theirs)
        np.testing.assert_allclose([float(v) for v in re.findall(r": (\S+)\n", ours)],
                                   [float(v) for v in re.findall(r": (\S+)\n", theirs)], rtol=1e-9)


@pytest.mark.parametrize("call, error, message", [
    (lambda x, y: lumo.validity_index(x, np.r_[y[:-1], 9]), ValueError, "cluster 9 has one point"),
    (lambda x, y: lumo.validity_index(x, y, metric="precomputed"), ValueError, "metric must be 'euclidean'"),
    (lambda x, y: lumo.validity_index(x, y, d=0), ValueError, "d must be finite and above 0"),
    (lambda x, y: lumo.validity_index(x, y, d=np.inf), ValueError, "d must be finite and above 0"),
    (lambda x, y: lumo.validity_index(x, y, d="2"), TypeError, "d must be a real number"),
    (lambda x, y: lumo.validity_index(x, y[:-1]), ValueError, "one label per point"),
    (lambda x, y: lumo.validity_index(x, y.astype(float)), TypeError, "labels must be integers"),
    (lambda x, y: lumo.validity_index(x, y, per_cluster_scores=1), TypeError, "per_cluster_scores must be a bool"),
    (lambda x, y: lumo.validity_index(x, y, workers=0), ValueError, "workers"),
    (lambda x, y: lumo.validity_index(np.r_[x[:-1], [[np.nan, 0.0]]], y), ValueError, "finite"),
])
def test_errors(call, error, message):
    x, y = blobs(30, 2, 5, centers=2)
    with pytest.raises(error, match=message):
        call(x, y)


@pytest.mark.parametrize("d, exponent, kind", [(2, 2.0, "blob"), (1, 1.0, "blob"), (2, 0.5, "blob"),
                                               (2, 5.0, "blob"), (2, 2.0, "equal rows"), (2, 2.0, "on a line")])
def test_bounded_core_distances_within_their_tolerance(d, exponent, kind):
    """Large clusters in the plane take series expansions over a kd-tree, proven within a
    relative 1e-9 of the exact core distances; here forced on a set small enough to sum."""
    x = blobs(5000, d, 6, centers=1)[0]
    if kind == "equal rows":
        x[:1000] = x[1000:2000]
    if kind == "on a line":
        x[:, 1] = 1e-9 * x[:, 0]
    one = np.zeros(len(x), np.int64)
    bounded = lumo._validity_parts(x, one, 1, exponent, exact_size=0, workers=2)
    exact = lumo._validity_parts(x, one, 1, exponent, exact_size=len(x))
    assert np.max(np.abs(bounded[0] / exact[0] - 1)) < 1e-9
    np.testing.assert_array_equal(bounded[1], exact[1])
    np.testing.assert_allclose(bounded[2], exact[2], rtol=1e-9)
    if kind == "blob" and exponent == d:
        np.testing.assert_array_equal(lumo._validity_parts(x, one, 1, exponent, exact_size=0)[0], bounded[0])


def same_partition(a, b):
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len({p for p, _ in pairs}) == len({q for _, q in pairs})


def test_relative_validity_equals_the_hdbscan_package():
    x = blobs(400, 2, 7)[0]
    for options in (dict(min_cluster_size=10, min_samples=5), dict(min_cluster_size=40, min_samples=2),
                    dict(min_cluster_size=150, min_samples=10, allow_single_cluster=True)):
        theirs = hdbscan.HDBSCAN(**dict(options, min_samples=options["min_samples"] - 1), gen_min_span_tree=True,
                                 approx_min_span_tree=False).fit(x)
        tree = theirs.minimum_spanning_tree_.to_numpy()
        assert relative_validity(theirs.labels_, tree[:, :2].astype(np.int64), tree[:, 2]) == pytest.approx(
            theirs.relative_validity_, abs=1e-12)
        ours = lumo.HDBSCAN(**options).fit(x)
        assert same_partition(ours.labels_, theirs.labels_)
        assert ours.relative_validity_ == pytest.approx(theirs.relative_validity_, abs=1e-12)
    assert relative_validity(np.full(5, -1), np.array([[0, 1], [1, 2], [2, 3], [3, 4]]), np.ones(4)) == 0.0


def test_relative_validity_lifecycle():
    x = blobs(200, 2, 8, centers=3)[0]
    model = lumo.HDBSCAN(min_cluster_size=10)
    with pytest.raises(AttributeError, match="fitted HDBSCAN"):
        model.relative_validity_
    score = model.fit(x).relative_validity_
    assert -1.0 <= score <= 1.0 and model.relative_validity_ == score
    assert model.fit(x[:120]).relative_validity_ != score  # a new fit, a new score
    assert pickle.loads(pickle.dumps(model)).relative_validity_ == model.relative_validity_
    old = pickle.loads(pickle.dumps(model))
    del old._relative_validity
    old._spanning_tree = None  # as models pickled before the fit kept its tree
    with pytest.raises(AttributeError, match="fit it again"):
        old.relative_validity_
