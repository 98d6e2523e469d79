// SPDX-License-Identifier: MIT
// Two passes over the buckets of the queries' tree (the points' own tree
// when they are their own queries): the first counts each row, whole nodes
// at once, so that the rows take exactly their room; the second writes them
// in place. Each row is then put in order, so the result depends neither on
// the walk nor on the workers.
#include "neighbours/radius.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kdtree/radius.h"
#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Nodes a worker takes at a time.
constexpr size_t chunk_size = 256;

template <int D>
radius_lists rows_within(const kd_tree& t, const kd_tree& from, bool self, double r, bool sorted, int workers,
                         interrupt& stop) {
    // Squared distances are compared with r * r, so no square root is taken while searching. For
    // example, r = 0.5 admits a squared distance of at most 0.25.
    const double r2 = r * r;
    const auto m = static_cast<size_t>(from.m);
    radius_lists out;
    out.m = from.m;
    out.indptr.resize(m + 1);
    // The budget keeps its default limit here, and there is no dense fallback for radius queries.
    work_budget budget;
    // Row sizes at indptr[row + 1].
    parallel_for(from.nodes.size(), workers, chunk_size, stop, [&](int, size_t first, size_t last) {
        kd_search<D> search(t, budget, stop);
        std::vector<index_t> counts;
        for (size_t k = first; k < last; ++k) {
            const kd_node& node = from.nodes[k];
            if (node.right >= 0) continue;
            counts.resize(static_cast<size_t>(node.count));
            // One walk counts the matches for every point in the bucket, using the bucket's lower
            // corner from from.low.
            count_within<D>(search, from.point(node.first), node.count, from.low(static_cast<index_t>(k)), r2,
                            std::numeric_limits<index_t>::max(), counts.data())
                .run();
            // Sizes go to row id + 1 so the prefix sum below turns them into row starts. In self
            // mode each point matches itself at distance 0, which is within any r >= 0, so 1 is
            // taken off.
            for (index_t a = 0; a < node.count; ++a)
                out.indptr[static_cast<size_t>(from.ids[static_cast<size_t>(node.first + a)]) + 1] = counts[static_cast<size_t>(a)] - (self ? 1 : 0);
        }
    });
    out.indptr[0] = 0;
    // A sequential prefix sum: sizes 2, 0, 3 give indptr 0, 2, 2, 5.
    for (size_t i = 0; i < m; ++i) out.indptr[i + 1] += out.indptr[i];
    const auto total = static_cast<size_t>(out.indptr[m]);
    out.indices.resize(total);
    out.distances.resize(total);
    parallel_for(from.nodes.size(), workers, chunk_size, stop, [&](int, size_t first, size_t last) {
        kd_search<D> search(t, budget, stop);
        std::vector<int64_t> at;
        std::vector<std::pair<double, int64_t>> row;
        for (size_t k = first; k < last; ++k) {
            const kd_node& node = from.nodes[k];
            if (node.right >= 0) continue;
            at.resize(static_cast<size_t>(node.count));
            // Each point's next free slot starts at its row start, and the sink advances it. A row
            // is filled by exactly as many matches as the first pass counted.
            for (index_t a = 0; a < node.count; ++a)
                at[static_cast<size_t>(a)] = out.indptr[static_cast<size_t>(from.ids[static_cast<size_t>(node.first + a)])];
            auto sink = [&](index_t a, index_t position, double d2) {
                // The sink stores the squared distance for now; the square root is taken after
                // sorting.
                const auto slot = static_cast<size_t>(at[static_cast<size_t>(a)]++);
                out.indices[slot] = t.ids[static_cast<size_t>(position)];
                out.distances[slot] = d2;
            };
            // In self mode the bucket's node index is passed so that the walk can leave out each
            // point's match with itself.
            group_within<D, decltype(sink)>(search, from.point(node.first), node.count,
                                            from.low(static_cast<index_t>(k)), self ? static_cast<index_t>(k) : -1, r2,
                                            sink)
                .run();
            for (index_t a = 0; a < node.count; ++a) {
                const auto i = static_cast<size_t>(from.ids[static_cast<size_t>(node.first + a)]);
                const auto begin = static_cast<size_t>(out.indptr[i]), end = static_cast<size_t>(out.indptr[i + 1]);
                row.clear();
                // Each entry is paired with its index. When sorted, the squared distance goes
                // first so that pair ordering gives (distance, index).
                for (size_t s = begin; s < end; ++s) row.emplace_back(sorted ? out.distances[s] : 0.0, out.indices[s]);
                if (!sorted) {
                    for (size_t s = begin; s < end; ++s) row[s - begin].first = out.distances[s];
                    // Unsorted rows are ordered by index alone, with the distances carried along
                    // so they stay matched to their indices.
                    std::sort(row.begin(), row.end(), [](const auto& u, const auto& v) { return u.second < v.second; });
                } else {
                    // Ties in distance fall back to index, so the row's order does not depend on
                    // the walk or on the worker count.
                    std::sort(row.begin(), row.end());
                }
                for (size_t s = begin; s < end; ++s) {
                    out.indices[s] = row[s - begin].second;
                    // The square root is taken once per entry after ordering. Sorting by squared
                    // distance gives the same order, because the square root keeps order.
                    out.distances[s] = std::sqrt(row[s - begin].first);
                }
            }
        }
    });
    return out;
}

void check_radius(double r) {
    // The negated comparison also rejects NaN, since every comparison with NaN is false, and
    // isfinite rejects infinity.
    if (!(r >= 0.0) || !std::isfinite(r)) throw std::invalid_argument("r must be finite and at least 0");
}

}  // namespace

radius_lists radius_neighbours(const double* x, index_t n, int32_t d, double r, bool sorted, int workers,
                               interrupt& stop) {
    check_radius(r);
    check_coordinates(x, n, d, stop);
    kd_tree t = unsorted_points(x, n, d);
    work_budget budget;
    grow_tree(t, workers, budget, stop);
    transpose_buckets(t, stop);
    return with_dimension(d, [&](auto dim) { return rows_within<decltype(dim)::value>(t, t, true, r, sorted, workers, stop); });
}

radius_lists radius_neighbours(const double* x, index_t n, const double* q, index_t m, int32_t d, double r,
                               bool sorted, int workers, interrupt& stop) {
    check_radius(r);
    check_coordinates(x, n, d, stop);
    try {
        check_coordinates(q, m, d, stop);
    } catch (const std::invalid_argument& e) {
        // The "queries: " prefix marks which input failed.
        throw std::invalid_argument(std::string("queries: ") + e.what());
    }
    check_together(x, n, q, m, d);
    kd_tree t = unsorted_points(x, n, d);
    work_budget budget;
    grow_tree(t, workers, budget, stop);
    transpose_buckets(t, stop);
    // The query tree is grown but not transposed, since only its buckets are walked.
    kd_tree asked = unsorted_points(q, m, d);
    grow_tree(asked, workers, budget, stop);
    return with_dimension(d, [&](auto dim) { return rows_within<decltype(dim)::value>(t, asked, false, r, sorted, workers, stop); });
}
