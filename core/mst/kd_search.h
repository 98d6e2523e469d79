// SPDX-License-Identifier: MIT
// The searches of a query tree: the k nearest positions of every point of a
// bucket, together or one by one, and the nearest position in another
// component. One traversal serves them all; what is sought is its result
// set (the k nearest so far, or the best foreign one), which says how far a
// node may lie and takes the points offered. The searcher holds only
// scratch space; the lists it fills are the caller's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "kernels/distance.h"
#include "mst/query_tree.h"

// Whether a candidate at squared distance d2 with id `id` comes before the
// limit (limit, limit_id). For a fixed query point the edge order is that of
// (squared distance, the other end's id): with the distance tied, the edges
// (i, p) for i < p and then (p, j) for j > p ascend with the other end.
inline bool before(double d2, index_t id, double limit, index_t limit_id) {
    return d2 < limit || (d2 == limit && id < limit_id);
}

// The same with the ids as functions, called only when the distances tie:
// where ties are rare, the lookups they take (often cache misses) are
// better left undone.
template <typename Id, typename LimitId>
inline bool before_lazy(double d2, const Id& id, double limit, const LimitId& limit_id) {
    return d2 < limit || (d2 == limit && id() < limit_id());
}

// Nearest-neighbour searches in the query tree, distances summed in the
// order the edge order defines them. A node is visited only if its lower
// bound and its least id, taken together, come before the limit of what is
// sought: so ties between equal distances, which prune no node by distance
// alone, prune by id.
template <int D>
class kd_searcher {
public:
    kd_searcher(const query_tree& t, const index_t* comp, work_budget& budget, interrupt& stop)
        : t_(t), comp_(comp), budget_(budget), stop_(stop), dims_(t.d) {
        stack_.resize(64);
    }
    kd_searcher(const kd_searcher&) = delete;
    kd_searcher& operator=(const kd_searcher&) = delete;
    ~kd_searcher() { budget_.spent.fetch_add(work_, std::memory_order_relaxed); }

    // For every position p of bucket `leaf`: the k positions nearest to p,
    // other than p, ascending by (squared distance, id), into
    // lists[p * k ..]; -1 fills the rest when there are fewer. The bucket's
    // points search together: one walk of the tree, pruned by box-to-box
    // distances against the last of their k-th neighbours.
    void nearest_k(index_t leaf, index_t k, index_t* lists) {
        const kd_node& mine = t_.nodes[static_cast<std::size_t>(leaf)];
        scratch_.resize(static_cast<std::size_t>(mine.count) * static_cast<std::size_t>(k));
        bucket_nearest(leaf, k, lists + static_cast<std::size_t>(mine.first) * static_cast<std::size_t>(k), scratch_.data());
    }

    // The same lists, each point of the bucket searching alone, pruned by its
    // own k-th neighbour.
    void nearest_k_alone(index_t leaf, index_t k, index_t* lists) {
        const kd_node& mine = t_.nodes[static_cast<std::size_t>(leaf)];
        scratch_.resize(static_cast<std::size_t>(k));
        for (index_t p = mine.first; p < mine.first + mine.count; ++p)
            nearest_of(t_.point(p), p, k, lists + static_cast<std::size_t>(p) * static_cast<std::size_t>(k), scratch_.data());
    }

    // The lists of nearest_k for the bucket's a-th position at rows[a * k ..],
    // with their squared distances at d2[a * k ..] (infinity after the last).
    void bucket_nearest(index_t leaf, index_t k, index_t* rows, double* d2) {
        const kd_node& mine = t_.nodes[static_cast<std::size_t>(leaf)];
        group_nearest(t_.point(mine.first), mine.count, t_.low(leaf), leaf, k, rows, d2);
    }

    // The same lists for the points of bucket `leaf` of another tree over
    // the same dimension (query points): the k nearest positions of this
    // tree to each, none skipped.
    void outside_nearest(const query_tree& queries, index_t leaf, index_t k, index_t* rows, double* d2) {
        const kd_node& theirs = queries.nodes[static_cast<std::size_t>(leaf)];
        group_nearest(queries.point(theirs.first), theirs.count, queries.low(leaf), -1, k, rows, d2);
    }

