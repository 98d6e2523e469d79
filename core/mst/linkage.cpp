// SPDX-License-Identifier: MIT
#include "mst/linkage.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

#include "kernels/union_find.h"

using std::size_t;

// Rows follow the tree's edges in the order given, since nothing here sorts them. Union-find by
// size joins the two ends' roots, and each root's cluster entry holds the label of the cluster it
// currently stands for.
raw_array<double> single_linkage(const spanning_tree& tree, index_t n, interrupt& stop) {
    const size_t rows = tree.lengths.size();
    assert(rows + 1 == static_cast<size_t>(n) || (n <= 1 && rows == 0));
    std::vector<index_t> parent(static_cast<size_t>(n)), cluster(static_cast<size_t>(n)), size(static_cast<size_t>(n));
    for (index_t i = 0; i < n; ++i) {
        parent[static_cast<size_t>(i)] = i;
        cluster[static_cast<size_t>(i)] = i;
        size[static_cast<size_t>(i)] = 1;
    }
    raw_array<double> z(4 * rows);
    poll_counter polls;
    for (size_t k = 0; k < rows; ++k) {
        polls.add(stop);
        index_t a = find_root(parent.data(), static_cast<index_t>(tree.edges[2 * k]));
        index_t b = find_root(parent.data(), static_cast<index_t>(tree.edges[2 * k + 1]));
        // Both labels are read before the merge, because the merge relabels the surviving root to
        // n + k.
        const index_t ca = cluster[static_cast<size_t>(a)];
        const index_t cb = cluster[static_cast<size_t>(b)];
        // The smaller tree hangs under the larger, and a tie keeps a as the root. For example,
        // with n = 10, row 0 joining points 5 and 2 gives (2, 5, length, 2) and labels the root
        // 10.
        if (size[static_cast<size_t>(a)] < size[static_cast<size_t>(b)]) std::swap(a, b);
        parent[static_cast<size_t>(b)] = a;
        size[static_cast<size_t>(a)] += size[static_cast<size_t>(b)];
        cluster[static_cast<size_t>(a)] = n + static_cast<index_t>(k);
        z[4 * k] = std::min(ca, cb);
        z[4 * k + 1] = std::max(ca, cb);
        z[4 * k + 2] = tree.lengths[k];
        z[4 * k + 3] = size[static_cast<size_t>(a)];
    }
    return z;
}
