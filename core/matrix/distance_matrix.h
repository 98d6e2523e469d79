// SPDX-License-Identifier: MIT
// Dense matrices of distances the caller computed (the metric
// "precomputed"): every search is a pass over rows, O(n^2) in all, and
// nothing of the matrix's size is ever allocated. The matrix is the
// caller's and only read; each function returns a record it allocated,
// which the caller then owns. Ties go by index as everywhere
// (kernels/order.h), between the values as given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "cluster/dbscan.h"
#include "mst/emst.h"
#include "neighbours/knn.h"

// n rows of n values, row i at values + i * stride.
struct distance_matrix {
    const double* values = nullptr;
    index_t n = 0;
    std::size_t stride = 0;

    const double* row(index_t i) const { return values + static_cast<std::size_t>(i) * stride; }
};

// Throws std::invalid_argument naming the first entry that is not finite
// or negative, on the diagonal and not 0, or farther from its mirror than
// numpy.allclose allows either way (|a - b| <= 1e-9 + 1e-7 min(a, b), the
// test scikit-learn makes). Where D[i, j] and D[j, i] differ within that,
// a result reads either. O(n^2); polls `stop`.
void check_distance_matrix(const distance_matrix& m, interrupt& stop);

// Each row's k nearest others (1 <= k <= n - 1), ascending by (value,
// index), the values as the distances. On up to `workers` threads.
neighbour_lists matrix_neighbours(const distance_matrix& m, index_t k, int workers, interrupt& stop);

// Each row's core distance: the value at which the weights of its entries,
// the diagonal's 0 included, summed in (value, index) order, reach
// min_samples; without weights, the min_samples-th smallest entry
// (scikit-learn's convention). As weighted_reachability_mst says for the
// rounding. On up to `workers` threads.
raw_array<double> matrix_cores(const distance_matrix& m, double min_samples, const double* weight, int workers,
                               interrupt& stop);

// The minimum spanning tree by Prim's algorithm over the rows, under
// (weight, smaller index, larger index), each weight the entry, or with
// `core` the mutual-reachability weight max(entry, core[i], core[j]);
// edges and lengths as euclidean_mst gives them. One thread.
spanning_tree matrix_tree(const distance_matrix& m, const double* core, interrupt& stop);

// DBSCAN from the rows, as dbscan_within defines it with "within eps" an
// entry at most eps: counts (or sums of weights) per row, core points
// joined where their entry is within eps, border points to their nearest
// core point in their row.
dbscan_labels matrix_dbscan(const distance_matrix& m, double eps, double min_samples, const double* weight, int workers,
                            interrupt& stop);

// The levels of DBSCAN (dbscan_levels) in the matrix's values rather than
// squares: dbscan_cut_within at r2 = eps gives DBSCAN at eps.
dbscan_levels matrix_levels(const distance_matrix& m, index_t min_samples, int workers, interrupt& stop);
