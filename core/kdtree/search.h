// SPDX-License-Identifier: MIT
// The one walk of a kd-tree, which every search of the core instantiates
// with its query, and the search of one point, which takes what it seeks as
// a result set. A query tells the walk how low a node's points may weigh
// (its bound), whether a node may hold anything before its limit, and what
// to do in a bucket; a result set tells a point query its limit and takes
// the points offered. Result sets live beside this file, one per kind:
// k_nearest.h, nearest_foreign.h, closest_pair.h, radius.h. A kd_search
// holds one thread's scratch space (the walk's stack: a query that walks
// again while it is walked needs a second kd_search) and work count; what
// the queries fill is theirs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "kdtree/tree.h"
#include "kernels/distance.h"
#include "kernels/order.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// One thread's searches of a tree, distances summed in the order the core
// defines them (kernels/distance.h). D is the dimension when known at
// compile time, 0 otherwise.
template <int D>
class kd_search {
public:
    kd_search(const kd_tree& t, work_budget& budget, interrupt& stop)
        : t_(t), stop_(stop), polls_(&budget), dims_(t.d) {
        stack_.resize(64);
    }
    kd_search(const kd_search&) = delete;
    kd_search& operator=(const kd_search&) = delete;

    const kd_tree& tree() const { return t_; }
    // The dimension, known at compile time for D > 0.
    int32_t d() const { return D > 0 ? D : dims_; }

    // Counts work in distances (or box bounds) computed, d coordinates
    // each; every poll_interval coordinates, polls the interrupt and spends
    // from the budget.
    void charge(int64_t distances) { polls_.add(stop_, distances * d()); }

    // Walks the tree for `query`, nearer nodes first: a node is pushed only
    // when query.enters(node, bound) says it may hold something before the
    // query's limit, and visited only if query.stays(node, bound) still says
    // so when it comes off the stack, bound being query.bounds' lower bound of what the
    // node holds (query.root_bound(root) for the node the walk starts at,
    // the root unless given). query.scan(bucket, bound) visits a bucket. Two children of equal bounds go in the order of the
    // least ids under them, so that ties, which no distance prunes, prune by id.
    template <typename Query>
    void walk(Query& query, index_t root = 0) {
        const kd_node* nodes = t_.nodes.data();
        const index_t* least = t_.least.data();
        entry* stack = stack_.data();
        std::size_t top = 0;
        stack[top++] = {root, query.root_bound(root)};
        while (top > 0) {
            const entry e = stack[--top];
            // What entered when pushed may have dropped out since: the limit moves.
            if (!query.stays(e.node, e.bound)) continue;
            const kd_node& node = nodes[e.node];
            if (node.right < 0) {
                query.scan(e.node, e.bound);
                continue;
            }
            index_t near = e.node + 1;
            index_t far = node.right;
            double near_bound;
            double far_bound;
            query.bounds(near, far, near_bound, far_bound);
            charge(2);
            if (before_lazy(far_bound, [&] { return least[far]; }, near_bound, [&] { return least[near]; })) {
                std::swap(near, far);
                std::swap(near_bound, far_bound);
            }
            if (top + 2 > stack_.size()) {
                stack_.resize(2 * stack_.size());
                stack = stack_.data();
            }
            if (query.enters(far, far_bound)) stack[top++] = {far, far_bound};
            if (query.enters(near, near_bound)) stack[top++] = {near, near_bound};
        }
    }

    // Offers to `set` every point of the tree that comes before the set's
    // limit (set.limit, set.limit_id()), outside component `skip` of
    // `comp` (per position; skip < 0: none skipped). The set weighs what it
    // is offered: set.weigh(r, d2) a point's weight, set.node_bound(k, low)
    // a lower bound of those under node k; set.offer(r, weight) takes one
    // and moves the limit. The search covers the subtree of `root`.
    template <typename Set>
    void search_point(const double* q, Set& set, const index_t* comp = nullptr, index_t skip = -1, index_t root = 0) {
        point_query<Set> query{*this, q, set, comp, skip, t_.nodes.data(), t_.least.data(), t_.ids.data()};
        walk(query, root);
    }

    double squared(const double* q, const double* x) const { return squared_distance<D>(x, q, dims_); }

    // Node k's box: d low values, then d high ones.
    const double* box(index_t k) const { return boxes_ + 2 * static_cast<std::size_t>(k) * static_cast<std::size_t>(d()); }

    // Lower bounds of squared distances from node k's box: to the box at
    // `other` (d low values, then d high ones), and to the point q.
    double box_gap(index_t k, const double* other) const {
        return box_box_distance<D>(box(k), box(k) + d(), other, other + d(), dims_);
    }
    double box_distance(index_t k, const double* q) const {
        return box_point_distance<D>(box(k), box(k) + d(), q, dims_);
    }

