// SPDX-License-Identifier: MIT
#include "cluster/hierarchy.h"

#include <cstring>

namespace hdb {

// Every point starts as its own union-find root of one member, being its own single-linkage
// cluster and its own node. A tree of n points makes at most n - 1 nodes, because each node uses
// at least one edge.
level_builder::level_builder(index_t n, int64_t min_cluster_size, double* z)
    : n_(n), min_cluster_size_(min_cluster_size), z_(z), set_(static_cast<std::size_t>(n)) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    t_.weight.resize(m);
    t_.size.resize(m);
    t_.large.resize(m);
    t_.parent.resize(static_cast<std::size_t>(n) + m);
    // -1 marks an id that is not linked yet; the root's link stays -1.
    std::fill(t_.parent.begin(), t_.parent.end(), -1);
    for (index_t i = 0; i < n; ++i) set_[static_cast<std::size_t>(i)] = {i, 1, i, i};
}

bool check_edges(index_t n, const int64_t* edges, const double* weights, interrupt& stop) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    bool ascending = true;
    poll_counter polls;
    for (std::size_t k = 0; k < m; ++k) {
        polls.add(stop);
        const int64_t i = edges[2 * k], j = edges[2 * k + 1];
        if (i < 0 || i >= n || j < 0 || j >= n)
            throw std::invalid_argument("edge " + std::to_string(k) + " has an index outside 0 .. n - 1");
        const double w = weights[k];
        // !(w >= 0.0) also rejects NaN, so with the infinity test only finite weights of zero or
        // more pass.
        if (!(w >= 0.0) || w == infinity)
            throw std::invalid_argument("weight " + std::to_string(k) + " is negative or not finite");
        // Order is compared only until the first descent; every later edge is still checked for
        // range and weight.
        if (k > 0 && ascending && edge_before(edge_at(edges, weights, k), edge_at(edges, weights, k - 1))) ascending = false;
    }
    return ascending;
}

level_weights weigh_levels(level_tree& t, index_t n, const double* weight, const double* core, int64_t min_cluster_size,
                           interrupt& stop) {
    const auto points = static_cast<std::size_t>(n);
    const auto nodes = static_cast<std::size_t>(t.nodes);
    const auto least = static_cast<double>(min_cluster_size);
    level_weights out;
    poll_counter polls;
    // The first pass only counts the points' own nodes, so that each array is grown once before
    // the second pass fills them.
    for (std::size_t p = 0; p < points; ++p) {
        polls.add(stop);
        const std::size_t up = static_cast<std::size_t>(t.parent[p]);
        // Example: weight 7, min_cluster_size 5 and core 0.2, first joined at weight 0.5, gives
        // the point its own node.
        if (weight[p] >= least && core[p] < t.weight[up]) ++out.own;
    }
    const std::size_t slots = nodes + static_cast<std::size_t>(out.own);
    // The parent links of ids beyond the tree's nodes were never used.
    if (t.parent.size() < points + slots) t.parent.resize(points + slots);
    if (t.weight.size() < slots) t.weight.resize(slots);
    if (t.large.size() < slots) t.large.resize(slots);
    out.size.resize(slots);
    std::fill(out.size.begin(), out.size.end(), 0.0);
    std::size_t next = nodes;
    for (std::size_t p = 0; p < points; ++p) {
        const std::size_t up = static_cast<std::size_t>(t.parent[p]);
        if (weight[p] >= least && core[p] < t.weight[up]) {
            t.weight[next] = core[p];
            // The own node sits between the point and its former parent: the point now hangs from
            // slot next, and slot next hangs from up.
            t.parent[points + next] = static_cast<index_t>(up);
            t.parent[p] = static_cast<index_t>(next);
            ++next;
        }
        out.size[static_cast<std::size_t>(t.parent[p])] += weight[p];
        out.total += weight[p];
    }
    // Children before parents: the points' own nodes, then the tree's
    // slots in order (a parent's slot is larger than its children's).
    std::fill(t.large.begin(), t.large.begin() + static_cast<std::ptrdiff_t>(slots), 0);
    // The root, whose link is -1, passes its size to nothing.
    auto pass_up = [&](std::size_t s) {
        const index_t up = t.parent[points + s];
        if (up < 0) return;
        out.size[static_cast<std::size_t>(up)] += out.size[s];
        if (out.size[s] >= least) ++t.large[static_cast<std::size_t>(up)];
    };
    // Own nodes go first because their parents are tree slots, which must have every child's size
    // before they pass theirs up.
    for (std::size_t s = nodes; s < slots; ++s) pass_up(s);
    for (std::size_t s = 0; s < nodes; ++s) {
        polls.add(stop);
        pass_up(s);
    }
    return out;
}

}  // namespace hdb
