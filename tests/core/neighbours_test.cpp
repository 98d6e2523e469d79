// SPDX-License-Identifier: MIT
// The tree routes of the neighbour searches against their brute force, on
// grids whose ties leave a single right answer only under the tie rule.
#include "neighbours/closest_pair.h"
#include "kernels/distance.h"
#include "kdtree/brute_force.h"
#include "neighbours/knn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

// A grid with every row twice: ties at every distance and at 0.
point_set doubled_grid(int32_t n, int32_t d, uint64_t seed) {
    point_set set = grid_points(n, d, seed, 6);
    const std::vector<double> rows = set.x;
    set.x.insert(set.x.end(), rows.rbegin(), rows.rend());  // reversed: the copies of a row are far apart in index
    set.n *= 2;
    return set;
}

// The two-lane bound of a pair of boxes is the one-box bound of each, bit
// for bit, and never above the distance to a point inside.
template <int D>
void check_box_pairs(int32_t d) {
    std::mt19937_64 random(static_cast<uint64_t>(d));
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    std::vector<double> a(2 * static_cast<std::size_t>(d)), b(a.size()), q(static_cast<std::size_t>(d));
    for (int trial = 0; trial < 2000; ++trial) {
        for (auto* box : {&a, &b})
            for (int32_t c = 0; c < d; ++c) {
                const double u = coordinate(random), v = trial % 3 == 0 ? u : coordinate(random);
                (*box)[static_cast<std::size_t>(c)] = std::min(u, v);
                (*box)[static_cast<std::size_t>(d + c)] = std::max(u, v);
            }
        for (auto& x : q) x = trial % 5 == 0 ? a[0] : coordinate(random);
        double to_a = -1.0, to_b = -1.0;
        box_point_distances<D>(a.data(), b.data(), q.data(), d, to_a, to_b);
        ASSERT_EQ(to_a, box_point_distance<D>(a.data(), a.data() + d, q.data(), d)) << "d " << d << " trial " << trial;
        ASSERT_EQ(to_b, box_point_distance<D>(b.data(), b.data() + d, q.data(), d)) << "d " << d << " trial " << trial;
        ASSERT_LE(to_a, squared_distance<D>(a.data(), q.data(), d));
    }
}

TEST(neighbours, box_bounds_in_pairs_equal_one_at_a_time) {
    check_box_pairs<2>(2);
    check_box_pairs<5>(5);
    check_box_pairs<0>(9);
}

TEST(neighbours, tree_routes_equal_the_brute_force) {
    interrupt never;
    for (int32_t d = 1; d <= 6; ++d) {
        const point_set set = doubled_grid(1500, d, static_cast<uint64_t>(d));
        const index_t k = 9;
        const auto size = static_cast<std::size_t>(set.n) * k;
        std::vector<int64_t> want(size);
        std::vector<double> want_d2(size);
        dense_nearest(set.x.data(), set.n, set.x.data(), set.n, d, k, true, 2, want.data(), want_d2.data(), never);
        const neighbour_lists got = nearest_neighbours(set.x.data(), set.n, d, k, 2, never);
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(got.indices[i], want[i]) << "d " << d << " entry " << i;
            ASSERT_EQ(got.distances[i], std::sqrt(want_d2[i])) << "d " << d << " entry " << i;
        }
        // The first half as queries: each has itself and its copy at 0.
        const index_t m = set.n / 2;
        dense_nearest(set.x.data(), set.n, set.x.data(), m, d, k, false, 1, want.data(), want_d2.data(), never);
        const neighbour_lists asked = nearest_neighbours(set.x.data(), set.n, set.x.data(), m, d, k, 3, never);
        for (std::size_t i = 0; i < static_cast<std::size_t>(m) * k; ++i) ASSERT_EQ(asked.indices[i], want[i]) << d;

        index_t i = -1, j = -1;
        double d2 = -1.0;
        dense_closest(set.x.data(), set.n, d, 1, i, j, d2, never);
        const point_pair found = closest_pair(set.x.data(), set.n, d, 2, never);
        EXPECT_EQ(d2, 0.0);
        EXPECT_EQ(found.i, i);
        EXPECT_EQ(found.j, j);
        EXPECT_EQ(found.distance, 0.0);
        // Distinct points on a coarse grid: many pairs tie at the least distance.
        const point_set sparse = grid_points(800, d, static_cast<uint64_t>(d), 30);
        dense_closest(sparse.x.data(), sparse.n, d, 2, i, j, d2, never);
        const point_pair apart = closest_pair(sparse.x.data(), sparse.n, d, 1, never);
        EXPECT_EQ(apart.i, i);
        EXPECT_EQ(apart.j, j);
        EXPECT_EQ(apart.distance, std::sqrt(d2));
    }
}

}  // namespace
