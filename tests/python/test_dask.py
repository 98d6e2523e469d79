"""lumo.dask on a two-process local cluster: every result equal, bit for bit, to the single-machine
call, ties and exact-eps distances included."""

import importlib
import pathlib
import re
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed")
import dask  # noqa: E402
import dask.array as da  # noqa: E402

import lumo  # noqa: E402
from lumo import dask as ldask  # noqa: E402

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            yield client


def blobs(n, seed=0):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.normal(c, 0.4, (n // 3, 2)) for c in ([0, 0], [4, 0], [2, 3])]
                          + [rng.uniform(-2, 6, (n // 10, 2))])


def grid():
    """An integer grid (distances tie everywhere, and equal eps = 1 exactly) with repeated rows."""
    g = np.array([[i, j] for i in range(25) for j in range(20)], dtype=float)
    return np.concatenate([g, g[::7], g[:3]])


CASES = {"blobs": blobs(1500), "grid": grid(), "3-d": np.random.default_rng(3).integers(0, 6, (700, 3)).astype(float)}


@pytest.mark.parametrize("name", CASES)
def test_knn_of_the_points_and_of_queries(client, name):
    pts = CASES[name]
    x = da.from_array(pts, chunks=(len(pts) // 4 + 1, -1))
    for k, cells in ((1, 5), (6, 9)):
        d, i = dask.compute(*ldask.knn(x, k, cells=cells))
        want = lumo.knn(pts, k)
        np.testing.assert_array_equal(d, want[0])
        np.testing.assert_array_equal(i, want[1])
    queries = pts[::3] + 0.5  # on the grids, half-way between points: ties of four
    d, i = dask.compute(*ldask.knn(pts, 4, queries=da.from_array(queries, chunks=(97, -1))))
    want = lumo.knn(pts, 4, queries=queries)
    np.testing.assert_array_equal(d, want[0])
    np.testing.assert_array_equal(i, want[1])


@pytest.mark.parametrize("name, eps, min_samples", [
    ("blobs", 0.3, 5), ("blobs", 0.15, 3), ("grid", 1.0, 5), ("grid", 1.0, 6), ("grid", 1.5, 9), ("3-d", 1.0, 8),
    ("3-d", 0.0, 2)])
def test_dbscan(client, name, eps, min_samples):
    pts = CASES[name]
    labels, core = dask.compute(*ldask.dbscan(da.from_array(pts, chunks=(300, -1)), eps, min_samples, cells=7))
    want = lumo.dbscan(pts, eps, min_samples)
    np.testing.assert_array_equal(labels, want[0])
    np.testing.assert_array_equal(core, want[1])


def test_prediction_and_membership_vectors(client):
    pts = blobs(600)
    model = lumo.HDBSCAN(min_cluster_size=15, min_samples=5).fit(pts)
    new = np.concatenate([blobs(300, seed=1), pts[:20]])  # the last are fitted points
    x = da.from_array(new, chunks=(90, -1))
    labels, probabilities = ldask.approximate_predict(model, x)
    want = model.approximate_predict(new)
    np.testing.assert_array_equal(labels.compute(), want[0])
    np.testing.assert_array_equal(probabilities.compute(), want[1])
    np.testing.assert_array_equal(ldask.membership_vector(model, x).compute(), lumo.membership_vector(model, new))
    columns, top = dask.compute(*ldask.membership_vector(model, x, top=2))
    want = lumo.membership_vector(model, new, top=2)
    np.testing.assert_array_equal(columns, want[0])
    np.testing.assert_array_equal(top, want[1])


def test_without_a_client(monkeypatch):
    # Dask's default scheduler: the model travels as one task of the graph, the cells persist in memory.
    monkeypatch.setattr(ldask, "_client", lambda: None)
    pts = CASES["grid"]
    model = lumo.HDBSCAN(min_cluster_size=10).fit(pts)
    x = da.from_array(pts + 0.25, chunks=(200, -1))
    with dask.config.set(scheduler="sync"):
        got = dask.compute(*ldask.approximate_predict(model, x), *ldask.knn(x, 3, cells=3))
    want = (*model.approximate_predict(pts + 0.25), *lumo.knn(pts + 0.25, 3))
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_rejected_input(client, monkeypatch):
    x = da.from_array(np.zeros((10, 2)), chunks=(5, 2))
    with pytest.raises(ValueError, match="k must be between 1 and"):
        ldask.knn(x, 10)
    with pytest.raises(ValueError, match="eps must be finite"):
        ldask.dbscan(x, -1.0)
    with pytest.raises(ValueError, match="min_samples must be"):
        ldask.dbscan(x, 1.0, 0)
    with pytest.raises(ValueError, match="2-d"):
        ldask.knn(da.zeros(10, chunks=5), 1)
    with pytest.raises(TypeError, match="fitted lumo.HDBSCAN"):
        ldask.approximate_predict(lumo.DBSCAN(), x)
    with pytest.raises(Exception, match="fit"):
        ldask.membership_vector(lumo.HDBSCAN(), x)
    with pytest.raises(ValueError, match="finite"):
        ldask.dbscan(da.from_array(np.full((10, 2), np.nan), chunks=(5, 2)), 1.0)
    monkeypatch.setitem(sys.modules, "dask", None)
    monkeypatch.delitem(sys.modules, "lumo.dask")
    monkeypatch.delattr(lumo, "dask")
    assert "dask" not in dir(lumo) and "plots" in dir(lumo)  # so that walking lumo's names imports no Dask
    with pytest.raises(ImportError, match=re.escape("pip install dask[distributed]")):
        importlib.import_module("lumo.dask")


def test_the_docs_example_runs():
    page = (DOCS / "large_data.md").read_text()
    (code,) = re.findall(r"^```python\n(.*?)^```", page, re.S | re.M)
    exec(compile(code, "docs/large_data.md", "exec"), {})
