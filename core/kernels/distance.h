// SPDX-License-Identifier: MIT
// The distance arithmetic every exact result of the core is defined by:
// squared Euclidean distances summed over the coordinates in order,
// k = 0 .. d-1, in doubles, and lower bounds of them for boxes. D is the
// dimension when it is small and known at compile time, 0 otherwise; the
// operations and their order are the same either way. Nothing here
// allocates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/index.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The dimension a kernel loops over: D when known, else d.
template <int D>
constexpr int32_t dimension(int32_t d) {
    return D > 0 ? D : d;
}

template <int D>
inline double squared_distance(const double* x, const double* y, int32_t d) {
    double sum = 0.0;
    for (int32_t k = 0; k < dimension<D>(d); ++k) {
        const double diff = x[k] - y[k];
        sum = sum + diff * diff;
    }
    return sum;
}

// The positive part of v as one maximum instruction: the compiler makes
// std::max and the conditional alike a branch, mispredicted about half
// the time in the searches. The sign of a zero may differ; its square
// does not.
inline double positive_part(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(v), _mm_setzero_pd()));
#else
    return std::fmax(v, 0.0);
#endif
}

// Never more than the squared distance from q to any point of the box
// low[0..d), high[0..d): each term is rounded from a difference no larger
// than the point's. Written without branches, so that it vectorises.
template <int D>
inline double box_point_distance(const double* low, const double* high, const double* q, int32_t d) {
    double sum = 0.0;
    for (int32_t k = 0; k < dimension<D>(d); ++k) {
        const double gap = positive_part(low[k] - q[k]) + positive_part(q[k] - high[k]);
        sum = sum + gap * gap;
    }
    return sum;
}

// box_point_distance for two boxes a and b at once, one in each lane of a
// vector: the same operations in the same order, lane by lane.
template <int D>
inline void box_point_distances(const double* low_a, const double* low_b, const double* q, int32_t d, double& to_a,
                                double& to_b) {
    using twin = double __attribute__((vector_size(16)));
    const int32_t dims = dimension<D>(d);
    twin sum = {0.0, 0.0};
    for (int32_t k = 0; k < dims; ++k) {
        const twin low = {low_a[k], low_b[k]};
        const twin high = {low_a[dims + k], low_b[dims + k]};
        const twin at = {q[k], q[k]};
#if defined(__SSE2__)
        const twin zero = {0.0, 0.0};
        const twin gap = _mm_max_pd(low - at, zero) + _mm_max_pd(at - high, zero);
#else
        const twin below = low - at;
        const twin above = at - high;
        const twin gap = {positive_part(below[0]) + positive_part(above[0]), positive_part(below[1]) + positive_part(above[1])};
#endif
        sum = sum + gap * gap;
    }
    to_a = sum[0];
    to_b = sum[1];
}

// Never more than the squared distance between a point of one box and a
// point of the other.
template <int D>
inline double box_box_distance(const double* low, const double* high, const double* other_low,
                               const double* other_high, int32_t d) {
    double sum = 0.0;
    for (int32_t k = 0; k < dimension<D>(d); ++k) {
        const double gap = positive_part(low[k] - other_high[k]) + positive_part(other_low[k] - high[k]);
        sum = sum + gap * gap;
    }
    return sum;
}

// Never less than the squared distance, as computed, between a point of
// one box and a point of the other (a box with itself: its diameter): each
// term is rounded from a difference no smaller than the points', and the
// rounding of differences, squares and sums is monotone.
template <int D>
inline double box_box_max_distance(const double* low, const double* high, const double* other_low,
                                   const double* other_high, int32_t d) {
    double sum = 0.0;
    for (int32_t k = 0; k < dimension<D>(d); ++k) {
        const double span = std::max(high[k] - other_low[k], other_high[k] - low[k]);
        sum = sum + span * span;
    }
    return sum;
}

// The bounding box of `count` rows of d values from x: low[0..d), high[0..d).
// count >= 1.
inline void bounding_box(const double* x, index_t count, int32_t d, double* low, double* high) {
    const auto dims = static_cast<std::size_t>(d);
    std::copy(x, x + dims, low);
    std::copy(x, x + dims, high);
    for (index_t p = 1; p < count; ++p) {
        const double* row = x + static_cast<std::size_t>(p) * dims;
        for (std::size_t k = 0; k < dims; ++k) {
            low[k] = std::min(low[k], row[k]);
            high[k] = std::max(high[k], row[k]);
        }
    }
}

// The fair split rule's cut of a box low[0..d), high[0..d): across its
// longest side (the first of equal ones), through the middle, computed as
// half the extent above the low end.
struct fair_cut {
    int32_t dim;
    double extent;
    double middle;
};

inline fair_cut cut_of(const double* low, const double* high, int32_t d) {
    double best = -1.0;
    int32_t dim = 0;
    for (int32_t k = 0; k < d; ++k) {
        const double extent = high[k] - low[k];
        if (extent > best) {
            best = extent;
            dim = k;
        }
    }
    return fair_cut{dim, best, best * 0.5 + low[dim]};
}
