// SPDX-License-Identifier: MIT
// Input checks of the decomposition: everything the tree builder and the
// search assume about their input, checked before they run. Each check
// throws std::invalid_argument with a one-line message naming the offending
// value or point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "base/index.h"
#include "base/interrupt.h"

// The most points a tree may hold: its 2n - 1 node positions must fit an
// index_t.
constexpr index_t max_points = index_t{1} << 30;

// n must be at most max_points; allocates nothing.
void check_point_count(index_t n);

// s must be finite.
void check_separation(double s);

// The values of n points in d dimensions, x[i * d + k] (n, d >= 1): every
// value finite, the extent max - min of every dimension finite, and the
// bounding box small enough that no centre (low + high) and no squared
// distance inside it overflows. O(n d).
void check_coordinates(const double* x, index_t n, int32_t d, interrupt& stop);

// The points x and the queries q (m rows) together keep every squared
// distance between them finite, as check_coordinates asks of one set; else
// std::invalid_argument. O((n + m) d).
void check_together(const double* x, index_t n, const double* q, index_t m, int32_t d);

// A hash of one row of `dims` coordinates, equal for equal rows (-0.0
// equal to 0.0).
uint64_t row_hash(const double* row, std::size_t dims);

// Weights of n points: each finite and at least 0, and their sum (in
// index order) at least `least`; else std::invalid_argument naming the
// first weight refused, or the sum. O(n).
void check_sample_weights(const double* weight, index_t n, double least, interrupt& stop);

// What check_distinct throws: callers that can say how to remove equal rows
// catch it to add that to the message.
struct equal_rows : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Throws equal_rows naming the first point, in input order, that is
// equal in all d coordinates to an earlier one, and the earliest such
// (0.0 and -0.0 are equal); returns if the points are pairwise distinct.
// Expected O(n d).
void check_distinct(const double* x, index_t n, int32_t d, interrupt& stop);
