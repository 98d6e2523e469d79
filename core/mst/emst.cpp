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
#include "kdtree/cumulative_weight.h"
#include "kernels/distance.h"
#include "parallel/parallel_for.h"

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

// The weighted core distance of every position of t, squared, over all
// pairs: for sets the tree prunes poorly.
void dense_cores(const kd_tree& t, const double* weight, double target, double* core2, int workers, interrupt& stop) {
    const index_t* ids = t.ids.data();
    parallel_for(static_cast<size_t>(t.m), workers, 64, stop, [&](int, size_t from, size_t to) {
        std::vector<weight_reached::candidate> held;
        poll_counter polls;
        for (size_t p = from; p < to; ++p) {
            weight_reached reached(target, held);
            const double* q = t.point(static_cast<index_t>(p));
            for (index_t r = 0; r < t.m; ++r) {
                const double d2 = squared_distance<0>(q, t.point(r), t.d);
                if (before(d2, ids[r], reached.limit, reached.limit_id())) reached.add(d2, ids[r], weight[r]);
            }
            polls.add(stop, static_cast<int64_t>(t.m) * (t.d + 1));
            core2[p] = reached.value();
        }
    });
}

// The weighted tree of t's points (not yet grown) by Borůvka's rounds,
// which find the weighted cores, or for a small set the tree prunes
// poorly, by Prim's over all pairs, as tree_of does.
reachability_tree weighted_tree_of(kd_tree& t, const double* weight_rows, double target, int workers, interrupt& stop,
                                   bool squared) {
    const auto m = static_cast<size_t>(t.m);
    work_budget budget;
    if (t.m <= all_pairs_max) budget.limit = static_cast<int64_t>(m * (m - 1) / 2) * (t.d + all_pairs_overhead) / all_pairs_share;
    raw_array<double> weight(m), core2(m);
    auto place_weights = [&] {
        for (size_t p = 0; p < m; ++p) weight[p] = weight_rows[static_cast<size_t>(t.ids[p])];
    };
    reachability_tree out;
    try {
        grow_tree(t, workers, budget, stop);
        transpose_buckets(t, stop);
        place_weights();
        const core_source cores{nullptr, weight.data(), target, core2.data()};
        out.tree = finish(t, boruvka(t, workers, budget, stop, 1, &cores), squared, stop);
    } catch (const over_budget&) {
        place_weights();
        dense_cores(t, weight.data(), target, core2.data(), workers, stop);
        out.tree = finish(t, all_pairs(t, core2.data(), stop), squared, stop);
    }
    out.core.resize(m);
    for (size_t p = 0; p < m; ++p) out.core[static_cast<size_t>(t.ids[p])] = squared ? core2[p] : std::sqrt(core2[p]);
    return out;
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

reachability_tree weighted_reachability_mst(const double* x, index_t n, int32_t d, const double* weight, double min_samples,
                                            int workers, interrupt& stop, bool squared) {
    check_coordinates(x, n, d, stop);
    kd_tree t = unsorted_points(x, n, d);
    if (n >= 2) return weighted_tree_of(t, weight, min_samples, workers, stop, squared);
    reachability_tree out;
    out.core.resize(static_cast<size_t>(n));
    if (n == 1) out.core[0] = 0.0;  // min_samples is at most the one weight
    return out;
}

std::vector<spanning_tree> mutual_reachability_msts(const double* x, index_t n, int32_t d,
                                                    const std::vector<index_t>& min_samples, int workers,
                                                    interrupt& stop, bool squared) {
    for (const index_t samples : min_samples)
        if (samples < 1 || samples > std::max<index_t>(n, 1))
            throw std::invalid_argument("min_samples must be between 1 and the number of points");
    check_coordinates(x, n, d, stop);
    std::vector<spanning_tree> out;
    if (n <= all_pairs_max) {
        // Small sets may take the all-pairs route, each value on its own.
        for (const index_t samples : min_samples) out.push_back(mutual_reachability_mst(x, n, d, samples, workers, stop, squared));
        return out;
    }
    kd_tree t = unsorted_points(x, n, d);
    work_budget budget;
    grow_tree(t, workers, budget, stop);
    transpose_buckets(t, stop);
    index_t k = 0;
    for (const index_t samples : min_samples) k = std::max(k, boruvka_list_length(t, samples));
    raw_array<index_t> lists(static_cast<size_t>(t.m) * static_cast<size_t>(k));
    list_all_nearest(t, k, workers, budget, stop, lists.data());
    const neighbour_lists_view view{lists.data(), k};
    for (const index_t samples : min_samples)
        out.push_back(finish(t, boruvka(t, workers, budget, stop, samples, nullptr, &view), squared, stop));
    return out;
}
