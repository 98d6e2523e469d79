// SPDX-License-Identifier: MIT
// Prim's algorithm over all pairs of a query tree's points: the route for
// sets the tree cannot prune (few points in many dimensions). Distances are
// computed as the steps need them, each pair once; nothing of size m x m is
// ever held.
#pragma once

#include "base/interrupt.h"
#include "base/raw_array.h"
#include "mst/boruvka.h"
#include "kdtree/tree.h"

// Sets of at most this many points may go to the all-pairs route.
constexpr index_t all_pairs_max = 20000;

// The m - 1 edges of the minimum tree of t's points, the same tree as
// boruvka's; polls `stop`. With `core2` (a squared core distance per
// position), of mutual-reachability weights max(d2, core2[a], core2[b]).
raw_array<position_edge> all_pairs(const kd_tree& t, const double* core2, interrupt& stop);
