// SPDX-License-Identifier: MIT
// The fair split tree's builder, shared by its two sources: split_tree.cpp
// (the driver and the rounds that partition) and split_lists.cpp (the
// rounds on sorted lists). Nothing here is used outside them. The builder
// owns its working arrays and writes the tree it was given.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "parallel/work_pool.h"
#include "wspd/split_tree.h"

namespace split_build {

using std::size_t;

// A position or count as an array index; positions are never negative.
constexpr size_t at(index_t i) { return static_cast<size_t>(i); }

// How one call of the construction cuts its set (a range of positions of
// the working arrays) in rounds until at most half of it remains, each
// round peeling one side of a cut off as a new set:
// - By partitioning (partition_rounds): a round counts the points on either
//   side of the cut, then moves the peeled ones to the top of the range and
//   computes both parts' boxes. Two passes over what remains, per round.
// - On sorted lists (peel_on_lists): when a round of a set of sorted_min
//   points or more would peel under 1/skew_ratio of it, partitioning could
//   cost a pass per point peeled; the call then goes on with one doubly
//   linked list per active dimension, ascending, reads each round's box
//   from the lists' ends and unlinks only what the round peels. At its end
//   it deals the points out to the new sets in list order, so that every
//   set it makes is presorted.
// - A presorted set has its positions stored ascending in every active
//   dimension in builder::sorted_, and knows no box: its call reads the box
//   from those ends and walks at most count / skew_ratio steps in from both
//   ends of the cut's dimension. A skewed first cut keeps it on lists (built
//   from sorted_ without sorting); otherwise it goes back to partitioning,
//   and the sets it makes are no longer presorted.
struct build_task {
    index_t lo;
    index_t count;
    index_t node;  // the subtree's root
    bool presorted;
};

// A set handed to another worker, with its box: low[0..d), then high[0..d)
// (unused for a presorted set).
struct shared_set {
    build_task task;
    std::vector<double> box;
};

constexpr index_t skew_ratio = 8;
constexpr index_t sorted_min = 256;
// Sets from this size on may go to another worker.
constexpr index_t shared_min = 16384;

// A point of a set (numbered from the set's start) with the key of one of
// its coordinates, for sorting.
struct keyed_point {
    uint64_t key;
    index_t u;
};

// One doubly linked list per active dimension a over the m points of a set,
// numbered u = position - lo: point_at[a*m + q] is the point at place q of
// list a, place_of[a*m + u] the place of point u there; next and prev link
// the places still in the list (-1 past an end), head and tail its ends.
struct sorted_lists {
    size_t m = 0;
    raw_array<index_t> point_at, place_of, next, prev;
    std::vector<index_t> head, tail;
};

// A set peeled by a round on sorted lists, before its points have moved.
struct peeled_set {
    index_t lo;
    index_t count;
    index_t node;
};

// What one worker reuses from set to set: its stack of sets with their
// boxes (2d values each), the box being cut and the peeled part's, and the
// scratch arrays of the rounds on sorted lists.
struct workspace {
    explicit workspace(size_t dims) : box(2 * dims), peeled_box(2 * dims) {}
    std::vector<build_task> stack;
    std::vector<double> boxes;
    std::vector<double> box;
    std::vector<double> peeled_box;
    sorted_lists lists;
    std::vector<peeled_set> peeled;
    raw_array<index_t> group, moved, ids;
    raw_array<keyed_point> keyed, keyed_spare;
    raw_array<double> rows;
    poll_counter polls;  // points visited
};

class builder {
public:
    builder(raw_array<double>&& x, index_t n, int32_t d, int workers, interrupt& stop, split_tree& tree);

    void run();

    // The working values, now in leaf order, for the tree to keep.
    raw_array<double> take_points() { return std::move(xs_); }

    // The working values back in input order. Sets are split in place, and
    // every worker stops between two sets, so that positions and indices
    // always move together.
    void give_back(raw_array<double>& x);

private:
    double& xs(index_t pos, int32_t k) { return xs_[at(pos) * dims_ + at(k)]; }
    index_t& sorted(int32_t k, index_t pos) {
        return sorted_[at(k) * at(n_) + at(pos)];
    }

    // Builds the subtree of a set taken from the pool and of every set made
    // from it, handing large ones over while some worker waits.
    void build_shared(shared_set&& set, workspace& ws);

    void hand_over(workspace& ws, size_t first_child);

    void push(workspace& ws, const build_task& task, const double* box) {
        ws.stack.push_back(task);
        ws.boxes.insert(ws.boxes.end(), box, box + 2 * dims_);
    }

    // The box of all points, in the pass that also turns every -0.0 into
    // 0.0 (adding 0.0 leaves other values as they are): boxes then do not
    // depend on which of two equal zeros a scan meets first, and neither
    // does the sign of a zero centre.
    void bounding_box(double* box);

    void make_leaf(index_t lo, index_t node);

