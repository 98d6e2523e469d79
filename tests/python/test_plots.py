# SPDX-License-Identifier: MIT
"""lumo.plots: what the icicle plot and the dendrogram draw of a fit, and the trees as pandas and
networkx objects."""

import doctest
import sys

import numpy as np
import pytest

import lumo

plt = pytest.importorskip("matplotlib.pyplot")
pytest.importorskip("scipy")
from matplotlib.patches import Ellipse  # noqa: E402

from lumo import plots  # noqa: E402


@pytest.fixture
def axis():
    figure = plt.figure()
    yield figure.gca()
    plt.close(figure)


@pytest.fixture(scope="module")
def points():
    rng = np.random.default_rng(0)
    blobs = [rng.normal(c, s, (k, 2)) for c, s, k in (([0, 0], 0.4, 150), ([4, 0], 0.3, 100), ([2, 3], 0.5, 120))]
    return np.concatenate(blobs + [rng.uniform(-2, 6, (30, 2))])


@pytest.fixture(scope="module")
def model(points):
    # Selected clusters that split further, and one split three ways at one lambda (tied distances).
    return lumo.HDBSCAN(min_cluster_size=5).fit(points)


def ellipses(axis):
    return sorted((e.center, e.width, e.height) for e in axis.patches if isinstance(e, Ellipse))


def icicle_bars(axis):
    """(center, bottom, height, width) of each bar the icicle plot drew."""
    corners = np.array([path.vertices[:4] for path in axis.collections[0].get_paths()])
    low, high = corners[:, :, 0].min(axis=1), corners[:, :, 0].max(axis=1)
    center = np.round((low + high) / 2, 6)
    return np.column_stack([center, corners[:, 0, 1], corners[:, 1, 1] - corners[:, 0, 1], high - low])


def check_icicles(axis, tree, width=float):
    """Each icicle (the bars at one x) is a cluster's, one per cluster: its bars run without gaps
    from the cluster's birth to its last lambda (infinite ones at the largest finite lambda), each
    as wide as width(the points the cluster still holds at its bottom). Returns the bars per icicle."""
    lam = tree["lambda_val"]
    lam = np.where(np.isinf(lam), lam[np.isfinite(lam)].max(), lam)
    root = tree["parent"].min()
    birth = dict(zip(tree["child"].tolist(), lam.tolist())) | {root: 0.0}
    bars = [(x, y, h, w) for x, y, h, w in icicle_bars(axis)]
    found = set()
    for x in {x for x, *_ in bars}:
        icicle = sorted(bar[1:] for bar in bars if bar[0] == x)
        assert all(y + h == pytest.approx(next_y) for (y, h, _), (next_y, _, _) in zip(icicle, icicle[1:]))
        found |= {c for c in np.unique(tree["parent"]).tolist()
                  if birth[c] == icicle[0][0] and lam[tree["parent"] == c].max() == pytest.approx(sum(icicle[-1][:2]))
                  and all(w == pytest.approx(width(tree["child_size"][(tree["parent"] == c) & (lam > y)].sum()))
                          for y, _, w in icicle)}
    assert found == set(np.unique(tree["parent"]).tolist())
    return np.unique([x for x, *_ in bars], return_counts=True)[1]


