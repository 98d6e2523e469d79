// SPDX-License-Identifier: MIT
#include "mst/all_pairs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "mst/kd_search.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Points whose distances the all-pairs kernel sums side by side.
constexpr index_t lanes = 8;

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
        const size_t groups = (count_ + group - 1) / group;
        // Pieces count from the last group, the largest.
        parallel_for(groups, workers, 1, stop, [&](int, size_t piece, size_t) {
            const size_t first = (groups - 1 - piece) * group;
            const size_t end = std::min(count_, first + group);
            const auto last = static_cast<index_t>(std::min(static_cast<size_t>(m_), end * lanes));
            poll_counter polls;
            for (index_t i = 0; i + 1 < last; i += 2) {
                for (size_t b = std::max(first, static_cast<size_t>(i) / lanes); b < end; ++b) pair_against(i, b);
                polls.add(stop, static_cast<int64_t>(2 * lanes * dims_ * (end - first)));
            }
        });
        for (index_t i = 0; i < m_; ++i) at(i, i) = 0.0;
    }

    const double* row(index_t i) const { return table_.data() + static_cast<size_t>(i) * static_cast<size_t>(m_); }

private:
    double& at(index_t i, index_t j) { return table_[static_cast<size_t>(i) * static_cast<size_t>(m_) + static_cast<size_t>(j)]; }

    void transpose() {
        blocks_.resize(count_ * lanes * dims_);
        std::fill(blocks_.begin(), blocks_.end(), 0.0);
        for (index_t p = 0; p < m_; ++p) {
            const double* x = t_.point(p);
            double* column = block(static_cast<size_t>(p) / lanes) + static_cast<size_t>(p) % lanes;
            for (size_t k = 0; k < dims_; ++k) column[k * lanes] = x[k];
        }
    }

    double* block(size_t b) { return blocks_.data() + b * lanes * dims_; }

    // Rows i and i + 1 (or i alone, the last row) against the points of
    // block b after each row; both halves of the table. Each lane of a
    // vector is one distance: the sums stay in coordinate order.
    void pair_against(index_t i, size_t b) {
        using twin = double __attribute__((vector_size(16)));
        constexpr size_t twins = lanes / 2;
        const index_t i1 = std::min(i + 1, m_ - 1);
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
        const auto first = static_cast<index_t>(b * lanes);
        const index_t end = std::min(m_, first + lanes);
        for (index_t j = std::max(first, i + 1); j < end; ++j) {
            const auto c = static_cast<size_t>(j - first);
            at(i, j) = at(j, i) = acc0[c / 2][c % 2];
        }
        for (index_t j = std::max(first, i1 + 1); j < end; ++j) {
            const auto c = static_cast<size_t>(j - first);
            at(i1, j) = at(j, i1) = acc1[c / 2][c % 2];
        }
    }

    const query_tree& t_;
    const index_t m_;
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
}  // namespace

raw_array<position_edge> all_pairs(const query_tree& t, int workers, interrupt& stop, index_t min_samples) {
    const index_t m = t.m;
    const index_t* ids = t.ids.data();
    distance_table table(t, workers, stop);
    const auto size = static_cast<size_t>(m);
    // Squared core distances: the (min_samples - 1)-th least of each row
    // without its own 0 on the diagonal.
    std::vector<double> core(size, 0.0);
    if (min_samples > 1) {
        std::vector<double> others(size - 1);
        for (index_t i = 0; i < m; ++i) {
            const double* row = table.row(i);
            std::copy(row, row + i, others.begin());
            std::copy(row + i + 1, row + m, others.begin() + i);
            std::nth_element(others.begin(), others.begin() + (min_samples - 2), others.end());
            core[static_cast<size_t>(i)] = others[static_cast<size_t>(min_samples - 2)];
        }
    }
    std::vector<uint8_t> inside(size, 0);
    std::vector<double> key(size, std::numeric_limits<double>::infinity());
    std::vector<index_t> from(size, -1);  // the tree's end of w's least edge
    auto from_id = [&](index_t w) { return from[static_cast<size_t>(w)] >= 0 ? ids[from[static_cast<size_t>(w)]] : no_id; };
    auto edge_before = [&](index_t a, index_t b) {
        const auto sa = static_cast<size_t>(a), sb = static_cast<size_t>(b);
        if (key[sa] != key[sb]) return key[sa] < key[sb];
        const index_t ia = ids[a], ja = from_id(a), ib = ids[b], jb = from_id(b);
        if (std::min(ia, ja) != std::min(ib, jb)) return std::min(ia, ja) < std::min(ib, jb);
        return std::max(ia, ja) < std::max(ib, jb);
    };
    raw_array<position_edge> edges;
    edges.reserve(size - 1);
    index_t v = 0;  // the position that joined last
    inside[0] = 1;
    for (index_t step = 1; step < m; ++step) {
        stop.poll();
        const index_t id = ids[v];
        const double* row = table.row(v);
        index_t best = -1;
        for (index_t w = 0; w < m; ++w) {
            const auto sw = static_cast<size_t>(w);
            if (inside[sw]) continue;
            const double weight = std::max(std::max(row[w], core[static_cast<size_t>(v)]), core[sw]);
            if (before(weight, id, key[sw], from_id(w))) {
                key[sw] = weight;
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