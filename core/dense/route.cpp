// SPDX-License-Identifier: MIT
#include "dense/route.h"

#include <atomic>
#include <limits>

#include "dense/block_search.h"
#include "kdtree/brute_force.h"

namespace {

// The forced route, held as an int in an atomic so that a test may set it while calls read it; it
// starts at automatic, and relaxed order is all a lone setting like this needs.
std::atomic<int> forced{static_cast<int>(search_route::automatic)};

}  // namespace

search_route forced_route() { return static_cast<search_route>(forced.load(std::memory_order_relaxed)); }
void force_route(search_route route) { forced.store(static_cast<int>(route), std::memory_order_relaxed); }

bool blocks_compete(int32_t d) {
    return d >= blocks_from && block_path_built() && forced_route() != search_route::plain;
}

// A forced tree route gets an unlimited budget and any other forced route gets -1, so no tree
// search runs. By cost, the budget is a sixteenth of the block path's cost where that path
// competes, for example 1.6e6 / 16 = 1e5. It is capped below 9e18 so the cast to int64 cannot
// overflow.
int64_t search_limit(index_t n, double pairs, int32_t d) {
    const search_route route = forced_route();
    if (route == search_route::tree) return std::numeric_limits<int64_t>::max();
    if (route != search_route::automatic) return -1;
    if (!blocks_compete(d)) return tree_limit(n, pairs, d);
    const double cost = block_cost(pairs, d) / block_share;
    return cost < 9e18 ? static_cast<int64_t>(cost) : std::numeric_limits<int64_t>::max();
}