    // The k nearest positions to each of `count` points xs (d values each)
    // inside the box `box` (d low values, then d high ones), searching
    // together. With `leaf` >= 0 the points are that bucket's own: it is
    // scanned first, and no point is its own neighbour.
    void group_nearest(const double* xs, index_t count, const double* box, index_t leaf, index_t k, index_t* rows,
                       double* d2) {
        const index_t first = leaf >= 0 ? t_.nodes[static_cast<std::size_t>(leaf)].first : -1;
        const auto width = static_cast<std::size_t>(k);
        const index_t* ids = t_.ids.data();
        const index_t* least = t_.least.data();
        std::fill(d2, d2 + static_cast<std::size_t>(count) * width, std::numeric_limits<double>::infinity());
        std::fill(rows, rows + static_cast<std::size_t>(count) * width, -1);
        // The last k-th neighbour of the bucket's points: its squared
        // distance, and the largest id at it.
        double worst = std::numeric_limits<double>::infinity();
        auto worst_id = [&] {
            index_t id = -1;
            for (index_t a = 0; a < count; ++a)
                if (d2[static_cast<std::size_t>(a) * width + width - 1] == worst)
                    id = std::max(id, id_of(rows[static_cast<std::size_t>(a) * width + width - 1]));
            return id;
        };
        auto scan = [&](index_t node) {
            const kd_node& other = t_.nodes[static_cast<std::size_t>(node)];
            // A bucket of distinct points is small; one of equal points may
            // be of any size, and its scan stops where the ids pass the limit.
            const bool plain = other.count <= plain_bucket;
            double near[plain_bucket];
            int64_t done = count;
            for (index_t a = 0; a < count; ++a) {
                const index_t p = leaf >= 0 ? first + a : -1;
                double* dist2 = d2 + static_cast<std::size_t>(a) * width;
                index_t* pos = rows + static_cast<std::size_t>(a) * width;
                const double* q = xs + static_cast<std::size_t>(a) * static_cast<std::size_t>(d());
                const double low = node == leaf ? 0.0 : box_distance(node, q);
                double limit = dist2[k - 1];
                auto limit_id = [&] { return id_of(pos[k - 1]); };
                if (!before_lazy(low, [&] { return least[node]; }, limit, limit_id)) continue;
                done += other.count;
                if (plain) {
                    // All the distances first, without branches; then the
                    // few that may enter.
                    for (std::uint32_t mask = bucket_distances(q, other, limit, near); mask != 0; mask &= mask - 1) {
                        const index_t j = lowest_bit(mask);
                        if (!(near[j] <= limit)) continue;
                        const index_t r = other.first + j;
                        if (r == p || !before_lazy(near[j], [&] { return ids[r]; }, limit, limit_id)) continue;
                        keep_nearest(r, near[j], k, pos, dist2);
                        limit = dist2[k - 1];
                    }
                    continue;
                }
                for (index_t r = other.first; r < other.first + other.count; ++r) {
                    auto id = [&] { return ids[r]; };
                    if (!before_lazy(low, id, limit, limit_id)) break;  // nor any later one: ids ascend
                    if (r == p) continue;
                    const double dist = squared(q, t_.point(r));
                    if (before_lazy(dist, id, limit, limit_id)) {
                        keep_nearest(r, dist, k, pos, dist2);
                        limit = dist2[k - 1];
                    }
                }
            }
            charge(done);
            worst = 0.0;
            for (index_t a = 0; a < count; ++a) worst = std::max(worst, d2[static_cast<std::size_t>(a) * width + width - 1]);
        };
        if (leaf >= 0) scan(leaf);
        const kd_node* nodes = t_.nodes.data();
        std::size_t top = 0;
        stack_[top++] = {0, 0.0};
        while (top > 0) {
            const entry e = stack_[--top];
            if (e.node == leaf || !before_lazy(e.distance, [&] { return least[e.node]; }, worst, worst_id)) continue;
            const kd_node& node = nodes[e.node];
            if (node.right < 0) {
                scan(e.node);
                continue;
            }
            index_t near = e.node + 1;
            index_t far = node.right;
            double near_d = box_gap(near, box);
            double far_d = box_gap(far, box);
            charge(2);
            if (before_lazy(far_d, [&] { return least[far]; }, near_d, [&] { return least[near]; })) {
                std::swap(near, far);
                std::swap(near_d, far_d);
            }
            if (top + 2 > stack_.size()) stack_.resize(2 * stack_.size());
            if (before_lazy(far_d, [&] { return least[far]; }, worst, worst_id)) stack_[top++] = {far, far_d};
            if (before_lazy(near_d, [&] { return least[near]; }, worst, worst_id)) stack_[top++] = {near, near_d};
        }
    }

