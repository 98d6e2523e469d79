// SPDX-License-Identifier: MIT
// Borůvka's rounds over a query tree: the m - 1 edges of the spanning tree
// of its positions, each component joining its least edge every round.
// The edges are returned as a new array the caller owns.
#pragma once

#include <cstdint>

#include "base/interrupt.h"
#include "base/raw_array.h"
#include "kdtree/tree.h"

// An edge between two positions of a query tree, with its squared length.
struct position_edge {
    double d2;
    index_t a;
    index_t b;
};

// The edges of the minimum tree under (squared distance, smaller id, larger
// id), on up to `workers` threads with the same result; the tree's nodes
// record components meanwhile. Spends from `budget` (over_budget when it
// runs out); polls `stop`. With min_samples > 1 (at most t.m) the squared
// distance is the mutual-reachability one, max(d2(a, b), core(a), core(b)),
// core(p) the squared distance to p's (min_samples - 1)-th nearest other
// position. Given `cores`, the weights are mutual-reachability ones with
// those cores instead, whatever min_samples is.
// Given `lists` (list_all_nearest's, at least boruvka_list_length long),
// the rounds read them instead of searching for their own.
struct core_source;
struct neighbour_lists_view;
raw_array<position_edge> boruvka(kd_tree& t, int workers, work_budget& budget, interrupt& stop, index_t min_samples = 1,
                                 const core_source* cores = nullptr, const neighbour_lists_view* lists = nullptr);

// The length of the neighbour lists the rounds read, per position.
index_t boruvka_list_length(const kd_tree& t, index_t min_samples, const core_source* cores = nullptr);

// Neighbour lists found once for several runs of the rounds over one tree:
// `stride` positions per position, the nearest others by (squared distance,
// id), of which each run reads its first boruvka_list_length.
struct neighbour_lists_view {
    const index_t* at = nullptr;
    index_t stride = 0;
};

// The k nearest other positions of every position of t (grown, buckets
// transposed), into lists[p * k ..]; spends from `budget`.
void list_all_nearest(kd_tree& t, index_t k, int workers, work_budget& budget, interrupt& stop, index_t* lists);

// The cores of mutual-reachability weights other than the (min_samples -
// 1)-th neighbour's, per position: given (`core2`, squared), or found where
// the weights of a position's nearest positions, itself included, summed
// in (squared distance, id) order, reach `target` (cumulative_weight.h),
// read off its list when the list reaches it and searched for otherwise,
// then written to `found`.
struct core_source {
    const double* core2 = nullptr;
    const double* weight = nullptr;
    double target = 0.0;
    double* found = nullptr;
};
