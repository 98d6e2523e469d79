# SPDX-License-Identifier: MIT
"""Neighbour searches of a fitted lumo.HDBSCAN against its own points, in the fit's metric and
with its sample weights: the core distances that prediction and soft clustering read, and the
distances within a cluster that its medoid takes."""

import numpy

import lumo


def fitted_points(model, what):
    """The points the model was fitted on, and the fit's metric; ValueError for a matrix fit."""
    if model._fitted_points is None:
        raise ValueError(f"{what} needs the points: this model was fitted on a matrix of distances "
                         "(metric='precomputed')")
    return model._fitted_points, model._fit_params.get("metric", "euclidean")


def _weights(model):
    kept = getattr(model, "_point_weights", None)
    return None if kept is None else kept[0]


def _reached(distances, weights, first, samples):
    """Per row, the distance at which `first` plus the row's weights reach `samples`, or NaN."""
    total = first + numpy.cumsum(weights, axis=1)
    at = numpy.argmax(total >= samples, axis=1)
    rows = numpy.arange(len(distances))
    return numpy.where(total[rows, at] >= samples, distances[rows, at], numpy.nan)


def neighbours(model, queries, samples, k, what, fitted=False, workers=None):
    """The k nearest fitted points of each query (more where weights need them), in the fit's
    metric, and each query's core distance: where its own weight (1 for a new point, its
    weight for a fitted one, `fitted` queries being the fitted points in order) and its
    neighbours' reach `samples`. Returns (distances, indices, core, usable): usable marks the
    neighbours of positive weight, the only ones a query may join."""
    points, metric = fitted_points(model, what)
    workers = model._fit_params["workers"] if workers is None else workers
    weights = _weights(model)
    n = len(points)
    k = min(n, max(k, 1))
    while True:
        if fitted:
            distances, found = lumo.knn(points, k=k, workers=workers, metric=metric)
        else:
            distances, found = lumo.knn(points, k=k, queries=queries, workers=workers, metric=metric)
        distances, found = numpy.asarray(distances), numpy.asarray(found)
        own = weights if fitted and weights is not None else numpy.ones(len(distances))
        if weights is None:
            core = _reached(distances, numpy.ones(distances.shape), own[:, None], samples)
        else:
            core = _reached(distances, weights[found], own[:, None], samples)
        core[own >= samples] = 0.0
        last = n - 1 if fitted else n
        if not numpy.isnan(core).any() or k >= last:
            core[numpy.isnan(core)] = numpy.inf
            usable = numpy.ones(found.shape, bool) if weights is None else weights[found] > 0
            return distances, found, core, usable
        k = min(last, 2 * k)


def fitted_core(model, samples, what, workers=None):
    """The fitted points' core distances at `samples` (a point's own weight counted)."""
    fitted_points(model, what)
    n = len(model.labels_)
    if samples <= 1 or n < 2:
        return numpy.zeros(n)
    return neighbours(model, None, samples, samples - 1, what, fitted=True, workers=workers)[2]


def mapped(points, metric):
    """The points searches run on under the metric: unit vectors for cosine, points on the unit
    sphere for haversine (rows of latitude, longitude in radians), the points themselves else."""
    if metric == "cosine":
        scaled = points / numpy.abs(points).max(axis=1, keepdims=True)
        return scaled / numpy.sqrt((scaled * scaled).sum(axis=1, keepdims=True))
    if metric == "haversine":
        lat, lon = points[:, 0], points[:, 1]
        return numpy.stack([numpy.cos(lat) * numpy.cos(lon), numpy.cos(lat) * numpy.sin(lon), numpy.sin(lat)], axis=1)
    return points


def block_distances(block, members, metric):
    """Distances in the metric from each row of `block` to each of `members` (mapped rows),
    squared sums in coordinate order as every distance of lumo."""
    squared = numpy.zeros((len(block), len(members)))
    for c in range(block.shape[1]):
        squared += (block[:, c, None] - members[None, :, c]) ** 2
    if metric == "cosine":
        return squared / 2.0
    if metric == "haversine":
        return 2.0 * numpy.arcsin(numpy.minimum(numpy.sqrt(squared) / 2.0, 1.0))
    return numpy.sqrt(squared)
