// SPDX-License-Identifier: MIT
// The first step of the HDBSCAN* tree stage: the spanning tree's edges in
// their total order and the hierarchy of its level sets (Kruskal's merges,
// every tie group at once). A level_tree owns its arrays; build_levels
// returns one the caller owns, and writes the single-linkage rows into the
// caller's array when given one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "kernels/order.h"

namespace hdb {

constexpr double infinity = std::numeric_limits<double>::infinity();
// How far ahead the passes over edges and points prefetch their random reads.
constexpr std::size_t prefetch_ahead = 16;

inline double lambda_of(double weight) { return weight > 0.0 ? 1.0 / weight : infinity; }

inline weighted_edge edge_at(const int64_t* edges, const double* weights, std::size_t k) {
    return edge_of(weights[k], static_cast<index_t>(edges[2 * k]), static_cast<index_t>(edges[2 * k + 1]));
}

// Checks every edge (indices in range, weights finite and >= 0, else
// std::invalid_argument); true when they already come ascending by
// (weight, lo, hi), the spanning tree's own order.
bool check_edges(index_t n, const int64_t* edges, const double* weights, interrupt& stop);

// The hierarchy of the level sets, as parent links. Ids below n are
// points; node slot s is id n + s. A node joins, at its weight, all the
// components that edges of that weight connect: two or more children, each
// a point or a node of smaller weight, so a parent's slot is larger than its
// children's. The last slot is the root.
struct level_tree {
    index_t nodes = 0;
    raw_array<double> weight;  // per slot
    raw_array<index_t> size;   // per slot: points below
    raw_array<index_t> large;  // per slot: children of min_cluster_size points or more
    raw_array<index_t> parent; // per id: the parent's slot, -1 for the root
};

// The union-find and the level tree while Kruskal's merges run. Inline in
// this header: it is the hot loop of the tree stage.
class level_builder {
public:
    // z, when not null, receives the binary single-linkage rows, 4 per edge.
    level_builder(index_t n, int64_t min_cluster_size, double* z);

    // Starts the random reads that joining edge e will make.
    void prefetch(const weighted_edge& e) {
        __builtin_prefetch(&set_[static_cast<std::size_t>(e.lo)]);
        __builtin_prefetch(&set_[static_cast<std::size_t>(e.hi)]);
        // Most points join as themselves: their parent links are written.
        __builtin_prefetch(&t_.parent[static_cast<std::size_t>(e.lo)], 1);
        __builtin_prefetch(&t_.parent[static_cast<std::size_t>(e.hi)], 1);
    }

    // Edge k, alone at its weight: one node over the two components.
    void join_one(const weighted_edge& e, std::size_t k) {
        const index_t a = root(e.lo), b = root(e.hi);
        if (a == b) throw cycle(e);
        const index_t s = new_node(e.weight, entry(a).members + entry(b).members);
        link(entry(a).node, s);
        link(entry(b).node, s);
        entry(merge(a, b, k, e.weight)).node = n_ + s;
    }

    // Edges g .. h - 1 of one weight, edge(k) giving the k-th: note what
    // each joins before any of them is merged, merge them all, then give
    // each component that came out one node over everything it joined.
    template <typename edge_fn>
    void join_group(edge_fn edge, std::size_t g, std::size_t h) {
        held_.resize(4 * (h - g));
        for (std::size_t k = g; k < h; ++k) {
            const weighted_edge e = edge(k);
            index_t* hold = held_.data() + 4 * (k - g);
            hold[0] = root(e.lo);
            hold[1] = root(e.hi);
            hold[2] = entry(hold[0]).node;
            hold[3] = entry(hold[1]).node;
        }
        const double weight = edge(g).weight;
        for (std::size_t k = g; k < h; ++k) {
            const index_t* hold = held_.data() + 4 * (k - g);
            const index_t a = root(hold[0]), b = root(hold[1]);
            if (a == b) throw cycle(edge(k));
            merge(a, b, k, weight);
        }
        // A component may be joined by several edges: it is linked once.
        const index_t level_start = n_ + t_.nodes;
        for (std::size_t k = g; k < h; ++k) {
            const index_t* hold = held_.data() + 4 * (k - g);
            union_entry& top = entry(root(hold[0]));
            if (top.node < level_start) top.node = n_ + new_node(weight, top.members);
            for (int side = 2; side < 4; ++side)
                if (t_.parent[static_cast<std::size_t>(hold[side])] != top.node - n_) link(hold[side], top.node - n_);
        }
    }

