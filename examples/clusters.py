# SPDX-License-Identifier: MIT
"""Clusters of a point cloud: HDBSCAN*, DBSCAN or OPTICS beside single linkage, drawn to a PNG.

lumo.hdbscan (the default --method) finds clusters of varying density by
itself and leaves sparse points out as noise (grey); lumo.dbscan finds those
denser than one radius, --eps; lumo.OPTICS reads clusters off its reachability
plot, which it draws in place of single linkage. Single linkage, from
lumo.single_linkage (the exact Euclidean minimum spanning tree, no distance
matrix) cut into k clusters by scipy's fcluster, chains across sparse points
instead. Each cluster gets a colour of its own, however many there are.

    PYTHONPATH=build python examples/clusters.py [--n 5000] [--k 4] [--min-cluster-size 25]
        [--min-samples 10] [--seed 1] [--out clusters.png]
    PYTHONPATH=build python examples/clusters.py --method dbscan --eps 0.3 --min-samples 10
    PYTHONPATH=build python examples/clusters.py --method optics --min-samples 10
    PYTHONPATH=build python examples/clusters.py --input points.txt --k 3
    PYTHONPATH=build python examples/clusters.py --input cities.csv --columns lon,lat --min-cluster-size 50

An input file holds one point per line, as for the other examples; --columns
picks the columns that hold the coordinates (by number from 1 or by header
name), and the clusters are found in all of them.  Points may repeat (single
linkage joins them at distance 0, HDBSCAN* gives them one label).  The
picture is drawn in the plane: 2-D points as they are, 1-D points on the x
axis, and points of three or more dimensions projected onto their two
principal axes (the plane that shows the most of their spread), as the
picture's title and the printed summary say.
"""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import hsv_to_rgb  # noqa: E402
import numpy as np  # noqa: E402
from scipy.cluster.hierarchy import fcluster  # noqa: E402

import lumo  # noqa: E402
from points_io import COLUMNS_HELP, InputError, column_list, read_points, refusal  # noqa: E402

PROG = "clusters.py"


