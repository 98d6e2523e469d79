// SPDX-License-Identifier: MIT
// The k nearest neighbours and the closest pair by the block filter. Rows
// go in panels of about `panel` points; a tile is the products of two
// panels. Every row keeps its k nearest by exact distance, and a pair is
// looked at exactly only when its lower bound does not exceed the row's
// k-th: most pairs fall in the scans, which test runs of them at a time
// without branches. A row's list is seeded from its first tile by the
// smallest bounds, so that its limit is low from the start.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "dense/block_search.h"
#include "dense/block_tiles.h"
#include "kernels/order.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Rows of k (squared distance, index) ascending, in the caller's arrays;
// -1 and infinity where a row is not yet full.
struct row_lists {
    int64_t* ids;
    double* d2;
    index_t k;

    size_t at(index_t row) const { return static_cast<size_t>(row) * static_cast<size_t>(k); }
    double limit(index_t row) const { return d2[at(row) + static_cast<size_t>(k) - 1]; }
    index_t filled(index_t row) const {
        index_t f = 0;
        while (f < k && ids[at(row) + static_cast<size_t>(f)] >= 0) ++f;
        return f;
    }

    // Puts j at `dist` into the row if it comes before the k-th; j is not
    // in the row yet.
    void offer(index_t row, int64_t j, double dist) const {
        int64_t* id = ids + at(row);
        double* dr = d2 + at(row);
        index_t i = k - 1;
        const int64_t last = id[i] < 0 ? std::numeric_limits<int64_t>::max() : id[i];
        if (!(dist < dr[i] || (dist == dr[i] && j < last))) return;
        while (i > 0 && (dr[i - 1] > dist || (dr[i - 1] == dist && (id[i - 1] < 0 || id[i - 1] > j)))) {
            dr[i] = dr[i - 1];
            id[i] = id[i - 1];
            --i;
        }
        dr[i] = dist;
        id[i] = j;
    }
};

// Row r of the tile (row `row` of `rows`) offers the tile's columns (from
// first_col of `cols`) to its list, all but `self`: while the list is not
// full, first the columns of smallest bounds, then every column whose
// lower bound does not exceed the list's limit.
template <typename T>
void nearest_in_row(const tile_kit<T>& kit, tile_space<T>& s, const row_lists& lists, const row_source& rows, index_t row,
                    index_t r, const row_source& cols, index_t first_col, index_t self) {
    const index_t count = s.right.count;
    const T* v = s.row(r);
    const T* low = s.right.low.data();
    auto take = [&] {
        kit.exact_for(rows, row, cols, first_col, s);
        for (size_t t = 0; t < s.found.size(); ++t) lists.offer(row, s.found[t] + first_col, s.exact[t]);
        s.found.clear();
    };
    const index_t filled = lists.filled(row);
    const bool seeding = filled < lists.k;
    if (seeding) {
        kit.smallest(s, r, static_cast<size_t>(lists.k - filled), self - first_col);
        take();
    }
    for (index_t j = 0; j < count;) {
        j = kit.below(v, low, kit.limit(lists.limit(row), s.left.norm[static_cast<size_t>(r)]), j, count, s);
        s.found.resize(static_cast<size_t>(
            std::remove_if(s.found.begin(), s.found.end(),
                           [&](index_t c) {
                               return first_col + c == self ||
                                      (seeding && std::binary_search(s.seeded.begin(), s.seeded.end(), c));
                           }) -
            s.found.begin()));
        take();
    }
}

