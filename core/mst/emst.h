// SPDX-License-Identifier: MIT
// The exact Euclidean minimum spanning tree of a point set, by Borůvka's
// rounds over a kd-tree of buckets grown by the fair split rule (or cut from
// a split tree already built). Each function returns a record it allocated
// and the caller then owns; nothing else outlives a call.
#pragma once

#include <cstdint>
#include <vector>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "wspd/split_tree.h"

// n - 1 edges (i, j), i < j, with their Euclidean lengths, ascending by
// (length, i, j).
struct spanning_tree {
    raw_array<int64_t> edges;   // two indices per edge, as wide as Python's arrays want them
    raw_array<double> lengths;  // one per edge
};

// Edges are compared by (squared distance, smaller index, larger index), the
// squared distance as computed in doubles: the sum over k = 0 .. d-1, in that
// order, of (x[i*d+k] - x[j*d+k])^2. Under that total order the minimum tree
// is unique, so the result depends neither on `workers` nor on timing.

// The tree of n points in d dimensions, x[i * d + k] (n, d >= 1), on up to
// `workers` threads. Equal rows (0.0 equal to -0.0) are allowed; their edges
// of length 0 take their place in the order like any others. Up to 20000
// points whose tree prunes poorly (many dimensions) go to Prim's algorithm
// over all pairs. Throws std::invalid_argument as check_coordinates does for
// non-finite or too large values; polls `stop` on every thread.
spanning_tree euclidean_mst(const double* x, index_t n, int32_t d, int workers, interrupt& stop);

// The tree of the points of a split tree (distinct, as build_split_tree
// requires), indices as in tree.order. The tree itself is only read.
spanning_tree euclidean_mst(const split_tree& tree, int workers, interrupt& stop);

// The minimum spanning tree of mutual-reachability distances,
// max(core(i), core(j), |x_i - x_j|), core(p) the distance to p's
// min_samples-th nearest point counting p itself (equal rows at distance 0),
// compared squared and ordered as above: (weight, i, j). min_samples = 1 is
// the Euclidean tree. With `squared`, the lengths are left squared (the
// weights as compared). Throws std::invalid_argument unless
// 1 <= min_samples <= max(n, 1), and as euclidean_mst.
spanning_tree mutual_reachability_mst(const double* x, index_t n, int32_t d, index_t min_samples, int workers,
                                      interrupt& stop, bool squared = false);

// The trees of mutual_reachability_mst for several min_samples, each the
// same as that call's, for one kd-tree and one neighbour search: each
// value's Borůvka rounds read the first entries of the longest lists.
std::vector<spanning_tree> mutual_reachability_msts(const double* x, index_t n, int32_t d,
                                                    const std::vector<index_t>& min_samples, int workers,
                                                    interrupt& stop, bool squared = false);

// A mutual-reachability tree and the core distances it was built with.
struct reachability_tree {
    spanning_tree tree;
    raw_array<double> core;  // per point, as the lengths are (squared with `squared`)
};

// The same with a weight per point (finite, >= 0, as check_sample_weights
// asks): core(p) is the distance from p to the nearest point at which the
// weights of p's nearest points, p itself included, summed in (squared
// distance, index) order, reach min_samples (> 0; a sum that falls short
// of it by rounding stops at the farthest point). With weights that are
// whole numbers this is the core distance of the points repeated that many
// times. Ties as above; polls `stop`.
reachability_tree weighted_reachability_mst(const double* x, index_t n, int32_t d, const double* weight, double min_samples,
                                            int workers, interrupt& stop, bool squared = false);
