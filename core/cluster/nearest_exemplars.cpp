// SPDX-License-Identifier: MIT
#include "cluster/nearest_exemplars.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "kernels/wide.h"

namespace {

using std::size_t;
using twin = double __attribute__((vector_size(16)));
using quad = double __attribute__((vector_size(32)));

// Doubles per block row: each block holds `lanes` exemplars, stored coordinate by coordinate, so
// coordinate c of every lane sits at block + c * lanes, as block_distances reads them.
constexpr size_t lanes = lane_blocks::lanes;

// Each column's exemplars padded with copies of its last to whole blocks.
lane_blocks padded(const membership_tree& t, std::vector<size_t>& block_column) {
    const auto dims = static_cast<size_t>(t.d);
    std::vector<double> rows;
    // Each pass takes one stretch of exemplars sharing a column, so exemplar_of must keep a
    // column's rows together; a block never mixes columns.
    for (index_t e = 0; e < t.exemplars;) {
        index_t end = e;
        while (end < t.exemplars && t.exemplar_of[end] == t.exemplar_of[e]) ++end;
        const auto count = static_cast<size_t>(end - e);
        const size_t blocks = (count + lanes - 1) / lanes;
        for (size_t i = 0; i < blocks * lanes; ++i) {
            // Padding repeats the column's last real row, which cannot lower its minimum; were
            // lanes 4, a column of 5 exemplars would take 2 blocks, its fifth row filling the last
            // three lanes.
            const double* row = t.exemplar_points + static_cast<size_t>(e + static_cast<index_t>(std::min(i, count - 1))) * dims;
            rows.insert(rows.end(), row, row + dims);
        }
        // One column entry per block, which the constructor groups into runs.
        block_column.insert(block_column.end(), blocks, static_cast<size_t>(t.exemplar_of[e]));
        e = end;
    }
    // The max keeps the row count from dividing by zero when d is 0.
    return lane_blocks(rows.data(), static_cast<index_t>(rows.size() / std::max<size_t>(dims, 1)), t.d);
}

// The squared distances from two rows to a block's points, in vectors of
// Vec's width.
template <typename Vec>
__attribute__((always_inline)) inline void block_distances(const double* block, size_t dims, const double* r0,
                                                           const double* r1, Vec* acc0, Vec* acc1) {
    constexpr size_t width = sizeof(Vec) / sizeof(double);
    constexpr size_t count = lanes / width;
    // count accumulators of width doubles each cover one block's lanes.
    for (size_t t = 0; t < count; ++t) {
        acc0[t] = Vec{};
        acc1[t] = Vec{};
    }
    // Each lane's sum adds its coordinates in order 0 to d - 1 whatever Vec's width, so the 2-lane
    // and 4-lane paths give the same bits.
    for (size_t c = 0; c < dims; ++c) {
        Vec v0, v1;
        for (size_t l = 0; l < width; ++l) {
            v0[l] = r0[c];
            v1[l] = r1[c];
        }
        for (size_t t = 0; t < count; ++t) {
            Vec v;
            // memcpy loads the vector without needing the block to be aligned for Vec.
            std::memcpy(&v, block + c * lanes + t * width, sizeof v);
            const Vec diff0 = v - v0;
            acc0[t] += diff0 * diff0;
            const Vec diff1 = v - v1;
            acc1[t] += diff1 * diff1;
        }
    }
}

}  // namespace

nearest_exemplars::nearest_exemplars(const membership_tree& t)
    : columns_(static_cast<size_t>(t.selected)), blocks_(padded(t, block_column_)) {
    for (size_t b = 0; b < blocks_.count(); ++b) {
        // Consecutive blocks of one column extend a single run [first, end).
        if (runs_.empty() || runs_.back().column != block_column_[b]) runs_.push_back({block_column_[b], b, b});
        runs_.back().end = b + 1;
    }
}

// Per run, the least of the rows' squared distances: blocks fold into
// lane-wise minima, which fold into one value when the run ends.
template <typename Vec>
__attribute__((always_inline)) inline void nearest_exemplars::exact(const double* q0, const double* q1, double* out0,
                                                                    double* out1) const {
    constexpr size_t count = lanes / (sizeof(Vec) / sizeof(double));
    for (const run& r : runs_) {
        Vec least0[count], least1[count], acc0[count], acc1[count];
        // The first block seeds the minima, so no sentinel value is needed.
        block_distances<Vec>(blocks_.block(r.first), blocks_.dims(), q0, q1, least0, least1);
        for (size_t b = r.first + 1; b < r.end; ++b) {
            block_distances<Vec>(blocks_.block(b), blocks_.dims(), q0, q1, acc0, acc1);
            for (size_t t = 0; t < count; ++t) {
                // The vector compare gives a per-lane mask, so the select keeps the smaller value
                // lane by lane.
                least0[t] = acc0[t] < least0[t] ? acc0[t] : least0[t];
                least1[t] = acc1[t] < least1[t] ? acc1[t] : least1[t];
            }
        }
        double low0 = least0[0][0], low1 = least1[0][0];
        for (size_t t = 0; t < count; ++t)
            for (size_t l = 0; l < sizeof(Vec) / sizeof(double); ++l) {
                low0 = std::min(low0, least0[t][l]);
                low1 = std::min(low1, least1[t][l]);
            }
        // Folding with min keeps a column right even if its blocks fall in more than one run.
        out0[r.column] = std::min(out0[r.column], low0);
        out1[r.column] = std::min(out1[r.column], low1);
    }
}

void nearest_exemplars::least(const double* q0, const double* q1, double* out0, double* out1) const {
    // DBL_MAX lets exact fold everything by min; a column with no exemplars keeps DBL_MAX.
    std::fill(out0, out0 + columns_, DBL_MAX);
    std::fill(out1, out1 + columns_, DBL_MAX);
    if (has_avx2()) exact_avx2(q0, q1, out0, out1);
    else exact<twin>(q0, q1, out0, out1);
}

// exact is always_inline, so the quad code is compiled inside this LUMO_AVX2 function and runs
// only when has_avx2 holds.
LUMO_AVX2 void nearest_exemplars::exact_avx2(const double* q0, const double* q1, double* out0, double* out1) const {
    exact<quad>(q0, q1, out0, out1);
}
