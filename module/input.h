// SPDX-License-Identifier: MIT
// Reading the points argument: an (n, d) block of doubles copied from a
// buffer (any real format, byte order and strides), from an array-like's
// __array__, or from a sequence of sequences or of `point`. The copy is
// the caller's; the object read is never changed or kept.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "base/interrupt.h"
#include "base/raw_array.h"

// An (n, d) block of coordinates, row by row.
struct coordinates {
    int32_t n = 0;
    int32_t d = 0;
    raw_array<double> x;
};

// The coordinates of `points`, its shape checked (1 <= n <= 2**30,
// d >= 1). ValueError for a bad shape or a value beyond the doubles' range,
// TypeError for values that are not real numbers. Needs the lock; polls
// for signals.
coordinates read_points(const pybind11::handle& points);

// The queries argument of knn and radius_neighbors, read as points are;
// its messages name it.
coordinates read_queries(const pybind11::handle& queries);