def test_icicle_plot_circles_the_selected_clusters(model, axis):
    tree, labels = model.condensed_tree_, model.labels_
    n, top = len(labels), tree["lambda_val"].max()
    assert np.bincount(tree["parent"][tree["child"] >= n] - n).max() == 3
    plots.CondensedTree(model).plot(select_clusters=True, label_clusters=True, axis=axis,
                                    max_rectangles_per_icicle=5)
    drawn = ellipses(axis)
    assert len(drawn) == labels.max() + 1 == 3
    assert sorted(t.get_text() for t in axis.texts) == ["0", "1", "2"]
    # Each ellipse spans 1.2 times the life of a cluster of as many points as one label has.
    clusters = tree[tree["child"] >= n]
    for (_, y), _, height in drawn:
        birth = y - height / 2.4
        size = clusters["child_size"][np.isclose(clusters["lambda_val"], birth)]
        assert set(size.tolist()) & set(np.bincount(labels[labels >= 0]).tolist())
    # The labels alone (the smallest cluster holding each label's points) find the same clusters.
    other = plt.figure()
    assert ellipses(plots.CondensedTree(tree, labels).plot(select_clusters=True, axis=other.gca())) == drawn
    plt.close(other)

    x, y, height, width = icicle_bars(axis).T
    assert width.max() == n  # the root's first bar: every point
    low, high = axis.get_xlim()
    assert low <= (x - width / 2).min() and (x + width / 2).max() <= high and high - low >= n
    bottom, zero = axis.get_ylim()  # lambda grows downwards
    assert zero == 0 and top <= bottom <= 1.1 * top
    assert (y + height).max() == pytest.approx(top)
    # At most 5 steps of width and the last points' bar per icicle.
    per_icicle = check_icicles(axis, tree)
    assert per_icicle.max() <= 6 and len(per_icicle) == len(np.unique(tree["parent"]))
    assert len(axis.collections[1].get_segments()) == (tree["child"] >= n).sum()  # the split lines
    assert len(axis.get_figure().axes) == 2  # the colorbar


def test_icicle_plot_options_and_repeated_points(axis):
    rng = np.random.default_rng(1)
    pts = np.concatenate([np.repeat([[0.0, 0.0]], 20, axis=0), rng.normal(0, 1, (40, 2)), rng.normal(8, 1, (40, 2))])
    model = lumo.HDBSCAN(min_cluster_size=10).fit(pts)
    lam = model.condensed_tree_["lambda_val"]
    assert np.isinf(lam).any()
    palette = ["C1", "C2", "C3", "C4", "C5", "C6"][:model.labels_.max() + 1]
    model.plot_condensed_tree(select_clusters=True, selection_palette=palette, log_size=True, cmap="none",
                              axis=axis)
    axis.get_figure().canvas.draw()
    assert icicle_bars(axis)[:, 3].max() == pytest.approx(np.log(len(pts)))
    assert axis.collections[0].get_facecolor().tolist() == [[0.0, 0.0, 0.0, 1.0]]
    drawn = [e.get_edgecolor() for e in axis.patches if isinstance(e, Ellipse)]
    assert drawn == [plt.matplotlib.colors.to_rgba(c) for c in palette] and drawn
    assert len(axis.get_figure().axes) == 1  # no colorbar without a colormap
    check_icicles(axis, model.condensed_tree_, lambda points: np.log(max(points, 1)))
    assert np.isfinite(axis.get_ylim()).all()


def test_dendrogram_leaves_and_widths(model, axis):
    n = len(model.labels_)
    model.plot_single_linkage_tree(truncate_mode="lastp", p=10, axis=axis)
    legs, bars = (np.asarray(c.get_segments()) for c in axis.collections)
    assert legs.shape == (18, 2, 2) and bars.shape == (9, 2, 2)
    leaves = legs[:, 0, 1] == 0  # the legs down to a leaf
    assert sorted(legs[leaves, 0, 0].tolist()) == list(range(5, 100, 10))
    # A leg is log2(1 + its points) wide: those reaching the leaves hold every point.
    points = 2.0 ** np.asarray(axis.collections[0].get_linewidths()) - 1
    assert points[leaves].sum() == pytest.approx(n)
    assert axis.get_ylim()[1] >= model.single_linkage_tree_[:, 2].max()

    whole = plt.figure()
    legs = plots.SingleLinkageTree(model.single_linkage_tree_).plot(axis=whole.gca(), vary_line_width=False)
    assert len(legs.collections[0].get_segments()) == 2 * (n - 1)
    assert set(legs.collections[0].get_linewidths()) == {1.0}
    plt.close(whole)


