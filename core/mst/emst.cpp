// SPDX-License-Identifier: MIT
#include "mst/emst.h"


#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernels/checks.h"
#include "parallel/run_workers.h"

namespace {

using std::size_t;

// Positions (or nodes) a worker takes at a time.
constexpr int32_t chunk_size = 1024;
// From this many points on, the kd-tree grows on two threads.
constexpr int32_t parallel_min = 1 << 16;
// Points (or nodes) between two polls of the interrupt.
constexpr int32_t poll_every = 4096;
// Work between two polls inside a search, in coordinates visited (one term of
// a distance or of a box's lower bound): about a tenth of a millisecond.
constexpr int64_t poll_work = int64_t{1} << 16;
// An id above every id, for result sets not yet full.
constexpr int32_t no_id = std::numeric_limits<int32_t>::max();

// How the work is cut in d dimensions, as measured on uniform and clustered
// points at n = 1e6. Sets of at most `bucket` points are buckets of the query
// tree: scanning a few points costs less than visiting their boxes. Each
// position lists its `neighbours` nearest positions once, for the rounds to
// take from: more cost more to list in more dimensions, fewer leave more
// searches to the rounds. Up to 4 dimensions the points of a bucket search
// together, pruned by their common box; from 5 on, that box is so much wider
// than the points' neighbourhoods that each point searches alone.
struct tuning {
    int32_t bucket;
    int32_t neighbours;
    bool alone;
};

tuning tuning_for(int32_t d) {
    if (d <= 2) return tuning{16, 8, false};
    if (d <= 4) return tuning{32, 6, false};
    return tuning{32, 5, true};
}

// Thrown where the work on a tree has exceeded its budget.
struct over_budget : std::exception {
    const char* what() const noexcept override { return "over budget"; }
};

// The work the tree's construction and searches may do, in coordinates
// visited (one term of a distance or of a box's bound), and what they have
// done; shared by the threads of a call, which add to it every poll_work.
struct work_budget {
    std::atomic<int64_t> spent{0};
    int64_t limit = std::numeric_limits<int64_t>::max();

    void spend(int64_t work) {
        if (spent.fetch_add(work, std::memory_order_relaxed) + work > limit) throw over_budget();
    }
};

// ---------------------------------------------------------------- query tree

struct kd_node {
    int32_t first;  // the node's points are positions first .. first + count
    int32_t count;
    int32_t right;  // the right child; -1 in a bucket. The left child follows the node.
    int32_t comp;   // the component all its points are in, or -1
};

// The split tree cut down to buckets, with tight bounding boxes and the
// points copied into leaf order. `ids` orders positions for tie-breaks: it
// ascends with the index the caller reports for the position, and within
// each bucket with the position. A bucket of more than `bucket` points
// holds equal points (0.0 equal to -0.0).
struct query_tree {
    int32_t m = 0;
    int32_t d = 0;
    int32_t bucket = 0;  // the most points in a bucket of distinct points
    raw_array<double> points;  // d values per position
    raw_array<int32_t> ids;
    raw_array<kd_node> nodes;  // preorder
    raw_array<double> boxes;   // per node: d low values, then d high ones
    raw_array<int32_t> least;  // per node: the least id under it

