// SPDX-License-Identifier: MIT
// The single-linkage dendrogram of a point set from its minimum spanning
// tree, in SciPy's linkage layout; the result is a new array the caller
// owns.
#pragma once

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"
#include "mst/emst.h"

// n - 1 rows of (cluster, cluster, distance, size), the smaller cluster
// first, point i being cluster i and row k making cluster n + k.
raw_array<double> single_linkage(const spanning_tree& tree, index_t n, interrupt& stop);
