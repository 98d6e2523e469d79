// SPDX-License-Identifier: MIT
// The searches of the block path: all pairs of points in blocks, their
// squared distances bounded from matrix products (block_filter.h), the
// exact distance computed only where the bounds leave a comparison open.
// Every result is the one the core defines (kernels/order.h), the same as
// the kd-tree's and the plain brute force's, for any number of workers;
// memory is a few blocks per worker, never n x n. Each function returns
// false, having done nothing, where make_frame refuses the points (no
// products in the build, or values beyond the filter's range); the caller
// then takes another route.
#pragma once

#include <cstdint>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "dense/block_filter.h"
#include "kernels/order.h"

// Whether the products are there for the block path at all.
bool block_path_built();

// The k nearest other points of each of x's n points (k <= n - 1), ascending
// by (squared distance, index): indices into indices[i * k ..], squared
// distances into d2[i * k ..].
bool block_nearest(const row_source& x, index_t k, int workers, int64_t* indices, double* d2, interrupt& stop);

// The k nearest of x's points to each row of q (k <= x.n), as above.
bool block_nearest(const row_source& x, const row_source& q, index_t k, int workers, int64_t* indices, double* d2,
                   interrupt& stop);

// The pair i < j least by (squared distance, i, j) of x's n >= 2 points.
bool block_closest(const row_source& x, int workers, index_t& i, index_t& j, double& d2, interrupt& stop);

// The minimum spanning tree of x's n >= 2 points under (weight, smaller
// index, larger index), the weight the squared distance or, with
// min_samples > 1, the squared mutual-reachability distance
// max(d2(a, b), core2(a), core2(b)), core2(p) the squared distance to p's
// (min_samples - 1)-th nearest other point: n - 1 edges, in no order, with
// squared weights. Borůvka's rounds over each point's nearest few, found by
// one block pass; a component whose least outgoing edge those lists cannot
// certify is searched by blocks, its points against the others'.
bool block_spanning_tree(const row_source& x, index_t min_samples, int workers, raw_array<weighted_edge>& edges,
                         interrupt& stop);

// What the block path costs for `pairs` pairs in d dimensions, in the units
// a kd-tree's work is counted in (coordinates visited): the budget a tree
// search gets before the block path takes over is a share of it.
double block_cost(double pairs, int32_t d);