template <typename T>
void self_nearest(const tile_kit<T>& kit, const row_source& x, index_t k, int workers, const row_lists& lists,
                  interrupt& stop) {
    const panels p(x.n, panel_rows(k));
    const row_norms<T> norms = kit.norms_of(x, workers, stop);
    // Each panel with itself: every row's list seeded within its panel.
    parallel_for(p.count, workers, 1, stop, [&](int, size_t from, size_t to) {
        tile_space<T> s;
        for (size_t b = from; b < to; ++b) {
            kit.pack(s.left, x, norms, p.first(b), p.rows(b));
            kit.pack(s.right, x, norms, p.first(b), p.rows(b));
            kit.multiply(s);
            for (index_t r = 0; r < s.left.count; ++r)
                nearest_in_row(kit, s, lists, x, p.first(b) + r, r, x, p.first(b), p.first(b) + r);
        }
    });
    // Then each pair of panels once, for the rows of both: the first
    // panel's rows by the tile's rows, the other's by its columns. A
    // panel's lists change under its lock.
    std::vector<std::mutex> locks(p.count);
    parallel_for(p.count, workers, 1, stop, [&](int, size_t from, size_t to) {
        tile_space<T> s;
        poll_counter polls;
        for (size_t a = from; a < to; ++a) {
            kit.pack(s.left, x, norms, p.first(a), p.rows(a));
            for (size_t b = a + 1; b < p.count; ++b) {
                kit.pack(s.right, x, norms, p.first(b), p.rows(b));
                kit.multiply(s);
                {
                    std::lock_guard<std::mutex> lock(locks[a]);
                    for (index_t r = 0; r < s.left.count; ++r)
                        nearest_in_row(kit, s, lists, x, p.first(a) + r, r, x, p.first(b), -1);
                }
                std::lock_guard<std::mutex> lock(locks[b]);
                const index_t cols = s.right.count;
                s.limits.resize(static_cast<size_t>(cols));
                auto limit_of = [&](index_t j) { return kit.limit(lists.limit(p.first(b) + j), s.right.norm[static_cast<size_t>(j)]); };
                for (index_t j = 0; j < cols; ++j) s.limits[static_cast<size_t>(j)] = limit_of(j);
                for (index_t r = 0; r < s.left.count; ++r) {
                    const T* v = s.row(r);
                    const T add = s.left.low[static_cast<size_t>(r)];
                    for (index_t j = 0; j < cols;) {
                        j = kit.below_each(v, add, s.limits.data(), j, cols, s);
                        kit.exact_for(x, p.first(a) + r, x, p.first(b), s);
                        for (size_t t = 0; t < s.found.size(); ++t) {
                            const index_t c = s.found[t];
                            lists.offer(p.first(b) + c, p.first(a) + r, s.exact[t]);
                            s.limits[static_cast<size_t>(c)] = limit_of(c);
                        }
                        s.found.clear();
                    }
                }
                polls.add(stop, int64_t{s.left.count} * cols);
            }
        }
    });
}

template <typename T>
void query_nearest(const tile_kit<T>& kit, const row_source& x, const row_source& q, index_t k, int workers,
                   const row_lists& lists, interrupt& stop) {
    const panels rows(q.n, panel_rows(k)), cols(x.n, panel_rows(k));
    const row_norms<T> norms = kit.norms_of(x, workers, stop), query_norms = kit.norms_of(q, workers, stop);
    parallel_for(rows.count, workers, 1, stop, [&](int, size_t from, size_t to) {
        tile_space<T> s;
        poll_counter polls;
        for (size_t a = from; a < to; ++a) {
            kit.pack(s.left, q, query_norms, rows.first(a), rows.rows(a));
            for (size_t b = 0; b < cols.count; ++b) {
                kit.pack(s.right, x, norms, cols.first(b), cols.rows(b));
                kit.multiply(s);
                for (index_t r = 0; r < s.left.count; ++r)
                    nearest_in_row(kit, s, lists, q, rows.first(a) + r, r, x, cols.first(b), -1);
                polls.add(stop, int64_t{s.left.count} * s.right.count);
            }
        }
    });
}

// The least pair by (squared distance, i, j), i < j.
struct least_pair {
    double d2 = std::numeric_limits<double>::infinity();
    index_t i = -1;
    index_t j = -1;

    void offer(double v, index_t a, index_t b) {
        if (b < a) std::swap(a, b);
        if (i < 0 || edge_before(weighted_edge{v, a, b}, weighted_edge{d2, i, j})) *this = least_pair{v, a, b};
    }
};

