// SPDX-License-Identifier: MIT
// DBSCAN at any eps from the levels of one fit: the cores from the k-th
// neighbour distances, the clusters from the spanning tree's edges up to
// eps, the borders from the neighbour lists.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "cluster/dbscan.h"
#include "kernels/union_find.h"

dbscan_labels dbscan_cut(const dbscan_levels_view& levels, double eps, interrupt& stop) {
    check_eps(eps);
    return dbscan_cut_within(levels, eps * eps, stop);
}

dbscan_labels dbscan_cut_within(const dbscan_levels_view& levels, double r2, interrupt& stop) {
    const auto n = static_cast<size_t>(levels.n);
    const auto k = static_cast<size_t>(levels.k);
    for (size_t i = 0; i < n * k; ++i)
        if (levels.neighbours[i] < 0 || levels.neighbours[i] >= levels.n)
            throw std::invalid_argument("a neighbour index lies outside 0 .. n - 1");
    for (size_t i = 0; i + 2 < 2 * n; ++i)
        if (levels.edges[i] < 0 || levels.edges[i] >= levels.n)
            throw std::invalid_argument("an edge index lies outside 0 .. n - 1");
    dbscan_labels out;
    out.labels.resize(n);
    out.core.resize(n);
    poll_counter polls;
    for (size_t i = 0; i < n; ++i) out.core[i] = k == 0 || levels.d2[i * k + k - 1] <= r2;
    // Labels hold the union-find's parents until they are numbered.
    raw_array<index_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = static_cast<index_t>(i);
    for (size_t e = 0; e + 1 < n; ++e) {
        polls.add(stop);
        if (levels.weights[e] <= r2)
            join_to_least(parent.data(), static_cast<index_t>(levels.edges[2 * e]),
                          static_cast<index_t>(levels.edges[2 * e + 1]));
    }
    // Roots are the smallest index of their component (join_to_least keeps it so),
    // which is its smallest core point: numbered in index order.
    int64_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!out.core[i]) continue;
        const index_t r = find_root(parent.data(), static_cast<index_t>(i));
        out.labels[i] = r == static_cast<index_t>(i) ? next++ : out.labels[static_cast<size_t>(r)];
    }
    for (size_t i = 0; i < n; ++i) {
        polls.add(stop, static_cast<int64_t>(k));
        if (out.core[i]) continue;
        out.labels[i] = -1;
        for (size_t j = 0; j < k && levels.d2[i * k + j] <= r2; ++j) {
            const auto q = static_cast<size_t>(levels.neighbours[i * k + j]);
            if (out.core[q]) {
                out.labels[i] = out.labels[q];
                break;
            }
        }
    }
    return out;
}
