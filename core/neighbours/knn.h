// SPDX-License-Identifier: MIT
// Exact k nearest neighbours: of every point among the others, or of
// query points among the points. Each function returns a record it
// allocated and the caller then owns.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

// Neighbours are ordered by (squared distance, index), the squared distance
// as computed in doubles: the sum over c = 0 .. d-1, in that order, of
// (x[i*d+c] - y[c])^2. Under that order the k nearest are unique, so the
// result depends neither on `workers` nor on timing.

// m rows of k neighbours each, row i at [i * k, (i + 1) * k): the indices
// of the points and their Euclidean distances (square roots of the squared
// distances), nearest first.
struct neighbour_lists {
    index_t m = 0;
    index_t k = 0;
    raw_array<int64_t> indices;
    raw_array<double> distances;
};

// The k nearest other points of each of n points in d dimensions,
// x[i * d + c] (1 <= k <= n - 1). Equal rows (0.0 equal to -0.0) are each
// other's neighbours at distance 0. Throws std::invalid_argument as
// check_coordinates does; polls `stop` on every thread. With `squared`, the
// distances are left squared.
neighbour_lists nearest_neighbours(const double* x, index_t n, int32_t d, index_t k, int workers, interrupt& stop,
                                   bool squared = false);

// The k nearest of the n points x to each of the m query points q[i * d + c]
// (1 <= k <= n); a query equal to a point has it at distance 0. Throws
// std::invalid_argument as check_coordinates does, for either set or for
// the two together. With `squared`, the distances are left squared.
neighbour_lists nearest_neighbours(const double* x, index_t n, const double* q, index_t m, int32_t d, index_t k,
                                   int workers, interrupt& stop, bool squared = false);
