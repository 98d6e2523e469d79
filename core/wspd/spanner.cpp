// SPDX-License-Identifier: MIT
#include "wspd/spanner.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "kernels/distance.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Edges a worker turns at a time.
constexpr size_t edges_per_piece = size_t{1} << 16;

// Turns pairs [begin, end) into edges in place and writes their lengths. D
// is the dimension when it is small and known, 0 otherwise; the arithmetic
// is the same either way. Pairs and edges are copied with memcpy because
// the same bytes are read as one record and written as the other.
template <int D>
void edges_of(char* block, double* lengths, const index_t* order, const double* points, int32_t d, size_t begin,
              size_t end, interrupt& stop) {
    const size_t dim = D > 0 ? D : static_cast<size_t>(d);
    poll_counter polls;
    for (size_t k = begin; k < end; ++k) {
        polls.add(stop);
        separated_pair pair;
        std::memcpy(&pair, block + k * sizeof pair, sizeof pair);
        const double* x = points + static_cast<size_t>(pair.first.start) * dim;
        const double* y = points + static_cast<size_t>(pair.second.start) * dim;
        lengths[k] = std::sqrt(squared_distance<D>(x, y, d));
        const int64_t i = order[pair.first.start];
        const int64_t j = order[pair.second.start];
        const int64_t edge[2] = {i < j ? i : j, i < j ? j : i};
        std::memcpy(block + k * sizeof pair, edge, sizeof edge);
    }
}

}  // namespace

double spanner_separation(double t) {
    if (!(t > 1.0) || !std::isfinite(t))
    {
        char text[96];
        std::snprintf(text, sizeof text, "t must be a finite number greater than 1, got %.15g", t);
        throw std::invalid_argument(text);
    }
    const double s = 4.0 * (t + 1.0) / (t - 1.0);
    // 4(t + 1) overflows for t above DBL_MAX / 4, where s is 4 all the same.
    return std::isfinite(s) ? s : 4.0 * ((t + 1.0) / (t - 1.0));
}

spanner_graph spanner(const split_tree& tree, double t, int workers, interrupt& stop) {
    const double s = spanner_separation(t);
    check_separation(s);
    return spanner_from_pairs(tree, search_pairs(tree, s, workers, stop), workers, stop);
}

spanner_graph spanner_from_pairs(const split_tree& tree, raw_array<separated_pair>&& pairs, int workers,
                                 interrupt& stop) {
    spanner_graph out;
    out.edge_block = std::move(pairs);
    const size_t m = out.edge_block.size();
    out.lengths.resize(m);
    char* block = reinterpret_cast<char*>(out.edge_block.data());
    // Each range's lengths are first written by the thread that fills them,
    // so the pages of the fresh array are faulted in on all workers.
    parallel_for(m, workers, edges_per_piece, stop, [&](int, size_t begin, size_t end) {
        const index_t* order = tree.order.data();
        with_dimension(tree.d, [&](auto dim) {
            edges_of<decltype(dim)::value>(block, out.lengths.data(), order, tree.points.data(), tree.d, begin, end, stop);
        });
    });
    return out;
}
