// SPDX-License-Identifier: MIT
// Radius queries of a kd-tree for a group of points that search together
// (a bucket's, pruned by the box around them): every position at squared
// distance at most r2 of each point, handed to the caller's sink; or only
// how many there are, up to a cap, whole nodes counted at once where the
// box of the group lies within r2 of all of them. "Within r" is the
// computed squared distance (kernels/distance.h) at most r2 = r * r.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kdtree/search.h"

// Every position within r2 of each of `count` points xs (d values each)
// inside the box `box`, as sink(a, position, d2) for the a-th point; with
// `leaf` >= 0 the points are that bucket's own and none is its own
// neighbour. Positions come bucket by bucket, ascending by id in each.
template <int D, typename Sink>
class group_within {
public:
    group_within(kd_search<D>& search, const double* xs, index_t count, const double* box, index_t leaf, double r2,
                 Sink& sink)
        : s_(search), t_(search.tree()), xs_(xs), count_(count), box_(box), r2_(r2), sink_(sink),
          first_(leaf >= 0 ? t_.nodes[static_cast<std::size_t>(leaf)].first : -1) {}

    void run() { s_.walk(*this); }

    static double root_bound(index_t) { return 0.0; }
    bool stays(index_t, double bound) const { return bound <= r2_; }
    bool enters(index_t, double bound) const { return bound <= r2_; }
    void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
        bound_a = s_.box_gap(a, box_);
        bound_b = s_.box_gap(b, box_);
    }

    void scan(index_t node, double) {
        const kd_node& other = t_.nodes[static_cast<std::size_t>(node)];
        double near[plain_bucket];
        int64_t done = count_;
        for (index_t a = 0; a < count_; ++a) {
            const index_t p = first_ >= 0 ? first_ + a : -1;
            const double* q = xs_ + static_cast<std::size_t>(a) * static_cast<std::size_t>(s_.d());
            if (!(s_.box_distance(node, q) <= r2_)) continue;
            done += other.count;
            if (other.count <= plain_bucket) {
                for (std::uint32_t mask = s_.bucket_distances(q, other, r2_, near); mask != 0; mask &= mask - 1) {
                    const index_t j = kd_search<D>::lowest_bit(mask);
                    if (other.first + j != p) sink_(a, other.first + j, near[j]);
                }
                continue;
            }
            // A bucket of equal points: one distance serves them all.
            const double d2 = s_.squared(q, t_.point(other.first));
            if (!(d2 <= r2_)) continue;
            for (index_t r = other.first; r < other.first + other.count; ++r)
                if (r != p) sink_(a, r, d2);
        }
        s_.charge(done);
    }

private:
    kd_search<D>& s_;
    const kd_tree& t_;
    const double* xs_;
    const index_t count_;
    const double* box_;
    const double r2_;
    Sink& sink_;
    const index_t first_;
};

// For each of `count` points xs (d values each) inside the box `box`: how
// many positions lie within r2 of it (a point of the tree counts itself),
// counted up to `cap`; a point that reaches it is left alone. Counts into
// counts[0 .. count). With `listed` (room for cap - 1 positions per point),
// a point that stays below the cap also gets the positions it counted: all
// those within r2 of it. With Tally = double, the sum of the weights of
// those positions instead (`weight` per position, `node_weight` per node,
// weights >= 0), up to the cap; nothing is listed.
template <int D, typename Tally = index_t>
class count_within {
public:
    count_within(kd_search<D>& search, const double* xs, index_t count, const double* box, double r2, Tally cap,
                 Tally* counts, index_t* listed = nullptr, const double* weight = nullptr,
                 const double* node_weight = nullptr)
        : s_(search), t_(search.tree()), xs_(xs), count_(count), box_(box), r2_(r2), cap_(cap), counts_(counts),
          listed_(listed), weight_(weight), node_weight_(node_weight) {}

    void run() {
        std::fill(counts_, counts_ + count_, Tally{0});
        open_ = count_;
        s_.walk(*this);
    }

