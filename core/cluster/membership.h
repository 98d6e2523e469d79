// SPDX-License-Identifier: MIT
// Soft clustering of HDBSCAN*: how much each point belongs to each selected
// cluster, as the hdbscan package's membership vectors define it. A point's
// vector is the product of a distance part (the inverse of its distance to
// each cluster's exemplars, the points of the cluster's leaves that stay to
// their last level) and an outlier part (a softmax over how high in the
// condensed tree the point's cluster and each selected cluster merge),
// normalised, times the probability that the point is in some cluster.
// The caller owns every array; nothing is allocated but per-thread scratch.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "kernels/metric.h"

// The condensed tree as the membership vectors read it. Clusters are offsets
// from the root (0); a parent's offset is below its children's.
struct membership_tree {
    index_t clusters = 0;
    const int64_t* parent = nullptr;    // per cluster; the root's is 0
    const double* birth = nullptr;      // per cluster: the λ it leaves its parent at (the root's 0)
    const double* leaf_max = nullptr;   // per cluster: the greatest λ of anything leaving it
    index_t selected = 0;               // the selected clusters, ascending: the vector's columns
    const int64_t* selected_at = nullptr;
    index_t exemplars = 0;              // rows of d values, each of one selected cluster
    const double* exemplar_points = nullptr;
    const int64_t* exemplar_of = nullptr;  // its column
    int32_t d = 0;
    // Distances in the metric, between points mapped for it (map_points).
    metric_kind metric = metric_kind::euclidean;
};

// The points to give vectors: coordinates, the deepest cluster each lies in
// and the λ at which it leaves it. For points of the fit (`fitted`), as
// all_points_membership_vectors computes them; for new points, as
// membership_vector does, the outlier part taking the λ rounded to float
// (`lambda32`), as that function's arithmetic does.
struct membership_points {
    index_t n = 0;
    const double* x = nullptr;
    const int64_t* cluster = nullptr;
    const double* lambda = nullptr;
    const double* lambda32 = nullptr;  // new points only
    bool fitted = true;
};

// Vectors of all the selected clusters into probs[i * selected ..], or,
// with top > 0, the top greatest of each vector (ties to the smaller
// column) into ids[i * top ..] (columns; -1 beyond the clusters) and
// probs[i * top ..]. On up to `workers` threads, the same for any number;
// polls `stop`.
void membership_vectors(const membership_tree& tree, const membership_points& points, index_t top, int workers,
                        double* probs, int64_t* ids, interrupt& stop);
