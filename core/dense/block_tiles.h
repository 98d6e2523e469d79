// SPDX-License-Identifier: MIT
// What the block paths share: panels of rows, one worker's buffers for a
// tile (the products of two packed panels), and the kit that packs,
// multiplies and scans in floats or doubles (T) under one frame. A
// tile_space belongs to one worker and lives for its loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "dense/block_filter.h"
#include "dense/products.h"

// Pairs a scan hands over for exact distances at a time: few enough that
// the limit they lower soon stops the others.
constexpr std::size_t tile_batch = 8;

// [0, n) cut into `count` panels of nearly equal size, none larger than
// `most`: no panel is much smaller than the others, so every panel's own
// tile can seed its rows' lists.
struct panels {
    index_t n;
    std::size_t count;

    panels(index_t points, index_t most)
        : n(points), count(static_cast<std::size_t>(std::max<index_t>(1, (points + most - 1) / most))) {}
    index_t first(std::size_t b) const {
        return static_cast<index_t>(static_cast<int64_t>(b) * n / static_cast<int64_t>(count));
    }
    index_t rows(std::size_t b) const { return first(b + 1) - first(b); }
};

// Rows of a panel for lists of k: large enough that the products run at
// speed and packing is a small share, small enough that a tile stays in
// the processor's second-level cache; twice k at least, so that a panel's
// own tile can seed its rows' lists.
inline index_t panel_rows(index_t k) {
    index_t p = 512;
    while (p < 2 * k + 2) p *= 2;
    return p;
}

template <typename T>
struct tile_space {
    packed_block<T> left, right;
    raw_array<T> tile;
    raw_array<index_t> found;  // columns a scan found, for exact distances
    std::vector<index_t> order, columns, seeded;
    std::vector<double> exact;
    std::vector<T> limits, bounds;

    // Row r of the tile: -2 (the products of left row r with every right row).
    const T* row(index_t r) const {
        return tile.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(right.count);
    }
};

template <typename T>
class tile_kit {
public:
    tile_kit(const product_kernels& kernels, const filter_frame& frame) : kernels_(kernels), frame_(frame) {}

    const filter_frame& frame() const { return frame_; }

    // The norms of a source's rows, which its packs read.
    row_norms<T> norms_of(const row_source& src, int workers, interrupt& stop) const {
        row_norms<T> norms;
        norms.compute(frame_, src, workers, stop);
        return norms;
    }

    void pack(packed_block<T>& to, const row_source& src, const row_norms<T>& norms, index_t first, index_t rows,
              const index_t* order = nullptr) const {
        to.pack(frame_, src, norms, order, first, rows);
    }

    void multiply(tile_space<T>& s) const {
        s.tile.resize(static_cast<std::size_t>(s.left.count) * static_cast<std::size_t>(s.right.count));
        if constexpr (sizeof(T) == 4)
            kernels_.products32(s.left.values.data(), s.left.count, s.right.values.data(), s.right.count, frame_.d,
                                s.tile.data());
        else
            kernels_.products64(s.left.values.data(), s.left.count, s.right.values.data(), s.right.count, frame_.d,
                                s.tile.data());
    }

    // The scan limit of a row of squared norm m whose pairs matter up to
    // the exact squared distance `exact`.
    T limit(double exact, double m) const { return scan_limit<T>(frame_, frame_.scaled(exact), m); }

