// SPDX-License-Identifier: MIT
// Prim's algorithm over the rows of a distance matrix: n - 1 steps, each
// offering the row of the point that joined last to every point outside
// and taking the least of their edges to the tree.
#include "matrix/distance_matrix.h"

#include <algorithm>
#include <limits>

#include "kdtree/tree.h"
#include "kernels/order.h"

spanning_tree matrix_tree(const distance_matrix& m, const double* core, interrupt& stop) {
    const index_t n = m.n;
    spanning_tree out;
    if (n < 2) return out;
    const auto size = static_cast<std::size_t>(n);
    raw_array<double> key(size);
    raw_array<index_t> from(size);
    raw_array<uint8_t> inside(size);
    std::fill(key.begin(), key.end(), std::numeric_limits<double>::infinity());
    std::fill(from.begin(), from.end(), index_t{-1});
    std::fill(inside.begin(), inside.end(), uint8_t{0});
    raw_array<weighted_edge> edges(size - 1);
    poll_counter polls;
    index_t v = 0;
    inside[0] = 1;
    for (std::size_t step = 0; step + 1 < size; ++step) {
        const double* row = m.row(v);
        const double own = core != nullptr ? core[v] : 0.0;
        index_t best = -1;
        for (index_t w = 0; w < n; ++w) {
            const auto at = static_cast<std::size_t>(w);
            if (inside[at]) continue;
            double weight = row[w];
            if (core != nullptr) weight = std::max(std::max(weight, own), core[at]);
            // At one weight, the edge from the smaller index comes first:
            // both edges end at w.
            if (before(weight, v, key[at], from[at] >= 0 ? from[at] : no_id)) {
                key[at] = weight;
                from[at] = v;
            }
            if (best < 0 || key[at] < key[static_cast<std::size_t>(best)] ||
                (key[at] == key[static_cast<std::size_t>(best)] &&
                 edge_before(edge_of(key[at], w, from[at]), edge_of(key[at], best, from[static_cast<std::size_t>(best)]))))
                best = w;
        }
        polls.add(stop, n);
        const auto b = static_cast<std::size_t>(best);
        edges[step] = edge_of(key[b], best, from[b]);
        inside[b] = 1;
        v = best;
    }
    sort_edges(edges, stop);
    out.edges.resize(2 * (size - 1));
    out.lengths.resize(size - 1);
    for (std::size_t k = 0; k + 1 < size; ++k) {
        out.edges[2 * k] = edges[k].lo;
        out.edges[2 * k + 1] = edges[k].hi;
        out.lengths[k] = edges[k].weight;
    }
    return out;
}
