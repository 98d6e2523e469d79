# SPDX-License-Identifier: MIT
"""Pictures of a fitted HDBSCAN*: the condensed tree as an icicle plot, the single-linkage tree as a
dendrogram, and both trees as pandas DataFrames or networkx graphs.

``CondensedTree(model).plot()`` and ``SingleLinkageTree(model).plot()`` draw what the hdbscan
package's classes of those names draw; a fitted ``lumo.HDBSCAN`` offers them as
``model.plot_condensed_tree(...)`` and ``model.plot_single_linkage_tree(...)``. Importing this
module needs NumPy only: matplotlib, SciPy, pandas and networkx are imported by the methods that
use them.
"""

import importlib

import numpy

from ._layout import _icicles, _leg_sizes

_CONDENSED_FIELDS = ("parent", "child", "lambda_val", "child_size")


def _need(module, what):
    """The module imported, or an ImportError that says what needed it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{what} needs {module.partition('.')[0]}, which is not installed") from error


def _fitted_tree(model, attribute, what):
    if not hasattr(model, attribute):
        raise ValueError(f"{what} needs a fitted {type(model).__name__}: call fit first")
    return getattr(model, attribute)


class CondensedTree:
    """The condensed tree of an HDBSCAN* fit: its icicle plot, and the tree as other objects.

    ``tree`` is a fitted lumo.HDBSCAN, or a condensed tree as ``HDBSCAN.condensed_tree_`` holds
    it: rows (parent, child, lambda_val, child_size), points 0 .. n - 1 and clusters from n, the
    root, each cluster numbered after its parent. With such an array, ``labels`` (the fit's
    labels) tells which clusters were selected, for ``plot(select_clusters=True)`` only; a model
    tells it itself.

    Examples
    --------
    >>> import numpy as np, lumo
    >>> from lumo.plots import CondensedTree
    >>> pts = np.concatenate([np.arange(10.0), np.arange(10.0) + 100])[:, None]
    >>> tree = CondensedTree(lumo.HDBSCAN(min_cluster_size=3).fit(pts))
    >>> rows = tree.to_numpy()
    >>> rows[rows["child"] >= 20].tolist()  # the root 20 splits at distance 91 into 21 and 22
    [(20, 21, 0.01098901098901099, 10), (20, 22, 0.01098901098901099, 10)]
    """

    def __init__(self, tree, labels=None):
        selection = None
        if hasattr(tree, "get_params"):  # an estimator
            selection = getattr(tree, "_selection", None)
            tree, labels = _fitted_tree(tree, "condensed_tree_", "CondensedTree"), tree.labels_
        rows = numpy.asarray(tree)
        if rows.ndim != 1 or rows.dtype.names is None or not set(_CONDENSED_FIELDS) <= set(rows.dtype.names):
            raise ValueError("tree must be a fitted HDBSCAN or a structured array of rows "
                             "(parent, child, lambda_val, child_size)")
        self._rows = rows
        self._labels = None if labels is None else numpy.asarray(labels)
        # Per cluster (offset from the root), the label of the selected cluster at or above it.
        self._selection = None if selection is None else numpy.asarray(selection[0])

    def to_numpy(self):
        """A copy of the rows, a structured array (parent, child, lambda_val, child_size)."""
        return self._rows.copy()

    def to_pandas(self):
        """The rows as a pandas DataFrame with columns parent, child, lambda_val and child_size.

        A row is an edge of the tree: ``child`` (a point below n, or a cluster) leaves ``parent``
        at ``lambda_val`` = 1 / distance, with ``child_size`` points.
        """
        pandas = _need("pandas", "to_pandas")
        return pandas.DataFrame({name: self._rows[name] for name in _CONDENSED_FIELDS})

    def to_networkx(self):
        """The tree as a networkx DiGraph: an edge parent -> child per row, weighted by lambda_val,
        and each node's ``size``, the points it holds when it appears (the root: all of them)."""
        networkx = _need("networkx", "to_networkx")
        graph = networkx.DiGraph()
        rows = self._rows
        graph.add_weighted_edges_from(zip(rows["parent"].tolist(), rows["child"].tolist(),
                                          rows["lambda_val"].tolist()))
        sizes = dict(zip(rows["child"].tolist(), rows["child_size"].tolist()))
        if len(rows):
            root = int(rows["parent"].min())
            sizes[root] = int(rows["child_size"][rows["parent"] == root].sum())
        networkx.set_node_attributes(graph, sizes, "size")
        return graph

    def plot(self, leaf_separation=1, cmap="viridis", select_clusters=False, label_clusters=False,
             selection_palette=None, axis=None, colorbar=True, log_size=False, max_rectangles_per_icicle=20):
        """Draws the icicle plot of the tree with matplotlib and returns the axis.

        Each cluster is a bar from the lambda where it appears (top) to the greatest lambda of
        its points (bottom), as wide as the points it still holds, so it narrows as points fall
        out; a horizontal line joins each cluster to those it splits into (two, or more where
        distances tie). The bars change width at most ``max_rectangles_per_icicle`` times (one
        more for the last points), when the width has fallen by a ``1 / max_rectangles_per_icicle``
        share of its range, and are coloured by width. Infinite lambdas (points repeated at least
        min_samples times) are drawn at the greatest finite one.

        Parameters
        ----------
        leaf_separation : float
            How far apart the leaf clusters stand, in units of the root's width.
        cmap : str or matplotlib colormap
            The bars' colours by width; ``"none"`` draws them black, without a colorbar.
        select_clusters : bool
            Circles the clusters the fit selected (in red, or the colours of
            ``selection_palette`` if it has one per selected cluster).
        label_clusters : bool
            With select_clusters, writes each selected cluster's label beside it.
        axis : matplotlib Axes, optional
            Where to draw; the current axes by default.
        colorbar : bool
            Draws the colorbar of the widths beside the axis.
        log_size : bool
            Bars as wide as the logarithm of the number of points.

        Examples
        --------
        >>> import numpy as np, lumo, matplotlib.pyplot as plt
        >>> pts = np.concatenate([np.arange(10.0), np.arange(10.0) + 100])[:, None]
        >>> model = lumo.HDBSCAN(min_cluster_size=3).fit(pts)
        >>> ax = lumo.plots.CondensedTree(model).plot(select_clusters=True, axis=plt.figure().gca())
        >>> sum(type(p).__name__ == "Ellipse" for p in ax.patches)
        2
        """
        plt = _need("matplotlib.pyplot", "plot")
        from matplotlib.collections import LineCollection, PolyCollection
        from matplotlib.patches import Ellipse

        icicles = _icicles(self._rows, leaf_separation, log_size, max_rectangles_per_icicle)
        centers, bottoms, heights, widths = icicles["bars"]
        if axis is None:
            axis = plt.gca()
        # One collection of rectangles: as many bar patches took seconds at 10,000 bars.
        left, right, top = centers - widths / 2, centers + widths / 2, bottoms + heights
        corners = numpy.stack([numpy.column_stack(xy) for xy in ((left, bottoms), (left, top), (right, top),
                                                                 (right, bottoms))], axis=1)
        bars = PolyCollection(corners, linewidths=0)
        if cmap != "none":
            bars.set(array=widths, cmap=cmap, norm=plt.Normalize(0, max(widths.max(), 1e-12)))
        else:
            bars.set_facecolor("black")
        bars.sticky_edges.y.append(0.0)  # the axis starts at lambda 0, as bars from 0 make it
        axis.add_collection(bars)
        axis.add_collection(LineCollection(icicles["splits"], colors="black", linewidths=1))
        axis.autoscale_view()

        if select_clusters:
            chosen = self._chosen(int(self._rows["parent"].min()))
            palette = (selection_palette if selection_palette is not None
                       and len(selection_palette) >= len(chosen) else None)
            bounds = icicles["bounds"]
            least = 0.05 * icicles["top"]  # so that a cluster that lives for no time still shows
            for label, k in enumerate(chosen):
                left, right, birth, death = bounds[k]
                center = ((left + right) / 2, (birth + death) / 2)
                width, height = right - left, max(death - birth, least)
                colour = palette[label] if palette else "r"
                axis.add_artist(Ellipse(center, 2.0 * width, 1.2 * height, facecolor="none", edgecolor=colour,
                                        linewidth=2))
                if label_clusters:  # just above the ellipse, right of its middle
                    axis.annotate(str(label), xy=(center[0] + width / 2, center[1] - 0.6 * height), color=colour,
                                  horizontalalignment="left", verticalalignment="bottom")

        if colorbar and cmap != "none":
            bar = axis.get_figure().colorbar(bars, ax=axis)
            bar.ax.set_ylabel("log(number of points)" if log_size else "number of points")
        axis.set_xticks([])
        for side in ("right", "top", "bottom"):
            axis.spines[side].set_visible(False)
        if not axis.yaxis_inverted():  # lambda grows downwards
            axis.invert_yaxis()
        axis.set_ylabel("$\\lambda$ value")
        return axis

    def _chosen(self, root):
        """The selected clusters, as offsets from the root, in the order of their labels."""
        if self._selection is not None:
            clustered = numpy.flatnonzero(self._selection >= 0)
            # The first cluster of a label is the topmost: children are numbered after parents.
            _, first = numpy.unique(self._selection[clustered], return_index=True)
            return clustered[first].tolist()
        if self._labels is None:
            raise ValueError("select_clusters needs the fit's labels: CondensedTree(tree, labels)")
        rows = self._rows
        points = rows["child"] < root
        holder = numpy.empty(root, dtype=numpy.int64)  # each point's cluster
        holder[rows["child"][points]] = rows["parent"][points] - root
        up = numpy.zeros(int(rows["parent"].max()) - root + 1, dtype=numpy.int64)
        up[rows["child"][~points] - root] = rows["parent"][~points] - root
        chosen = []
        # A label's selected cluster is the smallest holding all of its points: the lowest common
        # ancestor of theirs. The highest-numbered one is never an ancestor of the others, so it
        # can be replaced by its parent until one is left.
        for label in range(int(self._labels.max(initial=-1)) + 1):
            clusters = numpy.unique(holder[self._labels == label])
            while len(clusters) > 1:
                clusters[-1] = up[clusters[-1]]
                clusters = numpy.unique(clusters)
            chosen.extend(clusters.tolist())
        return chosen


