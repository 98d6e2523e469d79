// SPDX-License-Identifier: MIT
// The closest pair of a point set.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"

// Two points i < j and their Euclidean distance.
struct point_pair {
    int64_t i = -1;
    int64_t j = -1;
    double distance = 0.0;
};

// The pair of n >= 2 points in d dimensions, x[i * d + c], least by
// (squared distance, i, j), the squared distance as computed in doubles in
// coordinate order; unique, so the same for any `workers`. Equal rows
// (0.0 equal to -0.0) are at distance 0. Throws std::invalid_argument as
// check_coordinates does; polls `stop` on every thread.
point_pair closest_pair(const double* x, index_t n, int32_t d, int workers, interrupt& stop);
