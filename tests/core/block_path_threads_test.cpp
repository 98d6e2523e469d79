// SPDX-License-Identifier: MIT
#include "dense/products.h"
#include "dense/route.h"
#include "mst/emst.h"
#include "neighbours/closest_pair.h"
#include "neighbours/knn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Clustered points whose first rows are rounded (many tied distances) and
// whose last rows repeat earlier ones.
std::vector<double> clustered(index_t n, int32_t d, unsigned seed) {
    // Seeded by d, so each dimension gets the same points on every run and both routes see
    // identical input.
    std::mt19937_64 g(seed);
    std::normal_distribution<double> normal;
    const auto dims = static_cast<std::size_t>(d);
    std::vector<double> x(static_cast<std::size_t>(n) * dims);
    // Row r is shifted by 4 * (r mod 5) in every coordinate, so consecutive rows cycle through
    // five clusters.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = normal(g) + static_cast<double>((i / dims) % 5) * 4.0;
    // Truncates the first 300 rows toward zero, so n must be at least 300.
    for (std::size_t i = 0; i < 300 * dims; ++i) x[i] = static_cast<double>(static_cast<int64_t>(x[i]));
    for (std::size_t i = 0; i < 100 * dims; ++i) x[x.size() - 1 - i] = x[i];
    return x;
}

struct routed_results {
    neighbour_lists own, queried;
    point_pair pair;
    spanning_tree euclidean, reachability;
};

// force_route sets the route globally for the calls that follow, and it is reset to automatic
// before returning.
routed_results run(search_route route, const std::vector<double>& x, index_t n, int32_t d, int workers) {
    interrupt never;
    force_route(route);
    routed_results r;
    r.own = nearest_neighbours(x.data(), n, d, 7, workers, never);
    // The 300 queries are rows 50 .. 349 of the same data, so most of them are rounded rows with
    // tied distances.
    r.queried = nearest_neighbours(x.data(), n, x.data() + 50 * static_cast<std::size_t>(d), 300, d, 9, workers, never);
    r.pair = closest_pair(x.data(), n, d, workers, never);
    r.euclidean = euclidean_mst(x.data(), n, d, workers, never);
    r.reachability = mutual_reachability_mst(x.data(), n, d, 6, workers, never);
    force_route(search_route::automatic);
    return r;
}

template <typename T>
std::vector<T> all(const raw_array<T>& a) {
    return std::vector<T>(a.begin(), a.end());
}

// The block path's answers are the tree's, bit for bit, for any number of
// workers, where the matrix products are built in (each instruction set
// the processor offers, NEON on ARM).
TEST(block_path, equals_the_tree_route_for_any_workers) {
    if (products() == nullptr) GTEST_SKIP() << "built without the matrix products";
    for (const int32_t d : {12, 40, 130}) {
        const index_t n = 1500;
        const std::vector<double> x = clustered(n, d, static_cast<unsigned>(d));
        // The reference is the tree route on one worker; each block run, on 1 and on 3 workers,
        // must match it exactly, doubles included.
        const routed_results want = run(search_route::tree, x, n, d, 1);
        for (const int workers : {1, 3}) {
            const routed_results got = run(search_route::blocks, x, n, d, workers);
            EXPECT_EQ(all(got.own.indices), all(want.own.indices)) << d;
            EXPECT_EQ(all(got.own.distances), all(want.own.distances)) << d;
            EXPECT_EQ(all(got.queried.indices), all(want.queried.indices)) << d;
            EXPECT_EQ(all(got.queried.distances), all(want.queried.distances)) << d;
            EXPECT_EQ(got.pair.i, want.pair.i);
            EXPECT_EQ(got.pair.j, want.pair.j);
            EXPECT_EQ(got.pair.distance, want.pair.distance);
            for (const auto& [a, b] : {std::pair{&got.euclidean, &want.euclidean}, std::pair{&got.reachability, &want.reachability}}) {
                EXPECT_EQ(all(a->edges), all(b->edges)) << d;
                EXPECT_EQ(all(a->lengths), all(b->lengths)) << d;
            }
        }
    }
}

}  // namespace
