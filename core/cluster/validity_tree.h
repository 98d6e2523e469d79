// SPDX-License-Identifier: MIT
// The tree that Prim's algorithm grows over one cluster's mutual-
// reachability distances, for the validity index: used by validity.cpp
// only, apart so that each file stays readable.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <queue>
#include <vector>

#include "base/interrupt.h"
#include "base/raw_array.h"
#include "kdtree/search.h"
#include "kdtree/tree.h"
#include "kernels/order.h"

namespace validity_detail {

using std::size_t;

constexpr double infinity = std::numeric_limits<double>::infinity();

inline size_t at(index_t i) { return static_cast<size_t>(i); }

// A point offered to join the tree at `weight`, by the tree point `from`
// (-1 for a point at its floor).
struct offer {
    double weight;
    index_t id;
    index_t to;
    index_t from;
};

struct later {
    bool operator()(const offer& a, const offer& b) const { return before(b.weight, b.id, a.weight, a.id); }
};

using offer_heap = std::priority_queue<offer, std::vector<offer>, later>;

// The tree that Prim's algorithm grows over one cluster's mutual-
// reachability distances max(r, core(a), core(b)) from the point of id 0,
// each step joining the point of least (distance to the tree, id), as the
// dense implementation does. Here without the matrix: a point whose
// distance to the tree has come down to its own core distance (its floor:
// it can go no lower) waits in a heap by (core, id). Every other point q
// has core(q) < core(t) or r(q, t) > core(q) for each tree point t, so its
// distance to t is max(core(t), r(q, t)): each tree point keeps its nearest
// such point under that weight, searched anew when that one joins the tree
// or reaches its floor. Per node the walks keep the points still neither
// in the tree nor at their floor: how many, the least id, the greatest core.
template <int D>
class prim_tree {
public:
    prim_tree(const kd_tree& t, const double* core, work_budget& budget, interrupt& stop)
        : t_(t), core_(core), search_(t, budget, stop), m_(t.m), state_(at(t.m)), parent_(t.nodes.size()),
          leaf_(at(t.m)), count_(t.nodes.size()), least_(t.nodes.size()), top_core_(t.nodes.size()),
          order(at(t.m)), weight(at(t.m)) {
        std::fill(state_.begin(), state_.end(), uint8_t{0});
        parent_[0] = -1;
        for (size_t k = 0; k < t.nodes.size(); ++k) {
            const kd_node& node = t.nodes[k];
            if (node.right >= 0) {
                parent_[k + 1] = static_cast<index_t>(k);
                parent_[at(node.right)] = static_cast<index_t>(k);
            } else {
                for (index_t p = node.first; p < node.first + node.count; ++p) leaf_[at(p)] = static_cast<index_t>(k);
            }
        }
        for (size_t k = t.nodes.size(); k-- > 0;) refresh(static_cast<index_t>(k));
    }

    // Grows the tree: order[p] is when position p joined (0 for the
    // first), weight[p] its distance to the tree then.
    void grow() {
        index_t root = 0;
        while (t_.ids[at(root)] != 0) ++root;
        join(root, 0.0);
        while (joined_ < m_) {
            // Offers whose point has joined or reached its floor since.
            while (!offers_.empty() && state_[at(offers_.top().to)] != eligible) {
                const index_t from = offers_.top().from;
                offers_.pop();
                offer_from(from);
            }
            const bool from_floor =
                offers_.empty() || (!floors_.empty() && before(floors_.top().weight, floors_.top().id,
                                                               offers_.top().weight, offers_.top().id));
            const offer next = from_floor ? floors_.top() : offers_.top();
            if (from_floor) floors_.pop();
            else offers_.pop();
            join(next.to, next.weight);
            if (!from_floor) offer_from(next.from);
        }
    }

private:
    static constexpr uint8_t eligible = 0, at_floor = 1, in_tree = 2;

    void join(index_t p, double w) {
        if (state_[at(p)] == eligible) leave(p);
        state_[at(p)] = in_tree;
        order[at(p)] = joined_++;
        weight[at(p)] = w;
        mark_floors(p);
        offer_from(p);
    }

    // Takes position p out of the nodes' counts.
    void leave(index_t p) {
        state_[at(p)] = at_floor;
        for (index_t k = leaf_[at(p)]; k >= 0; k = parent_[at(k)]) refresh(k);
    }

