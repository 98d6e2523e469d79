// SPDX-License-Identifier: MIT
#include "mst/emst.h"
#include "mst/linkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace {

TEST(emst, one_point_has_no_edges_and_bad_values_are_refused) {
    interrupt never;
    const double one[] = {4.0, 2.0};
    EXPECT_EQ(euclidean_mst(one, 1, 2, 1, never).lengths.size(), 0u);
    const double bad[] = {0.0, 1.0, std::nan(""), 2.0};
    EXPECT_THROW(euclidean_mst(bad, 2, 2, 1, never), std::invalid_argument);
    const double huge[] = {-1e308, 1e308};
    EXPECT_THROW(euclidean_mst(huge, 2, 1, 1, never), std::invalid_argument);
}

TEST(emst, single_linkage_of_worked_examples) {
    interrupt never;
    // 0, 1, 3, 7 on a line: each merge takes the next point.
    const double line[] = {3.0, 0.0, 7.0, 1.0};
    const raw_array<double> z = single_linkage(euclidean_mst(line, 4, 1, 1, never), 4, never);
    const std::vector<double> want = {1, 3, 1, 2, 0, 4, 2, 3, 2, 5, 4, 4};
    EXPECT_EQ(std::vector<double>(z.begin(), z.end()), want);
    // Two equal points join at 0, the third at 5 (edge 0-2 before 1-2).
    const double dup[] = {0.0, 0.0, 5.0};
    const spanning_tree t = euclidean_mst(dup, 3, 1, 1, never);
    EXPECT_EQ(std::vector<int64_t>(t.edges.begin(), t.edges.end()), (std::vector<int64_t>{0, 1, 0, 2}));
    const raw_array<double> z2 = single_linkage(t, 3, never);
    EXPECT_EQ(std::vector<double>(z2.begin(), z2.end()), (std::vector<double>{0, 1, 0, 2, 2, 3, 5, 3}));
}

TEST(emst, mutual_reachability_worked_example_and_range) {
    interrupt never;
    // 0, 1, 2, 10 on a line, min_samples 3: cores 2, 1, 2, 9. Three edges tie at 2 and two
    // at 9; the order (weight, i, j) picks 0-1, 0-2 and 1-3.
    const double line[] = {0.0, 1.0, 2.0, 10.0};
    const spanning_tree t = mutual_reachability_mst(line, 4, 1, 3, 2, never);
    EXPECT_EQ(std::vector<int64_t>(t.edges.begin(), t.edges.end()), (std::vector<int64_t>{0, 1, 0, 2, 1, 3}));
    EXPECT_EQ(std::vector<double>(t.lengths.begin(), t.lengths.end()), (std::vector<double>{2.0, 2.0, 9.0}));
    // min_samples 1 is the Euclidean tree; 0 and n + 1 are refused.
    const spanning_tree e = mutual_reachability_mst(line, 4, 1, 1, 1, never);
    EXPECT_EQ(std::vector<double>(e.lengths.begin(), e.lengths.end()), (std::vector<double>{1.0, 1.0, 8.0}));
    EXPECT_THROW(mutual_reachability_mst(line, 4, 1, 0, 1, never), std::invalid_argument);
    EXPECT_THROW(mutual_reachability_mst(line, 4, 1, 5, 1, never), std::invalid_argument);
}

}  // namespace
