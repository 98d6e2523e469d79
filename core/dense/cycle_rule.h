// SPDX-License-Identifier: MIT
// The cycle rule over components, for the block spanning tree's last
// pass: which pairs of components may still hold an edge of the tree.
#pragma once

#include <vector>

#include "base/index.h"
#include "base/interrupt.h"
#include "dense/block_filter.h"

// Which pairs of the c components `roots` (comp: each point's root; slot:
// a root's place among them) may hold an edge of the tree, as c x c flags:
// a pair whose least edge weighs more than every edge on a path of edges
// between its two ends cannot. The path is one of a tree over the
// components whose edges are real ones (the least among the few points of
// each component that reach farthest towards the other); the pair's weight
// is bounded below by projections onto the line through the two
// components' centres. In many dimensions clusters lie far apart along
// that line: most pairs fall, and the pass skips them. Weights are
// mutual-reachability ones over the squared core distances core2.
std::vector<char> needed_pairs(const row_source& x, const index_t* comp, const std::vector<index_t>& roots,
                               const std::vector<index_t>& slot, const double* core2, interrupt& stop);