    static double root_bound(index_t) { return 0.0; }
    bool stays(index_t node, double bound) { return enters(node, bound); }
    bool enters(index_t node, double bound) {
        if (open_ == 0 || !(bound <= r2_)) return false;
        if (t_.nodes[static_cast<std::size_t>(node)].right < 0 || !covers(node)) return true;
        add_all(node);
        return false;
    }
    void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
        bound_a = s_.box_gap(a, box_);
        bound_b = s_.box_gap(b, box_);
    }

    void scan(index_t node, double) {
        const kd_node& other = t_.nodes[static_cast<std::size_t>(node)];
        if (covers(node)) {
            add_all(node);
            return;
        }
        double near[plain_bucket];
        int64_t done = count_;
        for (index_t a = 0; a < count_; ++a) {
            if (counts_[a] >= cap_) continue;
            const double* q = point(a);
            if (!(s_.box_distance(node, q) <= r2_)) continue;
            done += other.count;
            if (other.count <= plain_bucket) {
                const std::uint32_t mask = s_.bucket_distances(q, other, r2_, near);
                if (listed_ == nullptr) {
                    add(a, masked(other.first, mask));
                    continue;
                }
                for (std::uint32_t m = mask; m != 0 && counts_[a] < cap_; m &= m - 1) {
                    const index_t j = kd_search<D>::lowest_bit(m);
                    list(a, other.first + j);
                }
                continue;
            }
            // A bucket of equal points: one distance serves them all.
            const double d2 = s_.squared(q, t_.point(other.first));
            if (!(d2 <= r2_)) continue;
            if (listed_ == nullptr || counts_[a] + other.count >= cap_) add(a, whole(node));
            else for (index_t r = other.first; r < other.first + other.count; ++r) list(a, r);
        }
        s_.charge(done);
    }

private:
    static constexpr bool weighted = std::is_same<Tally, double>::value;

    const double* point(index_t a) const { return xs_ + static_cast<std::size_t>(a) * static_cast<std::size_t>(s_.d()); }

    // What the positions of `mask` in the bucket from `first`, or all
    // those under `node`, add.
    Tally masked(index_t first, std::uint32_t mask) const {
        if constexpr (weighted) {
            double sum = 0.0;
            for (; mask != 0; mask &= mask - 1) sum += weight_[first + kd_search<D>::lowest_bit(mask)];
            return sum;
        } else {
            (void)first;
            return static_cast<index_t>(__builtin_popcount(mask));
        }
    }
    Tally whole(index_t node) const {
        if constexpr (weighted) return node_weight_[node];
        else return t_.nodes[static_cast<std::size_t>(node)].count;
    }

    // Whether every position under `node` is within r2 of every point.
    bool covers(index_t node) const {
        return box_box_max_distance<D>(s_.box(node), s_.box(node) + s_.d(), box_, box_ + s_.d(), s_.d()) <= r2_;
    }
    void add(index_t a, Tally found) {
        if (found == 0) return;
        const Tally before = counts_[a];
        if constexpr (weighted) counts_[a] = before + found;
        else counts_[a] = static_cast<index_t>(std::min<int64_t>(int64_t{before} + found, cap_));
        if (before < cap_ && counts_[a] >= cap_) --open_;
    }
    // One position counted and, below the cap, listed.
    void list(index_t a, index_t r) {
        const index_t at = static_cast<index_t>(counts_[a]);
        if (at + 1 < cap_) listed_[static_cast<std::size_t>(a) * static_cast<std::size_t>(cap_ - 1) + static_cast<std::size_t>(at)] = r;
        add(a, 1);
    }
    void add_all(index_t node) {
        const kd_node& other = t_.nodes[static_cast<std::size_t>(node)];
        for (index_t a = 0; a < count_; ++a) {
            if (counts_[a] >= cap_) continue;
            if (listed_ == nullptr || counts_[a] + other.count >= cap_) {
                add(a, whole(node));
                continue;
            }
            for (index_t r = other.first; r < other.first + other.count; ++r) list(a, r);
        }
    }

    kd_search<D>& s_;
    const kd_tree& t_;
    const double* xs_;
    const index_t count_;
    const double* box_;
    const double r2_;
    const Tally cap_;
    Tally* counts_;
    index_t* listed_;
    const double* weight_;
    const double* node_weight_;
    index_t open_ = 0;
};
