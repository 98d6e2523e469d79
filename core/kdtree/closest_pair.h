// SPDX-License-Identifier: MIT
// The closest pair of a kd-tree's points, one bucket at a time: the pairs
// of a bucket's points among themselves, then with the points of the
// buckets after it (in leaf order) that may hold one nearer than the best
// pair so far, as a query of the walk pruned by box-to-box bounds. Pairs
// are ordered as edges: (squared distance, smaller id, larger id).
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

#include "kdtree/search.h"

// A pair of ids i < j at squared distance d2; none yet at first.
struct pair_key {
    double d2 = std::numeric_limits<double>::infinity();
    index_t i = no_id;
    index_t j = no_id;

    bool beaten_by(double v, index_t a, index_t b) const {
        return edge_before(weighted_edge{v, a, b}, weighted_edge{d2, i, j});
    }
    // Whether a pair at squared distance at least `low`, its smaller id at
    // least `least`, may come before this one.
    bool may_lose_to(double low, index_t least) const { return low < d2 || (low == d2 && least <= i); }
};

// Lowers `best` to the least pair of bucket `leaf`'s points with each other
// and with the points of the buckets after it. A bucket of more than
// t.bucket points holds equal points: its first two (ids ascend) are its
// least pair.
template <int D>
class bucket_pairs {
public:
    bucket_pairs(kd_search<D>& search, index_t leaf, pair_key& best)
        : s_(search), t_(search.tree()), leaf_(leaf), best_(best),
          end_(t_.nodes[static_cast<std::size_t>(leaf)].first + t_.nodes[static_cast<std::size_t>(leaf)].count) {}

    void run() {
        const kd_node& mine = t_.nodes[static_cast<std::size_t>(leaf_)];
        const index_t* ids = t_.ids.data();
        if (mine.count > t_.bucket) {
            offer(0.0, ids[mine.first], ids[mine.first + 1]);
        } else {
            for (index_t a = mine.first; a < end_; ++a)
                for (index_t b = a + 1; b < end_; ++b) offer(s_.squared(t_.point(a), t_.point(b)), ids[a], ids[b]);
            s_.charge(int64_t{mine.count} * (mine.count - 1) / 2);
        }
        s_.walk(*this);
    }

    // The walk's side: only what lies after the bucket, whose pairs with
    // earlier points were taken by the buckets there.
    static double root_bound(index_t) { return 0.0; }
    bool stays(index_t node, double bound) const { return enters(node, bound); }
    bool enters(index_t node, double bound) const {
        const kd_node& other = t_.nodes[static_cast<std::size_t>(node)];
        return node != leaf_ && other.first + other.count > end_ &&
               best_.may_lose_to(bound, std::min(t_.least[static_cast<std::size_t>(leaf_)], t_.least[static_cast<std::size_t>(node)]));
    }
    void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
        bound_a = s_.box_gap(a, t_.low(leaf_));
        bound_b = s_.box_gap(b, t_.low(leaf_));
    }

    // The pairs of the bucket's points with those of bucket `other`.
    void scan(index_t other, double) {
        const kd_node& mine = t_.nodes[static_cast<std::size_t>(leaf_)];
        const kd_node& theirs = t_.nodes[static_cast<std::size_t>(other)];
        const index_t* ids = t_.ids.data();
        int64_t done = mine.count;
        for (index_t a = mine.first; a < end_; ++a) {
            const double* q = t_.point(a);
            if (!best_.may_lose_to(s_.box_distance(other, q), std::min(ids[a], t_.least[static_cast<std::size_t>(other)])))
                continue;
            done += theirs.count;
            for (index_t r = theirs.first; r < theirs.first + theirs.count; ++r) offer(s_.squared(t_.point(r), q), ids[a], ids[r]);
        }
        s_.charge(done);
    }

private:
    void offer(double d2, index_t a, index_t b) {
        const index_t i = std::min(a, b), j = std::max(a, b);
        if (best_.beaten_by(d2, i, j)) best_ = pair_key{d2, i, j};
    }

    kd_search<D>& s_;
    const kd_tree& t_;
    const index_t leaf_;
    pair_key& best_;
    const index_t end_;
};
