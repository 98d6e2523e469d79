// SPDX-License-Identifier: MIT
#include "neighbours/closest_pair.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "dense/block_search.h"
#include "dense/route.h"
#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "kdtree/brute_force.h"
#include "kdtree/closest_pair.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Nodes a worker takes at a time.
constexpr size_t chunk_size = 256;

// Every bucket pairs its points with those after it (kdtree/closest_pair.h).
// Workers share the best pair, so that the limit is small from the start:
// the walk then mostly goes down to the bucket's neighbours and stops.
// Whatever the order, the least pair under the total order is found, so the
// result does not depend on the workers.
template <int D>
pair_key closest_in_tree(const kd_tree& t, int workers, work_budget& budget, interrupt& stop) {
    std::mutex mutex;
    pair_key shared;
    parallel_for(t.nodes.size(), workers, chunk_size, stop, [&](int, size_t from, size_t to) {
        kd_search<D> search(t, budget, stop);
        pair_key best;
        for (size_t k = from; k < to; ++k) {
            if (t.nodes[k].right >= 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (best.beaten_by(shared.d2, shared.i, shared.j)) best = shared;
            }
            bucket_pairs<D>(search, static_cast<index_t>(k), best).run();
            std::lock_guard<std::mutex> lock(mutex);
            if (shared.beaten_by(best.d2, best.i, best.j)) shared = best;
        }
    });
    return shared;
}

}  // namespace

point_pair closest_pair(const double* x, index_t n, int32_t d, int workers, interrupt& stop) {
    check_coordinates(x, n, d, stop);
    work_budget budget;
    budget.limit = search_limit(n, static_cast<double>(n) * static_cast<double>(n - 1) / 2, d);
    try {
        if (budget.limit < 0) throw over_budget();
        kd_tree t = unsorted_points(x, n, d);
        grow_tree(t, workers, budget, stop);
        const pair_key best =
            with_dimension(d, [&](auto dim) { return closest_in_tree<decltype(dim)::value>(t, workers, budget, stop); });
        return point_pair{best.i, best.j, std::sqrt(best.d2)};
    } catch (const over_budget&) {
    }
    index_t i = -1, j = -1;
    double d2 = 0.0;
    if (!blocks_compete(d) || !block_closest(row_source{x, nullptr, n, d}, workers, i, j, d2, stop))
        dense_closest(x, n, d, workers, i, j, d2, stop);
    return point_pair{i, j, std::sqrt(d2)};
}