def test_hdbscan_package_draws_lumos_tree(points, axis):
    hdbscan_plots = pytest.importorskip("hdbscan.plots")
    # The hdbscan package draws splits in two only: no ties here (min_samples=2 is the Euclidean tree).
    model = lumo.HDBSCAN(min_cluster_size=15, min_samples=2).fit(points)
    hdbscan_plots.CondensedTree(model.condensed_tree_, model.labels_).plot(select_clusters=True, axis=axis)
    assert len(ellipses(axis)) == model.labels_.max() + 1
    mine = plt.figure()
    drawn = model.plot_condensed_tree(axis=mine.gca())
    assert drawn.get_ylim() == pytest.approx(axis.get_ylim()) and drawn.get_xlim() == pytest.approx(axis.get_xlim())
    plt.close(mine)


def test_trees_as_pandas_and_networkx(model):
    n, rows = len(model.labels_), len(model.condensed_tree_)
    condensed, linkage = plots.CondensedTree(model), plots.SingleLinkageTree(model)
    pandas = pytest.importorskip("pandas")
    frame = condensed.to_pandas()
    assert isinstance(frame, pandas.DataFrame) and frame.shape == (rows, 4)
    assert list(frame.columns) == ["parent", "child", "lambda_val", "child_size"]
    frame = linkage.to_pandas()
    assert list(frame.columns) == ["parent", "left_child", "right_child", "distance", "size"]
    assert frame.shape == (n - 1, 5) and frame["parent"].tolist() == list(range(n, 2 * n - 1))
    pytest.importorskip("networkx")
    graph = condensed.to_networkx()
    assert (graph.number_of_nodes(), graph.number_of_edges()) == (rows + 1, rows)
    assert graph.nodes[n]["size"] == n and graph.out_degree(n) == (model.condensed_tree_["parent"] == n).sum()
    graph = linkage.to_networkx()
    assert (graph.number_of_nodes(), graph.number_of_edges()) == (2 * n - 1, 2 * n - 2)
    assert graph.nodes[2 * n - 2]["size"] == n and graph.nodes[0]["size"] == 1


def test_errors(model, axis, monkeypatch):
    with pytest.raises(ValueError, match="needs a fitted HDBSCAN: call fit first"):
        plots.CondensedTree(lumo.HDBSCAN())
    with pytest.raises(ValueError, match="needs a fitted HDBSCAN: call fit first"):
        lumo.HDBSCAN().plot_single_linkage_tree()
    with pytest.raises(ValueError, match=r"structured array of rows \(parent, child"):
        plots.CondensedTree(np.zeros(3))
    with pytest.raises(ValueError, match=r"\(n - 1, 4\) linkage array, got shape \(3,\)"):
        plots.SingleLinkageTree(np.zeros(3))
    with pytest.raises(ValueError, match="select_clusters needs the fit's labels"):
        plots.CondensedTree(model.condensed_tree_).plot(select_clusters=True, axis=axis)
    single = lumo.HDBSCAN(min_samples=1, min_cluster_size=2).fit([[0.0, 0.0]])
    with pytest.raises(ValueError, match="the condensed tree is empty"):
        single.plot_condensed_tree(axis=axis)
    with pytest.raises(ValueError, match="the single-linkage tree is empty"):
        single.plot_single_linkage_tree(axis=axis)
    monkeypatch.setitem(sys.modules, "pandas", None)
    monkeypatch.setitem(sys.modules, "networkx", None)
    with pytest.raises(ImportError, match="to_pandas needs pandas, which is not installed"):
        plots.CondensedTree(model).to_pandas()
    with pytest.raises(ImportError, match="to_networkx needs networkx, which is not installed"):
        plots.SingleLinkageTree(model).to_networkx()


def test_module_access_and_examples():
    import lumo.plots

    assert lumo.plots is plots and plots.__name__ == "lumo.plots" and "plots" in dir(lumo)
    assert "matplotlib" not in vars(plots)  # imported by the functions that draw
    result = doctest.testmod(plots, optionflags=doctest.ELLIPSIS)
    plt.close("all")
    assert result.failed == 0 and result.attempted > 0
