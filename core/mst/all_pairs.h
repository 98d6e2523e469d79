// SPDX-License-Identifier: MIT
// Prim's algorithm over all pairs of a small query tree's points: the route
// for sets the tree cannot prune (few points in many dimensions). Its table
// of m x m squared distances is freed before it returns.
#pragma once

#include "base/interrupt.h"
#include "base/raw_array.h"
#include "mst/boruvka.h"
#include "mst/query_tree.h"

// Sets of at most this many points may go to the all-pairs route.
constexpr index_t all_pairs_max = 2000;

// The m - 1 edges of the minimum tree of t's points (m <= all_pairs_max),
// the same tree as boruvka's (with the same min_samples); on up to `workers`
// threads; polls `stop`.
raw_array<position_edge> all_pairs(const query_tree& t, int workers, interrupt& stop, index_t min_samples = 1);
