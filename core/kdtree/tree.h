// SPDX-License-Identifier: MIT
// The kd-tree every search of the core walks (neighbours, spanning trees,
// the closest pair): buckets of points in leaf order with tight boxes,
// grown by the fair split rule from coordinates or cut from a split tree.
// A kd_tree owns its arrays; the functions here fill one in place or return
// a new one. search.h walks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "wspd/split_tree.h"

// An id above every id, for result sets not yet full.
constexpr index_t no_id = std::numeric_limits<index_t>::max();

// How the work is cut in d dimensions, as measured on uniform and clustered
// points at n = 1e6. Sets of at most `bucket` points are buckets of the query
// tree: scanning a few points costs less than visiting their boxes. Each
// position lists its `neighbours` nearest positions once, for the rounds to
// take from: more cost more to list in more dimensions, fewer leave more
// searches to the rounds. Up to 4 dimensions the points of a bucket search
// together, pruned by their common box; from 5 on, that box is so much wider
// than the points' neighbourhoods that each point searches alone.
struct tuning {
    index_t bucket;
    index_t neighbours;
    bool alone;
};

inline tuning tuning_for(int32_t d) {
    if (d <= 2) return tuning{16, 8, false};
    if (d <= 4) return tuning{32, 6, false};
    return tuning{32, 5, true};
}

struct kd_node {
    index_t first;  // the node's points are positions first .. first + count
    index_t count;
    index_t right;  // the right child; -1 in a bucket. The left child follows the node.
    index_t comp;   // the component all its points are in, or -1
};

// The split tree cut down to buckets, with tight bounding boxes and the
// points copied into leaf order. `ids` orders positions for tie-breaks: it
// ascends with the index the caller reports for the position, and within
// each bucket with the position. A bucket of more than `bucket` points
// holds equal points (0.0 equal to -0.0).
struct kd_tree {
    index_t m = 0;
    int32_t d = 0;
    index_t bucket = 0;  // the most points in a bucket of distinct points
    raw_array<double> points;  // d values per position
    raw_array<index_t> ids;
    raw_array<kd_node> nodes;  // preorder
    raw_array<double> boxes;   // per node: d low values, then d high ones
    raw_array<index_t> least;  // per node: the least id under it
    // Empty, or made by transpose_buckets: the points of each bucket by
    // coordinate, position first + j's coordinate c at
    // first * d + c * count + j, one 0.0 after the last. Every value is
    // set, so the lane a scan reads past an odd bucket is never garbage.
    raw_array<double> columns;

    const double* point(index_t p) const { return points.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(d); }
    const double* low(index_t k) const { return boxes.data() + 2 * static_cast<size_t>(k) * static_cast<std::size_t>(d); }
};

// The tree of a split tree's points (distinct), cut at buckets; ids are
// positions in tree.order. Polls `stop`.
kd_tree cut_split_tree(const split_tree& tree, interrupt& stop);

// n points in d dimensions, x[i * d + k], copied as the points of a tree
// yet to grow; ids are the row indices.
kd_tree unsorted_points(const double* x, index_t n, int32_t d);

// The most points of a bucket the searches scan by columns.
constexpr index_t plain_bucket = 32;

// Fills t.columns from t's points (a grown tree), polling `stop`.
void transpose_buckets(kd_tree& t, interrupt& stop);

// Grows t's tree over its points (see kd_tree.cpp), on up to `workers`
// threads, spending from `budget`; the result does not depend on workers.
void grow_tree(kd_tree& t, int workers, work_budget& budget, interrupt& stop);
