// SPDX-License-Identifier: MIT
// The one order of the core. A candidate for a query is (weight, id): a
// squared distance (or a weight made of them), ties to the smaller id. An
// edge is (weight, smaller id, larger id). Every result that picks among
// equal weights (nearest neighbours, spanning trees, the closest pair, the
// hierarchy) picks by this order, so each is unique and the same for any
// number of workers.
#pragma once

#include <algorithm>

#include "base/index.h"
#include "base/interrupt.h"
#include "base/raw_array.h"

// Whether the candidate (w, id) comes before the limit (limit, limit_id).
inline bool before(double w, index_t id, double limit, index_t limit_id) {
    return w < limit || (w == limit && id < limit_id);
}

// The same with the ids as functions, called only when the weights tie:
// where ties are rare, the lookups they take (often cache misses) are
// better left undone.
template <typename Id, typename LimitId>
inline bool before_lazy(double w, const Id& id, double limit, const LimitId& limit_id) {
    return w < limit || (w == limit && id() < limit_id());
}

struct weighted_edge {
    double weight;
    index_t lo;  // the smaller id
    index_t hi;
};

inline bool edge_before(const weighted_edge& a, const weighted_edge& b) {
    if (a.weight != b.weight) return a.weight < b.weight;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.hi < b.hi;
}

// The edge of weight w between ids i and j, in either order.
inline weighted_edge edge_of(double w, index_t i, index_t j) {
    return weighted_edge{w, std::min(i, j), std::max(i, j)};
}

// Sorts edges by edge_before: a radix sort on the weights (-0.0 as 0.0),
// then each run of equal weights by (lo, hi). O(m), with one more array of
// m edges; polls `stop`.
void sort_edges(raw_array<weighted_edge>& edges, interrupt& stop);
