// SPDX-License-Identifier: MIT
// Nearest neighbours and the closest pair by brute force over all pairs,
// for sets a tree cannot prune (few points in many dimensions). Each
// squared distance is summed in coordinate order, as everywhere, several
// of them side by side; nothing of the size of n x n is held.
#pragma once

#include <cstdint>
#include <limits>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "kdtree/tree.h"

// Sets of at most this many points may go to the brute-force route.
constexpr index_t dense_max = index_t{1} << 15;

// What a search through a tree may cost before the brute force takes over:
// a share (1 / dense_share) of the brute force's cost for m rows against n
// points, which is about d + dense_overhead coordinates per pair (the
// distance and keeping the nearest). Few points in many dimensions hardly
// prune: the tree then costs more than all pairs, and the call costs at
// worst the brute force and that share. Unlimited above dense_max points.
constexpr int64_t dense_share = 8;
constexpr int64_t dense_overhead = 4;

inline int64_t tree_limit(index_t n, double pairs, int32_t d) {
    const double cost = pairs * (static_cast<double>(d) + dense_overhead) / dense_share;
    return n <= dense_max && cost < 9e18 ? static_cast<int64_t>(cost) : std::numeric_limits<int64_t>::max();
}

// The k nearest of x's n points to each of the m rows q[i * d ..], ascending
// by (squared distance, index): indices into indices[i * k ..] and squared
// distances into d2[i * k ..]. With `self` (q is x, m = n), a row is not its
// own neighbour. k <= n (n - 1 with `self`). On up to `workers` threads, the
// same result for any number; polls `stop`.
void dense_nearest(const double* x, index_t n, const double* q, index_t m, int32_t d, index_t k, bool self,
                   int workers, int64_t* indices, double* d2, interrupt& stop);

// The pair (i, j), i < j, least by (squared distance, i, j) among n >= 2
// points; its squared distance into `found`.
void dense_closest(const double* x, index_t n, int32_t d, int workers, index_t& i, index_t& j, double& found,
                   interrupt& stop);
