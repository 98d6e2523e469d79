// SPDX-License-Identifier: MIT
#include "kdtree/brute_force.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "kernels/lane_blocks.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Points per block of lane_blocks: each call to distances fills this many squared distances for
// each of two rows.
constexpr index_t lanes = lane_blocks::lanes;
// Rows a worker takes at a time.
constexpr size_t row_chunk = 32;

// Puts j at squared distance `dist`, below the k-th, into the k entries
// ascending by (squared distance, index); j exceeds every index there.
void keep(double dist, int64_t j, index_t k, int64_t* ids, double* d2) {
    // Starts at the slot of the k-th, which drops out, and shifts only strictly larger distances
    // up. An equal distance stays ahead because j exceeds every held index, so d2 {1, 3, 5} with
    // dist 3 gives {1, 3, 3}, with j after the old 3.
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

// Workers take chunks of 32 query rows. Each row only writes its own k entries, so no locking is
// needed, and the result is the same for any number of workers.
void dense_nearest(const double* x, index_t n, const double* q, index_t m, int32_t d, index_t k, bool self,
                   int workers, int64_t* indices, double* d2, interrupt& stop) {
    const lane_blocks blocks(x, n, d);
    const auto dims = static_cast<size_t>(d);
    const auto width = static_cast<size_t>(k);
    const size_t group = blocks.group();
    parallel_for(static_cast<size_t>(m), workers, row_chunk, stop, [&](int, size_t from, size_t to) {
        std::fill(indices + from * width, indices + to * width, -1);
        std::fill(d2 + from * width, d2 + to * width, std::numeric_limits<double>::infinity());
        poll_counter polls;
        double out[2][lanes];
        // Blocks ascend by g and then by b, and j ascends within a block, so every j offered
        // exceeds the indices already held, as keep requires.
        for (size_t g = 0; g < blocks.count(); g += group) {
            const size_t end = std::min(blocks.count(), g + group);
            for (size_t i = from; i < to; i += 2) {
                // Rows go two at a time. An odd row at the end of a chunk pairs with itself, and
                // pair = 1 keeps it from being offered twice.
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
                            // The comparison is strict: a later j at the k-th's distance loses on
                            // index, so it is not kept.
                            if (v < dist[k - 1] && !(self && static_cast<size_t>(j) == rows[r])) keep(v, j, k, ids, dist);
                        }
                    }
                }
                polls.add(stop, static_cast<int64_t>(2 * lanes * dims * (end - g)));
            }
        }
    });
}

// Row r is only compared with columns c > r, so each pair is met once. The first block looked at
// is the one holding r + 1, for example block 1 (points 4 to 7) for r = 5 with 4 lanes.
void dense_closest(const double* x, index_t n, int32_t d, int workers, index_t& i, index_t& j, double& found,
                   interrupt& stop) {
    const lane_blocks blocks(x, n, d);
    const auto dims = static_cast<size_t>(d);
    const size_t group = blocks.group();
    struct best_pair {
        double d2 = std::numeric_limits<double>::infinity();
        index_t i = -1;
        index_t j = -1;
        bool beaten_by(double v, index_t a, index_t b) const {
            // Ties break on (i, j), so the least pair does not depend on how rows are split among
            // workers or in what order they merge.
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
                for (size_t b = std::max(g, static_cast<size_t>(rows[0] + 1) / lanes); b < end; ++b) {
                    blocks.distances(x + static_cast<size_t>(rows[0]) * dims, x + static_cast<size_t>(rows[1]) * dims, b,
                                     out[0], out[1]);
                    const auto first = static_cast<index_t>(b * lanes);
                    // When both rows are the same, the pairs are offered twice. The strict
                    // beaten_by leaves mine unchanged on the repeat.
                    for (size_t s = 0; s < 2; ++s)
                        for (index_t c = std::max(first, rows[s] + 1); c < blocks.end_of(b); ++c)
                            if (mine.beaten_by(out[s][c - first], rows[s], c)) mine = best_pair{out[s][c - first], rows[s], c};
                }
                polls.add(stop, static_cast<int64_t>(2 * lanes * dims * (end - g)));
            }
        }
        std::lock_guard<std::mutex> lock(merge);
        // mine.i < 0 means the worker found no pair, for example a chunk holding only the last
        // row, which has no column after it.
        if (mine.i >= 0 && best.beaten_by(mine.d2, mine.i, mine.j)) best = mine;
    });
    i = best.i;
    j = best.j;
    found = best.d2;
}
