// SPDX-License-Identifier: MIT
// OPTICS (Ankerst et al., 1999) as scikit-learn defines its ordering: the
// next point is the unprocessed one of least reachability (ties to the
// smaller index; the smallest index when none is reachable), and a point
// processed with a finite core distance lowers the reachability of the
// unprocessed points within max_eps of it to max(its core distance, their
// distance), strictly, so that a point's predecessor is the first processed
// point to reach it as near as it ever gets. The core distance is the
// distance to the min_samples-th nearest point, itself included, infinite
// beyond max_eps. Distances are compared squared, summed in coordinate
// order in doubles. The result is a record the function allocated, which
// the caller then owns.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

struct optics_order {
    raw_array<int64_t> ordering;        // n: the points in processing order
    raw_array<double> reachability;     // n, by point: infinity where none reached it
    raw_array<double> core_distances;   // n, by point
    raw_array<int64_t> predecessor;     // n, by point: -1 where none reached it
};

// The ordering of n points in d dimensions, x[i * d + k], for 1 <=
// min_samples <= n and max_eps >= 0 (infinity for no limit). Each step
// takes the least candidate that a processed point offers; a candidate is
// found by a search of the kd-tree again only when the one it offered was
// taken by another, so the cost is near n log n in a few dimensions rather
// than the n^2 of the definition. The core distances come from `workers`
// threads, the ordering from one. Throws std::invalid_argument for
// arguments out of range and as check_coordinates does; polls `stop`.
optics_order optics_points(const double* x, index_t n, int32_t d, index_t min_samples, double max_eps, int workers,
                           interrupt& stop);
