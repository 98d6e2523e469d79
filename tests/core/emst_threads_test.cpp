// SPDX-License-Identifier: MIT
#include "mst/emst.h"
#include "mst/linkage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "wspd/decomposition.h"
#include "test_support.h"

namespace {

struct plain_edge {
    double d2;
    int32_t i;
    int32_t j;
    // Lexicographic on (d2, i, j), which is the tie order the tree must follow.
    bool operator<(const plain_edge& o) const { return std::tie(d2, i, j) < std::tie(o.d2, o.i, o.j); }
};

// Kruskal over all n(n-1)/2 edges under the order (squared distance, i, j),
// then the edges as lengths ascending by (length, i, j).
std::vector<plain_edge> brute_force(const point_set& set) {
    std::vector<plain_edge> all;
    // Only pairs with i < j are listed, so every edge names the lower index first.
    for (int32_t i = 0; i < set.n; ++i)
        for (int32_t j = i + 1; j < set.n; ++j) {
            double d2 = 0.0;
            for (int32_t k = 0; k < set.d; ++k) {
                const double diff = set.x[static_cast<size_t>(i * set.d + k)] - set.x[static_cast<size_t>(j * set.d + k)];
                d2 += diff * diff;
            }
            all.push_back({d2, i, j});
        }
    std::sort(all.begin(), all.end());
    std::vector<int32_t> parent(static_cast<size_t>(set.n));
    for (int32_t i = 0; i < set.n; ++i) parent[static_cast<size_t>(i)] = i;
    // Path halving: each step links p to its grandparent before moving on.
    auto root = [&](int32_t p) {
        while (parent[static_cast<size_t>(p)] != p) p = parent[static_cast<size_t>(p)] = parent[static_cast<size_t>(parent[static_cast<size_t>(p)])];
        return p;
    };
    std::vector<plain_edge> tree;
    for (const plain_edge& e : all) {
        const int32_t a = root(e.i), b = root(e.j);
        // Taking edges in sorted order and skipping those inside one component gives the tree the
        // (squared distance, i, j) order selects.
        if (a == b) continue;
        parent[static_cast<size_t>(a)] = b;
        // From here d2 holds the length.
        tree.push_back({std::sqrt(e.d2), e.i, e.j});
    }
    // Sorted again because sqrt can map distinct squared distances to one length, and then i and j
    // decide the order.
    std::sort(tree.begin(), tree.end());
    return tree;
}

void expect_tree(const spanning_tree& got, const std::vector<plain_edge>& want) {
    // ASSERT ends the check at the first mismatch, and each message names the edge.
    ASSERT_EQ(got.lengths.size(), want.size());
    ASSERT_EQ(got.edges.size(), 2 * want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(got.edges[2 * k], want[k].i) << "edge " << k;
        ASSERT_EQ(got.edges[2 * k + 1], want[k].j) << "edge " << k;
        ASSERT_EQ(got.lengths[k], want[k].d2) << "edge " << k;  // d2 holds the length here
    }
}

point_set with_repeats(point_set set, uint64_t seed) {
    // Every fifth row repeated somewhere later, some with -0.0 for 0.0.
    const int32_t n = set.n;
    for (int32_t i = 0; i < n; i += 5) {
        const int32_t row = static_cast<int32_t>((static_cast<uint64_t>(i) * 2654435761u + seed) % static_cast<uint64_t>(n));
        for (int32_t k = 0; k < set.d; ++k) {
            const double v = set.x[static_cast<size_t>(row * set.d + k)];
            // Zeros are written as -0.0, which compares equal to 0.0, so the copies still repeat
            // their rows.
            set.x.push_back(v == 0.0 ? -0.0 : v);
        }
        ++set.n;
    }
    return set;
}

struct shape_case {
    const char* name;
    point_set set;
};

std::vector<shape_case> shapes() {
    std::vector<shape_case> out;
    out.push_back({"uniform_2d", uniform_points(600, 2, 1)});
    out.push_back({"uniform_3d", uniform_points(400, 3, 2)});
    out.push_back({"uniform_7d", uniform_points(300, 7, 3)});
    out.push_back({"clusters_5d", cluster_points(400, 5, 4, 6, 0.01)});
    out.push_back({"grid_ties_2d", grid_points(300, 2, 5, 12)});
    out.push_back({"grid_ties_3d", grid_points(300, 3, 6, 5)});
    out.push_back({"line_1d", uniform_points(200, 1, 7)});
    out.push_back({"geometric_deep", geometric_line(-300, 300, 2, 8)});
    out.push_back({"repeats_2d", with_repeats(grid_points(200, 2, 9, 8), 9)});
    out.push_back({"all_equal", make_set({{1.5, -0.0}, {1.5, 0.0}, {1.5, 0.0}})});
    // 40 copies of (1, 1), with (0, 0.5) inserted at position 7 and (3, 1) appended: 42 points in
    // all.
    std::vector<std::vector<double>> crowd(40, {1.0, 1.0});  // more equal points than a bucket holds
    crowd.insert(crowd.begin() + 7, {0.0, 0.5});
    crowd.push_back({3.0, 1.0});
    out.push_back({"crowd_of_equal_points", make_set(crowd)});
    out.push_back({"two_points", make_set({{0.0, 0.0, 1.0}, {3.0, 4.0, 1.0}})});
    return out;
}

TEST(emst, equals_kruskal_over_all_pairs_with_any_workers) {
    for (const shape_case& c : shapes()) {
        SCOPED_TRACE(c.name);
        const std::vector<plain_edge> want = brute_force(c.set);
        for (const int workers : {1, 3}) {
            interrupt never;
            expect_tree(euclidean_mst(c.set.x.data(), c.set.n, c.set.d, workers, never), want);
        }
    }
}

// Rows of five kinds, shuffled: copies of three tiny rows (groups larger
// than a bucket), rows within 1e-170 of those (distinct, but their squared
// distances to them underflow to 0.0), rows at 1e-160 (squared distances of
// a few bits), integer rows (ties) and ordinary ones.
point_set tie_mix(int32_t n, int32_t d, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::vector<double>> anchors(3, std::vector<double>(static_cast<size_t>(d)));
    for (auto& row : anchors)
        for (double& v : row) v = std::floor(unit(rng) * 4.0) * 1e-163;
    point_set set;
    set.n = n;
    set.d = d;
    for (int32_t i = 0; i < n; ++i) {
        // Kinds 0 to 2 copy an anchor (3 in 8). Kinds 3 and 4 offset it by 0, 1 or 2 times 1e-170.
        // Kind 5 lies within 1e-160 of the origin. Kind 6 is integer. Kind 7 is uniform in 0 .. 1.
        const auto kind = rng() % 8;
        const std::vector<double>& anchor = anchors[rng() % 3];
        for (int32_t k = 0; k < d; ++k) {
            const double u = unit(rng);
            const auto at = static_cast<size_t>(k);
            // A 1e-170 offset squares to 1e-340, below the smallest subnormal (about 4.9e-324), so
            // it becomes 0.0. 1e-160 squares to 1e-320, a subnormal with few bits.
            set.x.push_back(kind < 3 ? anchor[at]
                            : kind < 5 ? anchor[at] + std::floor(u * 3.0) * 1e-170
                            : kind == 5 ? u * 1e-160
                            : kind == 6 ? std::floor(u * 3.0)
                                        : u);
        }
    }
    return set;
}

// Equal rows, rows whose distances underflow and ties: the edges follow the
// documented order exactly, whichever route (the tree or all pairs) and
// however many workers.
TEST(emst, ties_follow_the_edge_order_on_mixed_inputs) {
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        // d follows seed mod 6. Seed 12 gives d 1 with 2500 rows, and the other seeds give 150 +
        // 40 * seed rows, such as 590 for seed 11.
        const int32_t d = std::vector<int32_t>{1, 2, 3, 5, 40, 300}[seed % 6];
        const point_set set = tie_mix(seed == 12 ? 2500 : static_cast<int32_t>(150 + 40 * seed), d, seed);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", d " << d << ", n " << set.n);
        const std::vector<plain_edge> want = brute_force(set);
        for (const int workers : {1, 2}) {
            interrupt never;
            expect_tree(euclidean_mst(set.x.data(), set.n, set.d, workers, never), want);
        }
    }
    interrupt never;  // all squared distances 0.0: the star around the first row
    const double tiny[] = {1e-200, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // d is 1, so these are 18 points. Row 0's squared distance to each zero row is 1e-400, which
    // becomes 0.0, so every edge ties at 0.0 and (i, j) decides.
    const spanning_tree star = euclidean_mst(tiny, 18, 1, 1, never);
    for (int64_t j = 1; j < 18; ++j) {
        // Edge j - 1 is (0, j) for each j from 1 to 17.
        EXPECT_EQ(star.edges[static_cast<size_t>(2 * j - 2)], 0);
        EXPECT_EQ(star.edges[static_cast<size_t>(2 * j - 1)], j);
    }
}