    const double* point(int32_t p) const { return points.data() + static_cast<size_t>(p) * static_cast<size_t>(d); }
    const double* low(int32_t k) const { return boxes.data() + 2 * static_cast<size_t>(k) * static_cast<size_t>(d); }
};

void fit_boxes(query_tree& t, interrupt& stop) {
    const size_t dims = static_cast<size_t>(t.d);
    t.boxes.resize(2 * dims * t.nodes.size());
    for (size_t k = t.nodes.size(); k-- > 0;) {
        if (k % poll_every == 0) stop.poll();
        const kd_node& node = t.nodes[k];
        double* low = t.boxes.data() + 2 * k * dims;
        double* high = low + dims;
        if (node.right < 0) {
            std::memcpy(low, t.point(node.first), dims * sizeof(double));
            std::memcpy(high, t.point(node.first), dims * sizeof(double));
            for (int32_t p = node.first + 1; p < node.first + node.count; ++p) {
                const double* x = t.point(p);
                for (size_t j = 0; j < dims; ++j) {
                    low[j] = std::min(low[j], x[j]);
                    high[j] = std::max(high[j], x[j]);
                }
            }
        } else {
            const double* a = t.low(static_cast<int32_t>(k + 1));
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
void sort_bucket(query_tree& t, int32_t first, int32_t count, std::vector<std::pair<int32_t, int32_t>>& order,
                 std::vector<double>& spare) {
    int32_t* ids = t.ids.data() + first;
    if (std::is_sorted(ids, ids + count)) return;
    if (count > t.bucket) {
        std::sort(ids, ids + count);
        return;
    }
    const auto dims = static_cast<size_t>(t.d);
    order.clear();
    for (int32_t i = 0; i < count; ++i) order.emplace_back(ids[i], i);
    std::sort(order.begin(), order.end());
    double* points = t.points.data() + static_cast<size_t>(first) * dims;
    spare.assign(points, points + static_cast<size_t>(count) * dims);
    for (int32_t i = 0; i < count; ++i) {
        ids[i] = order[static_cast<size_t>(i)].first;
        std::memcpy(points + static_cast<size_t>(i) * dims, spare.data() + static_cast<size_t>(order[static_cast<size_t>(i)].second) * dims,
                    dims * sizeof(double));
    }
}

// Ties between equal distances go to the smaller id, so a node as far as
// the best candidate so far can still hold a better one only below that
// candidate's id: the least id under each node tells.
void mark_least(query_tree& t, interrupt& stop) {
    t.least.resize(t.nodes.size());
    for (size_t k = t.nodes.size(); k-- > 0;) {
        if (k % poll_every == 0) stop.poll();
        const kd_node& node = t.nodes[k];
        t.least[k] = node.right < 0 ? t.ids[static_cast<size_t>(node.first)]
                                    : std::min(t.least[k + 1], t.least[static_cast<size_t>(node.right)]);
    }
}

query_tree derive_query_tree(const split_tree& tree, interrupt& stop) {
    query_tree t;
    t.m = tree.n;
    t.d = tree.d;
    t.bucket = tuning_for(tree.d).bucket;
    const size_t dims = static_cast<size_t>(tree.d);
    const auto nodes = static_cast<int32_t>(tree.node_count());
    t.points.resize(static_cast<size_t>(tree.n) * dims);
    t.ids.resize(static_cast<size_t>(tree.n));
    std::memcpy(t.ids.data(), tree.order.data(), t.ids.size() * sizeof(int32_t));
    // A leaf's centre is its point.
    for (int32_t i = 0; i < nodes; ++i) {
        if (i % poll_every == 0) stop.poll();
        const split_node& node = tree.node(i);
        if (node.left < 0)
            std::memcpy(t.points.data() + static_cast<size_t>(node.first_leaf) * dims, tree.center(i),
                        dims * sizeof(double));
    }
    // Preorder walk that skips the inside of small subtrees; an inner node
    // waits on the stack until its right subtree, which comes next once its
    // left subtree is done, gets its position.
    std::vector<std::pair<int32_t, int32_t>> waiting;  // (query node, split node of its right child)
    t.nodes.reserve(static_cast<size_t>(2 * (tree.n / t.bucket + 1)));
    for (int32_t q = 0; q < nodes;) {
        if (q % poll_every == 0) stop.poll();
        const split_node& node = tree.node(q);
        const auto k = static_cast<int32_t>(t.nodes.size());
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
    std::vector<std::pair<int32_t, int32_t>> order;
    std::vector<double> spare;
    for (size_t k = 0; k < t.nodes.size(); ++k) {
        if (k % poll_every == 0) stop.poll();
        if (t.nodes[k].right < 0) sort_bucket(t, t.nodes[k].first, t.nodes[k].count, order, spare);
    }
    fit_boxes(t, stop);
    mark_least(t, stop);
    return t;
}

// Grows the subtree of positions first .. first + count of t (points and
// ids in place) into `nodes` and `boxes`, by the fair split rule cut off at
// buckets: a set of more than t.bucket points is cut across the longest
// side of its bounding box, through the middle. Sets come off a stack, left
// ones first, so that nodes land in preorder; positions of nodes count from
// the subtree's root. With `root_only`, stops after the root, whose `right`
// then holds the size of its left set. More than t.bucket equal points make
// one bucket.
void grow(query_tree& t, int32_t first, int32_t count, raw_array<kd_node>& nodes, raw_array<double>& boxes,
          bool root_only, work_budget& budget, interrupt& stop) {
    const size_t dims = static_cast<size_t>(t.d);
    struct task {
        int32_t first;
        int32_t count;
        int32_t parent;  // the node whose right child this set is, or -1
    };
    std::vector<task> tasks{task{first, count, -1}};
    std::vector<double> box(2 * dims);
    std::vector<std::pair<int32_t, int32_t>> order;
    std::vector<double> spare;
    int64_t work = 0;
    while (!tasks.empty()) {
        const task set = tasks.back();
        tasks.pop_back();
        const auto k = static_cast<int32_t>(nodes.size());
        if (set.parent >= 0) nodes[static_cast<size_t>(set.parent)].right = k;
        double* low = box.data();
        double* high = low + dims;
        std::memcpy(low, t.point(set.first), dims * sizeof(double));
        std::memcpy(high, t.point(set.first), dims * sizeof(double));
        for (int32_t p = set.first + 1; p < set.first + set.count; ++p) {
            const double* v = t.point(p);
            for (size_t j = 0; j < dims; ++j) {
                low[j] = std::min(low[j], v[j]);
                high[j] = std::max(high[j], v[j]);
            }
        }
        work += static_cast<int64_t>(set.count) * t.d;
        if (work >= poll_work) {
            stop.poll();
            budget.spend(std::exchange(work, 0));
        }
        boxes.resize(boxes.size() + 2 * dims);
        std::memcpy(boxes.data() + boxes.size() - 2 * dims, box.data(), 2 * dims * sizeof(double));
        size_t cut = 0;
        for (size_t j = 1; j < dims; ++j)
            if (high[j] - low[j] > high[cut] - low[cut]) cut = j;
        if (set.count <= t.bucket || !(high[cut] > low[cut])) {
            sort_bucket(t, set.first, set.count, order, spare);
            nodes.push_back(kd_node{set.first, set.count, -1, -1});
            if (root_only) return;
            continue;
        }
        // Points below the middle go left; if none is (the middle rounds
        // to the low end), those at the middle go too.
        const double middle = (low[cut] + high[cut]) / 2;
        const bool at_middle_left = !(middle > low[cut]);
        int32_t a = set.first;
        int32_t b = set.first + set.count - 1;
        double* pts = t.points.data();
        while (a <= b) {
            const double v = pts[static_cast<size_t>(a) * dims + cut];
            if (v < middle || (at_middle_left && v == middle)) {
                ++a;
                continue;
            }
            double* from = pts + static_cast<size_t>(a) * dims;
            double* to = pts + static_cast<size_t>(b) * dims;
            for (size_t j = 0; j < dims; ++j) std::swap(from[j], to[j]);
            std::swap(t.ids[static_cast<size_t>(a)], t.ids[static_cast<size_t>(b)]);
            --b;
        }
        const int32_t left = a - set.first;
        assert(left > 0 && left < set.count);
        nodes.push_back(kd_node{set.first, set.count, root_only ? left : 0, -1});
        if (root_only) return;
        tasks.push_back(task{a, set.count - left, k});
        tasks.push_back(task{set.first, left, -1});
    }
}

// The points of a query tree yet to grow, ids as indices.
query_tree unsorted_points(const double* x, int32_t n, int32_t d) {
    query_tree t;
    t.m = n;
    t.d = d;
    t.bucket = tuning_for(d).bucket;
    t.points.resize(static_cast<size_t>(n) * static_cast<size_t>(d));
    std::memcpy(t.points.data(), x, t.points.size() * sizeof(double));
    t.ids.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) t.ids[static_cast<size_t>(i)] = i;
    return t;
}

// The query tree over those points (see grow), the root's two subtrees on
// two threads when there are workers for it.
void grow_tree(query_tree& t, int workers, work_budget& budget, interrupt& stop) {
    const int32_t n = t.m;
    const bool split = workers > 1 && n >= parallel_min;
    grow(t, 0, n, t.nodes, t.boxes, split, budget, stop);
    if (!split || t.nodes[0].right < 0) {
        mark_least(t, stop);
        return;
    }
    const int32_t left = t.nodes[0].right;
    raw_array<kd_node> nodes[2];
    raw_array<double> boxes[2];
    run_workers(2, [&](int w, const std::atomic<bool>&) {
        if (w == 0) grow(t, 0, left, nodes[0], boxes[0], false, budget, stop);
        else grow(t, left, n - left, nodes[1], boxes[1], false, budget, stop);
    });
    for (int w = 0; w < 2; ++w) {
        const auto offset = static_cast<int32_t>(t.nodes.size());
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

// ---------------------------------------------------------------- Borůvka

// Whether a candidate at squared distance d2 with id `id` comes before the
// limit (limit, limit_id). For a fixed query point the edge order is that of
// (squared distance, the other end's id): with the distance tied, the edges
// (i, p) for i < p and then (p, j) for j > p ascend with the other end.
inline bool before(double d2, int32_t id, double limit, int32_t limit_id) {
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
class searcher {
public:
    searcher(const query_tree& t, const int32_t* comp, work_budget& budget, interrupt& stop)
        : t_(t), comp_(comp), budget_(budget), stop_(stop), dims_(t.d) {
        stack_.resize(64);
    }
    searcher(const searcher&) = delete;
    searcher& operator=(const searcher&) = delete;
    ~searcher() { budget_.spent.fetch_add(work_, std::memory_order_relaxed); }

    // For every position p of bucket `leaf`: the k positions nearest to p,
    // other than p, ascending by (squared distance, id), into
    // lists[p * k ..]; -1 fills the rest when there are fewer. The bucket's
    // points search together: one walk of the tree, pruned by box-to-box
    // distances against the last of their k-th neighbours.
    void nearest_k(int32_t leaf, int32_t k, int32_t* lists) {
        const kd_node& mine = t_.nodes[static_cast<size_t>(leaf)];
        const int32_t first = mine.first;
        const int32_t count = mine.count;
        const auto width = static_cast<size_t>(k);
        const int32_t* ids = t_.ids.data();
        const int32_t* least = t_.least.data();
        scratch_.assign(static_cast<size_t>(count) * width, std::numeric_limits<double>::infinity());
        std::fill(lists + static_cast<size_t>(first) * width, lists + static_cast<size_t>(first + count) * width, -1);
        // The last k-th neighbour of the bucket's points: its squared
        // distance, and the largest id at it.
        double worst = std::numeric_limits<double>::infinity();
        auto worst_id = [&] {
            int32_t id = -1;
            for (int32_t a = 0; a < count; ++a)
                if (scratch_[static_cast<size_t>(a) * width + width - 1] == worst)
                    id = std::max(id, id_of(lists[static_cast<size_t>(first + a) * width + width - 1]));
            return id;
        };
        auto scan = [&](int32_t node) {
            const kd_node& other = t_.nodes[static_cast<size_t>(node)];
            int64_t done = count;
            for (int32_t a = 0; a < count; ++a) {
                const int32_t p = first + a;
                double* d2 = scratch_.data() + static_cast<size_t>(a) * width;
                int32_t* pos = lists + static_cast<size_t>(p) * width;
                const double* q = t_.point(p);
                const double low = node == leaf ? 0.0 : box_distance(node, q);
                double limit = d2[k - 1];
                auto limit_id = [&] { return id_of(pos[k - 1]); };
                if (!before_lazy(low, [&] { return least[node]; }, limit, limit_id)) continue;
                done += other.count;
                for (int32_t r = other.first; r < other.first + other.count; ++r) {
                    auto id = [&] { return ids[r]; };
                    if (!before_lazy(low, id, limit, limit_id)) break;  // nor any later one: ids ascend
                    if (r == p) continue;
                    const double dist = squared(q, t_.point(r));
                    if (before_lazy(dist, id, limit, limit_id)) {
                        keep_nearest(r, dist, k, pos, d2);
                        limit = d2[k - 1];
                    }
                }
            }
            charge(done);
            worst = 0.0;
            for (int32_t a = 0; a < count; ++a) worst = std::max(worst, scratch_[static_cast<size_t>(a) * width + width - 1]);
        };
        scan(leaf);
        const kd_node* nodes = t_.nodes.data();
        const double* box = t_.low(leaf);
        size_t top = 0;
        stack_[top++] = {0, 0.0};
        while (top > 0) {
            const entry e = stack_[--top];
            if (e.node == leaf || !before_lazy(e.distance, [&] { return least[e.node]; }, worst, worst_id)) continue;
            const kd_node& node = nodes[e.node];
            if (node.right < 0) {
                scan(e.node);
                continue;
            }
            int32_t near = e.node + 1;
            int32_t far = node.right;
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

    // The same lists, each point of the bucket searching alone, pruned by its
    // own k-th neighbour.
    void nearest_k_alone(int32_t leaf, int32_t k, int32_t* lists) {
        const kd_node& mine = t_.nodes[static_cast<size_t>(leaf)];
        scratch_.resize(static_cast<size_t>(k));
        nearest_set set{*this, -1, k, nullptr, scratch_.data(), 0.0};
        for (int32_t p = mine.first; p < mine.first + mine.count; ++p) {
            set.p = p;
            set.pos = lists + static_cast<size_t>(p) * static_cast<size_t>(k);
            std::fill(set.pos, set.pos + k, -1);
            std::fill(set.d2, set.d2 + k, std::numeric_limits<double>::infinity());
            set.limit = std::numeric_limits<double>::infinity();
            search(t_.point(p), set, -1);
        }
    }

    // The position, in another component than p's, nearest to p among those
    // at squared distance at most `bound` (ties to the smaller id), or -1.
    int32_t nearest_foreign(int32_t p, double bound, double& found) {
        foreign_set set{t_.ids.data(), -1, bound};
        search(t_.point(p), set, comp_[p]);
        found = set.limit;
        return set.best;
    }

private:
    // The k nearest other than p (see keep_nearest); the limit is the k-th.
    struct nearest_set {
        searcher& owner;
        int32_t p;
        int32_t k;
        int32_t* pos;
        double* d2;
        double limit;
        int32_t limit_id() const { return owner.id_of(pos[k - 1]); }
        void offer(int32_t r, double dist) {
            if (r == p) return;
            owner.keep_nearest(r, dist, k, pos, d2);
            limit = d2[k - 1];
        }
    };

    // The nearest one; the limit is the best so far.
    struct foreign_set {
        const int32_t* ids;
        int32_t best;
        double limit;
        int32_t limit_id() const { return best >= 0 ? ids[best] : no_id; }
        void offer(int32_t r, double dist) {
            best = r;
            limit = dist;
        }
    };

    int32_t id_of(int32_t position) const { return position >= 0 ? t_.ids[static_cast<size_t>(position)] : no_id; }

    // Counts work in coordinates visited; every poll_work of them, polls the
    // interrupt and checks the budget.
    void charge(int64_t distances) {
        work_ += distances * d();
        if (work_ < poll_work) return;
        stop_.poll();
        const int64_t work = work_;
        work_ = 0;
        budget_.spend(work);
    }

    // Puts r, at squared distance `dist`, into the k positions `pos`
    // ascending by (squared distance d2, id), if it comes before the k-th.
    void keep_nearest(int32_t r, double dist, int32_t k, int32_t* pos, double* d2) const {
        const int32_t* ids = t_.ids.data();
        const int32_t id = ids[r];
        int32_t i = k - 1;
        auto id_at = [&](int32_t j) { return [&, j] { return id_of(pos[j]); }; };
        auto mine = [id] { return id; };
        if (!before_lazy(dist, mine, d2[i], id_at(i))) return;
        while (i > 0 && before_lazy(dist, mine, d2[i - 1], id_at(i - 1))) {
            pos[i] = pos[i - 1];
            d2[i] = d2[i - 1];
            --i;
        }
        pos[i] = r;
        d2[i] = dist;
    }

    double squared(const double* q, const double* x) const {
        double dist = 0.0;
        for (int32_t j = 0; j < d(); ++j) {
            const double diff = x[j] - q[j];
            dist += diff * diff;
        }
        return dist;
    }

    // Never more than the squared distance between a point of node k's box
    // and one of the box at `other` (d low values, then d high ones).
    double box_gap(int32_t k, const double* other) const {
        const double* low = t_.low(k);
        const double* high = low + d();
        double sum = 0.0;
        for (int32_t j = 0; j < d(); ++j) {
            const double gap = std::max(low[j] - other[d() + j], 0.0) + std::max(other[j] - high[j], 0.0);
            sum += gap * gap;
        }
        return sum;
    }

    // Never more than the squared distance from q to any point in node k's
    // box: each term is rounded from a difference no larger than the point's.
    double box_distance(int32_t k, const double* q) const {
        const double* low = t_.low(k);
        const double* high = low + d();
        double sum = 0.0;
        for (int32_t j = 0; j < d(); ++j) {
            const double gap = std::max(low[j] - q[j], 0.0) + std::max(q[j] - high[j], 0.0);
            sum += gap * gap;
        }
        return sum;
    }

    // Offers to `set` every point, outside component `skip`, that comes
    // before the set's limit (set.limit, set.limit_id), visiting the nodes
    // that may hold one, nearer ones first; set.offer(r, d2) moves the limit.
    //
    // Within a bucket, ids ascend: once the bucket's lower bound with the
    // next id no longer comes before the limit, no later point of it does.
    template <typename Set>
    void search(const double* q, Set& set, int32_t skip) {
        const kd_node* nodes = t_.nodes.data();
        const int32_t* least = t_.least.data();
        const int32_t* ids = t_.ids.data();
        size_t top = 0;
        stack_[top++] = {0, 0.0};
        while (top > 0) {
            const entry e = stack_[--top];
            auto limit_id = [&] { return set.limit_id(); };
            if (!before_lazy(e.distance, [&] { return least[e.node]; }, set.limit, limit_id)) continue;
            const kd_node& node = nodes[e.node];
            if (node.right < 0) {
                const int32_t end = node.first + node.count;
                int32_t r = node.first;
                for (; r < end && before_lazy(e.distance, [&] { return ids[r]; }, set.limit, limit_id); ++r) {
                    if (skip >= 0 && comp_[r] == skip) continue;
                    const double dist = squared(q, t_.point(r));
                    if (before_lazy(dist, [&] { return ids[r]; }, set.limit, limit_id)) set.offer(r, dist);
                }
                charge(r - node.first);
                continue;
            }
            int32_t near = e.node + 1;
            int32_t far = node.right;
            double near_d = box_distance(near, q);
            double far_d = box_distance(far, q);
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
        int32_t node;
        double distance;
    };

    const query_tree& t_;
    const int32_t* comp_;
    work_budget& budget_;
    interrupt& stop_;
    const int32_t dims_;
    // The dimension, known at compile time for D > 0.
    int32_t d() const { return D > 0 ? D : dims_; }
    int64_t work_ = 0;
    std::vector<entry> stack_;
    std::vector<double> scratch_;
};

// Non-negative doubles order as their bit patterns do.
uint64_t bits_of(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

double double_of(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void lower_to(uint64_t* slot, double v) {
    const uint64_t want = bits_of(v);
    uint64_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (want < seen && !__atomic_compare_exchange_n(slot, &seen, want, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

int32_t find_root(int32_t* parent, int32_t p) {
    while (parent[p] != p) {
        parent[p] = parent[parent[p]];
        p = parent[p];
    }
    return p;
}

struct position_edge {
    double d2;
    int32_t a;
    int32_t b;
};

// Runs body(from, to) over the positions 0 .. m in chunks shared out to
// `workers` threads, polling `stop` between chunks.
template <typename Body>
void for_chunks(int32_t m, int workers, interrupt& stop, const Body& body) {
    std::atomic<int32_t> chunks{0};
    run_workers(workers, [&](int, const std::atomic<bool>& failed) {
        for (;;) {
            const int64_t from = int64_t{chunks.fetch_add(1, std::memory_order_relaxed)} * chunk_size;
            if (from >= m || failed.load(std::memory_order_relaxed)) return;
            stop.poll();
            body(static_cast<int32_t>(from), static_cast<int32_t>(std::min<int64_t>(m, from + chunk_size)));
        }
    });
}

// Borůvka's rounds: each component joins the least edge leaving it.
//
// Every position first gets its nearest positions (tuning::neighbours), once. In a
// round its nearest position in another component is the first of those
// not in its own component: components only grow, so a cursor into the list
// moves forward only. A position whose list is used up searches the tree,
// unless `reach`, a lower bound of its distance to any other component
// (its last neighbour's, or the bound of a search that found nothing),
// exceeds the best edge its component has so far. Found neighbours (`next`,
// at squared distance `reach`) stay valid while they stay foreign.
template <int D>
class boruvka_rounds {
public:
    boruvka_rounds(query_tree& t, int workers, work_budget& budget, interrupt& stop)
        : t_(t), workers_(workers), budget_(budget), stop_(stop), m_(t.m), size_(static_cast<size_t>(t.m)),
          k_(std::min<int32_t>(tuning_for(t.d).neighbours, t.m - 1)), alone_(tuning_for(t.d).alone), parent_(size_), comp_(size_), next_(size_), pick_(size_),
          list_(size_ * static_cast<size_t>(k_)), cursor_(size_), reach_(size_), bound_(size_), roots_(size_) {
        for (int32_t p = 0; p < m_; ++p) {
            const auto at = static_cast<size_t>(p);
            parent_[at] = p;
            comp_[at] = p;
            next_[at] = -1;
            cursor_[at] = 0;
            roots_[at] = p;
        }
    }

    // The m - 1 edges between positions.
    raw_array<position_edge> run() {
        list_neighbours();
        edges_.reserve(size_ - 1);
        for (;;) {
            for (const int32_t c : roots_) {
                bound_[static_cast<size_t>(c)] = unbounded;
                pick_[static_cast<size_t>(c)] = -1;
            }
            take_listed();
            search_where_used_up();
            stop_.poll();
            join_picked();
            if (edges_.size() + 1 == size_) break;
            relabel();
        }
        return std::move(edges_);
    }

private:
    static constexpr uint64_t unbounded = 0x7ff0000000000000ULL;  // the bits of +infinity

    // Chunks of nodes; each bucket among them searches for its points.
    void list_neighbours() {
        for_chunks(static_cast<int32_t>(t_.nodes.size()), workers_, stop_, [&](int32_t from, int32_t to) {
            searcher<D> search(t_, comp_.data(), budget_, stop_);
            for (int32_t i = from; i < to; ++i)
                if (t_.nodes[static_cast<size_t>(i)].right < 0) {
                    if (alone_) search.nearest_k_alone(i, k_, list_.data());
                    else search.nearest_k(i, k_, list_.data());
                }
        });
    }

    double squared(int32_t a, int32_t b) const {
        const double* x = t_.point(a);
        const double* y = t_.point(b);
        double sum = 0.0;
        for (int32_t j = 0; j < (D > 0 ? D : t_.d); ++j) {
            const double diff = y[j] - x[j];
            sum += diff * diff;
        }
        return sum;
    }

    // Whether the edge of p comes before that of r.
    bool less(int32_t p, int32_t r) const {
        const double dp = reach_[static_cast<size_t>(p)];
        const double dr = reach_[static_cast<size_t>(r)];
        if (dp != dr) return dp < dr;
        const int32_t* ids = t_.ids.data();
        const int32_t ip = ids[p], jp = ids[next_[static_cast<size_t>(p)]];
        const int32_t ir = ids[r], jr = ids[next_[static_cast<size_t>(r)]];
        const int32_t lp = std::min(ip, jp), lr = std::min(ir, jr);
        if (lp != lr) return lp < lr;
        return std::max(ip, jp) < std::max(ir, jr);
    }

    // Each position with a neighbour offers its edge to its component; the
    // least one stays. The slot is read only after the edge it names is
    // written.
    void offer(int32_t p) {
        int32_t* slot = &pick_[static_cast<size_t>(comp_[static_cast<size_t>(p)])];
        int32_t chosen = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        while (chosen < 0 || less(p, chosen))
            if (__atomic_compare_exchange_n(slot, &chosen, p, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }

    // Valid neighbours, and the next ones from the lists.
    void take_listed() {
        for_chunks(m_, workers_, stop_, [&](int32_t from, int32_t to) {
            for (int32_t p = from; p < to; ++p) {
                const auto at = static_cast<size_t>(p);
                const int32_t c = comp_[at];
                const int32_t r = next_[at];
                if (r >= 0 && comp_[static_cast<size_t>(r)] != c) {
                    lower_to(&bound_[static_cast<size_t>(c)], reach_[at]);
                    offer(p);
                    continue;
                }
                next_[at] = -1;
                const int32_t* mine = list_.data() + at * static_cast<size_t>(k_);
                int32_t i = cursor_[at];
                while (i < k_ && comp_[static_cast<size_t>(mine[i])] == c) ++i;
                if (i < k_) {
                    next_[at] = mine[i];
                    reach_[at] = squared(p, mine[i]);
                    lower_to(&bound_[static_cast<size_t>(c)], reach_[at]);
                    offer(p);
                } else if (cursor_[at] < k_) {
                    reach_[at] = squared(p, mine[k_ - 1]);
                }
                cursor_[at] = static_cast<uint8_t>(i);
            }
        });
    }

    // Searches where the lists are used up.
    void search_where_used_up() {
        for_chunks(m_, workers_, stop_, [&](int32_t from, int32_t to) {
            searcher<D> search(t_, comp_.data(), budget_, stop_);
            for (int32_t p = from; p < to; ++p) {
                const auto at = static_cast<size_t>(p);
                if (next_[at] >= 0 || repeats_previous(p)) continue;
                uint64_t* best = &bound_[static_cast<size_t>(comp_[at])];
                const double limit = double_of(__atomic_load_n(best, __ATOMIC_RELAXED));
                if (reach_[at] > limit) continue;
                double d2 = 0.0;
                const int32_t r = search.nearest_foreign(p, limit, d2);
                reach_[at] = d2;
                if (r >= 0) {
                    next_[at] = r;
                    lower_to(best, d2);
                    offer(p);
                }
            }
        });
    }

    // Whether p's point equals that of the position before it, in the same
    // component: that one has the same candidates at the same distances and
    // a smaller id (a bucket ascends by id), so its edge comes first.
    bool repeats_previous(int32_t p) const {
        if (p == 0 || comp_[static_cast<size_t>(p)] != comp_[static_cast<size_t>(p - 1)]) return false;
        const double* x = t_.point(p);
        const double* y = t_.point(p - 1);
        for (int32_t j = 0; j < (D > 0 ? D : t_.d); ++j)
            if (x[j] != y[j]) return false;
        return true;
    }

    void join_picked() {
        for (const int32_t c : roots_) {
            const int32_t p = pick_[static_cast<size_t>(c)];
            assert(p >= 0);
            const int32_t r = next_[static_cast<size_t>(p)];
            const int32_t a = find_root(parent_.data(), p);
            const int32_t b = find_root(parent_.data(), r);
            if (a == b) continue;  // the same edge, picked from both ends
            parent_[static_cast<size_t>(a)] = b;
            edges_.push_back(position_edge{reach_[static_cast<size_t>(p)], p, r});
        }
    }

    // Old roots to new ones, through `pick`; then every position's and
    // every node's component.
    void relabel() {
        size_t kept = 0;
        for (const int32_t c : roots_) {
            pick_[static_cast<size_t>(c)] = find_root(parent_.data(), c);
            if (parent_[static_cast<size_t>(c)] == c) roots_[kept++] = c;
        }
        roots_.resize(kept);
        for_chunks(m_, workers_, stop_, [&](int32_t from, int32_t to) {
            for (int32_t p = from; p < to; ++p)
                comp_[static_cast<size_t>(p)] = pick_[static_cast<size_t>(comp_[static_cast<size_t>(p)])];
        });
        for (size_t i = t_.nodes.size(); i-- > 0;) {
            kd_node& node = t_.nodes[i];
            if (node.right < 0) {
                int32_t c = comp_[static_cast<size_t>(node.first)];
                for (int32_t p = node.first + 1; p < node.first + node.count && c >= 0; ++p)
                    if (comp_[static_cast<size_t>(p)] != c) c = -1;
                node.comp = c;
            } else {
                const int32_t c = t_.nodes[i + 1].comp;
                node.comp = c == t_.nodes[static_cast<size_t>(node.right)].comp ? c : -1;
            }
        }
    }

    query_tree& t_;
    const int workers_;
    work_budget& budget_;
    interrupt& stop_;
    const int32_t m_;
    const size_t size_;
    const int32_t k_;
    const bool alone_;
    raw_array<int32_t> parent_, comp_, next_, pick_, list_;
    raw_array<uint8_t> cursor_;
    raw_array<double> reach_;
    raw_array<uint64_t> bound_;  // per component root: its best edge so far
    std::vector<int32_t> roots_;  // of the components, ascending
    raw_array<position_edge> edges_;
};

template <int D>
raw_array<position_edge> boruvka(query_tree& t, int workers, work_budget& budget, interrupt& stop) {
    return boruvka_rounds<D>(t, workers, budget, stop).run();
}

raw_array<position_edge> boruvka_any(query_tree& t, int workers, work_budget& budget, interrupt& stop) {
    switch (t.d) {
        case 1: return boruvka<1>(t, workers, budget, stop);
        case 2: return boruvka<2>(t, workers, budget, stop);
        case 3: return boruvka<3>(t, workers, budget, stop);
        case 4: return boruvka<4>(t, workers, budget, stop);
        case 5: return boruvka<5>(t, workers, budget, stop);
        default: return boruvka<0>(t, workers, budget, stop);
    }
}

// ---------------------------------------------------------------- all pairs

// Sets of at most this many points may go to Prim's algorithm over all
// pairs (see tree_of).
constexpr int32_t all_pairs_max = 2000;
// Points whose distances the all-pairs kernel sums side by side.
constexpr int32_t lanes = 8;

// The squared distances between all pairs of a query tree's m points, each
// summed in coordinate order, into an m x m table. A copy of the points in
// blocks of `lanes`, coordinates transposed (block b's coordinate k of its
// c-th point at k * lanes + c), lets one pass over the coordinates sum the
// distances of two rows to a block's points side by side. Blocks go in
// groups small enough to stay in cache while all earlier rows pass by;
// workers take groups, the last (and largest) first.
class distance_table {
public:
    distance_table(const query_tree& t, int workers, interrupt& stop)
        : t_(t), m_(t.m), dims_(static_cast<size_t>(t.d)), count_((static_cast<size_t>(t.m) + lanes - 1) / lanes) {
        transpose();
        table_.resize(static_cast<size_t>(m_) * static_cast<size_t>(m_));
        const size_t group = std::max<size_t>(1, (size_t{1} << 15) / (lanes * dims_));
        const auto groups = static_cast<int64_t>((count_ + group - 1) / group);
        std::atomic<int64_t> next{0};
        run_workers(workers, [&](int, const std::atomic<bool>& failed) {
            int64_t work = 0;
            for (;;) {
                const int64_t g = groups - 1 - next.fetch_add(1, std::memory_order_relaxed);
                if (g < 0 || failed.load(std::memory_order_relaxed)) return;
                const size_t first = static_cast<size_t>(g) * group;
                const size_t end = std::min(count_, first + group);
                const auto last = static_cast<int32_t>(std::min(static_cast<size_t>(m_), end * lanes));
                for (int32_t i = 0; i + 1 < last; i += 2) {
                    for (size_t b = std::max(first, static_cast<size_t>(i) / lanes); b < end; ++b) pair_against(i, b);
                    work += static_cast<int64_t>(2 * lanes * dims_ * (end - first));
                    if (work >= poll_work) {
                        work = 0;
                        stop.poll();
                    }
                }
            }
        });
        for (int32_t i = 0; i < m_; ++i) at(i, i) = 0.0;
    }

    const double* row(int32_t i) const { return table_.data() + static_cast<size_t>(i) * static_cast<size_t>(m_); }

private:
    double& at(int32_t i, int32_t j) { return table_[static_cast<size_t>(i) * static_cast<size_t>(m_) + static_cast<size_t>(j)]; }

    void transpose() {
        blocks_.resize(count_ * lanes * dims_);
        std::fill(blocks_.begin(), blocks_.end(), 0.0);
        for (int32_t p = 0; p < m_; ++p) {
            const double* x = t_.point(p);
            double* column = block(static_cast<size_t>(p) / lanes) + static_cast<size_t>(p) % lanes;
            for (size_t k = 0; k < dims_; ++k) column[k * lanes] = x[k];
        }
    }

    double* block(size_t b) { return blocks_.data() + b * lanes * dims_; }

    // Rows i and i + 1 (or i alone, the last row) against the points of
    // block b after each row; both halves of the table. Each lane of a
    // vector is one distance: the sums stay in coordinate order.
    void pair_against(int32_t i, size_t b) {
        using twin = double __attribute__((vector_size(16)));
        constexpr size_t twins = lanes / 2;
        const int32_t i1 = std::min(i + 1, m_ - 1);
        const double* r0 = t_.point(i);
        const double* r1 = t_.point(i1);
        const double* columns = block(b);
        twin acc0[twins] = {};
        twin acc1[twins] = {};
        for (size_t k = 0; k < dims_; ++k) {
            const twin q0 = {r0[k], r0[k]};
            const twin q1 = {r1[k], r1[k]};
            for (size_t c = 0; c < twins; ++c) {
                twin x;
                std::memcpy(&x, columns + k * lanes + 2 * c, sizeof x);
                const twin diff0 = x - q0;
                acc0[c] += diff0 * diff0;
                const twin diff1 = x - q1;
                acc1[c] += diff1 * diff1;
            }
        }
        const auto first = static_cast<int32_t>(b * lanes);
        const int32_t end = std::min(m_, first + lanes);
        for (int32_t j = std::max(first, i + 1); j < end; ++j) {
            const auto c = static_cast<size_t>(j - first);
            at(i, j) = at(j, i) = acc0[c / 2][c % 2];
        }
        for (int32_t j = std::max(first, i1 + 1); j < end; ++j) {
            const auto c = static_cast<size_t>(j - first);
            at(i1, j) = at(j, i1) = acc1[c / 2][c % 2];
        }
    }

    const query_tree& t_;
    const int32_t m_;
    const size_t dims_;
    const size_t count_;  // of blocks
    std::vector<double> blocks_;
    raw_array<double> table_;
};

// Prim's algorithm over all pairs of the query tree's positions, for sets
// whose tree prunes too little: the table of squared distances, then m - 1
// steps, each joining the position outside whose least edge to the tree
// comes first. Ties between distances
// go by ids as everywhere: for a position w outside, the edge (v, w) comes
// before (u, w) at the same distance iff v's id is below u's.
raw_array<position_edge> all_pairs(const query_tree& t, int workers, interrupt& stop) {
    const int32_t m = t.m;
    const int32_t* ids = t.ids.data();
    distance_table table(t, workers, stop);
    const auto size = static_cast<size_t>(m);
    std::vector<uint8_t> inside(size, 0);
    std::vector<double> key(size, std::numeric_limits<double>::infinity());
    std::vector<int32_t> from(size, -1);  // the tree's end of w's least edge
    auto from_id = [&](int32_t w) { return from[static_cast<size_t>(w)] >= 0 ? ids[from[static_cast<size_t>(w)]] : no_id; };
    auto edge_before = [&](int32_t a, int32_t b) {
        const auto sa = static_cast<size_t>(a), sb = static_cast<size_t>(b);
        if (key[sa] != key[sb]) return key[sa] < key[sb];
        const int32_t ia = ids[a], ja = from_id(a), ib = ids[b], jb = from_id(b);
        if (std::min(ia, ja) != std::min(ib, jb)) return std::min(ia, ja) < std::min(ib, jb);
        return std::max(ia, ja) < std::max(ib, jb);
    };
    raw_array<position_edge> edges;
    edges.reserve(size - 1);
    int32_t v = 0;  // the position that joined last
    inside[0] = 1;
    for (int32_t step = 1; step < m; ++step) {
        stop.poll();
        const int32_t id = ids[v];
        const double* row = table.row(v);
        int32_t best = -1;
        for (int32_t w = 0; w < m; ++w) {
            const auto sw = static_cast<size_t>(w);
            if (inside[sw]) continue;
            if (before(row[w], id, key[sw], from_id(w))) {
                key[sw] = row[w];
                from[sw] = v;
            }
            if (best < 0 || edge_before(w, best)) best = w;
        }
        edges.push_back(position_edge{key[static_cast<size_t>(best)], from[static_cast<size_t>(best)], best});
        inside[static_cast<size_t>(best)] = 1;
        v = best;
    }
    return edges;
}

// ---------------------------------------------------------------- output

struct output_edge {
    double length;
    int32_t i;
    int32_t j;
};

bool operator<(const output_edge& a, const output_edge& b) {
    if (a.length != b.length) return a.length < b.length;
    if (a.i != b.i) return a.i < b.i;
    return a.j < b.j;
}

// Sorts by (length, i, j): a stable radix sort on the bits of the lengths
// (non-negative doubles order as their bits do), then runs of equal length
// by (i, j).
void sort_edges(raw_array<output_edge>& all, interrupt& stop) {
    const size_t count = all.size();
    if (count < 4096) {
        std::sort(all.begin(), all.end());
        return;
    }
    raw_array<output_edge> spare(count);
    output_edge* from = all.data();
    output_edge* to = spare.data();
    std::vector<size_t> start(size_t{1} << 16);
    for (int shift = 0; shift < 64; shift += 16) {
        stop.poll();
        std::fill(start.begin(), start.end(), 0);
        for (size_t k = 0; k < count; ++k) ++start[(bits_of(from[k].length) >> shift) & 0xffff];
        if (start[(bits_of(from[0].length) >> shift) & 0xffff] == count) continue;
        size_t sum = 0;
        for (size_t& c : start) sum += std::exchange(c, sum);
        for (size_t k = 0; k < count; ++k) to[start[(bits_of(from[k].length) >> shift) & 0xffff]++] = from[k];
        std::swap(from, to);
    }
    if (from != all.data()) std::memcpy(all.data(), from, count * sizeof(output_edge));
    for (size_t k = 0; k < count;) {
        size_t end = k + 1;
        while (end < count && all[end].length == all[k].length) ++end;
        if (end - k > 1) std::sort(all.begin() + k, all.begin() + end);
        k = end;
    }
}

// The edges between the query tree's positions as edges between their ids.
spanning_tree finish(const query_tree& t, const raw_array<position_edge>& found, interrupt& stop) {
    raw_array<output_edge> all(found.size());
    for (size_t k = 0; k < found.size(); ++k) {
        const int32_t i = t.ids[static_cast<size_t>(found[k].a)];
        const int32_t j = t.ids[static_cast<size_t>(found[k].b)];
        all[k] = output_edge{std::sqrt(found[k].d2), std::min(i, j), std::max(i, j)};
    }
    sort_edges(all, stop);
    spanning_tree out;
    out.edges.resize(2 * all.size());
    out.lengths.resize(all.size());
    for (size_t k = 0; k < all.size(); ++k) {
        out.edges[2 * k] = all[k].i;
        out.edges[2 * k + 1] = all[k].j;
        out.lengths[k] = all[k].length;
    }
    return out;
}

// A small set's tree may cost 1 / all_pairs_share of the all-pairs route
// before that route is taken instead; that route costs about as much as
// all_pairs_overhead coordinates more per pair, for its table and its steps.
constexpr int64_t all_pairs_share = 8;
constexpr int64_t all_pairs_overhead = 32;

// The spanning tree of t's points by Borůvka's rounds over the query tree
// (grown here unless `grown`); for a set of at most all_pairs_max points, by
// Prim's over all pairs once the tree has cost a share of what those cost:
// few points in many dimensions hardly prune, and the tree then costs more
// than all pairs. At worst the call costs the all-pairs route and that share.
spanning_tree tree_of(query_tree& t, bool grown, int workers, interrupt& stop) {
    work_budget budget;
    const auto m = static_cast<int64_t>(t.m);
    if (t.m <= all_pairs_max) budget.limit = m * (m - 1) / 2 * (t.d + all_pairs_overhead) / all_pairs_share;
    try {
        if (!grown) grow_tree(t, workers, budget, stop);
        return finish(t, boruvka_any(t, workers, budget, stop), stop);
    } catch (const over_budget&) {
    }
    return finish(t, all_pairs(t, workers, stop), stop);
}

}  // namespace

spanning_tree euclidean_mst(const split_tree& tree, int workers, interrupt& stop) {
    if (tree.n < 2) return spanning_tree{};
    query_tree t = derive_query_tree(tree, stop);
    return tree_of(t, true, workers, stop);
}

spanning_tree euclidean_mst(const double* x, int32_t n, int32_t d, int workers, interrupt& stop) {
    check_coordinates(x, n, d, stop);
    if (n < 2) return spanning_tree{};
    query_tree t = unsorted_points(x, n, d);
    return tree_of(t, false, workers, stop);
}

raw_array<double> single_linkage(const spanning_tree& tree, int32_t n, interrupt& stop) {
    const size_t rows = tree.lengths.size();
    assert(rows + 1 == static_cast<size_t>(n) || (n <= 1 && rows == 0));
    std::vector<int32_t> parent(static_cast<size_t>(n)), cluster(static_cast<size_t>(n)), size(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        parent[static_cast<size_t>(i)] = i;
        cluster[static_cast<size_t>(i)] = i;
        size[static_cast<size_t>(i)] = 1;
    }
    raw_array<double> z(4 * rows);
    for (size_t k = 0; k < rows; ++k) {
        if (k % poll_every == 0) stop.poll();
        int32_t a = find_root(parent.data(), static_cast<int32_t>(tree.edges[2 * k]));
        int32_t b = find_root(parent.data(), static_cast<int32_t>(tree.edges[2 * k + 1]));
        const int32_t ca = cluster[static_cast<size_t>(a)];
        const int32_t cb = cluster[static_cast<size_t>(b)];
        if (size[static_cast<size_t>(a)] < size[static_cast<size_t>(b)]) std::swap(a, b);
        parent[static_cast<size_t>(b)] = a;
        size[static_cast<size_t>(a)] += size[static_cast<size_t>(b)];
        cluster[static_cast<size_t>(a)] = n + static_cast<int32_t>(k);
        z[4 * k] = std::min(ca, cb);
        z[4 * k + 1] = std::max(ca, cb);
        z[4 * k + 2] = tree.lengths[k];
        z[4 * k + 3] = size[static_cast<size_t>(a)];
    }
    return z;
}
