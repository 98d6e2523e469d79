// SPDX-License-Identifier: MIT
// Points in blocks of `lanes`, coordinates transposed (block b's coordinate
// c of its l-th point at c * lanes + l), so that one pass over the
// coordinates sums the squared distances from a row to a whole block side
// by side: each lane of a vector is one distance, summed in coordinate order
// as everywhere. The blocks are a copy the object owns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/index.h"

class lane_blocks {
public:
    static constexpr std::size_t lanes = 8;

    // n points in d dimensions, x[p * d + c]; the last block padded with zeros.
    lane_blocks(const double* x, index_t n, int32_t d)
        : n_(static_cast<std::size_t>(n)), dims_(static_cast<std::size_t>(d)), count_((n_ + lanes - 1) / lanes),
          data_(count_ * lanes * dims_, 0.0) {
        for (std::size_t p = 0; p < n_; ++p)
            for (std::size_t c = 0; c < dims_; ++c) at(p)[c * lanes] = x[p * dims_ + c];
    }

    // Blocks, and how many stay in cache together while rows pass by them.
    std::size_t count() const { return count_; }
    std::size_t group() const { return std::max<std::size_t>(1, (std::size_t{1} << 15) / (lanes * dims_)); }
    // One past the last point of block b.
    index_t end_of(std::size_t b) const { return static_cast<index_t>(std::min(n_, (b + 1) * lanes)); }

    // The squared distances from row q to the points of block b.
    void distances(const double* q, std::size_t b, double* out) const {
        twin acc[twins] = {};
        const double* columns = block(b);
        for (std::size_t c = 0; c < dims_; ++c) {
            const twin qc = {q[c], q[c]};
            for (std::size_t t = 0; t < twins; ++t) {
                const twin diff = load(columns + c * lanes + 2 * t) - qc;
                acc[t] += diff * diff;
            }
        }
        std::memcpy(out, acc, sizeof acc);
    }

    // The same for two rows at once, which share the loads of the block.
    void distances(const double* r0, const double* r1, std::size_t b, double* out0, double* out1) const {
        twin acc0[twins] = {};
        twin acc1[twins] = {};
        const double* columns = block(b);
        for (std::size_t c = 0; c < dims_; ++c) {
            const twin q0 = {r0[c], r0[c]};
            const twin q1 = {r1[c], r1[c]};
            for (std::size_t t = 0; t < twins; ++t) {
                const twin v = load(columns + c * lanes + 2 * t);
                const twin diff0 = v - q0;
                acc0[t] += diff0 * diff0;
                const twin diff1 = v - q1;
                acc1[t] += diff1 * diff1;
            }
        }
        std::memcpy(out0, acc0, sizeof acc0);
        std::memcpy(out1, acc1, sizeof acc1);
    }

    // Block b's coordinates, coordinate c of its l-th point at c * lanes + l.
    const double* block(std::size_t b) const { return data_.data() + b * lanes * dims_; }
    std::size_t dims() const { return dims_; }

    // Copies point `from` over point `to`.
    void copy_point(std::size_t from, std::size_t to) {
        for (std::size_t c = 0; c < dims_; ++c) at(to)[c * lanes] = at(from)[c * lanes];
    }

private:
    using twin = double __attribute__((vector_size(16)));
    static constexpr std::size_t twins = lanes / 2;

    static twin load(const double* p) {
        twin v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    double* at(std::size_t p) { return data_.data() + (p / lanes) * lanes * dims_ + p % lanes; }

    std::size_t n_;
    std::size_t dims_;
    std::size_t count_;
    std::vector<double> data_;
};
