// SPDX-License-Identifier: MIT
// Which route a search takes: the kd-tree while it stays cheap, else all
// pairs, by the block path (block_search.h) where it competes or by the
// plain brute force (kdtree/brute_force.h). A tree search runs on a budget,
// a share of what all pairs cost; past it, the call turns to all pairs, so
// that it costs at worst that route and the share. The tests can force a
// route, through a private function of the module, to compare the routes'
// results: a process-wide setting, read when a call chooses.
#pragma once

#include <cstdint>

#include "base/index.h"

enum class search_route {
    automatic,  // by cost, as every call does unless told otherwise
    tree,       // the kd-tree, whatever it costs
    blocks,     // the block path where it applies, else the plain brute force
    plain,      // the plain brute force (or all-pairs Prim)
};

search_route forced_route();
void force_route(search_route route);

// The block path competes from this dimension on: below it, the tree and
// the plain brute force as before, which it does not beat there.
constexpr int32_t blocks_from = 9;

// A tree search may cost this share of the block path before that path
// takes over.
constexpr double block_share = 16;

// Whether the block path competes in d dimensions: built with the
// products, in enough dimensions, not forced off.
bool blocks_compete(int32_t d);

// The budget of a tree search over n points and `pairs` pairs before the
// call turns to all pairs; unlimited when the tree route is forced, -1
// when another route is.
int64_t search_limit(index_t n, double pairs, int32_t d);
