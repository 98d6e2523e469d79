// SPDX-License-Identifier: MIT
// The tree stage of HDBSCAN*: from a minimum spanning tree of mutual-
// reachability distances to the condensed cluster tree, the selected flat
// clustering, membership probabilities and GLOSH outlier scores. The caller
// owns the edges it passes in; hdbscan_tree returns one record it allocated,
// which the caller then owns.
#pragma once

#include <cstdint>
#include <vector>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "kernels/metric.h"

struct distance_matrix;

enum class selection_method { eom, leaf };

// The meanings and defaults of scikit-learn's HDBSCAN.
struct hdbscan_options {
    int64_t min_cluster_size = 5;            // at least 2
    selection_method method = selection_method::eom;
    double epsilon = 0.0;                    // finite, >= 0; 0 turns the epsilon search off
    bool allow_single_cluster = false;
    int64_t max_cluster_size = 0;            // 0: no limit; only the eom selection uses it
    bool single_linkage = true;              // false leaves hdbscan_clusters::single_linkage empty
    bool root_first = false;                 // the condensed tree's rows as order_root_first leaves them
};

// One row of the condensed tree: `child` (a point below n, or a cluster)
// leaves cluster `parent` at `lambda` = 1 / distance, with `size` points
// (with point weights, the sum of theirs). Clusters are numbered from n: n
// is the root, then breadth first, the children of one cluster consecutive
// and ordered by their smallest point.
template <typename Size>
struct condensed_row_of {
    int64_t parent;
    int64_t child;
    double lambda;
    Size size;
};
using condensed_row = condensed_row_of<int64_t>;
using weighted_row = condensed_row_of<double>;

struct hdbscan_clusters {
    raw_array<int64_t> labels;          // n; -1 is noise, clusters 0, 1, ... in the order of their ids
    raw_array<double> probabilities;    // n; 0 for noise
    raw_array<double> outlier_scores;   // n; GLOSH
    // Ascending by child: row i for point i, row n + k - 1 for cluster
    // n + k (k >= 1); n + clusters - 1 rows (root first with that option).
    // With point weights, the same rows are in weighted_tree instead, and
    // condensed_tree stays empty.
    raw_array<condensed_row> condensed_tree;
    raw_array<weighted_row> weighted_tree;
    // SciPy's linkage layout, n - 1 rows of (cluster, cluster, distance,
    // size), the smaller cluster first, row k making cluster n + k; edges
    // merged in the order (weight, smaller index, larger index).
    raw_array<double> single_linkage;
    // Per cluster, n + k at k: the label of the selected cluster at or
    // above it, or -1. A point of cluster c is labelled cluster_labels[c - n],
    // unless the root is selected (the single cluster) and the point leaves
    // it below root_threshold: then it is noise.
    raw_array<int64_t> cluster_labels;
    double root_threshold = 0.0;
    // From hdbscan_points with single_linkage: the spanning tree it clustered,
    // n - 1 edges (2 indices each) ascending by (weight, i, j), and their
    // weights, the mutual-reachability distances; the tree stage can run on
    // them again with other options (with point weights, and these core
    // distances, one per point, in the same units).
    raw_array<int64_t> tree_edges;
    raw_array<double> tree_weights;
    raw_array<double> core_distances;
};

// Reorders condensed-tree rows as the hdbscan package lists them: by
// parent, root first, then by λ and child. Stable radix sorts and a counting
// sort by parent; parents must span at most rows.size() + 1 ids.
void order_root_first(raw_array<condensed_row>& rows, interrupt& stop);
void order_root_first(raw_array<weighted_row>& rows, interrupt& stop);

// Throws std::invalid_argument naming the first option out of range.
void check_hdbscan_options(const hdbscan_options& options);

// The clustering of n points (0 <= n <= max_points) from the n - 1 edges
// (edges[2k], edges[2k + 1]) of a spanning tree and their weights, in any
// order. All merges at one weight happen at once, as one node of the
// hierarchy with as many children as it joins components; so the result
// depends only on the weights' level sets, neither on the order of equal
// weights nor on which of several minimum trees is given. λ = 1 / weight,
// +inf for weight 0. Throws std::invalid_argument for an index out of range,
// a weight that is negative or not finite, or edges that do not form a
// spanning tree, and as check_hdbscan_options. Polls `stop`. Near-linear
// time (union-find passes; edges not yet ascending by (weight, smaller
// index, larger index) are radix-sorted first); no recursion.
//
// With `point_weight` (finite, >= 0, one per point) and `core` (each
// point's core distance, in the units of the tree's weights), sizes are
// sums of weights: min_cluster_size and max_cluster_size compare with
// them, and the rows (in weighted_tree) hold them. A point counts as that
// many points, equal, joined to each other at its core distance: with
// whole weights the labels, probabilities and outlier scores are those of
// the points repeated that many times (its copies sharing its label), up
// to the rounding of the stabilities, which are summed in another order.
// A point of weight 0 is clustered like any other but adds to no size.
hdbscan_clusters hdbscan_tree(index_t n, const int64_t* edges, const double* weights, const hdbscan_options& options,
                              interrupt& stop, const double* point_weight = nullptr, const double* core = nullptr);

// HDBSCAN* of n points in d dimensions, x[i * d + k]: the minimum spanning
// tree of mutual-reachability distances (mutual_reachability_mst, on up to
// `workers` threads), then hdbscan_tree on it. Throws as those two do,
// checking the options before any work; the spanning tree is kept in the
// result with options.single_linkage, freed before it returns otherwise.
hdbscan_clusters hdbscan_points(const double* x, index_t n, int32_t d, index_t min_samples,
                                const hdbscan_options& options, int workers, interrupt& stop);

// The same under `metric` (kernels/metric.h: the tree of the mapped
// points, its weights converted to the metric's before the tree stage) and
// with weights per point when `point_weight` is not null (finite, >= 0,
// adding up to at least min_samples; weighted_reachability_mst's core
// distances, then the weighted tree stage). Points of weight 0 take no part
// in the tree: it is the others', and they hang from its top, at its
// greatest weight, so that they come out as noise and change nothing of
// the others'. Throws as those do, and as map_points for rows the metric
// refuses.
hdbscan_clusters hdbscan_points(const double* x, index_t n, int32_t d, metric_kind metric, int64_t min_samples,
                                const double* point_weight, const hdbscan_options& options, int workers,
                                interrupt& stop);

// hdbscan_points (without weights) for each of several min_samples, each
// result the same as that call's, from one kd-tree and one neighbour search
// (mutual_reachability_msts).
std::vector<hdbscan_clusters> hdbscan_sweep(const double* x, index_t n, int32_t d, metric_kind metric,
                                            const std::vector<index_t>& min_samples, const hdbscan_options& options,
                                            int workers, interrupt& stop);

// HDBSCAN* of the n points of a distance matrix (matrix/distance_matrix.h):
// its check, the core distances of its rows (weighted when `point_weight`
// is not null), Prim's tree of their mutual-reachability weights, then
// the tree stage. O(n^2); throws as check_distance_matrix does, and for
// min_samples as hdbscan_points.
hdbscan_clusters hdbscan_matrix(const distance_matrix& m, int64_t min_samples, const double* point_weight,
                                const hdbscan_options& options, int workers, interrupt& stop);
