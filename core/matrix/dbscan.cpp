// SPDX-License-Identifier: MIT
// DBSCAN over the rows of a distance matrix: a pass that counts (or
// weighs) each row's entries within eps, one that joins the core points
// row by row, one that gives each border point its nearest core point.
#include "matrix/distance_matrix.h"

#include <algorithm>
#include <vector>

#include "kernels/checks.h"
#include "kernels/union_find.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Rows a worker takes at a time, in both parallel passes.
constexpr size_t row_chunk = 64;

}  // namespace

dbscan_labels matrix_dbscan(const distance_matrix& m, double eps, double min_samples, const double* weight, int workers,
                            interrupt& stop) {
    check_eps(eps);
    // Written negated so that NaN is refused too.
    if (!(min_samples >= 1.0)) throw std::invalid_argument("min_samples must be at least 1");
    if (weight != nullptr) check_sample_weights(weight, m.n, 0.0, stop);
    const auto n = static_cast<size_t>(m.n);
    dbscan_labels out;
    out.labels.resize(n);
    out.core.resize(n);
    parallel_for(n, workers, row_chunk, stop, [&](int, size_t from, size_t to) {
        // A row's own entry counts wherever it is within eps. E.g. eps 1, min_samples 3, row (0,
        // 0.5, 2, 0.8): the sum is 3, so it is a core point.
        for (size_t i = from; i < to; ++i) {
            const double* row = m.row(static_cast<index_t>(i));
            double sum = 0.0;
            for (size_t j = 0; j < n; ++j)
                if (row[j] <= eps) sum += weight != nullptr ? weight[j] : 1.0;
            out.core[i] = sum >= min_samples;
        }
    });
    // The union-find keeps the smallest index at each root.
    raw_array<index_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = static_cast<index_t>(i);
    poll_counter polls;
    // Runs on the calling thread. Only j > i is read, so the upper triangle alone decides which
    // core points join.
    for (size_t i = 0; i < n; ++i) {
        if (!out.core[i]) continue;
        polls.add(stop, m.n);
        const double* row = m.row(static_cast<index_t>(i));
        for (size_t j = i + 1; j < n; ++j) {
            if (!out.core[j] || !(row[j] <= eps)) continue;
            index_t a = find_root(parent.data(), static_cast<index_t>(i));
            index_t b = find_root(parent.data(), static_cast<index_t>(j));
            // The larger root goes under the smaller, so each root stays the least index of its
            // component; equal roots leave parent unchanged.
            if (a > b) std::swap(a, b);
            parent[static_cast<size_t>(b)] = a;
        }
    }
    // Core points are visited by ascending index, and each root is its component's least index. So
    // a root takes the next label before any of its members, and labels count up in the order of
    // each cluster's first point.
    int64_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!out.core[i]) continue;
        const index_t r = find_root(parent.data(), static_cast<index_t>(i));
        out.labels[i] = r == static_cast<index_t>(i) ? next++ : out.labels[static_cast<size_t>(r)];
    }
    parallel_for(n, workers, row_chunk, stop, [&](int, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            // A point is noise unless some core point lies within eps. The strict < keeps the
            // first j, so ties go to the smaller index. Core labels are already final here.
            if (out.core[i]) continue;
            const double* row = m.row(static_cast<index_t>(i));
            size_t best = n;
            for (size_t j = 0; j < n; ++j)
                if (out.core[j] && row[j] <= eps && (best == n || row[j] < row[best])) best = j;
            out.labels[i] = best == n ? -1 : out.labels[best];
        }
    });
    return out;
}

dbscan_levels matrix_levels(const distance_matrix& m, index_t min_samples, int workers, interrupt& stop) {
    dbscan_levels out;
    out.n = m.n;
    // These are k neighbours other than the point itself. The k-th of them is the min_samples-th
    // smallest entry once the diagonal's 0 is counted. With min_samples 1, k is 0 and every core
    // stays 0.
    out.k = min_samples - 1;
    raw_array<double> core(static_cast<size_t>(m.n));
    std::fill(core.begin(), core.end(), 0.0);
    if (out.k > 0) {
        neighbour_lists lists = matrix_neighbours(m, out.k, workers, stop);
        for (size_t i = 0; i < core.size(); ++i) core[i] = lists.distances[i * static_cast<size_t>(out.k) + static_cast<size_t>(out.k) - 1];
        out.neighbours = std::move(lists.indices);
        out.d2 = std::move(lists.distances);
    }
    spanning_tree tree = matrix_tree(m, core.data(), stop);
    out.edges = std::move(tree.edges);
    out.weights = std::move(tree.lengths);
    return out;
}
