// SPDX-License-Identifier: MIT
#include "wspd/split_tree.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels/checks.h"
#include "kernels/distance.h"
#include "wspd/split_builder.h"

namespace split_build {

// Takes over the n * d input values as the working copy xs_, whose rows the build reorders. It
// sizes the tree's arrays for 2n - 1 node records and n leaf positions before any worker writes
// into them.
builder::builder(raw_array<double>&& x, index_t n, int32_t d, int workers, interrupt& stop, split_tree& tree)
    : n_(n), d_(d), dims_(at(d)), workers_(workers), stop_(stop), tree_(tree),
      xs_(std::move(x)) {
    assert(xs_.size() == at(n) * dims_);
    // idx_ starts as the identity. give_back and make_leaf read idx_[p] as the input row now held
    // in working row p.
    idx_.resize(at(n));
    for (index_t i = 0; i < n; ++i) idx_[at(i)] = i;
    tree.records.resize(tree.node_count() * tree.node_stride());
    tree.order.resize(at(n));
    // Address space only: pages are touched by the sets that use them.
    sorted_.resize(dims_ * at(n));
}

// Finds the box of all points, then runs the root task through the pool: node 0 over rows [0, n),
// not presorted. A dimension whose low equals its high over all points is left out of
// active_dims_. Wherever a box is read off sorted lists, that dimension's side is copied from
// constant_box_.
void builder::run() {
    std::vector<double> box(2 * dims_);
    bounding_box(box.data());
    constant_box_ = box;
    active_index_.assign(dims_, -1);
    for (int32_t k = 0; k < d_; ++k) {
        if (box[dims_ + at(k)] > box[at(k)]) {
            active_index_[at(k)] = static_cast<int32_t>(active_dims_.size());
            active_dims_.push_back(k);
        }
    }
    // Allows one worker for each shared_min points, plus one, capped by workers_. With n below
    // shared_min the pool has a single worker.
    work_pool<shared_set> pool(std::min(workers_, 1 + n_ / shared_min), stop_);
    pool_ = &pool;
    pool.run(shared_set{build_task{0, n_, 0, false}, std::move(box)}, [this] {
        return [this, ws = workspace(dims_)](shared_set&& set) mutable { build_shared(std::move(set), ws); };
    });
}

void builder::give_back(raw_array<double>& x) {
    x.resize(xs_.size());
    for (size_t p = 0; p < idx_.size(); ++p)
        std::memcpy(&x[at(idx_[p]) * dims_], &xs_[p * dims_], dims_ * sizeof(double));
}

// Works depth first through a stack of tasks. ws.boxes holds 2 * dims_ values per task in the same
// order, so its last 2 * dims_ values belong to the task on top.
void builder::build_shared(shared_set&& set, workspace& ws) {
    ws.stack.assign(1, set.task);
    ws.boxes = std::move(set.box);
    ws.boxes.resize(2 * dims_);
    while (!ws.stack.empty()) {
        const build_task task = ws.stack.back();
        ws.stack.pop_back();
        std::copy(ws.boxes.end() - static_cast<std::ptrdiff_t>(2 * dims_), ws.boxes.end(), ws.box.begin());
        ws.boxes.resize(ws.boxes.size() - 2 * dims_);
        if (pool_->failed()) return;
        // Children that build_set pushes sit from first_child on, and only they are offered to
        // idle workers.
        const size_t first_child = ws.stack.size();
        build_set(task, ws);
        if (workers_ > 1) hand_over(ws, first_child);
    }
}

// While a worker waits, moves each new task of at least shared_min points to the pool, together
// with its box. i stays put after an erase because the next task has shifted into it. Erasing from
// both stacks keeps tasks and boxes aligned.
void builder::hand_over(workspace& ws, size_t first_child) {
    for (size_t i = first_child; i < ws.stack.size();) {
        if (ws.stack[i].count < shared_min || pool_->waiting() == 0) {
            ++i;
            continue;
        }
        const auto at = ws.boxes.begin() + static_cast<std::ptrdiff_t>(i * 2 * dims_);
        shared_set set{ws.stack[i], std::vector<double>(at, at + static_cast<std::ptrdiff_t>(2 * dims_))};
        ws.stack.erase(ws.stack.begin() + static_cast<std::ptrdiff_t>(i));
        ws.boxes.erase(at, at + static_cast<std::ptrdiff_t>(2 * dims_));
        pool_->hand_over(std::move(set));
    }
}

void builder::bounding_box(double* box) {
    double* low = box;
    double* high = box + dims_;
    // Adding 0.0 turns -0.0 into 0.0. Through row[k] += 0.0 this also happens in the working rows,
    // so centres, points and give_back never hold -0.0.
    for (size_t k = 0; k < dims_; ++k) low[k] = high[k] = xs_[k] + 0.0;
    for (index_t p = 0; p < n_; ++p) {
        double* row = &xs(p, 0);
        for (size_t k = 0; k < dims_; ++k) {
            row[k] += 0.0;
            if (row[k] < low[k]) low[k] = row[k];
            if (row[k] > high[k]) high[k] = row[k];
        }
    }
}

void builder::make_leaf(index_t lo, index_t node) {
    tree_.node(node) = split_node{0.0, -1, -1, lo, 1};
    std::memcpy(tree_.center(node), &xs(lo, 0), dims_ * sizeof(double));
    tree_.order[at(lo)] = idx_[at(lo)];
}

// The centre is the box's middle and the radius is half its diagonal. For example, the box [0, 2]
// x [0, 4] gives centre (1, 2) and radius sqrt(1 + 4).
void builder::make_node(index_t node, index_t lo, index_t size, const double* box) {
    double* center = tree_.center(node);
    double sum = 0.0;
    for (size_t k = 0; k < dims_; ++k) {
        const double low = box[k];
        const double high = box[dims_ + k];
        center[k] = (low + high) * 0.5;
        const double h = (high - low) * 0.5;
        sum = sum + h * h;
    }
    tree_.node(node) = split_node{std::sqrt(sum), -1, -1, lo, size};
}

index_t builder::link_round(index_t node, index_t rest, index_t k) {
    // The left subtree holds the rest - k remaining points, which take 2(rest - k) - 1 nodes. For
    // example, node 0 with rest 8 and k 3 gives left 1 and right 10.
    const index_t right = node + 2 * (rest - k);
    tree_.node(node).left = node + 1;
    tree_.node(node).right = right;
    return right;
}

void builder::choose_cut(const double* box, int32_t* dim, double* mid) const {
    const fair_cut cut = cut_of(box, box + dims_, d_);
    *dim = cut.dim;
    *mid = cut.middle;
}

void builder::build_set(const build_task& task, workspace& ws) {
    if (task.count == 1) {
        make_leaf(task.lo, task.node);
        return;
    }
    // A presorted set reads its box off the sorted lists: the first and last point in each active
    // dimension's order give that side.
    if (task.presorted) {
        double* box = ws.box.data();
        std::copy(constant_box_.begin(), constant_box_.end(), box);
        for (const int32_t k : active_dims_) {
            box[k] = xs(sorted(k, task.lo), k);
            box[d_ + k] = xs(sorted(k, task.lo + task.count - 1), k);
        }
        if (task.count >= sorted_min && presorted_cut_is_skewed(task.lo, task.count, box)) {
            peel_on_lists(task.lo, task.count, task.count / 2, task.node, true, ws);
            return;
        }
    }
    partition_rounds(task, ws);
}

// Each round peels k points off one side of a cut until at most half the set remains. For example,
// count 9 gives half 4, so rounds go on while more than 4 points remain. Each round's node has the
// peeled set on its right and the next round on its left.
void builder::partition_rounds(const build_task& task, workspace& ws) {
    const index_t lo = task.lo;
    const index_t half = task.count / 2;
    index_t rest = task.count;
    index_t node = task.node;
    double* box = ws.box.data();
    while (rest > half) {
        ws.polls.add(stop_, rest);
        make_node(node, lo, rest, box);
        int32_t dim = 0;
        double mid = 0.0;
        choose_cut(box, &dim, &mid);
        index_t below = 0;
        index_t above = 0;
        for (index_t p = lo; p < lo + rest; ++p) {
            const double v = xs(p, dim);
            // A point exactly on mid counts on both sides.
            below += v <= mid;
            above += v >= mid;
        }
        bool low_end = false;
        index_t k = 0;
        choose_side(below, above, rest, &low_end, &k);
        if (rest >= sorted_min && skewed(k, rest)) {
            peel_on_lists(lo, rest, half, node, false, ws);
            return;
        }
        // Afterwards the k peeled points occupy rows [lo + rest - k, lo + rest), with their box in
        // peeled_box. box then holds the box of the rows that remain.
        partition(lo, rest, k, dim, mid, low_end, box, ws.peeled_box.data());
        const index_t right = link_round(node, rest, k);
        push(ws, build_task{lo + rest - k, k, right, false}, ws.peeled_box.data());
        rest -= k;
        node += 1;
    }
    push(ws, build_task{lo, rest, node, false}, box);
}

// Looks only at the limit + 1 lowest and highest points in sorted order on the cut dimension. If
// the point at offset c <= limit already lies above mid, at most c points are at or below mid. The
// high side is tested the same way.
bool builder::presorted_cut_is_skewed(index_t lo, index_t count, const double* box) {
    int32_t dim = 0;
    double mid = 0.0;
    choose_cut(box, &dim, &mid);
    // A cut on a dimension with no extent over the whole input cannot split the set.
    if (active_index_[at(dim)] < 0) throw coincident_points();
    const index_t limit = count / skew_ratio;
    for (index_t c = 0; c <= limit; ++c) {
        if (xs(sorted(dim, lo + c), dim) > mid) return true;
        if (mid > xs(sorted(dim, lo + count - 1 - c), dim)) return true;
    }
    return false;
}

// Two indices close in from both ends: i passes over rows that stay and j over rows that are
// peeled, and each pair that is out of place is swapped. Every row enters exactly one of the two
// boxes, which start empty.
void builder::partition(index_t lo, index_t count, index_t k, int32_t dim, double mid, bool low_end, double* box,
                        double* peeled_box) {
    double* rest_low = box;
    double* rest_high = box + dims_;
    double* peel_low = peeled_box;
    double* peel_high = peeled_box + dims_;
    const double inf = std::numeric_limits<double>::infinity();
    for (size_t t = 0; t < dims_; ++t) {
        rest_low[t] = peel_low[t] = inf;
        rest_high[t] = peel_high[t] = -inf;
    }
    auto peeled = [&](index_t p) {
        const double v = xs(p, dim);
        return low_end ? v <= mid : v >= mid;
    };
    auto add = [&](index_t p, double* low, double* high) {
        const double* row = &xs(p, 0);
        for (size_t t = 0; t < dims_; ++t) {
            low[t] = row[t] < low[t] ? row[t] : low[t];
            high[t] = row[t] > high[t] ? row[t] : high[t];
        }
    };
    index_t i = lo;
    index_t j = lo + count - 1;
    for (;;) {
        while (i <= j && !peeled(i)) add(i++, rest_low, rest_high);
        while (i <= j && peeled(j)) add(j--, peel_low, peel_high);
        if (i >= j) break;
        swap_rows(i, j);
        add(i++, rest_low, rest_high);
        add(j--, peel_low, peel_high);
    }
    // k must equal the number of rows the peeled test selects: those at or below mid when low_end
    // is set, otherwise those at or above it.
    assert(i == lo + count - k);
    (void)k;
}

}  // namespace split_build

using split_build::at;
using split_build::builder;

// When coincident_points is thrown, give_back refills x with the values in input order before the
// exception passes on.
split_tree build_split_tree(raw_array<double>& x, index_t n, int32_t d, int workers, interrupt& stop) {
    assert(n >= 1 && n <= max_points && d >= 1 && workers >= 1);
    split_tree tree;
    tree.n = n;
    tree.d = d;
    builder build(std::move(x), n, d, workers, stop, tree);
    try {
        build.run();
    } catch (const coincident_points&) {
        build.give_back(x);
        throw;
    }
    tree.points = build.take_points();
    return tree;
}

// Copies the caller's values so that only the copy is reordered.
split_tree build_split_tree(const double* x, index_t n, int32_t d, int workers, interrupt& stop) {
    raw_array<double> copy(at(n) * at(d));
    std::memcpy(copy.data(), x, copy.size() * sizeof(double));
    return build_split_tree(copy, n, d, workers, stop);
}
