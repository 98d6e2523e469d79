// SPDX-License-Identifier: MIT
#include "kdtree/tree.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/distance.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// From this many points on, the kd-tree grows on two threads.
constexpr index_t parallel_min = 1 << 16;

void fit_boxes(kd_tree& t, interrupt& stop) {
    const size_t dims = static_cast<size_t>(t.d);
    t.boxes.resize(2 * dims * t.nodes.size());
    poll_counter polls;
    for (size_t k = t.nodes.size(); k-- > 0;) {
        polls.add(stop);
        const kd_node& node = t.nodes[k];
        double* low = t.boxes.data() + 2 * k * dims;
        double* high = low + dims;
        if (node.right < 0) {
            std::memcpy(low, t.point(node.first), dims * sizeof(double));
            std::memcpy(high, t.point(node.first), dims * sizeof(double));
            for (index_t p = node.first + 1; p < node.first + node.count; ++p) {
                const double* x = t.point(p);
                for (size_t j = 0; j < dims; ++j) {
                    low[j] = std::min(low[j], x[j]);
                    high[j] = std::max(high[j], x[j]);
                }
            }
        } else {
            const double* a = t.low(static_cast<index_t>(k + 1));
            const double* b = t.low(node.right);
            for (size_t j = 0; j < dims; ++j) {
                low[j] = std::min(a[j], b[j]);
                high[j] = std::max(a[dims + j], b[dims + j]);
            }
        }
    }
}

// Puts the positions first .. first + count in ascending order of their
// ids, points along; in a bucket of equal points only the ids move, since
// equal rows differ at most in the signs of zeros, which no distance sees.
void sort_bucket(kd_tree& t, index_t first, index_t count, std::vector<std::pair<index_t, index_t>>& order,
                 std::vector<double>& spare) {
    index_t* ids = t.ids.data() + first;
    if (std::is_sorted(ids, ids + count)) return;
    if (count > t.bucket) {
        std::sort(ids, ids + count);
        return;
    }
    const auto dims = static_cast<size_t>(t.d);
    order.clear();
    for (index_t i = 0; i < count; ++i) order.emplace_back(ids[i], i);
    std::sort(order.begin(), order.end());
    double* points = t.points.data() + static_cast<size_t>(first) * dims;
    spare.assign(points, points + static_cast<size_t>(count) * dims);
    for (index_t i = 0; i < count; ++i) {
        ids[i] = order[static_cast<size_t>(i)].first;
        std::memcpy(points + static_cast<size_t>(i) * dims, spare.data() + static_cast<size_t>(order[static_cast<size_t>(i)].second) * dims,
                    dims * sizeof(double));
    }
}

// Ties between equal distances go to the smaller id, so a node as far as
// the best candidate so far can still hold a better one only below that
// candidate's id: the least id under each node tells.
void mark_least(kd_tree& t, interrupt& stop) {
    t.least.resize(t.nodes.size());
    poll_counter polls;
    for (size_t k = t.nodes.size(); k-- > 0;) {
        polls.add(stop);
        const kd_node& node = t.nodes[k];
        t.least[k] = node.right < 0 ? t.ids[static_cast<size_t>(node.first)]
                                    : std::min(t.least[k + 1], t.least[static_cast<size_t>(node.right)]);
    }
}

// Moves the positions first .. first + count of t (points and ids) whose
// coordinate `cut` is below `middle` (or at it, with `at_middle`) before
// the others, and returns how many they are. Each position is written to
// the next free place at its side's end of a scratch copy, chosen without
// a branch: a side taken by comparison would be mispredicted about half
// the time. The order within each side is of no account: the tree is
// grown from sets, and buckets are sorted by id.
template <int D>
index_t partition(kd_tree& t, index_t first, index_t count, size_t cut, double middle, bool at_middle,
                  raw_array<double>& rows, raw_array<index_t>& ids) {
    const auto dims = static_cast<size_t>(dimension<D>(t.d));
    const auto size = static_cast<size_t>(count);
    if (rows.size() < size * dims) rows.resize(size * dims);
    if (ids.size() < size) ids.resize(size);
    double* points = t.points.data() + static_cast<size_t>(first) * dims;
    index_t* own_ids = t.ids.data() + first;
    size_t low = 0;
    size_t high = size - 1;
    for (size_t i = 0; i < size; ++i) {
        const double* row = points + i * dims;
        const double v = row[cut];
        const bool goes_low = (v < middle) | (at_middle & (v == middle));
        const size_t to = goes_low ? low : high;
        for (size_t c = 0; c < dims; ++c) rows[to * dims + c] = row[c];
        ids[to] = own_ids[i];
        low += goes_low;
        high -= !goes_low;
    }
    std::memcpy(points, rows.data(), size * dims * sizeof(double));
    std::memcpy(own_ids, ids.data(), size * sizeof(index_t));
    return static_cast<index_t>(low);
}