TEST(emst, from_a_split_tree_equals_from_coordinates) {
    const point_set set = cluster_points(70000, 3, 11, 10, 0.02);
    interrupt never;
    const split_tree tree = build_tree(set);
    const spanning_tree a = euclidean_mst(tree, 2, never);
    const spanning_tree b = euclidean_mst(set.x.data(), set.n, set.d, 2, never);
    ASSERT_EQ(a.edges.size(), b.edges.size());
    // memcmp compares bit for bit, so even 0.0 against -0.0 in a length would differ.
    EXPECT_EQ(std::memcmp(a.edges.data(), b.edges.data(), a.edges.size() * sizeof(int64_t)), 0);
    EXPECT_EQ(std::memcmp(a.lengths.data(), b.lengths.data(), a.lengths.size() * sizeof(double)), 0);
}

// Counts each poll in the int behind context and asks to stop from the second poll on, so the
// first poll lets the work begin.
bool stop_at_second(void* context) { return ++*static_cast<int*>(context) >= 2; }

TEST(emst, interrupt_stops_it_on_workers) {
    // The tree's route, and the all-pairs route of few points in many dimensions.
    for (const point_set& set : {uniform_points(60000, 3, 12), uniform_points(1500, 400, 13)})
        for (const int workers : {1, 2}) {
            int asked = 0;
            interrupt stop(&stop_at_second, &asked, std::chrono::milliseconds(0));
            // The stop must surface as `interrupted` in the caller, on one worker and on two.
            EXPECT_THROW(euclidean_mst(set.x.data(), set.n, set.d, workers, stop), interrupted);
        }
}

}  // namespace