    void refresh(index_t k) {
        const kd_node& node = t_.nodes[at(k)];
        index_t count = 0;
        index_t least = no_id;
        double top = -infinity;
        if (node.right < 0) {
            for (index_t p = node.first; p < node.first + node.count; ++p) {
                if (state_[at(p)] != eligible) continue;
                ++count;
                least = std::min(least, t_.ids[at(p)]);
                top = std::max(top, core_[at(p)]);
            }
        } else {
            const auto a = at(k + 1);
            const auto b = at(node.right);
            count = count_[a] + count_[b];
            least = std::min(least_[a], least_[b]);
            top = std::max(top_core_[a], top_core_[b]);
        }
        count_[at(k)] = count;
        least_[at(k)] = least;
        top_core_[at(k)] = top;
    }

    // The eligible points whose distance to the tree falls to their floor
    // with p in it: core(q) >= core(p) and r(p, q) <= core(q).
    void mark_floors(index_t p) {
        floor_query query{*this, t_.point(p), core_[at(p)], {}};
        search_.walk(query);
        for (const index_t q : query.found) {
            leave(q);
            floors_.push(offer{core_[at(q)], t_.ids[at(q)], q, -1});
        }
    }

    // Tree point p's offer: the eligible point of least (max(core(p), r), id).
    void offer_from(index_t p) {
        nearest_query query{*this, t_.point(p), core_[at(p)]};
        search_.walk(query);
        if (query.best >= 0) offers_.push(offer{query.limit, query.limit_id, query.best, p});
    }

    double distance(const double* q, index_t node) const { return std::sqrt(search_.box_distance(node, q)); }

    struct floor_query {
        prim_tree& g;
        const double* q;
        double own;
        std::vector<index_t> found;

        double root_bound(index_t root) const { return g.distance(q, root); }
        bool stays(index_t node, double bound) const {
            return g.count_[at(node)] > 0 && g.top_core_[at(node)] >= own && bound <= g.top_core_[at(node)];
        }
        bool enters(index_t node, double bound) const { return stays(node, bound); }
        void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
            bound_a = g.distance(q, a);
            bound_b = g.distance(q, b);
        }
        void scan(index_t bucket, double) {
            const kd_node& node = g.t_.nodes[at(bucket)];
            for (index_t r = node.first; r < node.first + node.count; ++r) {
                const double c = g.core_[at(r)];
                if (g.state_[at(r)] == eligible && c >= own && std::sqrt(g.search_.squared(q, g.t_.point(r))) <= c)
                    found.push_back(r);
            }
            g.search_.charge(node.count);
        }
    };

    struct nearest_query {
        prim_tree& g;
        const double* q;
        double own;
        index_t best = -1;
        double limit = infinity;
        index_t limit_id = no_id;

        double root_bound(index_t root) const { return std::max(own, g.distance(q, root)); }
        bool stays(index_t node, double bound) const {
            return g.count_[at(node)] > 0 && before(bound, g.least_[at(node)], limit, limit_id);
        }
        bool enters(index_t node, double bound) const { return stays(node, bound); }
        void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
            bound_a = std::max(own, g.distance(q, a));
            bound_b = std::max(own, g.distance(q, b));
        }
        void scan(index_t bucket, double) {
            const kd_node& node = g.t_.nodes[at(bucket)];
            for (index_t r = node.first; r < node.first + node.count; ++r) {
                if (g.state_[at(r)] != eligible) continue;
                const double w = std::max(own, std::sqrt(g.search_.squared(q, g.t_.point(r))));
                if (before(w, g.t_.ids[at(r)], limit, limit_id)) {
                    best = r;
                    limit = w;
                    limit_id = g.t_.ids[at(r)];
                }
            }
            g.search_.charge(node.count);
        }
    };

    const kd_tree& t_;
    const double* core_;  // per position
    kd_search<D> search_;
    const index_t m_;
    index_t joined_ = 0;
    raw_array<uint8_t> state_;
    raw_array<index_t> parent_, leaf_;  // per node its parent (-1 at the root); per position its bucket
    raw_array<index_t> count_, least_;  // per node, over its eligible points
    raw_array<double> top_core_;
    offer_heap offers_, floors_;

public:
    raw_array<index_t> order;
    raw_array<double> weight;
};

}  // namespace validity_detail
