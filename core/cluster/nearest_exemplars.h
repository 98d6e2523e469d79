// SPDX-License-Identifier: MIT
// Each selected cluster's least squared distance from a point to its
// exemplars, the distance part of a membership vector, each distance
// summed in coordinate order as everywhere in the core: a block of
// exemplars at a time, two points from the same loads, in 4-lane vectors
// where the processor has AVX2 (8-lane ones measured slower), the same
// bits either way. A filter by |e|^2 - 2 q.e with fused multiply-adds was
// measured no faster in 5 dimensions: the loads, broadcasts and candidate
// scans cost what the arithmetic saved.
#pragma once

#include <cstddef>
#include <vector>

#include "cluster/membership.h"
#include "kernels/lane_blocks.h"

class nearest_exemplars {
public:
    // The exemplars must come ascending by column (exemplar_of).
    explicit nearest_exemplars(const membership_tree& t);

    // Per column c, the least squared distance from q0 to its exemplars
    // into out0[c], and from q1 into out1[c] (q1 may be q0).
    void least(const double* q0, const double* q1, double* out0, double* out1) const;

private:
    // A column's exemplars, padded with copies of its last to whole blocks.
    struct run {
        std::size_t column, first, end;  // its blocks [first, end)
    };

    template <typename Vec>
    void exact(const double* q0, const double* q1, double* out0, double* out1) const;
    void exact_avx2(const double* q0, const double* q1, double* out0, double* out1) const;

    std::size_t columns_;
    std::vector<run> runs_;
    std::vector<std::size_t> block_column_;
    lane_blocks blocks_;
};
