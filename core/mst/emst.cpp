// SPDX-License-Identifier: MIT
#include "mst/emst.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kernels/checks.h"
#include "kernels/order.h"
#include "mst/all_pairs.h"
#include "mst/boruvka.h"
#include "kdtree/tree.h"
#include "kdtree/brute_force.h"

namespace {

using std::size_t;

// The edges between the query tree's positions as edges between their ids.
spanning_tree finish(const kd_tree& t, const raw_array<position_edge>& found, bool squared, interrupt& stop) {
    raw_array<weighted_edge> all(found.size());
    for (size_t k = 0; k < found.size(); ++k)
        all[k] = edge_of(squared ? found[k].d2 : std::sqrt(found[k].d2), t.ids[static_cast<size_t>(found[k].a)], t.ids[static_cast<size_t>(found[k].b)]);
    sort_edges(all, stop);
    spanning_tree out;
    out.edges.resize(2 * all.size());
    out.lengths.resize(all.size());
    for (size_t k = 0; k < all.size(); ++k) {
        out.edges[2 * k] = all[k].lo;
        out.edges[2 * k + 1] = all[k].hi;
        out.lengths[k] = all[k].weight;
    }
    return out;
}

// A small set's tree may cost 1 / all_pairs_share of the all-pairs route
// before that route is taken instead; that route costs about as much as
// all_pairs_overhead coordinates more per pair, for its steps.
constexpr int64_t all_pairs_share = 32;
constexpr int64_t all_pairs_overhead = 32;

// The spanning tree of t's points by Borůvka's rounds over the query tree
// (grown here unless `grown`); for a set of at most all_pairs_max points, by
// Prim's over all pairs once the tree has cost a share of what those cost:
// few points in many dimensions hardly prune, and the tree then costs more
// than all pairs. At worst the call costs the all-pairs route and that share.
spanning_tree tree_of(kd_tree& t, bool grown, int workers, interrupt& stop, index_t min_samples = 1, bool squared = false) {
    work_budget budget;
    const auto m = static_cast<int64_t>(t.m);
    if (t.m <= all_pairs_max) budget.limit = m * (m - 1) / 2 * (t.d + all_pairs_overhead) / all_pairs_share;
    try {
        if (!grown) grow_tree(t, workers, budget, stop);
        transpose_buckets(t, stop);
        return finish(t, boruvka(t, workers, budget, stop, min_samples), squared, stop);
    } catch (const over_budget&) {
    }
    if (min_samples == 1) return finish(t, all_pairs(t, nullptr, stop), squared, stop);
    // Squared core distances by brute force: the (min_samples - 1)-th
    // nearest other position's.
    const index_t k = min_samples - 1;
    raw_array<int64_t> nearest(static_cast<size_t>(t.m) * static_cast<size_t>(k));
    raw_array<double> d2(nearest.size());
    dense_nearest(t.points.data(), t.m, t.points.data(), t.m, t.d, k, true, workers, nearest.data(), d2.data(), stop);
    raw_array<double> core2(static_cast<size_t>(t.m));
    for (size_t p = 0; p < core2.size(); ++p) core2[p] = d2[p * static_cast<size_t>(k) + static_cast<size_t>(k) - 1];
    return finish(t, all_pairs(t, core2.data(), stop), squared, stop);
}

}  // namespace

spanning_tree euclidean_mst(const split_tree& tree, int workers, interrupt& stop) {
    if (tree.n < 2) return spanning_tree{};
    kd_tree t = cut_split_tree(tree, stop);
    return tree_of(t, true, workers, stop);
}

spanning_tree euclidean_mst(const double* x, index_t n, int32_t d, int workers, interrupt& stop) {
    check_coordinates(x, n, d, stop);
    if (n < 2) return spanning_tree{};
    kd_tree t = unsorted_points(x, n, d);
    return tree_of(t, false, workers, stop);
}

spanning_tree mutual_reachability_mst(const double* x, index_t n, int32_t d, index_t min_samples, int workers,
                                      interrupt& stop, bool squared) {
    if (min_samples < 1 || min_samples > std::max<index_t>(n, 1))
        throw std::invalid_argument("min_samples must be between 1 and the number of points");
    check_coordinates(x, n, d, stop);
    if (n < 2) return spanning_tree{};
    kd_tree t = unsorted_points(x, n, d);
    return tree_of(t, false, workers, stop, min_samples, squared);
}