// Grows the subtree of positions first .. first + count of t (points and
// ids in place) into `nodes` and `boxes`, by the fair split rule cut off at
// buckets: a set of more than t.bucket points is cut across the longest
// side of its bounding box, through the middle. Sets come off a stack, left
// ones first, so that nodes land in preorder; positions of nodes count from
// the subtree's root. With `root_only`, stops after the root, whose `right`
// then holds the size of its left set. More than t.bucket equal points make
// one bucket.
void grow(kd_tree& t, index_t first, index_t count, raw_array<kd_node>& nodes, raw_array<double>& boxes,
          bool root_only, work_budget& budget, interrupt& stop) {
    const size_t dims = static_cast<size_t>(t.d);
    struct task {
        index_t first;
        index_t count;
        index_t parent;  // the node whose right child this set is, or -1
    };
    std::vector<task> tasks{task{first, count, -1}};
    std::vector<double> box(2 * dims);
    std::vector<std::pair<index_t, index_t>> order;
    std::vector<double> spare;
    // The cut's scratch copy, as large as the first set: in mappings of
    // its own, which leave no freed heap behind for the process to keep.
    raw_array<double> cut_rows;
    raw_array<index_t> cut_ids;
    poll_counter polls(&budget);
    while (!tasks.empty()) {
        const task set = tasks.back();
        tasks.pop_back();
        const auto k = static_cast<index_t>(nodes.size());
        if (set.parent >= 0) nodes[static_cast<size_t>(set.parent)].right = k;
        double* low = box.data();
        double* high = low + dims;
        bounding_box(t.point(set.first), set.count, t.d, low, high);
        polls.add(stop, static_cast<int64_t>(set.count) * t.d);
        boxes.resize(boxes.size() + 2 * dims);
        std::memcpy(boxes.data() + boxes.size() - 2 * dims, box.data(), 2 * dims * sizeof(double));
        const fair_cut fair = cut_of(low, high, t.d);
        const auto cut = static_cast<size_t>(fair.dim);
        if (set.count <= t.bucket || !(high[cut] > low[cut])) {
            sort_bucket(t, set.first, set.count, order, spare);
            nodes.push_back(kd_node{set.first, set.count, -1, -1});
            if (root_only) return;
            continue;
        }
        // Points below the middle go left; if none is (the middle rounds
        // to the low end), those at the middle go too.
        const double middle = fair.middle;
        const bool at_middle_left = !(middle > low[cut]);
        const index_t left = with_dimension(t.d, [&](auto dim) {
            return partition<decltype(dim)::value>(t, set.first, set.count, cut, middle, at_middle_left, cut_rows, cut_ids);
        });
        const index_t a = set.first + left;
        assert(left > 0 && left < set.count);
        nodes.push_back(kd_node{set.first, set.count, root_only ? left : 0, -1});
        if (root_only) return;
        tasks.push_back(task{a, set.count - left, k});
        tasks.push_back(task{set.first, left, -1});
    }
}

}  // namespace

