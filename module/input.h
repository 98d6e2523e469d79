// SPDX-License-Identifier: MIT
// Reading the points argument: an (n, d) block of doubles copied from a
// buffer (any real format, byte order and strides), from an array-like's
// __array__, or from a sequence of sequences or of `point`. The copy is
// the caller's; the object read is never changed or kept.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "matrix/distance_matrix.h"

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

// ValueError naming the first coordinate that is not finite, spelt as
// scikit-learn spells it (NaN, inf): for the estimators' functions, whose
// other messages are build_lumo's.
void check_finite(const coordinates& read);

// The queries argument of knn and radius_neighbors, read as points are;
// its messages name it.
coordinates read_queries(const pybind11::handle& queries);

// sample_weight: n real numbers, from a 1-D buffer of any real format (or
// an array-like's __array__) or a sequence of numbers. ValueError for
// another shape or length, TypeError for values that are not real
// numbers; their range is the core's to check.
raw_array<double> read_weights(const pybind11::handle& weights, index_t n);

// The points argument as a square matrix of distances (the metric
// "precomputed"): read in place when it is a buffer of native float64
// values with contiguous rows, else copied as read_points copies points
// (one copy, in doubles). ValueError unless square. Holds the buffer, and
// so the object, while it lives; it is made and destroyed with the lock
// held, and only read in between.
class matrix_arg {
public:
    explicit matrix_arg(const pybind11::handle& values);
    matrix_arg(const matrix_arg&) = delete;
    matrix_arg& operator=(const matrix_arg&) = delete;
    ~matrix_arg();

    index_t n() const { return view_.n; }
    const distance_matrix& view() const { return view_; }

private:
    pybind11::object source_;
    Py_buffer buffer_{};
    bool held_ = false;
    coordinates copy_;
    distance_matrix view_;
};