// Each pair of panels (and each panel with itself, above its diagonal):
// the pairs whose lower bounds do not exceed the least so far. Workers
// share the least pair at every tile.
template <typename T>
least_pair closest_of(const tile_kit<T>& kit, const row_source& x, int workers, interrupt& stop) {
    const panels p(x.n, panel_rows(1));
    const row_norms<T> norms = kit.norms_of(x, workers, stop);
    std::mutex mutex;
    least_pair shared;
    parallel_for(p.count, workers, 1, stop, [&](int, size_t from, size_t to) {
        tile_space<T> s;
        poll_counter polls;
        for (size_t a = from; a < to; ++a) {
            kit.pack(s.left, x, norms, p.first(a), p.rows(a));
            for (size_t b = a; b < p.count; ++b) {
                kit.pack(s.right, x, norms, p.first(b), p.rows(b));
                kit.multiply(s);
                least_pair best;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    best = shared;
                }
                const index_t cols = s.right.count;
                for (index_t r = 0; r < s.left.count; ++r) {
                    const index_t row = p.first(a) + r;
                    const index_t start = b == a ? r + 1 : 0;
                    if (start >= cols) continue;
                    const T* v = s.row(r);
                    const T* low = s.right.low.data();
                    if (best.i < 0) {
                        index_t j = start;
                        for (index_t c = start + 1; c < cols; ++c)
                            if (v[c] + low[c] < v[j] + low[j]) j = c;
                        best.offer(exact_squared(x, row, x, p.first(b) + j), row, p.first(b) + j);
                    }
                    for (index_t j = start; j < cols;) {
                        j = kit.below(v, low, kit.limit(best.d2, s.left.norm[static_cast<size_t>(r)]), j, cols, s);
                        kit.exact_for(x, row, x, p.first(b), s);
                        for (size_t t = 0; t < s.found.size(); ++t) best.offer(s.exact[t], row, s.found[t] + p.first(b));
                        s.found.clear();
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                shared.offer(best.d2, best.i, best.j);
                polls.add(stop, int64_t{s.left.count} * cols);
            }
        }
    });
    return shared;
}

}  // namespace

bool block_path_built() { return products() != nullptr; }

double block_cost(double pairs, int32_t d) {
    // Measured: a tile's products, scans and packing cost about as much as
    // a tree visiting 1/8 coordinate per pair and dimension plus 1/2 per
    // pair (see docs/neighbours.md, the block path).
    return pairs * (static_cast<double>(d) / 8.0 + 0.5);
}

bool block_nearest(const row_source& x, index_t k, int workers, int64_t* indices, double* d2, interrupt& stop) {
    const row_lists lists{indices, d2, k};
    std::fill(indices, indices + static_cast<size_t>(x.n) * static_cast<size_t>(k), -1);
    std::fill(d2, d2 + static_cast<size_t>(x.n) * static_cast<size_t>(k), std::numeric_limits<double>::infinity());
    return with_tiles(x, nullptr, stop, [&](const auto& kit) { self_nearest(kit, x, k, workers, lists, stop); });
}

bool block_nearest(const row_source& x, const row_source& q, index_t k, int workers, int64_t* indices, double* d2,
                   interrupt& stop) {
    const row_lists lists{indices, d2, k};
    std::fill(indices, indices + static_cast<size_t>(q.n) * static_cast<size_t>(k), -1);
    std::fill(d2, d2 + static_cast<size_t>(q.n) * static_cast<size_t>(k), std::numeric_limits<double>::infinity());
    return with_tiles(x, &q, stop, [&](const auto& kit) { query_nearest(kit, x, q, k, workers, lists, stop); });
}

bool block_closest(const row_source& x, int workers, index_t& i, index_t& j, double& d2, interrupt& stop) {
    least_pair found;
    if (!with_tiles(x, nullptr, stop, [&](const auto& kit) { found = closest_of(kit, x, workers, stop); })) return false;
    i = found.i;
    j = found.j;
    d2 = found.d2;
    return true;
}
