// SPDX-License-Identifier: MIT
// Borůvka's rounds over a query tree: the m - 1 edges of the spanning tree
// of its positions, each component joining its least edge every round.
// The edges are returned as a new array the caller owns.
#pragma once

#include <cstdint>

#include "base/interrupt.h"
#include "base/raw_array.h"
#include "mst/query_tree.h"

// An edge between two positions of a query tree, with its squared length.
struct position_edge {
    double d2;
    index_t a;
    index_t b;
};

// The edges of the minimum tree under (squared distance, smaller id, larger
// id), on up to `workers` threads with the same result; the tree's nodes
// record components meanwhile. Spends from `budget` (over_budget when it
// runs out); polls `stop`.
raw_array<position_edge> boruvka(query_tree& t, int workers, work_budget& budget, interrupt& stop);