def random_blobs(n, k, seed):
    """n points: nine in ten in k round blobs of different spreads, the rest scattered over
    the square they lie in."""
    rng = np.random.default_rng(seed)
    centres = rng.random((k, 2)) * 10
    which = rng.integers(0, k, n - n // 10)
    blobs = centres[which] + rng.normal(0.0, 1.0, (len(which), 2)) * rng.uniform(0.1, 0.5, k)[which, None]
    return np.concatenate([blobs, rng.uniform(-1.0, 11.0, (n // 10, 2))])


def cluster_colours(k):
    """k distinct RGB colours, none of them grey (grey marks noise): tab10 without its grey up to
    nine, beyond that hues a golden section of the circle apart, so that clusters with
    neighbouring labels differ most, in three shades."""
    tab10 = [c for i, c in enumerate(plt.get_cmap("tab10").colors) if i != 7]
    if k <= len(tab10):
        return np.array(tab10[:k]).reshape(k, 3)
    i = np.arange(k)
    hue = (i * 0.6180339887498949) % 1.0
    shade = (i // 3) % 3  # consecutive labels share a shade, differ in hue
    return hsv_to_rgb(np.column_stack([hue, 0.9 - 0.2 * shade, 0.6 + 0.15 * shade]))


def plane(x):
    """(the points' coordinates in the drawing's plane, how they were put there or "")."""
    n, d = x.shape
    if d == 1:
        return np.column_stack([x[:, 0], np.zeros(n)]), "1-D points on the x axis"
    if d == 2:
        return x, ""
    centred = x - x.mean(axis=0)
    _, _, axes = np.linalg.svd(centred, full_matrices=False)
    return centred @ axes[:2].T, f"{d}-D points projected onto their two principal axes"


def density(xy, args):
    """The labels of --method (None for a single point), and the fitted OPTICS model for its plot."""
    if len(xy) < 2:
        return None, None
    if args.method == "hdbscan":
        return lumo.hdbscan(xy, min_cluster_size=args.min_cluster_size, min_samples=args.min_samples, workers=-1)[0], None
    samples = args.min_samples or 5
    if args.method == "dbscan":
        return lumo.dbscan(xy, args.eps, samples, workers=-1)[0], None
    model = lumo.OPTICS(min_samples=min(samples, len(xy)), min_cluster_size=min(args.min_cluster_size, len(xy)),
                        workers=-1).fit(xy)
    return model.labels_, model


def title(args):
    samples = f", min_samples {args.min_samples}" if args.min_samples else ""
    if args.method == "hdbscan":
        return f"HDBSCAN*, min_cluster_size {args.min_cluster_size}{samples}"
    if args.method == "dbscan":
        return f"DBSCAN, eps {args.eps:g}{samples}"
    return f"OPTICS (xi), min_cluster_size {args.min_cluster_size}{samples}"


def reachability_plot(ax, model, labels):
    """OPTICS's reachability plot: each point's reachability in the order OPTICS took them, in
    its cluster's colour (noise grey); the valleys are the clusters."""
    reach = model.reachability_[model.ordering_]
    shown = np.where(np.isinf(reach), np.nan, reach)
    walked = labels[model.ordering_]
    colours = cluster_colours(int(labels.max()) + 1)
    place = np.arange(len(reach))
    noise = walked < 0
    ax.bar(place[noise], shown[noise], width=1.0, color="lightgrey")
    ax.bar(place[~noise], shown[~noise], width=1.0, color=colours[walked[~noise]])
    ax.set_xlabel("points in the order OPTICS takes them")
    ax.set_ylabel("reachability distance")
    ax.set_title("reachability plot")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=5000, help="number of random points (default 5000)")
    parser.add_argument("--k", type=int, default=4, help="number of clusters (default 4)")
    parser.add_argument("--method", choices=("hdbscan", "dbscan", "optics"), default="hdbscan",
                        help="the density clustering to draw (default hdbscan)")
    parser.add_argument("--min-cluster-size", type=int, default=25,
                        help="HDBSCAN*'s and OPTICS's min_cluster_size (default 25)")
    parser.add_argument("--min-samples", type=int, default=None,
                        help="min_samples, the point itself counting (default: HDBSCAN*'s min_cluster_size; 5 for "
                             "DBSCAN and OPTICS)")
    parser.add_argument("--eps", type=float, default=0.3, help="DBSCAN's eps (default 0.3)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    parser.add_argument("--input", help="read the points from this file instead")
    parser.add_argument("--columns", type=column_list, help=COLUMNS_HELP)
    parser.add_argument("--out", default="clusters.png", help="the PNG to write (default clusters.png)")
    args = parser.parse_args(argv)
    if args.k < 1:
        parser.error("--k must be at least 1")
    if args.min_samples is not None and args.min_samples < 1:
        parser.error("--min-samples must be at least 1")
    if args.method == "optics" and args.min_samples is not None and args.min_samples < 2:
        parser.error("--min-samples must be at least 2 for OPTICS")
    if args.columns and args.input is None:
        parser.error("--columns picks columns of the --input file")

    source = args.input or "random points"
    try:
        xy = read_points(args.input, args.columns) if args.input else random_blobs(args.n, args.k, args.seed)
        z = np.asarray(lumo.single_linkage(xy, workers=-1))
        dense, order = density(xy, args)
    except (InputError, ValueError) as err:  # the reader or lumo rejects the points
        print(refusal(PROG, source, err), file=sys.stderr)
        return 2
    labels = fcluster(z, args.k, "maxclust") if len(xy) > 1 else np.ones(1, int)
    sizes = np.bincount(labels)[1:]
    # The k clusters are what is left before the last k - 1 merges.
    gap = z[len(z) - args.k + 1, 2] if 0 < args.k - 1 <= len(z) else 0.0

    print(f"points: {len(xy)}  dimensions: {xy.shape[1]}")
    print(f"clusters: {len(sizes)}  sizes: {' '.join(str(s) for s in sorted(sizes, reverse=True))}")
    print(f"closest two clusters are {gap:.6g} apart")
    if dense is not None:
        found = np.bincount(dense[dense >= 0]) if dense.max() >= 0 else np.zeros(0, int)
        print(f"{args.method} clusters: {len(found)}  sizes: {' '.join(str(s) for s in sorted(found, reverse=True))}"
              f"  noise: {int((dense < 0).sum())}")

    drawn, view = plane(xy)
    if view:
        print(f"picture: {view}")
    fig, axes = plt.subplots(1, 2, figsize=(12, 6))
    if dense is not None:
        noise = dense < 0
        axes[0].scatter(drawn[noise, 0], drawn[noise, 1], color="lightgrey", s=4)
        colours = cluster_colours(int(dense.max()) + 1)
        axes[0].scatter(drawn[~noise, 0], drawn[~noise, 1], c=colours[dense[~noise]], s=4)
    axes[0].set_title(title(args))
    axes[0].set_aspect("equal")
    if order is not None:
        reachability_plot(axes[1], order, dense)
    else:
        axes[1].scatter(drawn[:, 0], drawn[:, 1], c=cluster_colours(len(sizes))[labels - 1], s=4)
        axes[1].set_title(f"single linkage, {len(sizes)} clusters of {len(xy)} points")
        axes[1].set_aspect("equal")
    if view:
        fig.suptitle(view)
    fig.savefig(args.out, dpi=100)
    plt.close(fig)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
