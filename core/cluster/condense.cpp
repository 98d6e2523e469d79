// SPDX-License-Identifier: MIT
#include "cluster/condense.h"

#include <algorithm>
#include <cstddef>

namespace hdb {

namespace {

// condense with the slots' sizes from `size` (the tree's own, or weighed)
// and `own` slots after the tree's, each a point's own node.
template <typename Size>
raw_array<new_cluster> condense_sized(index_t n, const level_tree& t, const Size* size, double total, index_t own,
                                      int64_t min_cluster_size, int64_t* cluster, double* leave, interrupt& stop) {
    const auto nodes = static_cast<std::size_t>(t.nodes);
    const index_t* parent = t.parent.data();
    // Nodes smaller than this neither form nor continue a cluster: their points fall out of the
    // cluster above.
    const auto least = static_cast<Size>(min_cluster_size);
    raw_array<new_cluster> clusters;
    // Cluster 0 is the root, born at λ 0 with the whole size. Its smallest starts at n, which is
    // above every point index, so the minimum taken in the points loop replaces it.
    clusters.push_back({-1, n, 0.0, total});
    // Per slot, read together: the node's cluster, or ~c when its points
    // have left c; whether it splits its cluster; the λ at which the points
    // directly below it leave.
    struct slot_state {
        // Holds either a cluster id (≥ 0) or its complement ~c (< 0). A child reads splits only
        // while its parent's owner is ≥ 0, so slots whose points have left never set it.
        index_t owner;
        index_t splits;
        double leave;
    };
    raw_array<slot_state> state(nodes + static_cast<std::size_t>(own));
    state[nodes - 1].owner = 0;
    state[nodes - 1].splits = t.large[nodes - 1] >= 2;
    state[nodes - 1].leave = lambda_of(t.weight[nodes - 1]);
    poll_counter polls;
    // Each slot reads its parent's state from parent[n + s], because the first n entries of parent
    // belong to the points.
    auto step = [&](std::size_t s) {
        const slot_state up = state[static_cast<std::size_t>(parent[static_cast<std::size_t>(n) + s])];
        slot_state& x = state[s];
        // Once a node has left, its whole subtree stays left at the same λ. For example, a small
        // child of an owner-3 node gets ~3 = -4, and its own children keep -4 rather than ~(-4).
        if (up.owner < 0 || size[s] < least) {
            x.owner = up.owner < 0 ? up.owner : ~up.owner;
            x.leave = up.leave;
            return;
        }
        x.owner = up.owner;
        x.splits = t.large[s] >= 2;
        // A large enough child under a splitting parent opens a new cluster, born at the parent's
        // λ. Otherwise it continues the parent's cluster. A parent always has a smaller id than
        // its children.
        if (up.splits) {
            x.owner = static_cast<index_t>(clusters.size());
            clusters.push_back({up.owner, n, up.leave, static_cast<double>(size[s])});
        }
        x.leave = lambda_of(t.weight[s]);
    };
    // Counting down from nodes - 2 finishes every parent before its children only when each parent
    // sits at a higher slot than its children, with the root last at nodes - 1.
    for (std::size_t s = nodes - 1; s-- > 0;) {
        polls.add(stop);
        // Warms the parent state that the step prefetch_ahead iterations later will read.
        if (s >= prefetch_ahead) __builtin_prefetch(&state[static_cast<std::size_t>(parent[static_cast<std::size_t>(n) + s - prefetch_ahead])]);
        step(s);
    }
    // The points' own nodes hang below the tree's.
    for (std::size_t s = nodes; s < nodes + static_cast<std::size_t>(own); ++s) step(s);
    for (index_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        polls.add(stop);
        if (k + prefetch_ahead < static_cast<std::size_t>(n)) __builtin_prefetch(&state[static_cast<std::size_t>(parent[k + prefetch_ahead])]);
        const slot_state up = state[static_cast<std::size_t>(parent[k])];
        // A point under a live node leaves at that node's λ. Under a node that has left, it keeps
        // the λ at which its ancestor left, and ~owner gives back the cluster.
        const index_t c = up.owner < 0 ? ~up.owner : up.owner;
        cluster[i] = c;
        leave[i] = up.leave;
        new_cluster& home = clusters[static_cast<std::size_t>(c)];
        home.smallest = std::min(home.smallest, i);
    }
    // Children have larger ids than their parents, so one descending pass carries each subtree's
    // smallest point up to the root.
    for (std::size_t k = clusters.size(); k-- > 1;) {
        new_cluster& up = clusters[static_cast<std::size_t>(clusters[k].parent)];
        up.smallest = std::min(up.smallest, clusters[k].smallest);
    }
    return clusters;
}

}  // namespace

raw_array<new_cluster> condense(index_t n, const level_tree& t, int64_t min_cluster_size, int64_t* cluster,
                                double* leave, interrupt& stop, const level_weights* weights) {
    if (weights == nullptr)
        return condense_sized(n, t, t.size.data(), static_cast<double>(n), 0, min_cluster_size, cluster, leave, stop);
    return condense_sized(n, t, weights->size.data(), weights->total, weights->own, min_cluster_size, cluster, leave, stop);
}

cluster_table number_clusters(const raw_array<new_cluster>& clusters, raw_array<index_t>& renamed) {
    const std::size_t count = clusters.size();
    raw_array<index_t> offset(count + 1), by_parent(count);
    std::fill(offset.begin(), offset.end(), 0);
    // Counting sort by parent: offset[p + 1] counts p's children, and the prefix sum turns offset
    // into the start of each parent's run in by_parent. Cluster 0 has no parent and is skipped.
    for (std::size_t k = 1; k < count; ++k) ++offset[static_cast<std::size_t>(clusters[k].parent) + 1];
    for (std::size_t k = 0; k < count; ++k) offset[k + 1] += offset[k];
    {
        // fill serves as a write cursor per parent, so offset stays intact for the walk below.
        raw_array<index_t> fill(count);
        std::copy(offset.begin(), offset.begin() + static_cast<std::ptrdiff_t>(count), fill.begin());
        for (std::size_t k = 1; k < count; ++k)
            by_parent[static_cast<std::size_t>(fill[static_cast<std::size_t>(clusters[k].parent)]++)] = static_cast<index_t>(k);
    }
    raw_array<index_t> queue(count);
    renamed.resize(count);
    renamed[0] = 0;
    queue[0] = 0;
    std::size_t tail = 1;
    // Breadth-first from the root. Each cluster's children get new ids in order of their smallest
    // point, so ids follow the points and not the slot order. renamed maps old ids to new ones.
    for (std::size_t head = 0; head < count; ++head) {
        const auto c = static_cast<std::size_t>(queue[head]);
        index_t* first = by_parent.data() + offset[c];
        index_t* last = by_parent.data() + offset[c + 1];
        std::sort(first, last, [&](index_t x, index_t y) {
            return clusters[static_cast<std::size_t>(x)].smallest < clusters[static_cast<std::size_t>(y)].smallest;
        });
        for (index_t* x = first; x != last; ++x) {
            renamed[static_cast<std::size_t>(*x)] = static_cast<index_t>(tail);
            queue[tail++] = *x;
        }
    }
    cluster_table table;
    table.parent.resize(count);
    table.first_child.resize(count);
    table.children.resize(count);
    table.birth.resize(count);
    table.death.resize(count);
    table.stability.resize(count);
    table.size.resize(count);
    // Each field is stored at the new id. death and stability start at 0 so that condensed_rows
    // can accumulate them.
    for (std::size_t k = 0; k < count; ++k) {
        const new_cluster& c = clusters[k];
        const auto r = static_cast<std::size_t>(renamed[k]);
        table.parent[r] = c.parent < 0 ? -1 : renamed[static_cast<std::size_t>(c.parent)];
        table.birth[r] = c.birth;
        table.size[r] = c.size;
        table.children[r] = offset[k + 1] - offset[k];
        table.death[r] = 0.0;
        table.stability[r] = 0.0;
    }
    // Breadth-first ids give each cluster's children consecutive ids.
    for (std::size_t r = 0, next = 1; r < count; ++r) {
        // For example, if the root has 2 children, first_child[0] = 1 and next becomes 3. If
        // cluster 1 has no children, first_child[1] is also 3, a run of length 0.
        table.first_child[r] = static_cast<index_t>(next);
        next += static_cast<std::size_t>(table.children[r]);
    }
    return table;
}

template <typename Row>
raw_array<Row> condensed_rows(index_t n, const int64_t* cluster, const double* leave, cluster_table& table,
                              interrupt& stop, const double* weight) {
    using size_type = decltype(Row::size);
    const std::size_t count = table.parent.size();
    // One row per point, then one per cluster except the root.
    raw_array<Row> rows(static_cast<std::size_t>(n) + count - 1);
    // Rows name clusters as n + id and points by their index. cluster[] indexes table directly, so
    // it must hold the table's numbering.
    auto add = [&](std::size_t row, std::size_t parent, int64_t child, double lambda, size_type size) {
        rows[row] = {n + static_cast<int64_t>(parent), child, lambda, size};
        // Each row adds (λ − the parent's birth) × size to the parent's stability and raises the
        // parent's death to the latest λ seen.
        table.stability[parent] += (lambda - table.birth[parent]) * static_cast<double>(size);
        table.death[parent] = std::max(table.death[parent], lambda);
    };
    poll_counter polls;
    for (index_t i = 0; i < n; ++i) {
        polls.add(stop);
        // When weights are given, a point's weight replaces its size of 1 and is converted to the
        // row's size type.
        add(static_cast<std::size_t>(i), static_cast<std::size_t>(cluster[i]), i, leave[i],
            weight != nullptr ? static_cast<size_type>(weight[i]) : size_type{1});
    }
    // A child cluster's row leaves its parent at the child's birth λ, carrying the child's whole
    // size.
    for (std::size_t k = 1; k < count; ++k)
        add(static_cast<std::size_t>(n) + k - 1, static_cast<std::size_t>(table.parent[k]), n + static_cast<int64_t>(k),
            table.birth[k], static_cast<size_type>(table.size[k]));
    return rows;
}

// Instantiated for both row types, so callers link against the definition in this file.
template raw_array<condensed_row> condensed_rows<condensed_row>(index_t, const int64_t*, const double*, cluster_table&,
                                                                interrupt&, const double*);
template raw_array<weighted_row> condensed_rows<weighted_row>(index_t, const int64_t*, const double*, cluster_table&,
                                                              interrupt&, const double*);

}  // namespace hdb
