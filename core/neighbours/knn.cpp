// SPDX-License-Identifier: MIT
#include "neighbours/knn.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "kdtree/brute_force.h"
#include "kdtree/k_nearest.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Nodes, or queries, a worker takes at a time.
constexpr size_t chunk_size = 1024;

// Both arrays get m * k slots, with the product taken in size_t so that it cannot overflow
// index_t. For example, m = 1000 and k = 5 gives 5000 indices and 5000 distances.
neighbour_lists sized(index_t m, index_t k) {
    neighbour_lists out;
    out.m = m;
    out.k = k;
    const size_t count = static_cast<size_t>(m) * static_cast<size_t>(k);
    out.indices.resize(count);
    out.distances.resize(count);
    return out;
}

// Row `row` of `out` from k positions of t and their squared distances.
void write_row(const kd_tree& t, size_t row, size_t width, const index_t* pos, const double* d2, bool squared,
               neighbour_lists& out) {
    // Row `row` starts at row * width in each flat array, so with width 5, row 3 fills slots 15 to
    // 19.
    int64_t* ids = out.indices.data() + row * width;
    double* lengths = out.distances.data() + row * width;
    for (size_t j = 0; j < width; ++j) {
        // `pos` holds positions in the tree's reordered points, and t.ids maps each one back to
        // the caller's index.
        ids[j] = t.ids[static_cast<size_t>(pos[j])];
        // The square root is taken only here and only when `squared` is false, so squared results
        // are returned untouched.
        lengths[j] = squared ? d2[j] : std::sqrt(d2[j]);
    }
}

// The k nearest of t's points to each point of `from_tree` (t itself, or
// the queries' own tree), a bucket of it at a time: together in few
// dimensions, alone in more (tuning_for); written to the rows its ids name.
// With `self`, a point is not its own neighbour.
template <int D>
void by_buckets(const kd_tree& t, const kd_tree& from_tree, bool self, index_t k, int workers,
                work_budget& budget, interrupt& stop, bool squared, neighbour_lists& out) {
    // Decided once per call from t's dimension. It picks a separate search for each point over one
    // shared search for the whole bucket.
    const bool alone = tuning_for(t.d).alone;
    const auto width = static_cast<size_t>(k);
    // Each worker builds its own kd_search and scratch vectors, so across workers they share only
    // t, from_tree, `budget`, `stop` and `out`.
    parallel_for(from_tree.nodes.size(), workers, chunk_size, stop, [&](int, size_t from, size_t to) {
        kd_search<D> search(t, budget, stop);
        std::vector<index_t> pos;
        std::vector<double> d2;
        for (size_t i = from; i < to; ++i) {
            const kd_node& node = from_tree.nodes[i];
            // A node with a right child is an inner node; only leaves (buckets) hold points to
            // search for.
            if (node.right >= 0) continue;
            const auto count = static_cast<size_t>(node.count);
            // Scratch for the whole bucket: point a's k results sit at a * width. A bucket of 10
            // points with k = 5 uses 50 slots.
            pos.resize(count * width);
            d2.resize(count * width);
            if (alone) {
                for (size_t a = 0; a < count; ++a) {
                    // A bucket's points are contiguous in tree order, starting at node.first.
                    const auto p = static_cast<index_t>(static_cast<size_t>(node.first) + a);
                    // In self mode the point's own position is passed so the search skips it; -1
                    // is passed for a separate query set.
                    nearest_of(search, from_tree.point(p), self ? p : -1, k, pos.data() + a * width, d2.data() + a * width);
                }
            } else if (self) {
                bucket_nearest(search, static_cast<index_t>(i), k, pos.data(), d2.data());
            } else {
                outside_nearest(search, from_tree, static_cast<index_t>(i), k, pos.data(), d2.data());
            }
            for (size_t a = 0; a < count; ++a) {
                // Results are written to the row named by the query's original id, not its tree
                // position, so row i belongs to input point i.
                const auto row = static_cast<size_t>(from_tree.ids[static_cast<size_t>(node.first) + a]);
                write_row(t, row, width, pos.data() + a * width, d2.data() + a * width, squared, out);
            }
        }
    });
}

// The brute force's squared distances made distances.
void take_roots(neighbour_lists& out, int workers, interrupt& stop) {
    parallel_for(out.distances.size(), workers, size_t{1} << 16, stop, [&](int, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) out.distances[i] = std::sqrt(out.distances[i]);
    });
}

}  // namespace

neighbour_lists nearest_neighbours(const double* x, index_t n, int32_t d, index_t k, int workers, interrupt& stop,
                                   bool squared) {
    assert(k >= 1 && k < n);
    check_coordinates(x, n, d, stop);
    neighbour_lists out = sized(n, k);
    work_budget budget;
    // The pair count n * n is formed in double, so it cannot overflow an integer type.
    budget.limit = tree_limit(n, static_cast<double>(n) * n, d);
    // If over_budget is thrown while growing or searching, the tree is abandoned and the dense
    // search below recomputes the answer.
    try {
        kd_tree t = unsorted_points(x, n, d);
        grow_tree(t, workers, budget, stop);
        transpose_buckets(t, stop);
        // with_dimension turns the run-time d into the compile-time D that kd_search and
        // by_buckets are instantiated for.
        with_dimension(d, [&](auto dim) { by_buckets<decltype(dim)::value>(t, t, true, k, workers, budget, stop, squared, out); });
        return out;
    } catch (const over_budget&) {
    }
    // The brute force compares x with itself, and `true` marks the self case. It leaves squared
    // distances in `out`.
    dense_nearest(x, n, x, n, d, k, true, workers, out.indices.data(), out.distances.data(), stop);
    // The square roots are taken only when plain distances were asked for.
    if (!squared) take_roots(out, workers, stop);
    return out;
}

neighbour_lists nearest_neighbours(const double* x, index_t n, const double* q, index_t m, int32_t d, index_t k,
                                   int workers, interrupt& stop, bool squared) {
    // Here k may equal n, since no query is excluded from the points.
    assert(k >= 1 && k <= n);
    check_coordinates(x, n, d, stop);
    try {
        check_coordinates(q, m, d, stop);
    } catch (const std::invalid_argument& e) {
        // Prefixing "queries: " tells the caller which of the two sets failed the checks.
        throw std::invalid_argument(std::string("queries: ") + e.what());
    }
    check_together(x, n, q, m, d);
    neighbour_lists out = sized(m, k);
    work_budget budget;
    budget.limit = tree_limit(n, static_cast<double>(n) * m, d);
    try {
        kd_tree t = unsorted_points(x, n, d);
        grow_tree(t, workers, budget, stop);
        transpose_buckets(t, stop);
        // The queries get their own tree under the same budget. It is not transposed: only its
        // buckets are walked, while t is the tree searched.
        kd_tree asked = unsorted_points(q, m, d);
        grow_tree(asked, workers, budget, stop);
        with_dimension(d, [&](auto dim) { by_buckets<decltype(dim)::value>(t, asked, false, k, workers, budget, stop, squared, out); });
        return out;
    } catch (const over_budget&) {
    }
    dense_nearest(x, n, q, m, d, k, false, workers, out.indices.data(), out.distances.data(), stop);
    if (!squared) take_roots(out, workers, stop);
    return out;
}