    // The k positions nearest to the point q, other than position `self`
    // (-1: none; q need not be a point of the tree), ascending by (squared
    // distance, id), into pos[0 .. k) and their squared distances into
    // d2[0 .. k); -1 and infinity fill the rest when there are fewer.
    void nearest_of(const double* q, index_t self, index_t k, index_t* pos, double* d2) {
        std::fill(pos, pos + k, -1);
        std::fill(d2, d2 + k, std::numeric_limits<double>::infinity());
        nearest_set set{*this, self, k, pos, d2, std::numeric_limits<double>::infinity()};
        search(q, set, -1);
    }

    // The position, in another component than p's, nearest to p among those
    // at squared distance at most `bound` (ties to the smaller id), or -1.
    index_t nearest_foreign(index_t p, double bound, double& found) {
        foreign_set set{t_.ids.data(), -1, bound};
        search(t_.point(p), set, comp_[p]);
        found = set.limit;
        return set.best;
    }

    // The same under mutual-reachability weights max(d2, core[p], core[r])
    // (squared core distances per position; node_core[k] the least under
    // node k): the foreign position of least weight at most `bound`.
    index_t nearest_mutual(index_t p, double bound, const double* core, const double* node_core, double& found) {
        mutual_set set{{t_.ids.data(), -1, bound}, core, node_core, core[p]};
        search(t_.point(p), set, comp_[p]);
        found = set.limit;
        return set.best;
    }

private:
    using twin = double __attribute__((vector_size(16)));

    // The k nearest other than p (see keep_nearest); the limit is the k-th.
    struct nearest_set {
        kd_searcher& owner;
        index_t p;
        index_t k;
        index_t* pos;
        double* d2;
        double limit;
        index_t limit_id() const { return owner.id_of(pos[k - 1]); }
        static double node_bound(index_t, double low) { return low; }
        static double weigh(index_t, double d2) { return d2; }
        void offer(index_t r, double dist) {
            if (r == p) return;
            owner.keep_nearest(r, dist, k, pos, d2);
            limit = d2[k - 1];
        }
    };

    // The nearest one; the limit is the best so far.
    struct foreign_set {
        const index_t* ids;
        index_t best;
        double limit;
        index_t limit_id() const { return best >= 0 ? ids[best] : no_id; }
        static double node_bound(index_t, double low) { return low; }
        static double weigh(index_t, double d2) { return d2; }
        void offer(index_t r, double dist) {
            best = r;
            limit = dist;
        }
    };

    // The nearest foreign one by mutual reachability: a node's bound is
    // raised to p's core and the least core under it.
    struct mutual_set : foreign_set {
        const double* core;
        const double* node_core;
        double own;  // p's squared core distance
        double node_bound(index_t node, double low) const { return std::max(std::max(low, own), node_core[node]); }
        double weigh(index_t r, double d2) const { return std::max(std::max(d2, own), core[r]); }
    };

    index_t id_of(index_t position) const { return position >= 0 ? t_.ids[static_cast<std::size_t>(position)] : no_id; }

    // Counts work in coordinates visited; every poll_interval of them, polls the
    // interrupt and checks the budget.
    void charge(int64_t distances) {
        work_ += distances * d();
        if (work_ < poll_interval) return;
        stop_.poll();
        const int64_t work = work_;
        work_ = 0;
        budget_.spend(work);
    }

    // Puts r, at squared distance `dist`, into the k positions `pos`
    // ascending by (squared distance d2, id); (dist, r's id) comes before
    // the k-th, which drops out. Ties of distance are rare: they alone look
    // up ids.
    void keep_nearest(index_t r, double dist, index_t k, index_t* pos, double* d2) const {
        index_t i = k - 1;
        while (i > 0 && d2[i - 1] > dist) {
            pos[i] = pos[i - 1];
            d2[i] = d2[i - 1];
            --i;
        }
        if (i > 0 && d2[i - 1] == dist) {
            const index_t id = t_.ids[static_cast<std::size_t>(r)];
            while (i > 0 && d2[i - 1] == dist && id_of(pos[i - 1]) > id) {
                pos[i] = pos[i - 1];
                d2[i] = d2[i - 1];
                --i;
            }
        }
        pos[i] = r;
        d2[i] = dist;
    }

    double squared(const double* q, const double* x) const { return squared_distance<D>(x, q, dims_); }

