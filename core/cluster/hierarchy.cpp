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
    poll_counter polls;
    for (std::size_t k = 0; k < m; ++k) {
        polls.add(stop);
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

}  // namespace hdb
