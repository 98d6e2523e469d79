// SPDX-License-Identifier: MIT
// Squared distances of blocks of points at once, from matrix products
// (products.h), bounded so that they decide exactly: |x - y|^2 as
// |x|^2 + |y|^2 - 2 x.y over rows shifted to their centre and scaled by a
// power of two, in floats or in doubles, with a proven bound on how far
// that lies from the squared distance the core defines (kernels/distance.h,
// summed in coordinate order in doubles). A pair whose bounds cannot decide
// a comparison gets that exact distance. A frame is a small record; each
// worker's packed_block owns its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "dense/products.h"

// n rows of d values, x[i * d + c], as doubles or as floats (exactly one
// of the two pointers set). The exact distances of float rows are those of
// the same values as doubles.
struct row_source {
    const double* x64 = nullptr;
    const float* x32 = nullptr;
    index_t n = 0;
    int32_t d = 0;
};

// The squared distance the core defines between row i of a and row j of b.
double exact_squared(const row_source& a, index_t i, const row_source& b, index_t j);

// The same from row i of a to `count` rows js of b, several at a time:
// each sum in coordinate order as exact_squared's.
void exact_squared(const row_source& a, index_t i, const row_source& b, const index_t* js, index_t count, double* out);

// How blocks of a point set are filtered: the filter rows are
// scale * (x - center), rounded to floats (`single`) or doubles. For any
// two rows, with m the squared norms of their filter rows as pack computes
// them, the exact squared distance times scale^2 lies within
// rho * (m_i + m_j) + tau of m_i + m_j - 2 (their product as computed).
struct filter_frame {
    int32_t d = 0;
    bool single = false;
    std::vector<double> center;
    double scale = 1.0;  // a power of two
    double rho = 0.0;
    double tau = 0.0;

    // The exact squared distance in the filter's units (exact: scaling by
    // a power of two rounds nothing in the range where frames apply).
    double scaled(double d2) const { return d2 * scale * scale; }
};

// The frame of the points x, and of the queries q with them if given:
// false when the products are missing or the values lie where the filter
// would not help (every value within 2^-400 of the centre, but some
// apart; or some 2^400 away), and the callers take another route. O(n d).
bool make_frame(const row_source& x, const row_source* q, bool single, filter_frame& frame, interrupt& stop);

// Sets the frame's bound for filter rows in floats (`single`) or doubles.
void set_precision(filter_frame& frame, bool single);

// Per row of a source, the squared norm m of its filter row and, for the
// scans, m lowered by the bound ((1 - rho) m, as T): computed once, read
// by every pack of the row.
template <typename T>
struct row_norms {
    raw_array<double> norm;
    raw_array<T> low;

    void compute(const filter_frame& frame, const row_source& src, int workers, interrupt& stop);
};

// Rows of a source packed as filter rows, in floats or doubles (T), with
// their norms: `count` rows of d values.
template <typename T>
struct packed_block {
    raw_array<T> values;
    raw_array<double> norm;
    raw_array<T> low;
    index_t count = 0;

    // Rows first .. first + rows of src, or with `order` rows
    // order[first .. first + rows).
    void pack(const filter_frame& frame, const row_source& src, const row_norms<T>& norms, const index_t* order,
              index_t first, index_t rows);
};

// The largest value v a scan lets through for a row of squared norm m,
// against the limit `limit` on its exact squared distances (in the
// filter's units): every pair with lower bound at most the limit has v at
// most this, where v = low_j + (-2 product) as the scan sums it in T. The
// margin covers the roundings of both sums; infinity stays infinity.
template <typename T>
T scan_limit(const filter_frame& frame, double limit, double m);

// The same limit in the filter's units, below which a pair may come
// (the double before it is rounded to T).
double lower_bound_limit(const filter_frame& frame, double limit, double m);

// Lower and upper bounds, in the filter's units, of the exact squared
// distance of a pair whose norms are mi, mj and product (times -2) p.
inline double lower_bound(const filter_frame& f, double mi, double mj, double p) {
    return (1.0 - f.rho) * (mi + mj) + p - f.tau;
}
inline double upper_bound(const filter_frame& f, double mi, double mj, double p) {
    return (1.0 + f.rho) * (mi + mj) + p + f.tau;
}
