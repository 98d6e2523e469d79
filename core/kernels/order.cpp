// SPDX-License-Identifier: MIT
#include "kernels/order.h"

#include <cstddef>

#include "kernels/radix_sort.h"

void sort_edges(raw_array<weighted_edge>& edges, interrupt& stop) {
    raw_array<weighted_edge> spare;
    radix_sort(edges, spare, [](const weighted_edge& e) { return double_order_key(e.weight); }, stop);
    const std::size_t count = edges.size();
    // The radix sort orders by weight only and keeps input order among ties, so each run of equal
    // weights is then sorted by (lo, hi). Because -0.0 == 0.0, one run spans both.
    for (std::size_t run = 0; run < count;) {
        std::size_t end = run + 1;
        while (end < count && edges[end].weight == edges[run].weight) ++end;
        if (end - run > 1) std::sort(edges.begin() + run, edges.begin() + end, edge_before);
        run = end;
    }
}
