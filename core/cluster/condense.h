// SPDX-License-Identifier: MIT
// The condensed tree of HDBSCAN*: the level tree cut down to clusters of at
// least min_cluster_size points, numbered breadth first, with their rows,
// births, deaths and stabilities. Each function returns records the caller
// owns; the arrays it fills through pointers are the caller's.
#pragma once

#include <cstdint>

#include "cluster/hdbscan.h"
#include "cluster/hierarchy.h"

namespace hdb {

// A cluster of the condensed tree while it is being built; ids are
// provisional, in the order the top-down pass makes them, so a parent's id
// is smaller than its children's.
struct new_cluster {
    index_t parent;    // -1 for the root
    index_t smallest;  // smallest point anywhere below
    double birth;      // λ at which it splits off its parent; 0 for the root
    double size;       // points, or with weights their sum
};

// Top-down over the level tree. At a node of cluster c, the children of
// min_cluster_size points or more continue c if there is one, or each start
// a new cluster if there are several; all points of the smaller children
// leave c at the node's λ. Returns the clusters; cluster[p] and leave[p]
// receive each point's provisional cluster and the λ at which it leaves it.
// With `weights` (weigh_levels of t), sizes are theirs, and the points'
// own nodes are nodes like the others.
raw_array<new_cluster> condense(index_t n, const level_tree& t, int64_t min_cluster_size, int64_t* cluster,
                                double* leave, interrupt& stop, const level_weights* weights = nullptr);

// The final tree's clusters, indexed by id - n.
struct cluster_table {
    raw_array<index_t> parent;       // -1 for the root
    raw_array<index_t> first_child;  // children are consecutive
    raw_array<index_t> children;
    raw_array<double> birth;         // λ
    raw_array<double> death;         // the largest λ of its own rows
    raw_array<double> stability;
    raw_array<double> size;
};

// Numbers the clusters breadth first, the children of one cluster by their
// smallest point; renamed[provisional id] gives the new id - n.
cluster_table number_clusters(const raw_array<new_cluster>& clusters, raw_array<index_t>& renamed);

// The condensed tree's rows ascending by child: point i is row i, cluster
// n + k (k >= 1) row n + k - 1. Sums each cluster's stability and death
// over its rows in that order. Row is condensed_row, or weighted_row with
// `weight` per point (a point's row then has its weight as size).
template <typename Row>
raw_array<Row> condensed_rows(index_t n, const int64_t* cluster, const double* leave, cluster_table& table,
                              interrupt& stop, const double* weight = nullptr);

}  // namespace hdb
