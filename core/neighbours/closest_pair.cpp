// SPDX-License-Identifier: MIT
#include "neighbours/closest_pair.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "kernels/distance.h"
#include "mst/query_tree.h"
#include "mst/dense.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Nodes a worker takes at a time.
constexpr size_t chunk_size = 256;

// A pair of ids i < j at squared distance d2; none yet at first.
struct pair_key {
    double d2 = std::numeric_limits<double>::infinity();
    index_t i = no_id;
    index_t j = no_id;

    bool beaten_by(double v, index_t a, index_t b) const { return v < d2 || (v == d2 && (a < i || (a == i && b < j))); }
    // Whether a pair at squared distance at least `low`, its smaller id at
    // least `least`, may come before this one.
    bool may_lose_to(double low, index_t least) const { return low < d2 || (low == d2 && least <= i); }
};

// Every bucket pairs its points among themselves, then walks the tree for
// the buckets after it (in leaf order) that may hold a point nearer to one
// of its own than the best pair so far, pruned by box-to-box distances.
// Workers share the best pair, so that the limit is small from the start:
// the walk then mostly goes down to the bucket's neighbours and stops.
// Whatever the order, the least pair under the total order is found, so the
// result does not depend on the workers.
template <int D>
class pair_search {
public:
    pair_search(const query_tree& t, work_budget& budget, interrupt& stop) : t_(t), budget_(budget), stop_(stop) {}

    pair_key run(int workers) {
        parallel_for(t_.nodes.size(), workers, chunk_size, stop_, [&](int, size_t from, size_t to) {
            worker w;
            for (size_t k = from; k < to; ++k) {
                if (t_.nodes[k].right >= 0) continue;
                take_shared(w.best);
                bucket(static_cast<index_t>(k), w);
                offer_shared(w.best);
            }
        });
        return shared_;
    }

private:
    struct entry {
        index_t node;
        double gap;
    };

    struct worker {
        pair_key best;
        int64_t work = 0;
        std::vector<entry> stack = std::vector<entry>(64);
    };

    void take_shared(pair_key& best) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (best.beaten_by(shared_.d2, shared_.i, shared_.j)) best = shared_;
    }

    void offer_shared(const pair_key& best) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shared_.beaten_by(best.d2, best.i, best.j)) shared_ = best;
    }

    void charge(worker& w, int64_t distances) {
        w.work += distances * t_.d;
        if (w.work < poll_interval) return;
        stop_.poll();
        budget_.spend(w.work);
        w.work = 0;
    }

    void offer(worker& w, double d2, index_t a, index_t b) {
        const index_t i = std::min(a, b), j = std::max(a, b);
        if (w.best.beaten_by(d2, i, j)) w.best = pair_key{d2, i, j};
    }

    double squared(index_t a, const double* q) const { return squared_distance<D>(t_.point(a), q, t_.d); }

    // The pairs of bucket `leaf` among themselves, then with the points of
    // the buckets after it. A bucket of more than t.bucket points holds
    // equal points: its first two (ids ascend) are its least pair.
    void bucket(index_t leaf, worker& w) {
        const kd_node* nodes = t_.nodes.data();
        const index_t* ids = t_.ids.data();
        const index_t* least = t_.least.data();
        const kd_node& mine = nodes[leaf];
        const index_t end = mine.first + mine.count;
        if (mine.count > t_.bucket) {
            offer(w, 0.0, ids[mine.first], ids[mine.first + 1]);
        } else {
            for (index_t a = mine.first; a < end; ++a)
                for (index_t b = a + 1; b < end; ++b) offer(w, squared(b, t_.point(a)), ids[a], ids[b]);
            charge(w, int64_t{mine.count} * (mine.count - 1) / 2);
        }
        const double* box = t_.low(leaf);
        std::size_t top = 0;
        w.stack[top++] = {0, 0.0};
        while (top > 0) {
            const entry e = w.stack[--top];
            if (e.node == leaf || !w.best.may_lose_to(e.gap, std::min(least[leaf], least[e.node]))) continue;
            const kd_node& node = nodes[e.node];
            if (node.right < 0) {
                scan(leaf, e.node, w);
                continue;
            }
            index_t near = e.node + 1;
            index_t far = node.right;
            double near_gap = gap(near, box);
            double far_gap = gap(far, box);
            charge(w, 2);
            if (far_gap < near_gap) {
                std::swap(near, far);
                std::swap(near_gap, far_gap);
            }
            if (w.stack.size() < top + 2) w.stack.resize(2 * w.stack.size());
            // Only what lies after the bucket: its pairs with earlier
            // points were taken by the buckets there.
            for (const auto& [child, child_gap] : {entry{far, far_gap}, entry{near, near_gap}})
                if (nodes[child].first + nodes[child].count > end &&
                    w.best.may_lose_to(child_gap, std::min(least[leaf], least[child])))
                    w.stack[top++] = {child, child_gap};
        }
    }

    // The pairs of bucket `leaf`'s points with those of bucket `other`.
    void scan(index_t leaf, index_t other, worker& w) {
        const kd_node& mine = t_.nodes[static_cast<size_t>(leaf)];
        const kd_node& theirs = t_.nodes[static_cast<size_t>(other)];
        const index_t* ids = t_.ids.data();
        int64_t done = mine.count;
        for (index_t a = mine.first; a < mine.first + mine.count; ++a) {
            const double* q = t_.point(a);
            const double low = box_point_distance<D>(t_.low(other), t_.low(other) + t_.d, q, t_.d);
            if (!w.best.may_lose_to(low, std::min(ids[a], t_.least[static_cast<size_t>(other)]))) continue;
            done += theirs.count;
            for (index_t r = theirs.first; r < theirs.first + theirs.count; ++r) offer(w, squared(r, q), ids[a], ids[r]);
        }
        charge(w, done);
    }

    double gap(index_t k, const double* other) const {
        return box_box_distance<D>(t_.low(k), t_.low(k) + t_.d, other, other + t_.d, t_.d);
    }

    const query_tree& t_;
    work_budget& budget_;
    interrupt& stop_;
    std::mutex mutex_;
    pair_key shared_;
};

}  // namespace

point_pair closest_pair(const double* x, index_t n, int32_t d, int workers, interrupt& stop) {
    check_coordinates(x, n, d, stop);
    work_budget budget;
    budget.limit = tree_limit(n, static_cast<double>(n) * static_cast<double>(n - 1) / 2, d);
    try {
        query_tree t = unsorted_points(x, n, d);
        grow_tree(t, workers, budget, stop);
        const pair_key best = with_dimension(d, [&](auto dim) {
            return pair_search<decltype(dim)::value>(t, budget, stop).run(workers);
        });
        return point_pair{best.i, best.j, std::sqrt(best.d2)};
    } catch (const over_budget&) {
    }
    index_t i = -1, j = -1;
    double d2 = 0.0;
    dense_closest(x, n, d, workers, i, j, d2, stop);
    return point_pair{i, j, std::sqrt(d2)};
}