kd_tree cut_split_tree(const split_tree& tree, interrupt& stop) {
    kd_tree t;
    t.m = tree.n;
    t.d = tree.d;
    t.bucket = tuning_for(tree.d).bucket;
    const auto nodes = static_cast<index_t>(tree.node_count());
    // The tree keeps its points in leaf order, which is the query tree's.
    assert(tree.points.size() == static_cast<size_t>(tree.n) * static_cast<size_t>(tree.d));
    t.points.resize(tree.points.size());
    std::memcpy(t.points.data(), tree.points.data(), t.points.size() * sizeof(double));
    t.ids.resize(static_cast<size_t>(tree.n));
    std::memcpy(t.ids.data(), tree.order.data(), t.ids.size() * sizeof(index_t));
    // Preorder walk that skips the inside of small subtrees; an inner node
    // waits on the stack until its right subtree, which comes next once its
    // left subtree is done, gets its position.
    std::vector<std::pair<index_t, index_t>> waiting;  // (query node, split node of its right child)
    t.nodes.reserve(static_cast<size_t>(2 * (tree.n / t.bucket + 1)));
    poll_counter polls;
    for (index_t q = 0; q < nodes;) {
        polls.add(stop);
        const split_node& node = tree.node(q);
        const auto k = static_cast<index_t>(t.nodes.size());
        if (!waiting.empty() && waiting.back().second == q) {
            t.nodes[static_cast<size_t>(waiting.back().first)].right = k;
            waiting.pop_back();
        }
        if (node.size <= t.bucket) {
            t.nodes.push_back(kd_node{node.first_leaf, node.size, -1, -1});
            q += 2 * node.size - 1;
        } else {
            t.nodes.push_back(kd_node{node.first_leaf, node.size, 0, -1});
            waiting.emplace_back(k, node.right);
            q += 1;
        }
    }
    assert(waiting.empty());
    std::vector<std::pair<index_t, index_t>> order;
    std::vector<double> spare;
    for (size_t k = 0; k < t.nodes.size(); ++k) {
        polls.add(stop);
        if (t.nodes[k].right < 0) sort_bucket(t, t.nodes[k].first, t.nodes[k].count, order, spare);
    }
    fit_boxes(t, stop);
    mark_least(t, stop);
    return t;
}

// The points of a query tree yet to grow, ids as indices.
kd_tree unsorted_points(const double* x, index_t n, int32_t d) {
    kd_tree t;
    t.m = n;
    t.d = d;
    t.bucket = tuning_for(d).bucket;
    t.points.resize(static_cast<size_t>(n) * static_cast<size_t>(d));
    std::memcpy(t.points.data(), x, t.points.size() * sizeof(double));
    t.ids.resize(static_cast<size_t>(n));
    for (index_t i = 0; i < n; ++i) t.ids[static_cast<size_t>(i)] = i;
    return t;
}

void transpose_buckets(kd_tree& t, interrupt& stop) {
    const auto dims = static_cast<size_t>(t.d);
    t.columns.resize(t.points.size() + 1);
    t.columns[t.points.size()] = 0.0;
    poll_counter polls;
    for (size_t k = 0; k < t.nodes.size(); ++k) {
        polls.add(stop);
        const kd_node& node = t.nodes[k];
        if (node.right >= 0) continue;
        const auto count = static_cast<size_t>(node.count);
        const double* rows = t.point(node.first);
        double* columns = t.columns.data() + static_cast<size_t>(node.first) * dims;
        for (size_t j = 0; j < count; ++j)
            for (size_t c = 0; c < dims; ++c) columns[c * count + j] = rows[j * dims + c];
    }
}

// The query tree over those points (see grow), the root's two subtrees on
// two threads when there are workers for it.
void grow_tree(kd_tree& t, int workers, work_budget& budget, interrupt& stop) {
    const index_t n = t.m;
    const bool split = workers > 1 && n >= parallel_min;
    grow(t, 0, n, t.nodes, t.boxes, split, budget, stop);
    if (!split || t.nodes[0].right < 0) {
        mark_least(t, stop);
        return;
    }
    const index_t left = t.nodes[0].right;
    raw_array<kd_node> nodes[2];
    raw_array<double> boxes[2];
    // The root's two halves, on two of the workers.
    parallel_for(2, workers, 1, stop, [&](int, size_t half, size_t) {
        if (half == 0) grow(t, 0, left, nodes[0], boxes[0], false, budget, stop);
        else grow(t, left, n - left, nodes[1], boxes[1], false, budget, stop);
    });
    for (int w = 0; w < 2; ++w) {
        const auto offset = static_cast<index_t>(t.nodes.size());
        if (w == 1) t.nodes[0].right = offset;
        for (kd_node node : nodes[w]) {
            if (node.right >= 0) node.right += offset;
            t.nodes.push_back(node);
        }
        const size_t before = t.boxes.size();
        t.boxes.resize(before + boxes[w].size());
        std::memcpy(t.boxes.data() + before, boxes[w].data(), boxes[w].size() * sizeof(double));
    }
    mark_least(t, stop);
}