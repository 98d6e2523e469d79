// SPDX-License-Identifier: MIT
#include "neighbours/dense.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Points whose distances the kernel sums side by side.
constexpr index_t lanes = 8;
// Rows a worker takes at a time.
constexpr size_t row_chunk = 32;

using twin = double __attribute__((vector_size(16)));

// x's n points in blocks of `lanes`, coordinates transposed: block b's
// coordinate c of its l-th point at c * lanes + l, the last block padded
// with zeros. One pass over the coordinates then sums a row's distances to
// a block's points side by side, each lane in coordinate order.
class lane_blocks {
public:
    // The zero fill of data_ pads the last block. For example, with n = 10, count_ is 2, and point
    // 9 goes to block 1, lane 1: offset 8d + 1, with coordinate c at a further c * 8.
    lane_blocks(const double* x, index_t n, int32_t d)
        : n_(n), dims_(static_cast<size_t>(d)), count_((static_cast<size_t>(n) + lanes - 1) / lanes),
          data_(count_ * lanes * dims_, 0.0) {
        for (index_t p = 0; p < n; ++p) {
            const double* row = x + static_cast<size_t>(p) * dims_;
            double* column = data_.data() + (static_cast<size_t>(p) / lanes) * lanes * dims_ + static_cast<size_t>(p) % lanes;
            for (size_t c = 0; c < dims_; ++c) column[c * lanes] = row[c];
        }
    }

    size_t count() const { return count_; }
    // Blocks that stay in cache while rows pass by them.
    size_t group() const { return std::max<size_t>(1, (size_t{1} << 15) / (lanes * dims_)); }
    // One past block b's last real point: its padded lanes beyond n are never read by the callers.
    index_t end_of(size_t b) const { return std::min<index_t>(n_, static_cast<index_t>((b + 1) * lanes)); }

    // The squared distances from rows r0 and r1 to the points of block b.
    void distances(const double* r0, const double* r1, size_t b, double* out0, double* out1) const {
        // Two rows share each load of the block's columns. Padded lanes yield distances to the
        // origin, which callers skip through end_of.
        constexpr size_t twins = lanes / 2;
        const double* columns = data_.data() + b * lanes * dims_;
        twin acc0[twins] = {};
        twin acc1[twins] = {};
        for (size_t c = 0; c < dims_; ++c) {
            const twin q0 = {r0[c], r0[c]};
            const twin q1 = {r1[c], r1[c]};
            for (size_t t = 0; t < twins; ++t) {
                twin v;
                std::memcpy(&v, columns + c * lanes + 2 * t, sizeof v);
                const twin diff0 = v - q0;
                acc0[t] += diff0 * diff0;
                const twin diff1 = v - q1;
                acc1[t] += diff1 * diff1;
            }
        }
        std::memcpy(out0, acc0, sizeof acc0);
        std::memcpy(out1, acc1, sizeof acc1);
    }

private:
    const index_t n_;
    const size_t dims_;
    const size_t count_;
    std::vector<double> data_;
};

// Puts j at squared distance `dist`, below the k-th, into the k entries
// ascending by (squared distance, index); j exceeds every index there.
void keep(double dist, int64_t j, index_t k, int64_t* ids, double* d2) {
    // A plain insertion. Because j exceeds every index already there, an entry at equal distance
    // stays ahead of it, and only strictly greater ones shift, which keeps the (distance, index)
    // order.
    index_t i = k - 1;
    while (i > 0 && d2[i - 1] > dist) {
        d2[i] = d2[i - 1];
        ids[i] = ids[i - 1];
        --i;
    }
    d2[i] = dist;
    ids[i] = j;
}

}  // namespace