    // The squared distances from q to the points of bucket `node` (at most
    // plain_bucket of them) into near[0 .. count), and the mask of those at
    // most `limit`. From the tree's columns two points at a time, each lane
    // summing its terms in coordinate order as squared_distance does.
    [[gnu::always_inline]] std::uint32_t bucket_distances(const double* q, const kd_node& node, double limit, double* near) const {
        const auto count = static_cast<std::size_t>(node.count);
        std::uint32_t mask = 0;
        if (columns_ == nullptr) {
            for (std::size_t j = 0; j < count; ++j) {
                near[j] = squared(q, t_.point(node.first + static_cast<index_t>(j)));
                mask |= static_cast<std::uint32_t>(near[j] <= limit) << j;
            }
            return mask;
        }
        const double* x = columns_ + static_cast<std::size_t>(node.first) * static_cast<std::size_t>(d());
        for (std::size_t t = 0; 2 * t < count; ++t) {
            twin sum = {0.0, 0.0};
            for (int32_t c = 0; c < d(); ++c) {
                twin v;
                std::memcpy(&v, x + static_cast<std::size_t>(c) * count + 2 * t, sizeof v);
                const twin diff = v - twin{q[c], q[c]};
                sum = sum + diff * diff;
            }
            std::memcpy(near + 2 * t, &sum, sizeof sum);
            mask |= at_most(sum, limit) << (2 * t);
        }
        // An odd bucket's last lane read past it.
        return count < 32 ? mask & ((std::uint32_t{1} << count) - 1) : mask;
    }

    static index_t lowest_bit(std::uint32_t mask) { return static_cast<index_t>(__builtin_ctz(mask)); }

private:
    using twin = double __attribute__((vector_size(16)));

    struct entry {
        index_t node;
        double bound;
    };

    // The walk's query for search_point.
    template <typename Set>
    struct point_query {
        kd_search& s;
        const double* q;
        Set& set;
        const index_t* comp;
        index_t skip;
        const kd_node* nodes;
        const index_t* least;
        const index_t* ids;

        double root_bound(index_t root) const { return set.node_bound(root, 0.0); }

        bool stays(index_t node, double bound) const {
            return before_lazy(bound, [&] { return least[node]; }, set.limit, [&] { return set.limit_id(); });
        }
        bool enters(index_t node, double bound) const { return stays(node, bound) && (skip < 0 || nodes[node].comp != skip); }

        void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
            double low_a;
            double low_b;
            box_point_distances<D>(s.box(a), s.box(b), q, s.dims_, low_a, low_b);
            bound_a = set.node_bound(a, low_a);
            bound_b = set.node_bound(b, low_b);
        }

        // Within a bucket, ids ascend: a bucket of equal points (larger than
        // plain_bucket) is scanned until its bound with the next id no
        // longer comes before the limit.
        [[gnu::always_inline]] void scan(index_t bucket, double low) {
            const kd_node& node = nodes[bucket];
            auto limit_id = [&] { return set.limit_id(); };
            if (node.count <= plain_bucket) {
                // All the distances first, without branches; then the few
                // that may enter.
                double near[plain_bucket];
                for (std::uint32_t mask = s.bucket_distances(q, node, set.limit, near); mask != 0; mask &= mask - 1) {
                    const index_t j = lowest_bit(mask);
                    const index_t r = node.first + j;
                    const double dist = near[j];
                    if (!(dist <= set.limit) || (skip >= 0 && comp[r] == skip)) continue;
                    const double weight = set.weigh(r, dist);
                    if (before_lazy(weight, [&] { return ids[r]; }, set.limit, limit_id)) set.offer(r, weight);
                }
                s.charge(node.count);
                return;
            }
            const index_t end = node.first + node.count;
            index_t r = node.first;
            for (; r < end && before_lazy(low, [&] { return ids[r]; }, set.limit, limit_id); ++r) {
                if (skip >= 0 && comp[r] == skip) continue;
                const double dist = set.weigh(r, s.squared(q, s.t_.point(r)));
                if (before_lazy(dist, [&] { return ids[r]; }, set.limit, limit_id)) set.offer(r, dist);
            }
            s.charge(r - node.first);
        }
    };

    // Bit l set where lane l of v is at most `limit`.
    static std::uint32_t at_most(twin v, double limit) {
#if defined(__SSE2__)
        return static_cast<std::uint32_t>(_mm_movemask_pd(_mm_cmple_pd(v, _mm_set1_pd(limit))));
#else
        return static_cast<std::uint32_t>(v[0] <= limit) | static_cast<std::uint32_t>(v[1] <= limit) << 1;
#endif
    }

    const kd_tree& t_;
    const double* columns_ = t_.columns.empty() ? nullptr : t_.columns.data();
    const double* boxes_ = t_.boxes.data();
    interrupt& stop_;
    poll_counter polls_;
    const int32_t dims_;
    std::vector<entry> stack_;
};