    // The squared distances from q to the points of bucket `node` (at most
    // plain_bucket of them) into near[0 .. count), and the mask of those at
    // most `limit`. From the tree's columns two points at a time, each lane
    // summing its terms in coordinate order as squared_distance does.
    std::uint32_t bucket_distances(const double* q, const kd_node& node, double limit, double* near) const {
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

    // Bit l set where lane l of v is at most `limit`.
    static std::uint32_t at_most(twin v, double limit) {
#if defined(__SSE2__)
        return static_cast<std::uint32_t>(_mm_movemask_pd(_mm_cmple_pd(v, _mm_set1_pd(limit))));
#else
        return static_cast<std::uint32_t>(v[0] <= limit) | static_cast<std::uint32_t>(v[1] <= limit) << 1;
#endif
    }

    static index_t lowest_bit(std::uint32_t mask) { return static_cast<index_t>(__builtin_ctz(mask)); }

    // Lower bounds of squared distances from node k's box: to the box at
    // `other` (d low values, then d high ones), and to the point q.
    double box_gap(index_t k, const double* other) const {
        return box_box_distance<D>(t_.low(k), t_.low(k) + d(), other, other + d(), dims_);
    }
    double box_distance(index_t k, const double* q) const {
        return box_point_distance<D>(t_.low(k), t_.low(k) + d(), q, dims_);
    }

    // Offers to `set` every point, outside component `skip`, that comes
    // before the set's limit (set.limit, set.limit_id), visiting the nodes
    // that may hold one, nearer ones first; set.offer(r, d2) moves the limit.
    // The set weighs what it is offered: set.weigh(r, d2) a point's weight,
    // set.node_bound(k, low) a lower bound of those under node k.
    //
    // Within a bucket, ids ascend: once the bucket's lower bound with the
    // next id no longer comes before the limit, no later point of it does.
    template <typename Set>
    void search(const double* q, Set& set, index_t skip) {
        const kd_node* nodes = t_.nodes.data();
        const index_t* least = t_.least.data();
        const index_t* ids = t_.ids.data();
        std::size_t top = 0;
        stack_[top++] = {0, set.node_bound(0, 0.0)};
        while (top > 0) {
            const entry e = stack_[--top];
            auto limit_id = [&] { return set.limit_id(); };
            if (!before_lazy(e.distance, [&] { return least[e.node]; }, set.limit, limit_id)) continue;
            const kd_node& node = nodes[e.node];
            if (node.right < 0) {
                const index_t end = node.first + node.count;
                index_t r = node.first;
                if (node.count <= plain_bucket) {
                    // As in group_nearest: the distances, then the few
                    // that may enter.
                    double near[plain_bucket];
                    for (std::uint32_t mask = bucket_distances(q, node, set.limit, near); mask != 0; mask &= mask - 1) {
                        const index_t j = lowest_bit(mask);
                        r = node.first + j;
                        const double dist = near[j];
                        if (!(dist <= set.limit) || (skip >= 0 && comp_[r] == skip)) continue;
                        const double weight = set.weigh(r, dist);
                        if (before_lazy(weight, [&] { return ids[r]; }, set.limit, limit_id)) set.offer(r, weight);
                    }
                    charge(node.count);
                    continue;
                }
                for (; r < end && before_lazy(e.distance, [&] { return ids[r]; }, set.limit, limit_id); ++r) {
                    if (skip >= 0 && comp_[r] == skip) continue;
                    const double dist = set.weigh(r, squared(q, t_.point(r)));
                    if (before_lazy(dist, [&] { return ids[r]; }, set.limit, limit_id)) set.offer(r, dist);
                }
                charge(r - node.first);
                continue;
            }
            index_t near = e.node + 1;
            index_t far = node.right;
            double near_low;
            double far_low;
            box_point_distances<D>(t_.low(near), t_.low(far), q, dims_, near_low, far_low);
            double near_d = set.node_bound(near, near_low);
            double far_d = set.node_bound(far, far_low);
            charge(2);
            if (before_lazy(far_d, [&] { return least[far]; }, near_d, [&] { return least[near]; })) {
                std::swap(near, far);
                std::swap(near_d, far_d);
            }
            if (top + 2 > stack_.size()) stack_.resize(2 * stack_.size());
            if (before_lazy(far_d, [&] { return least[far]; }, set.limit, limit_id) && (skip < 0 || nodes[far].comp != skip))
                stack_[top++] = {far, far_d};
            if (before_lazy(near_d, [&] { return least[near]; }, set.limit, limit_id) && (skip < 0 || nodes[near].comp != skip))
                stack_[top++] = {near, near_d};
        }
    }

    struct entry {
        index_t node;
        double distance;
    };

    const query_tree& t_;
    const double* columns_ = t_.columns.empty() ? nullptr : t_.columns.data();
    const index_t* comp_;
    work_budget& budget_;
    interrupt& stop_;
    const int32_t dims_;
    // The dimension, known at compile time for D > 0.
    int32_t d() const { return D > 0 ? D : dims_; }
    int64_t work_ = 0;
    std::vector<entry> stack_;
    std::vector<double> scratch_;
};