    // Appends to s.found the columns j of [from, to) with
    // v[j] + add[j] <= limit until tile_batch are held; returns the column
    // to go on from (`to` when done).
    index_t below(const T* v, const T* add, T limit, index_t from, index_t to, tile_space<T>& s) const {
        index_t held = static_cast<index_t>(s.found.size());
        s.found.resize(tile_batch);
        if constexpr (sizeof(T) == 4) from = kernels_.below32(v, add, limit, from, to, s.found.data(), held, tile_batch);
        else from = kernels_.below64(v, add, limit, from, to, s.found.data(), held, tile_batch);
        s.found.resize(static_cast<std::size_t>(held));
        return from;
    }
    // The same for v[j] + add <= limits[j].
    index_t below_each(const T* v, T add, const T* limits, index_t from, index_t to, tile_space<T>& s) const {
        index_t held = static_cast<index_t>(s.found.size());
        s.found.resize(tile_batch);
        if constexpr (sizeof(T) == 4) from = kernels_.below_each32(v, add, limits, from, to, s.found.data(), held, tile_batch);
        else from = kernels_.below_each64(v, add, limits, from, to, s.found.data(), held, tile_batch);
        s.found.resize(static_cast<std::size_t>(held));
        return from;
    }

    // The exact squared distances from row `row` of `rows` to the rows
    // first_col + s.found[t] of `cols`, into s.exact.
    void exact_for(const row_source& rows, index_t row, const row_source& cols, index_t first_col, tile_space<T>& s) const {
        s.columns.resize(s.found.size());
        for (std::size_t t = 0; t < s.found.size(); ++t) s.columns[t] = s.found[t] + first_col;
        s.exact.resize(s.found.size());
        exact_squared(rows, row, cols, s.columns.data(), static_cast<index_t>(s.found.size()), s.exact.data());
    }

    // Into s.found and s.seeded (ascending) the `want` columns of tile
    // row r of smallest bound (all of them if fewer), other than column
    // `skip`. Which ones they are when bounds tie changes no result.
    void smallest(tile_space<T>& s, index_t r, std::size_t want, index_t skip) const {
        const index_t count = s.right.count;
        const T* v = s.row(r);
        const T* low = s.right.low.data();
        s.order.clear();  // the best so far, ascending by bound
        s.bounds.clear();
        for (index_t j = 0; j < count && want > 0; ++j) {
            if (j == skip) continue;
            const T bound = v[j] + low[j];
            if (s.order.size() == want && !(bound < s.bounds.back())) continue;
            if (s.order.size() == want) {
                s.order.pop_back();
                s.bounds.pop_back();
            }
            std::size_t at = s.order.size();
            s.order.push_back(j);
            s.bounds.push_back(bound);
            for (; at > 0 && s.bounds[at - 1] > bound; --at) {
                s.order[at] = s.order[at - 1];
                s.bounds[at] = s.bounds[at - 1];
            }
            s.order[at] = j;
            s.bounds[at] = bound;
        }
        s.found.resize(s.order.size());
        std::copy(s.order.begin(), s.order.end(), s.found.begin());
        s.seeded.assign(s.order.begin(), s.order.end());
        std::sort(s.seeded.begin(), s.seeded.end());
    }

private:
    const product_kernels& kernels_;
    const filter_frame frame_;
};

// Whether filter rows in floats suffice for the points x under `frame`
// (a frame in floats): their bound, relative to the squared norms, is
// about d * 2^-24, and the pairs it cannot decide are those whose exact
// distances lie that close to a row's limit. Judged on a sample: unless
// the points lie far from their centre compared with the distances
// between them, those are a small share, and floats, whose products run
// at twice the speed, win.
bool floats_suffice(const filter_frame& frame, const row_source& x, interrupt& stop);

// Runs run(kit) with a tile_kit in floats where they suffice for x (and
// the queries q, if given), else in doubles; false, having run nothing,
// where there are no products or make_frame refuses the points.
template <typename Run>
bool with_tiles(const row_source& x, const row_source* q, interrupt& stop, Run&& run) {
    const product_kernels* kernels = products();
    filter_frame frame;
    if (kernels == nullptr || !make_frame(x, q, true, frame, stop)) return false;
    if (floats_suffice(frame, x, stop)) {
        run(tile_kit<float>(*kernels, frame));
    } else {
        set_precision(frame, false);
        run(tile_kit<double>(*kernels, frame));
    }
    return true;
}