    level_tree take() { return std::move(t_); }

private:
    // One point's entry of the union-find, read together: the parent, and
    // at a root the component's size, its single-linkage cluster and its
    // node (a point or n + slot).
    struct union_entry {
        index_t parent;
        index_t members;
        index_t linkage;
        index_t node;
    };

    union_entry& entry(index_t p) { return set_[static_cast<std::size_t>(p)]; }

    index_t root(index_t p) {
        while (set_[static_cast<std::size_t>(p)].parent != p) {
            union_entry& x = entry(p);
            x.parent = entry(x.parent).parent;
            p = x.parent;
        }
        return p;
    }

    static std::invalid_argument cycle(const weighted_edge& e) {
        return std::invalid_argument("the edges do not form a spanning tree: (" + std::to_string(e.lo) + ", " +
                                     std::to_string(e.hi) + ") closes a cycle");
    }

    // Merges the components of roots a and b by edge k; returns the root.
    index_t merge(index_t a, index_t b, std::size_t k, double w) {
        union_entry& x = entry(a);
        union_entry& y = entry(b);
        if (z_ != nullptr) {
            z_[4 * k] = std::min(x.linkage, y.linkage);
            z_[4 * k + 1] = std::max(x.linkage, y.linkage);
            z_[4 * k + 2] = w;
            z_[4 * k + 3] = x.members + y.members;
        }
        union_entry& big = x.members >= y.members ? x : y;
        union_entry& small = x.members >= y.members ? y : x;
        small.parent = big.parent;
        big.members += small.members;
        big.linkage = n_ + static_cast<index_t>(k);
        return big.parent;
    }

    index_t new_node(double w, index_t members) {
        const index_t s = t_.nodes++;
        t_.weight[static_cast<std::size_t>(s)] = w;
        t_.size[static_cast<std::size_t>(s)] = members;
        t_.large[static_cast<std::size_t>(s)] = 0;
        return s;
    }

    // Links child (a point or a node) below slot s.
    void link(index_t child, index_t s) {
        t_.parent[static_cast<std::size_t>(child)] = s;
        if (child >= n_ && t_.size[static_cast<std::size_t>(child - n_)] >= min_cluster_size_) ++t_.large[static_cast<std::size_t>(s)];
    }

    const index_t n_;
    const int64_t min_cluster_size_;
    double* const z_;
    level_tree t_;
    raw_array<union_entry> set_;
    raw_array<index_t> held_;  // per edge of a tie group: both roots and both nodes before the group
};

// Point weights laid over a level tree (weigh_levels): sizes become sums
// of weights. A point p of weight at least min_cluster_size whose core
// distance lies below the weight at which it first joins gets a node of
// its own at its core distance, as if it were that many points, equal,
// joined there: such a node holds one point but may be a cluster. These
// nodes take the slots after the tree's own (t.nodes .. t.nodes + own - 1,
// ids from n + t.nodes on); each one's parent is a slot of the tree.
struct level_weights {
    raw_array<double> size;  // per slot, the tree's then the points' own: the weights below
    index_t own = 0;
    double total = 0.0;      // of all points, the root's size
};

// Adds the points' own nodes to t and weighs every slot; recounts
// t.large by the weighed sizes. weight and core per point (core in the
// units of the tree's weights).
level_weights weigh_levels(level_tree& t, index_t n, const double* weight, const double* core, int64_t min_cluster_size,
                           interrupt& stop);

// Kruskal's merges over the n - 1 edges in ascending order, edge(k) giving
// the k-th. The same pass writes the binary single-linkage rows into z
// unless z is null. Throws std::invalid_argument on a cycle.
template <typename edge_fn>
level_tree build_levels(index_t n, edge_fn edge, int64_t min_cluster_size, double* z, interrupt& stop) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    level_builder builder(n, min_cluster_size, z);
    poll_counter polls;
    for (std::size_t g = 0; g < m;) {
        const weighted_edge first = edge(g);
        std::size_t h = g + 1;
        while (h < m && edge(h).weight == first.weight) ++h;
        polls.add(stop, static_cast<int64_t>(h - g));
        if (h + prefetch_ahead < m) builder.prefetch(edge(h + prefetch_ahead));
        if (h == g + 1) builder.join_one(first, g);
        else builder.join_group(edge, g, h);
        g = h;
    }
    return builder.take();
}

}  // namespace hdb
