// SPDX-License-Identifier: MIT
// Exact radius neighbours: every point within r of each point (others
// only) or of each query point, as compressed rows. The result is a record
// the function allocated, which the caller then owns.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

// Row i holds the points within r of point (or query) i: indices[indptr[i]
// .. indptr[i + 1]) and their Euclidean distances, ascending by index, or
// by (distance, index) when sorted. "Within r" is the squared distance
// summed in coordinate order, in doubles, at most r * r; the distance is
// its square root, as knn gives it. Equal rows are neighbours at 0.
struct radius_lists {
    index_t m = 0;
    raw_array<int64_t> indptr;
    raw_array<int64_t> indices;
    raw_array<double> distances;
};

// Of each of the n points x[i * d + c] among the others. Throws
// std::invalid_argument for r not finite or negative, and as
// check_coordinates does; the same result for any `workers`; polls `stop`.
radius_lists radius_neighbours(const double* x, index_t n, int32_t d, double r, bool sorted, int workers,
                               interrupt& stop);

// Of each of the m query points q[i * d + c] among the n points x.
radius_lists radius_neighbours(const double* x, index_t n, const double* q, index_t m, int32_t d, double r,
                               bool sorted, int workers, interrupt& stop);