// Each worker owns rows [from, to) of the output. Groups of blocks form the outer loop so that a
// group stays cached while the row pairs pass. For one row, blocks are visited in ascending order,
// so the candidate indices ascend as keep requires.
void dense_nearest(const double* x, index_t n, const double* q, index_t m, int32_t d, index_t k, bool self,
                   int workers, int64_t* indices, double* d2, interrupt& stop) {
    const lane_blocks blocks(x, n, d);
    const auto dims = static_cast<size_t>(d);
    const auto width = static_cast<size_t>(k);
    const size_t group = blocks.group();
    parallel_for(static_cast<size_t>(m), workers, row_chunk, stop, [&](int, size_t from, size_t to) {
        // The -1 and infinity fill remains wherever fewer than k candidates exist, for example
        // when self is set and n - 1 < k.
        std::fill(indices + from * width, indices + to * width, -1);
        std::fill(d2 + from * width, d2 + to * width, std::numeric_limits<double>::infinity());
        poll_counter polls;
        double out[2][lanes];
        for (size_t g = 0; g < blocks.count(); g += group) {
            const size_t end = std::min(blocks.count(), g + group);
            for (size_t i = from; i < to; i += 2) {
                // For an odd tail, the second row repeats the first, and pair = 1 discards its
                // results.
                const size_t rows[2] = {i, std::min(i + 1, to - 1)};
                const int pair = rows[1] == i ? 1 : 2;
                for (size_t b = g; b < end; ++b) {
                    blocks.distances(q + rows[0] * dims, q + rows[1] * dims, b, out[0], out[1]);
                    const auto first = static_cast<index_t>(b * lanes);
                    const index_t last = blocks.end_of(b);
                    for (int r = 0; r < pair; ++r) {
                        int64_t* ids = indices + rows[r] * width;
                        double* dist = d2 + rows[r] * width;
                        for (index_t j = first; j < last; ++j) {
                            const double v = out[r][j - first];
                            // The strict < turns away a tie with the k-th entry, since j's index
                            // is larger. With self set, q is taken to be x, and a row skips its
                            // own index.
                            if (v < dist[k - 1] && !(self && static_cast<size_t>(j) == rows[r])) keep(v, j, k, ids, dist);
                        }
                    }
                }
                // Work counts coordinates touched: two rows, times lanes times dims, for each
                // block of the group.
                polls.add(stop, static_cast<int64_t>(2 * lanes * dims * (end - g)));
            }
        }
    });
}

// Each row pairs only with later columns c > row, so every pair is weighed once, by its smaller
// index.
void dense_closest(const double* x, index_t n, int32_t d, int workers, index_t& i, index_t& j, double& found,
                   interrupt& stop) {
    const lane_blocks blocks(x, n, d);
    const auto dims = static_cast<size_t>(d);
    const size_t group = blocks.group();
    struct best_pair {
        double d2 = std::numeric_limits<double>::infinity();
        index_t i = -1;
        index_t j = -1;
        // Lexicographic on (squared distance, i, j), a total order, so the pair kept does not
        // depend on how rows are split among workers.
        bool beaten_by(double v, index_t a, index_t b) const {
            return v < d2 || (v == d2 && (a < i || (a == i && b < j)));
        }
    } best;
    std::mutex merge;
    parallel_for(static_cast<size_t>(n), workers, row_chunk, stop, [&](int, size_t from, size_t to) {
        best_pair mine;
        poll_counter polls;
        double out[2][lanes];
        for (size_t g = from / lanes; g < blocks.count(); g += group) {
            const size_t end = std::min(blocks.count(), g + group);
            for (size_t r = from; r < to; r += 2) {
                const auto rows = std::array<index_t, 2>{static_cast<index_t>(r), static_cast<index_t>(std::min(r + 1, to - 1))};
                // This starts at the block holding rows[0] + 1. The second row's partners, from
                // rows[0] + 2 onward, lie in the same range, and the c filter trims both rows.
                for (size_t b = std::max(g, static_cast<size_t>(rows[0] + 1) / lanes); b < end; ++b) {
                    blocks.distances(x + static_cast<size_t>(rows[0]) * dims, x + static_cast<size_t>(rows[1]) * dims, b,
                                     out[0], out[1]);
                    const auto first = static_cast<index_t>(b * lanes);
                    for (int s = 0; s < 2; ++s)
                        for (index_t c = std::max(first, rows[s] + 1); c < blocks.end_of(b); ++c)
                            if (mine.beaten_by(out[s][c - first], rows[s], c)) mine = best_pair{out[s][c - first], rows[s], c};
                }
                polls.add(stop, static_cast<int64_t>(2 * lanes * dims * (end - g)));
            }
        }
        std::lock_guard<std::mutex> lock(merge);
        // A worker that saw no pair keeps i = -1 and is left out. The merge takes the mutex, since
        // all workers share best.
        if (mine.i >= 0 && best.beaten_by(mine.d2, mine.i, mine.j)) best = mine;
    });
    i = best.i;
    j = best.j;
    found = best.d2;
}
