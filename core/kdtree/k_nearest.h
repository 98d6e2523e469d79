// SPDX-License-Identifier: MIT
// The k nearest positions of a kd-tree, by (squared distance, id): of one
// point, as a result set of the point search, and of a group of points that
// search together, pruned by the box around them (the points of a bucket in
// few dimensions), as a query of the walk. The lists filled are the
// caller's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "kdtree/search.h"

// Puts r, at squared distance `dist`, into the k positions `pos` of t
// ascending by (squared distance d2, id); (dist, r's id) comes before the
// k-th, which drops out. Ties of distance are rare: they alone look up ids.
[[gnu::always_inline]] inline void keep_nearest(const kd_tree& t, index_t r, double dist, index_t k, index_t* pos,
                                                double* d2) {
    const index_t* ids = t.ids.data();
    index_t i = k - 1;
    while (i > 0 && d2[i - 1] > dist) {
        pos[i] = pos[i - 1];
        d2[i] = d2[i - 1];
        --i;
    }
    if (i > 0 && d2[i - 1] == dist) {
        const index_t id = ids[r];
        while (i > 0 && d2[i - 1] == dist && (pos[i - 1] < 0 ? no_id : ids[pos[i - 1]]) > id) {
            pos[i] = pos[i - 1];
            d2[i] = d2[i - 1];
            --i;
        }
    }
    pos[i] = r;
    d2[i] = dist;
}

// The k nearest other than position p; the limit is the k-th.
struct k_nearest {
    const kd_tree& t;
    index_t p;
    index_t k;
    index_t* pos;
    double* d2;
    double limit = std::numeric_limits<double>::infinity();

    index_t limit_id() const { return pos[k - 1] >= 0 ? t.ids[static_cast<std::size_t>(pos[k - 1])] : no_id; }
    static double node_bound(index_t, double low) { return low; }
    static double weigh(index_t, double d2) { return d2; }
    void offer(index_t r, double dist) {
        if (r == p) return;
        keep_nearest(t, r, dist, k, pos, d2);
        limit = d2[k - 1];
    }
};

// The k positions nearest to the point q, other than position `self`
// (-1: none; q need not be a point of the tree), ascending by (squared
// distance, id), into pos[0 .. k) and their squared distances into
// d2[0 .. k); -1 and infinity fill the rest when there are fewer.
template <int D>
void nearest_of(kd_search<D>& search, const double* q, index_t self, index_t k, index_t* pos, double* d2) {
    std::fill(pos, pos + k, -1);
    std::fill(d2, d2 + k, std::numeric_limits<double>::infinity());
    k_nearest set{search.tree(), self, k, pos, d2};
    search.search_point(q, set);
}

// The k nearest positions to each of `count` points xs (d values each)
// inside the box `box` (d low values, then d high ones), searching
// together: one walk, pruned by box-to-box bounds against the last of
// their k-th neighbours. With `leaf` >= 0 the points are that bucket's own:
// it is scanned first, and no point is its own neighbour. Rows of k
// positions at rows[a * k ..], their squared distances at d2[a * k ..]
// (-1 and infinity after the last).
template <int D>
class group_nearest {
public:
    group_nearest(kd_search<D>& search, const double* xs, index_t count, const double* box, index_t leaf, index_t k,
                  index_t* rows, double* d2)
        : s_(search), t_(search.tree()), xs_(xs), count_(count), box_(box), leaf_(leaf), k_(k), rows_(rows), d2_(d2),
          first_(leaf >= 0 ? t_.nodes[static_cast<std::size_t>(leaf)].first : -1) {}

    void run() {
        const std::size_t all = static_cast<std::size_t>(count_) * static_cast<std::size_t>(k_);
        std::fill(d2_, d2_ + all, std::numeric_limits<double>::infinity());
        std::fill(rows_, rows_ + all, -1);
        if (leaf_ >= 0) scan(leaf_, 0.0);
        s_.walk(*this);
    }

