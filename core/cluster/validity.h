// SPDX-License-Identifier: MIT
// The parts of the density-based clustering validation index (DBCV) of a
// labelled point set, as the hdbscan package's validity_index defines
// them: per cluster, the all-points core distances, the spanning tree of
// mutual reachability that Prim's algorithm grows from the cluster's first
// point (with that implementation's ties and edge sources), the tree's
// internal points, the density sparseness, and the least density
// separation from another cluster. validity_parts returns one record it
// allocated, which the caller then owns.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

struct validity_options {
    double exponent = 2.0;       // > 0: the e of (1 / distance)^e in the core distance
    bool raw_distances = false;  // trees and separations of plain distances, no core distances
    // Clusters of up to this many points sum their core distances over
    // all pairs; larger ones as bounded_core_distances does (core_sums.h).
    index_t exact_size = index_t{1} << 14;
};

struct validity_result {
    raw_array<double> core;         // per point: its all-points core distance; 0 for noise and raw_distances
    raw_array<uint8_t> internal;    // per point: 1 for an internal point of its cluster's tree
    raw_array<double> sparseness;   // per cluster: the heaviest edge between internal points
    raw_array<double> separation;   // per cluster: the least to another's internal points, +inf if none
};

// The parts of n points in d dimensions, x[i * d + k], with cluster[i] in
// -1 (noise) .. clusters - 1, each cluster holding at least 2 points.
// Within a cluster, points are taken in the order of their indices, as the
// hdbscan package takes them; the result does not depend on `workers`.
// Throws std::invalid_argument as check_coordinates does; polls `stop`.
validity_result validity_parts(const double* x, index_t n, int32_t d, const int64_t* cluster, index_t clusters,
                               const validity_options& options, int workers, interrupt& stop);
