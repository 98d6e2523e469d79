// SPDX-License-Identifier: MIT
// The nearest position in another component, the search of Borůvka's
// rounds: by squared distance, or by mutual-reachability weight. Result
// sets of the point search; the tree's nodes say which component all their
// points are in, so that the walk skips the searching point's own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kdtree/search.h"

// The best one so far; the limit is its weight.
struct nearest_foreign {
    const index_t* ids;
    index_t best;
    double limit;

    index_t limit_id() const { return best >= 0 ? ids[best] : no_id; }
    static double node_bound(index_t, double low) { return low; }
    static double weigh(index_t, double d2) { return d2; }
    void offer(index_t r, double weight) {
        best = r;
        limit = weight;
    }
};

// The same by mutual reachability, max(d2, core[p], core[r]) with squared
// core distances: a node's bound is raised to p's core and the least core
// under it.
struct nearest_mutual : nearest_foreign {
    const double* core;
    const double* node_core;  // per node, the least core under it
    double own;               // p's squared core distance

    double node_bound(index_t node, double low) const { return std::max(std::max(low, own), node_core[node]); }
    double weigh(index_t r, double d2) const { return std::max(std::max(d2, own), core[r]); }
};

// The position, in another component than p's (comp per position), nearest
// to p among those at squared distance at most `bound` (ties to the smaller
// id), or -1; its squared distance (or `bound`) into `found`.
template <int D>
index_t foreign_nearest(kd_search<D>& search, const index_t* comp, index_t p, double bound, double& found) {
    const kd_tree& t = search.tree();
    nearest_foreign set{t.ids.data(), -1, bound};
    search.search_point(t.point(p), set, comp, comp[p]);
    found = set.limit;
    return set.best;
}

// The same under mutual-reachability weights (core and node_core as in
// nearest_mutual): the foreign position of least weight at most `bound`.
template <int D>
index_t foreign_mutual(kd_search<D>& search, const index_t* comp, index_t p, double bound, const double* core,
                       const double* node_core, double& found) {
    const kd_tree& t = search.tree();
    nearest_mutual set{{t.ids.data(), -1, bound}, core, node_core, core[p]};
    search.search_point(t.point(p), set, comp, comp[p]);
    found = set.limit;
    return set.best;
}

// The nearest marked position (marked[r] != 0), ties to the smaller id,
// among those at squared distance at most the starting limit, that
// included; marked_under[k] counts the marked positions under node k.
struct nearest_marked : nearest_foreign {
    const uint8_t* marked;
    const index_t* marked_under;

    double node_bound(index_t node, double low) const {
        return marked_under[node] > 0 ? low : std::numeric_limits<double>::infinity();
    }
    double weigh(index_t r, double d2) const { return marked[r] != 0 ? d2 : std::numeric_limits<double>::infinity(); }
};

// The marked position nearest to the point q within squared distance r2
// (ties to the smaller id), or -1.
template <int D>
index_t marked_nearest(kd_search<D>& search, const double* q, double r2, const uint8_t* marked,
                       const index_t* marked_under) {
    nearest_marked set{{search.tree().ids.data(), -1, r2}, marked, marked_under};
    search.search_point(q, set);
    return set.best;
}
