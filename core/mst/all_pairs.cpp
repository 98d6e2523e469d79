// SPDX-License-Identifier: MIT
#include "mst/all_pairs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "mst/kd_search.h"

namespace {

using std::size_t;

// Points whose distances the kernel sums side by side.
constexpr size_t lanes = 8;

// The points outside the tree, packed into blocks of `lanes` with their
// coordinates transposed (slot s's coordinate k at block(s / lanes)[k *
// lanes + s % lanes]), so that one pass over the coordinates sums the
// distances of a point to a whole block side by side. Each slot carries
// its position and its least edge to the tree so far (key, from). A point
// that joins the tree leaves its slot to the last one.
class outside_points {
public:
    outside_points(const query_tree& t) : t_(t), dims_(static_cast<size_t>(t.d)), size_(static_cast<size_t>(t.m)) {
        const size_t blocks = (size_ + lanes - 1) / lanes;
        columns_.resize(blocks * lanes * dims_);
        std::fill(columns_.begin(), columns_.end(), 0.0);
        who_.resize(size_);
        key_.resize(size_);
        from_.resize(size_);
        for (size_t s = 0; s < size_; ++s) {
            who_[s] = static_cast<index_t>(s);
            key_[s] = std::numeric_limits<double>::infinity();
            from_[s] = -1;
            const double* x = t.point(static_cast<index_t>(s));
            for (size_t k = 0; k < dims_; ++k) column(s)[k * lanes] = x[k];
        }
    }

    size_t size() const { return size_; }
    index_t who(size_t s) const { return who_[s]; }
    double key(size_t s) const { return key_[s]; }
    index_t from(size_t s) const { return from_[s]; }

    // The squared distances from q to the points of block b, each summed in
    // coordinate order: each lane of a vector is one distance.
    void distances(size_t b, const double* q, double* out) const {
        using twin = double __attribute__((vector_size(16)));
        constexpr size_t twins = lanes / 2;
        const double* columns = columns_.data() + b * lanes * dims_;
        twin acc[twins] = {};
        for (size_t k = 0; k < dims_; ++k) {
            const twin qk = {q[k], q[k]};
            for (size_t c = 0; c < twins; ++c) {
                twin x;
                std::memcpy(&x, columns + k * lanes + 2 * c, sizeof x);
                const twin diff = x - qk;
                acc[c] += diff * diff;
            }
        }
        std::memcpy(out, acc, sizeof acc);
    }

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
        const index_t ia = ids[who_[a]], ja = ids[from_[a]], ib = ids[who_[b]], jb = ids[from_[b]];
        if (std::min(ia, ja) != std::min(ib, jb)) return std::min(ia, ja) < std::min(ib, jb);
        return std::max(ia, ja) < std::max(ib, jb);
    }

    // Slot s leaves; the last slot moves into it.
    void remove(size_t s) {
        const size_t last = --size_;
        if (s != last) {
            for (size_t k = 0; k < dims_; ++k) column(s)[k * lanes] = column(last)[k * lanes];
            who_[s] = who_[last];
            key_[s] = key_[last];
            from_[s] = from_[last];
        }
    }

private:
    double* column(size_t s) { return columns_.data() + (s / lanes) * lanes * dims_ + s % lanes; }

    const query_tree& t_;
    const size_t dims_;
    size_t size_;
    std::vector<double> columns_;
    std::vector<index_t> who_, from_;
    std::vector<double> key_;
};

}  // namespace

// Prim's algorithm: m - 1 steps, each joining the point outside whose least
// edge to the tree comes first, after the point that joined last has
// offered its edges to every point outside. Ties between distances go by
// ids as everywhere: for a point w outside, the edge (v, w) comes before
// (u, w) at the same distance iff v's id is below u's.
raw_array<position_edge> all_pairs(const query_tree& t, interrupt& stop) {
    const index_t m = t.m;
    raw_array<position_edge> edges;
    edges.reserve(static_cast<size_t>(m) - 1);
    outside_points outside(t);
    outside.remove(0);  // the tree starts at position 0; its slot goes to the last point
    index_t v = 0;
    poll_counter polls;
    double block[lanes];
    while (outside.size() > 0) {
        const double* q = t.point(v);
        const size_t count = outside.size();
        size_t best = 0;
        for (size_t first = 0; first < count; first += lanes) {
            outside.distances(first / lanes, q, block);
            const size_t end = std::min(count, first + lanes);
            for (size_t s = first; s < end; ++s) {
                outside.offer(s, block[s - first], v);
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
