// SPDX-License-Identifier: MIT
// DBSCAN, exact, in memory linear in n whatever eps is: no neighbourhood is
// ever stored. A point is core when at least min_samples points (itself
// included) lie within eps of it; clusters are the components of the core
// points joined within eps; a point that is not core joins the cluster of
// its nearest core point within eps (ties to the smaller index), or is
// noise. Clusters are numbered by their smallest core point. "Within eps"
// is the squared distance summed in coordinate order, in doubles, at most
// eps * eps. Each function returns a record it allocated, which the caller
// then owns.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

struct dbscan_labels {
    raw_array<int64_t> labels;  // n; -1 for noise
    raw_array<uint8_t> core;    // n; 1 for a core point
};

// DBSCAN of n points in d dimensions, x[i * d + k], on up to `workers`
// threads with the same result for any number. Throws
// std::invalid_argument for eps not finite or negative, min_samples < 1,
// and as check_coordinates does; polls `stop`.
dbscan_labels dbscan_points(const double* x, index_t n, int32_t d, double eps, index_t min_samples, int workers,
                            interrupt& stop);

// The same with "within eps" the squared distance at most r2 (>= 0, or
// infinity), as kernels/metric.h's squared_radius gives it for a metric's
// eps; and with a weight per point unless `weight` is null (finite and
// >= 0, as scikit-learn's sample_weight): a point is core when the weights
// of the points within eps, its own included, add up to at least
// min_samples (summed in doubles, in the order the kd-tree meets them). A
// point of weight 0 adds to no count, its own included. min_samples is a
// whole number >= 1 without weights.
dbscan_labels dbscan_within(const double* x, index_t n, int32_t d, double r2, double min_samples, const double* weight,
                            int workers, interrupt& stop);

// What DBSCAN at any eps needs, for one min_samples: each point's k =
// min_samples - 1 nearest others (ascending by (squared distance, index))
// and their squared distances, and the minimum spanning tree of squared
// mutual-reachability weights max(core2(i), core2(j), d2(i, j)), core2(p)
// the squared distance to p's k-th nearest other (0 for k = 0). At eps, the
// core points are those of core2 <= eps * eps, and two core points share a
// cluster exactly when the tree joins them by edges of weight at most
// eps * eps; a point that is not core has fewer than min_samples points
// within eps, so all of them are among its k nearest.
struct dbscan_levels {
    index_t n = 0;
    index_t k = 0;
    raw_array<int64_t> neighbours;  // n * k
    raw_array<double> d2;           // n * k
    raw_array<int64_t> edges;       // (n - 1) * 2
    raw_array<double> weights;      // n - 1, squared
};

dbscan_levels dbscan_levels_of(const double* x, index_t n, int32_t d, index_t min_samples, int workers,
                               interrupt& stop);

// The arrays of a dbscan_levels, wherever they are kept.
struct dbscan_levels_view {
    index_t n = 0;
    index_t k = 0;
    const int64_t* neighbours = nullptr;
    const double* d2 = nullptr;
    const int64_t* edges = nullptr;
    const double* weights = nullptr;
};

inline dbscan_levels_view view_of(const dbscan_levels& levels) {
    return {levels.n, levels.k, levels.neighbours.data(), levels.d2.data(), levels.edges.data(), levels.weights.data()};
}

// DBSCAN at eps from the levels: the same labels and core points as
// dbscan_points at that eps. O(n k). Throws std::invalid_argument for an
// index out of range (levels from elsewhere than dbscan_levels_of).
dbscan_labels dbscan_cut(const dbscan_levels_view& levels, double eps, interrupt& stop);

// The same at squared radius r2 (>= 0 or infinity; from levels of mapped
// points) or, for levels of a distance matrix (distance_matrix.h), at
// radius r2 itself.
dbscan_labels dbscan_cut_within(const dbscan_levels_view& levels, double r2, interrupt& stop);

// Throws std::invalid_argument unless eps is finite and at least 0.
void check_eps(double eps);
