// SPDX-License-Identifier: MIT
#include "mst/all_pairs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/lane_blocks.h"
#include "kernels/order.h"

namespace {

using std::size_t;

// The points outside the tree, in the slots of lane blocks, each slot with
// its position and its least edge to the tree so far (key, from). A point
// that joins the tree leaves its slot to the last one, so the slots in use
// stay packed.
class outside_points {
public:
    outside_points(const kd_tree& t) : t_(t), blocks_(t.points.data(), t.m, t.d), size_(static_cast<size_t>(t.m)) {
        who_.resize(size_);
        key_.assign(size_, std::numeric_limits<double>::infinity());
        from_.assign(size_, -1);
        for (size_t s = 0; s < size_; ++s) who_[s] = static_cast<index_t>(s);
    }

    static constexpr size_t lanes = lane_blocks::lanes;
    size_t size() const { return size_; }
    index_t who(size_t s) const { return who_[s]; }
    double key(size_t s) const { return key_[s]; }
    index_t from(size_t s) const { return from_[s]; }

    // The squared distances from q to the slots of block b.
    void distances(size_t b, const double* q, double* out) const { blocks_.distances(q, b, out); }

    // Lowers slot s's edge to (d2, v) if that comes first.
    void offer(size_t s, double d2, index_t v) {
        const index_t* ids = t_.ids.data();
        const index_t id = ids[v];
        auto current = [&] { return from_[s] >= 0 ? ids[from_[s]] : no_id; };
        if (before_lazy(d2, [id] { return id; }, key_[s], current)) {
            key_[s] = d2;
            from_[s] = v;
        }
    }

    // Whether slot a's edge comes before slot b's: (key, smaller id, larger id).
    bool edge_before(size_t a, size_t b) const {
        if (key_[a] != key_[b]) return key_[a] < key_[b];
        const index_t* ids = t_.ids.data();
        return ::edge_before(edge_of(key_[a], ids[who_[a]], ids[from_[a]]), edge_of(key_[b], ids[who_[b]], ids[from_[b]]));
    }

    // Slot s leaves; the last slot moves into it.
    void remove(size_t s) {
        const size_t last = --size_;
        if (s != last) {
            blocks_.copy_point(last, s);
            who_[s] = who_[last];
            key_[s] = key_[last];
            from_[s] = from_[last];
        }
    }

private:
    const kd_tree& t_;
    lane_blocks blocks_;
    size_t size_;
    std::vector<index_t> who_, from_;
    std::vector<double> key_;
};

}  // namespace

// Prim's algorithm: m - 1 steps, each joining the point outside whose least
// edge to the tree comes first (by weight: the squared distance, or with
// core distances the greatest of it and the two ends' squared cores), after the point that joined last has
// offered its edges to every point outside. Ties between distances go by
// ids as everywhere: for a point w outside, the edge (v, w) comes before
// (u, w) at the same distance iff v's id is below u's.
raw_array<position_edge> all_pairs(const kd_tree& t, const double* core2, interrupt& stop) {
    const index_t m = t.m;
    raw_array<position_edge> edges;
    edges.reserve(static_cast<size_t>(m) - 1);
    outside_points outside(t);
    outside.remove(0);  // the tree starts at position 0; its slot goes to the last point
    index_t v = 0;
    poll_counter polls;
    double block[outside_points::lanes];
    while (outside.size() > 0) {
        const double* q = t.point(v);
        const size_t count = outside.size();
        size_t best = 0;
        for (size_t first = 0; first < count; first += outside_points::lanes) {
            outside.distances(first / outside_points::lanes, q, block);
            const size_t end = std::min(count, first + outside_points::lanes);
            for (size_t s = first; s < end; ++s) {
                double weight = block[s - first];
                if (core2 != nullptr) weight = std::max(std::max(weight, core2[v]), core2[outside.who(s)]);
                outside.offer(s, weight, v);
                if (s > 0 && outside.edge_before(s, best)) best = s;
            }
        }
        polls.add(stop, static_cast<int64_t>(count) * (t.d + 4));
        v = outside.who(best);
        edges.push_back(position_edge{outside.key(best), outside.from(best), v});
        outside.remove(best);
    }
    return edges;
}