    // An inner node over positions lo .. lo + size with the given box; its
    // children are set by the caller.
    void make_node(index_t node, index_t lo, index_t size, const double* box);

    // The round node's children: the next round (or the remainder) at
    // node + 1, the k points peeled after the rest - k that stay.
    index_t link_round(index_t node, index_t rest, index_t k);

    // The cut of a set with this box: the longest side (the first of equal
    // ones) and its middle.
    void choose_cut(const double* box, int32_t* dim, double* mid) const;

    // Which end of the cut a round peels, with L points at or below mid
    // and H at or above it: the low end with L when L <= H, else the high
    // end with H. Points on mid go with the peeled end.
    static void choose_side(index_t at_or_below, index_t at_or_above, index_t count, bool* low_end, index_t* k) {
        *low_end = at_or_below <= at_or_above;
        *k = *low_end ? at_or_below : at_or_above;
        if (*k < 1 || *k >= count) throw coincident_points();
    }

    // Whether peeling k of `rest` points is skewed: k < rest / skew_ratio,
    // without a product that could overflow.
    static bool skewed(index_t k, index_t rest) { return k <= (rest - 1) / skew_ratio; }

    // One call of the construction over a set (see the comment at the top).
    void build_set(const build_task& task, workspace& ws);

    // The rounds of a call by partitioning. The round nodes chain through
    // `left`; round i's right child is the set it peels, placed at the top
    // of the round's positions, so that the leaf order (left subtree first)
    // is the positions' order.
    void partition_rounds(const build_task& task, workspace& ws);

    // Whether the first cut of a presorted set peels under 1/skew_ratio of
    // it: the walk of both ends of the list of the cut's dimension.
    bool presorted_cut_is_skewed(index_t lo, index_t count, const double* box);

    // Moves the k points of positions lo .. lo + count on the peeled side of
    // mid to the top of that range, and writes the boxes of both parts (the
    // rest's into `box`).
    void partition(index_t lo, index_t count, index_t k, int32_t dim, double mid, bool low_end, double* box,
                   double* peeled_box);

    void swap_rows(index_t a, index_t b) {
        double* ra = &xs(a, 0);
        double* rb = &xs(b, 0);
        for (size_t t = 0; t < dims_; ++t) std::swap(ra[t], rb[t]);
        std::swap(idx_[at(a)], idx_[at(b)]);
    }

    // The rounds of a call on sorted lists, from the set at positions
    // lo .. lo + count and its node on, while more than `half` points remain
    // (see the comment at the top).
    void peel_on_lists(index_t lo, index_t count, index_t half, index_t node, bool presorted, workspace& ws);

    // The coordinate of the point at place q of list a.
    double list_value(const sorted_lists& lists, index_t lo, size_t a, index_t q) {
        return xs(lo + lists.point_at[a * lists.m + at(q)], active_dims_[a]);
    }

    // The lists of positions lo .. lo + count: from sorted_ for a presorted
    // set, else by sorting each active dimension; all places linked.
    void open_lists(index_t lo, index_t count, bool presorted, workspace& ws);

    // The number of points a round peels, walking in from both ends of
    // list a until one end passes mid: the low end if its walk passes first
    // (*low_end), else the high end; points on mid go with the peeled end.
    index_t count_on_list(const sorted_lists& lists, index_t lo, size_t a, double mid, index_t rest, bool* low_end);

    // Unlinks the k points at the peeled end of list a from every list and
    // marks them as peeled by `round`.
    void unlink_peeled(workspace& ws, size_t a, index_t k, bool low_end, index_t round);

    // The end of a call on sorted lists. The remainder keeps positions
    // lo .. lo + rest, the set of round i the ones given in ws.peeled.
    // Points take their new positions in the order of the first list, and
    // every list is dealt out in its own order into sorted_, so that each
    // new set is presorted.
    void deal_out(index_t lo, workspace& ws);

    const index_t n_;
    const int32_t d_;
    const size_t dims_;
    const int workers_;
    interrupt& stop_;
    split_tree& tree_;
    work_pool<shared_set>* pool_ = nullptr;
    // Working arrays by position: the points' coordinates and indices,
    // permuted as sets are cut so that every set is a range of positions.
    raw_array<double> xs_;
    raw_array<index_t> idx_;
    // For a presorted set at lo .. lo + count: sorted(k, lo .. lo + count)
    // are its positions ascending in coordinate k, for each k in
    // active_dims_.
    raw_array<index_t> sorted_;
    // The dimensions in which the points differ at all (active_index_ gives
    // a dimension's place among them, -1 for the others), and the box of all
    // points: in the other dimensions every set's box is the same, and
    // sorted lists are only kept for the active ones (points on a line in
    // space, say).
    std::vector<int32_t> active_dims_;
    std::vector<int32_t> active_index_;
    std::vector<double> constant_box_;
};

}  // namespace split_build