class SingleLinkageTree:
    """The single-linkage tree of an HDBSCAN* fit: its dendrogram, and the tree as other objects.

    ``tree`` is a fitted lumo.HDBSCAN (its ``single_linkage_tree_``, of mutual-reachability
    distances) or any (n - 1, 4) array in SciPy's linkage layout.
    """

    def __init__(self, tree):
        if hasattr(tree, "get_params"):  # an estimator
            tree = _fitted_tree(tree, "single_linkage_tree_", "SingleLinkageTree")
        z = numpy.asarray(tree, dtype=numpy.float64)
        if z.ndim != 2 or z.shape[1] != 4:
            raise ValueError(f"tree must be a fitted HDBSCAN or an (n - 1, 4) linkage array, got shape {z.shape}")
        self._linkage = z

    def to_numpy(self):
        """A copy of the (n - 1, 4) linkage array."""
        return self._linkage.copy()

    def to_pandas(self):
        """The merges as a pandas DataFrame: columns parent (n + the row), left_child,
        right_child, distance and size (the points of the parent)."""
        pandas = _need("pandas", "to_pandas")
        z = self._linkage
        return pandas.DataFrame({"parent": numpy.arange(len(z)) + len(z) + 1, "left_child": z[:, 0],
                                 "right_child": z[:, 1], "distance": z[:, 2], "size": z[:, 3]})

    def to_networkx(self):
        """The tree as a networkx DiGraph: edges from each merge n + i to its two children,
        weighted by the distance of the merge, and each node's ``size`` (1 for a point)."""
        networkx = _need("networkx", "to_networkx")
        z = self._linkage
        n = len(z) + 1
        graph = networkx.DiGraph()
        for i, (left, right, distance, _) in enumerate(z.tolist(), n):
            graph.add_edge(i, int(left), weight=distance)
            graph.add_edge(i, int(right), weight=distance)
        sizes = dict.fromkeys(range(n), 1)
        sizes.update(zip(range(n, 2 * n - 1), z[:, 3].astype(numpy.int64).tolist()))
        networkx.set_node_attributes(graph, sizes, "size")
        return graph

    def plot(self, axis=None, truncate_mode=None, p=0, vary_line_width=True, cmap="viridis", colorbar=True):
        """Draws the dendrogram with matplotlib, laid out by scipy.cluster.hierarchy.dendrogram,
        and returns the axis.

        ``truncate_mode`` and ``p`` are dendrogram's: ``"lastp"`` keeps the last p merges' p
        subtrees as leaves, ``"level"`` the top p levels; without truncation, a tree of more
        than a few thousand points can exceed dendrogram's recursion. With ``vary_line_width``,
        each branch is as thick as log2(1 + its points) and coloured by log2 of them (``cmap``;
        ``"none"`` draws black, without a colorbar).

        Examples
        --------
        >>> import numpy as np, lumo, matplotlib.pyplot as plt
        >>> pts = np.random.default_rng(0).normal(size=(100, 2))
        >>> tree = lumo.plots.SingleLinkageTree(lumo.HDBSCAN().fit(pts))
        >>> ax = tree.plot(truncate_mode="lastp", p=8, axis=plt.figure().gca())
        >>> [len(c.get_segments()) for c in ax.collections]  # 2 legs and a bar per merge
        [14, 7]
        """
        plt = _need("matplotlib.pyplot", "plot")
        hierarchy = _need("scipy.cluster.hierarchy", "SingleLinkageTree.plot")
        from matplotlib.collections import LineCollection

        z = self._linkage
        if len(z) == 0:
            raise ValueError("the single-linkage tree is empty: its fit had fewer than two points")
        layout = hierarchy.dendrogram(z, p=p, truncate_mode=truncate_mode, no_plot=True)
        xs, ys = numpy.asarray(layout["icoord"]), numpy.asarray(layout["dcoord"])
        sizes = _leg_sizes(z, layout["leaves"]) if vary_line_width else numpy.ones((len(xs), 2))
        legs = numpy.stack([numpy.stack([xs[:, [0, 1]], ys[:, [0, 1]]], axis=2),
                            numpy.stack([xs[:, [3, 2]], ys[:, [3, 2]]], axis=2)], axis=1).reshape(-1, 2, 2)
        sizes = sizes.reshape(-1)
        if axis is None:
            axis = plt.gca()
        if cmap != "none":
            mappable = plt.cm.ScalarMappable(norm=plt.Normalize(0, max(numpy.log2(sizes).max(), 1e-12)), cmap=cmap)
            mappable.set_array(numpy.log2(sizes))
            colors = mappable.to_rgba(numpy.log2(sizes))
        else:
            colors = "black"
        axis.add_collection(LineCollection(legs, colors=colors, linewidths=numpy.log2(1 + sizes),
                                           capstyle="butt", joinstyle="miter"))
        bars = numpy.stack([xs[:, 1:3], ys[:, 1:3]], axis=2)
        axis.add_collection(LineCollection(bars, colors="black", linewidths=1.0, capstyle="butt"))
        axis.autoscale_view()
        if colorbar and cmap != "none":
            bar = axis.get_figure().colorbar(mappable, ax=axis)
            bar.ax.set_ylabel("log2(number of points)")
        axis.set_xticks([])
        for side in ("right", "top", "bottom"):
            axis.spines[side].set_visible(False)
        axis.set_ylabel("distance")
        return axis
