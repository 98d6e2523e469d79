# SPDX-License-Identifier: MIT
"""Places on the sphere: spanning tree, nearest neighbours and clusters in kilometres.

Each place (latitude, longitude in degrees) becomes a unit vector in 3-D.  The
chord between two unit vectors is 2 sin(theta/2) for the great-circle angle
theta, which grows with theta from 0 to pi: the minimum spanning tree, the
single-linkage clusters and the nearest neighbours of the vectors are those of
the places on the surface.  Only lengths are converted back.

    PYTHONPATH=build python examples/sphere.py [--n 20000] [--km 50] [--seed 1]
    PYTHONPATH=build python examples/sphere.py --input places.csv --km 25
    PYTHONPATH=build python examples/sphere.py --input cities.csv --columns lat,lon

An input file holds one place per line, latitude then longitude in degrees,
separated by a comma or blanks, with an optional header line.  A file with
more columns (names, codes) needs --columns: the latitude column, then the
longitude column, by number from 1 or by the header's name (--columns 2,3,
--columns lat,lon); the other columns may hold anything.  Places may repeat
(they join at 0 km).  Up to CHECKED places the tree is checked against
SciPy's minimum spanning tree over the great-circle distances of all pairs
(--check runs that quadratic check at any size, --no-check skips it).
"""

import argparse
import sys

import numpy as np
from scipy.cluster.hierarchy import fcluster
from scipy.sparse.csgraph import minimum_spanning_tree

import lumo
from points_io import InputError, column_list, read_points, repeated_rows, refusal

PROG = "sphere.py"
EARTH_KM = 6371.0088  # mean radius
CHECKED = 3000


def unit_vectors(lat, lon):
    lat, lon = np.radians(lat), np.radians(lon)
    return np.column_stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)])


def chord_to_km(chord):
    return EARTH_KM * 2.0 * np.arcsin(np.minimum(np.asarray(chord, dtype=float) / 2.0, 1.0))


def km_to_chord(km):
    return 2.0 * np.sin(np.minimum(km / EARTH_KM, np.pi) / 2.0)


def great_circle_km(lat, lon):
    """All pairwise great-circle distances (haversine), an (n, n) matrix."""
    lat, lon = np.radians(lat), np.radians(lon)
    h = (np.sin((lat[:, None] - lat[None, :]) / 2) ** 2
         + np.cos(lat[:, None]) * np.cos(lat[None, :]) * np.sin((lon[:, None] - lon[None, :]) / 2) ** 2)
    return EARTH_KM * 2.0 * np.arcsin(np.sqrt(np.minimum(h, 1.0)))


def random_places(n, seed, towns=60):
    """n places scattered around `towns` centres spread evenly over the sphere."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(towns, 3))
    centres /= np.linalg.norm(centres, axis=1)[:, None]
    v = centres[rng.integers(0, towns, n)] + rng.normal(0.0, 0.01, (n, 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    return np.degrees(np.arcsin(np.clip(v[:, 2], -1, 1))), np.degrees(np.arctan2(v[:, 1], v[:, 0]))


def nearest_neighbours(n, edges, lengths):
    """Each place's nearest other place, read off the tree: (index, chord); -1 when alone."""
    best, nearest = np.full(n, np.inf), np.full(n, -1)
    # Edges ascend by length: the first edge at a place is its shortest.
    ends = np.concatenate([edges[:, 0], edges[:, 1]])
    others = np.concatenate([edges[:, 1], edges[:, 0]])
    order = np.argsort(np.concatenate([lengths, lengths]), kind="stable")
    places, first = np.unique(ends[order], return_index=True)
    best[places] = np.concatenate([lengths, lengths])[order][first]
    nearest[places] = others[order][first]
    return nearest, best


def check(lat, lon, total_km):
    """The tree's length against SciPy's tree over the distinct places' great-circle distances."""
    _, repeated = repeated_rows(np.column_stack([lat, lon]))
    keep = np.setdiff1d(np.arange(len(lat)), repeated)
    # Distinct places are never 0 km apart, so no distance is taken for a missing edge.
    reference = float(minimum_spanning_tree(great_circle_km(lat[keep], lon[keep])).sum())
    return reference, abs(reference - total_km) <= 1e-9 * max(reference, 1.0)


def main(argv=None):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20000, help="number of random places (default 20000)")
    parser.add_argument("--km", type=float, default=50.0, help="cluster step in km (default 50)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    parser.add_argument("--input", help="read latitude, longitude rows from this file instead")
    parser.add_argument("--columns", type=column_list,
                        help="the latitude and longitude columns of the file, by number from 1 or by header name, "
                             "e.g. 2,3 or lat,lon (default: a file of these two columns)")
    parser.add_argument("--check", action=argparse.BooleanOptionalAction, default=None,
                        help=f"check against all-pairs great-circle distances (default: up to {CHECKED} places)")
    args = parser.parse_args(argv)
    if args.input is None and args.n < 2:
        parser.error("--n must be at least 2")
    if not args.km > 0:
        parser.error("--km must be positive")
    if args.columns is not None and (len(args.columns) != 2 or args.input is None):
        parser.error("--columns names two columns of the --input file: latitude, then longitude")

    source = args.input or "random places"
    try:
        if args.input:
            rows = read_points(args.input, args.columns)
            if rows.shape[1] != 2:
                raise InputError(f"line 1: expected latitude and longitude, got {rows.shape[1]} columns "
                                 "(--columns picks two, e.g. --columns lat,lon)")
            lat, lon = rows[:, 0], rows[:, 1]
            bad = np.flatnonzero((np.abs(lat) > 90) | (np.abs(lon) > 360))
            if bad.size:
                raise InputError(f"row {bad[0] + 1}: latitude {lat[bad[0]]:g}, longitude {lon[bad[0]]:g} "
                                 "are not degrees on the sphere")
        else:
            lat, lon = random_places(args.n, args.seed)
        vectors = unit_vectors(lat, lon)
        edges, lengths = (np.asarray(a) for a in lumo.emst(vectors, workers=-1))
        z = np.asarray(lumo.single_linkage(vectors, workers=-1))
    except (InputError, ValueError) as err:  # the reader or lumo rejects the points
        print(refusal(PROG, source, err), file=sys.stderr)
        return 2
    n = len(lat)
    km = chord_to_km(lengths)
    repeats = len(repeated_rows(np.column_stack([lat, lon]))[1])
    print(f"places: {n} from {source} ({repeats} repeated rows)")
    if n > 1:
        i, j = edges[-1]
        print(f"spanning tree: {km.sum():.1f} km in all, longest edge {km[-1]:.1f} km (places {i} and {j})")
        _, nearest = nearest_neighbours(n, edges, lengths)
        print(f"nearest neighbour: median {np.median(chord_to_km(nearest)):.3f} km, "
              f"farthest {chord_to_km(nearest.max()):.1f} km")
        labels = fcluster(z, km_to_chord(args.km), "distance")
        sizes = np.sort(np.bincount(labels)[1:])[::-1]
        print(f"clusters at steps up to {args.km:g} km: {len(sizes)}; largest "
              + " ".join(str(s) for s in sizes[:5]))

    checked = args.check if args.check is not None else n <= CHECKED
    if not checked:
        print(f"check: skipped ({n} places; --check compares with all {n * (n - 1) // 2} distances)")
        return 0
    reference, same = check(lat, lon, float(km.sum()))
    print(f"check: SciPy's tree over great-circle distances {reference:.1f} km -> "
          + ("same" if same else "DIFFERENT"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
