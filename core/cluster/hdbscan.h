// SPDX-License-Identifier: MIT
// The tree stage of HDBSCAN*: from a minimum spanning tree of mutual-
// reachability distances to the condensed cluster tree, the selected flat
// clustering, membership probabilities and GLOSH outlier scores. The caller
// owns the edges it passes in; hdbscan_tree returns one record it allocated,
// which the caller then owns.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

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
// leaves cluster `parent` at `lambda` = 1 / distance, with `size` points.
// Clusters are numbered from n: n is the root, then breadth first, the
// children of one cluster consecutive and ordered by their smallest point.
struct condensed_row {
    int64_t parent;
    int64_t child;
    double lambda;
    int64_t size;
};

struct hdbscan_clusters {
    raw_array<int64_t> labels;          // n; -1 is noise, clusters 0, 1, ... in the order of their ids
    raw_array<double> probabilities;    // n; 0 for noise
    raw_array<double> outlier_scores;   // n; GLOSH
    // Ascending by child: row i for point i, row n + k - 1 for cluster
    // n + k (k >= 1); n + clusters - 1 rows. Root first with that option.
    raw_array<condensed_row> condensed_tree;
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
    // them again with other options.
    raw_array<int64_t> tree_edges;
    raw_array<double> tree_weights;
};

// Reorders condensed-tree rows as the hdbscan package lists them: by
// parent, root first, then by λ and child. Stable radix sorts and a counting
// sort by parent; parents must span at most rows.size() + 1 ids.
void order_root_first(raw_array<condensed_row>& rows, interrupt& stop);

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
hdbscan_clusters hdbscan_tree(index_t n, const int64_t* edges, const double* weights, const hdbscan_options& options,
                              interrupt& stop);

// HDBSCAN* of n points in d dimensions, x[i * d + k]: the minimum spanning
// tree of mutual-reachability distances (mutual_reachability_mst, on up to
// `workers` threads), then hdbscan_tree on it. Throws as those two do,
// checking the options before any work; the spanning tree is kept in the
// result with options.single_linkage, freed before it returns otherwise.
hdbscan_clusters hdbscan_points(const double* x, index_t n, int32_t d, index_t min_samples,
                                const hdbscan_options& options, int workers, interrupt& stop);
