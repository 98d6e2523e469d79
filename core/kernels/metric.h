// SPDX-License-Identifier: MIT
// The metrics that are order-preserving maps of the Euclidean distance:
// cosine distance through unit vectors, great-circle (haversine) distance
// through points on the unit sphere. Every search then runs on the mapped
// points as on any others, and only the distances it reports are
// converted, from the squared chord as computed (kernels/distance.h).
// map_points returns an array the caller owns; the rest allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

enum class metric_kind { euclidean, cosine, haversine };

// The points a metric's searches run on, d values per row.
struct mapped_points {
    raw_array<double> x;
    int32_t d = 0;
};

// n rows of d values, x[i * d + k], mapped: for cosine each row y / |y|
// with y = row / max|row_k| (no overflow or underflow on the way), d
// values; for haversine, rows of (latitude, longitude) in radians to
// (cos lat cos lon, cos lat sin lon, sin lat), 3 values; for euclidean a
// copy. Throws std::invalid_argument naming the first row (called `what`,
// "point" or "query") that holds a value that is not finite, has no
// direction (all zero, for cosine), or whose latitude lies outside
// [-pi/2, pi/2] (haversine, which also needs d = 2). Polls `stop`.
mapped_points map_points(metric_kind metric, const double* x, index_t n, int32_t d, const char* what, interrupt& stop);

// The metric's distance between two mapped points whose squared Euclidean
// distance is d2: sqrt(d2); for cosine 1 - cos = d2 / 2; for haversine the
// angle 2 asin(chord / 2).
double metric_distance(metric_kind metric, double d2);

// The same for `count` values in place.
void metric_distances(metric_kind metric, double* d2, std::size_t count, interrupt& stop);

// The largest squared distance between mapped points that lies within
// `eps` (finite, >= 0) in the metric: eps * eps; for cosine 2 * eps; for
// haversine (2 sin(eps / 2))^2, and infinity from eps = pi on, where every
// angle is within.
double squared_radius(metric_kind metric, double eps);
