// SPDX-License-Identifier: MIT
#include "cluster/hierarchy.h"

#include <cstring>

namespace hdb {

level_builder::level_builder(index_t n, int64_t min_cluster_size, double* z)
    : n_(n), min_cluster_size_(min_cluster_size), z_(z), set_(static_cast<std::size_t>(n)) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    t_.weight.resize(m);
    t_.size.resize(m);
    t_.large.resize(m);
    t_.parent.resize(static_cast<std::size_t>(n) + m);
    std::fill(t_.parent.begin(), t_.parent.end(), -1);
    for (index_t i = 0; i < n; ++i) set_[static_cast<std::size_t>(i)] = {i, 1, i, i};
}

bool check_edges(index_t n, const int64_t* edges, const double* weights, interrupt& stop) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    bool ascending = true;
    for (std::size_t k = 0; k < m; ++k) {
        if (k % poll_every == 0) stop.poll();
        const int64_t i = edges[2 * k], j = edges[2 * k + 1];
        if (i < 0 || i >= n || j < 0 || j >= n)
            throw std::invalid_argument("edge " + std::to_string(k) + " has an index outside 0 .. n - 1");
        const double w = weights[k];
        if (!(w >= 0.0) || w == infinity)
            throw std::invalid_argument("weight " + std::to_string(k) + " is negative or not finite");
        if (k > 0 && ascending && edge_before(edge_at(edges, weights, k), edge_at(edges, weights, k - 1))) ascending = false;
    }
    return ascending;
}

// Sorts edges ascending by (weight, lo, hi): a least-significant-digit
// radix sort on the weight's bits (non-negative doubles order as their bit
// patterns; -0.0 counts as 0.0), 11 bits a pass, skipping the digits that all
// keys share; then each run of equal weights by (lo, hi). O(m) and one more
// array of m records.
void sort_edges(raw_array<weighted_edge>& edges, interrupt& stop) {
    constexpr int bits = 11;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    constexpr int passes = (64 + bits - 1) / bits;
    const std::size_t m = edges.size();
    auto key = [](const weighted_edge& e) {
        uint64_t k = 0;
        if (e.weight != 0.0) std::memcpy(&k, &e.weight, sizeof k);
        return k;
    };
    raw_array<std::size_t> count(passes * buckets);
    std::fill(count.begin(), count.end(), std::size_t{0});
    for (const weighted_edge& e : edges) {
        const uint64_t k = key(e);
        for (int p = 0; p < passes; ++p) ++count[static_cast<std::size_t>(p) * buckets + ((k >> (p * bits)) & (buckets - 1))];
    }
    raw_array<weighted_edge> other(m);
    weighted_edge* from = edges.data();
    weighted_edge* to = other.data();
    for (int p = 0; p < passes; ++p) {
        std::size_t* offset = count.data() + static_cast<std::size_t>(p) * buckets;
        if (std::find(offset, offset + buckets, m) != offset + buckets) continue;
        stop.poll();
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) sum += std::exchange(offset[b], sum);
        for (std::size_t k = 0; k < m; ++k) to[offset[(key(from[k]) >> (p * bits)) & (buckets - 1)]++] = from[k];
        std::swap(from, to);
    }
    if (from != edges.data()) std::memcpy(edges.data(), from, m * sizeof(weighted_edge));
    for (std::size_t run = 0; run < m;) {
        std::size_t end = run + 1;
        while (end < m && edges[end].weight == edges[run].weight) ++end;
        if (end - run > 1) std::sort(edges.begin() + static_cast<std::ptrdiff_t>(run), edges.begin() + static_cast<std::ptrdiff_t>(end), edge_before);
        run = end;
    }
}

}  // namespace hdb