    // The walk's side.
    static double root_bound(index_t) { return 0.0; }
    bool stays(index_t node, double bound) const { return enters(node, bound); }
    bool enters(index_t node, double bound) const {
        const index_t* least = t_.least.data();
        return node != leaf_ && before_lazy(bound, [&] { return least[node]; }, worst_, [&] { return worst_id(); });
    }
    void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
        bound_a = s_.box_gap(a, box_);
        bound_b = s_.box_gap(b, box_);
    }

    void scan(index_t node, double) {
        const kd_node& other = t_.nodes[static_cast<std::size_t>(node)];
        const index_t* ids = t_.ids.data();
        const index_t* least = t_.least.data();
        const auto width = static_cast<std::size_t>(k_);
        // A bucket of distinct points is small; one of equal points may
        // be of any size, and its scan stops where the ids pass the limit.
        const bool plain = other.count <= plain_bucket;
        double near[plain_bucket];
        int64_t done = count_;
        for (index_t a = 0; a < count_; ++a) {
            const index_t p = leaf_ >= 0 ? first_ + a : -1;
            double* dist2 = d2_ + static_cast<std::size_t>(a) * width;
            index_t* pos = rows_ + static_cast<std::size_t>(a) * width;
            const double* q = xs_ + static_cast<std::size_t>(a) * static_cast<std::size_t>(s_.d());
            const double low = node == leaf_ ? 0.0 : s_.box_distance(node, q);
            double limit = dist2[k_ - 1];
            auto limit_id = [&] { return pos[k_ - 1] >= 0 ? ids[pos[k_ - 1]] : no_id; };
            if (!before_lazy(low, [&] { return least[node]; }, limit, limit_id)) continue;
            done += other.count;
            if (plain) {
                // All the distances first, without branches; then the few
                // that may enter.
                for (std::uint32_t mask = s_.bucket_distances(q, other, limit, near); mask != 0; mask &= mask - 1) {
                    const index_t j = kd_search<D>::lowest_bit(mask);
                    if (!(near[j] <= limit)) continue;
                    const index_t r = other.first + j;
                    if (r == p || !before_lazy(near[j], [&] { return ids[r]; }, limit, limit_id)) continue;
                    keep_nearest(t_, r, near[j], k_, pos, dist2);
                    limit = dist2[k_ - 1];
                }
                continue;
            }
            for (index_t r = other.first; r < other.first + other.count; ++r) {
                auto id = [&] { return ids[r]; };
                if (!before_lazy(low, id, limit, limit_id)) break;  // nor any later one: ids ascend
                if (r == p) continue;
                const double dist = s_.squared(q, t_.point(r));
                if (before_lazy(dist, id, limit, limit_id)) {
                    keep_nearest(t_, r, dist, k_, pos, dist2);
                    limit = dist2[k_ - 1];
                }
            }
        }
        s_.charge(done);
        worst_ = 0.0;
        for (index_t a = 0; a < count_; ++a)
            worst_ = std::max(worst_, d2_[static_cast<std::size_t>(a) * width + width - 1]);
    }

private:
    // The largest id among the last k-th neighbours at the worst distance.
    index_t worst_id() const {
        const auto width = static_cast<std::size_t>(k_);
        index_t id = -1;
        for (index_t a = 0; a < count_; ++a) {
            const std::size_t last = static_cast<std::size_t>(a) * width + width - 1;
            if (d2_[last] == worst_) id = std::max(id, rows_[last] >= 0 ? t_.ids[static_cast<std::size_t>(rows_[last])] : no_id);
        }
        return id;
    }

    kd_search<D>& s_;
    const kd_tree& t_;
    const double* xs_;
    const index_t count_;
    const double* box_;
    const index_t leaf_;
    const index_t k_;
    index_t* rows_;
    double* d2_;
    const index_t first_;
    double worst_ = std::numeric_limits<double>::infinity();
};

// The lists of group_nearest for the points of bucket `leaf` of the tree
// searched, none its own neighbour.
template <int D>
void bucket_nearest(kd_search<D>& search, index_t leaf, index_t k, index_t* rows, double* d2) {
    const kd_tree& t = search.tree();
    const kd_node& mine = t.nodes[static_cast<std::size_t>(leaf)];
    group_nearest<D>(search, t.point(mine.first), mine.count, t.low(leaf), leaf, k, rows, d2).run();
}

// The same for the points of bucket `leaf` of another tree over the same
// dimension (query points): the k nearest positions of the tree searched to
// each, none skipped.
template <int D>
void outside_nearest(kd_search<D>& search, const kd_tree& queries, index_t leaf, index_t k, index_t* rows, double* d2) {
    const kd_node& theirs = queries.nodes[static_cast<std::size_t>(leaf)];
    group_nearest<D>(search, queries.point(theirs.first), theirs.count, queries.low(leaf), -1, k, rows, d2).run();
}

// For every position p of bucket `leaf`: the k positions nearest to p,
// other than p, into lists[p * k ..], searching together (alone: each
// point on its own, pruned by its own k-th neighbour). `scratch` is the
// caller's, for the squared distances.
template <int D>
void list_nearest(kd_search<D>& search, index_t leaf, index_t k, bool alone, index_t* lists, std::vector<double>& scratch) {
    const kd_tree& t = search.tree();
    const kd_node& mine = t.nodes[static_cast<std::size_t>(leaf)];
    const auto width = static_cast<std::size_t>(k);
    if (alone) {
        scratch.resize(width);
        for (index_t p = mine.first; p < mine.first + mine.count; ++p)
            nearest_of(search, t.point(p), p, k, lists + static_cast<std::size_t>(p) * width, scratch.data());
        return;
    }
    scratch.resize(static_cast<std::size_t>(mine.count) * width);
    bucket_nearest(search, leaf, k, lists + static_cast<std::size_t>(mine.first) * width, scratch.data());
}
