// SPDX-License-Identifier: MIT
#include "wspd/split_tree.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using std::size_t;

// Walks with an explicit stack, so even trees over a thousand levels deep never recurse; the root
// is depth 0 and a node with left < 0 is a leaf.
int32_t depth_of(const split_tree& tree) {
    int32_t deepest = 0;
    for (std::vector<std::pair<int32_t, int32_t>> stack{{0, 0}}; !stack.empty();) {
        const auto [x, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        if (tree.node(x).left >= 0) {
            stack.emplace_back(tree.node(x).left, depth + 1);
            stack.emplace_back(tree.node(x).right, depth + 1);
        }
    }
    return deepest;
}

// --- Worked examples -------------------------------------------------------
// Each tree written out, left subtree first; the root's right child is the
// set its first round peels.

struct worked_tree {
    // Suffix of the generated test's name.
    const char* name;
    std::vector<std::vector<double>> rows;
    // The expected tree_shape string: leaves are row indices, left subtree first.
    const char* shape;
    // Compared exactly, so it must be written in the builder's arithmetic, (low + high) * 0.5.
    std::vector<double> root_center;
    double root_radius;
};

class split_tree_example : public testing::TestWithParam<worked_tree> {};

// Shape and root box pin down the worked answer; the reference comparison then checks every node.
TEST_P(split_tree_example, shape_root_box_and_reference) {
    const worked_tree& c = GetParam();
    const point_set set = make_set(c.rows);
    const split_tree tree = build_tree(set);
    EXPECT_EQ(tree_shape(tree), c.shape);
    // Copies the root's d coordinates out of the tree for a bitwise comparison with the expected
    // centre.
    EXPECT_EQ(std::vector<double>(tree.center(0), tree.center(0) + set.d), c.root_center);
    EXPECT_EQ(tree.node(0).radius, c.root_radius);
    expect_tree_matches_reference(tree, reference_tree(set));
}

const double below_one = std::nextafter(1.0, 0.0);  // 1 - 2^-53
const double above_one = std::nextafter(1.0, 2.0);  // 1 + 2^-52
// Half the 10.1 extent in each dimension; the root radius is the root of the two halves squared.
const double h_clusters = (10.1 - 0.0) * 0.5;

// For example, {0, 0}, {1, 0}, {3, 0} have an x extent of 3 and mid 1.5. Two points lie at or
// below mid and one above, so the high side {2} is the smaller one and is peeled. {0, 1} stays,
// giving ((1 0) 2) with centre 1.5 and radius 1.5. For {0}, {1}, {2}, {4}, mid is 2: three points
// are at or below and two at or above, so {2, 4} is peeled.
INSTANTIATE_TEST_SUITE_P(
    split_tree, split_tree_example,
    testing::Values(
        worked_tree{"one_point_is_a_leaf", {{2, 3}}, "0", {2, 3}, 0.0},
        worked_tree{"two_points_peel_the_low_one", {{0, 0}, {1, 0}}, "(1 0)", {0.5, 0}, 0.5},
        worked_tree{"three_collinear_peel_high_then_low", {{0, 0}, {1, 0}, {3, 0}}, "((1 0) 2)", {1.5, 0}, 1.5},
        worked_tree{"unit_square_cuts_first_dimension_on_equal_extents",
                    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                    "((3 1) (2 0))",
                    {0.5, 0.5},
                    std::sqrt(0.5)},
        worked_tree{"two_clusters_peel_the_smaller_first",
                    {{0, 0}, {0.1, 0}, {0, 0.1}, {0.1, 0.1}, {10, 10}, {10.1, 10}, {10, 10.1}},
                    "(((3 1) (2 0)) ((6 4) 5))",
                    {(0.0 + 10.1) * 0.5, (0.0 + 10.1) * 0.5},
                    std::sqrt(h_clusters * h_clusters + h_clusters * h_clusters)},
        worked_tree{"several_rounds_chain_through_left",
                    {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {100, 0}},
                    "(((6 (5 4)) ((3 2) (1 0))) 7)",
                    {50, 0},
                    50.0},
        worked_tree{"walks_tie_low_end_wins", {{0}, {1}, {3}, {4}}, "((3 2) (1 0))", {2}, 2.0},
        worked_tree{"point_on_mid_goes_with_low_end", {{0}, {1}, {2}}, "(2 (1 0))", {1}, 1.0},
        worked_tree{"point_on_mid_goes_with_high_end", {{0}, {1}, {2}, {4}}, "((1 0) (3 2))", {2}, 2.0},
        worked_tree{"input_order_does_not_matter", {{4}, {0}, {3}, {1}}, "((0 2) (3 1))", {2}, 2.0},
        worked_tree{"negative_coordinates", {{-3}, {-1}, {5}}, "((1 0) 2)", {1}, 4.0},
        worked_tree{"longer_second_dimension_is_cut", {{0, 0}, {1, 5}, {2, 10}}, "(2 (1 0))", {1, 5},
                    std::sqrt(1.0 + 25.0)},
        worked_tree{"box_of_three_dimensions", {{0.5, -2, 7}, {3, 1, 7}, {1, 4, 7}}, "(2 (1 0))", {1.75, 1, 7},
                    std::sqrt(1.25 * 1.25 + 3.0 * 3.0)},
        // 2^-53 * 0.5 + (1 - 2^-53) rounds to even: mid is the high point.
        worked_tree{"mid_rounds_to_the_high_point", {{below_one}, {1.0}}, "(0 1)", {(below_one + 1.0) * 0.5},
                    (1.0 - below_one) * 0.5},
        // 2^-52 * 0.5 + 1 rounds to even: mid is the low point.
        worked_tree{"mid_rounds_to_the_low_point", {{1.0}, {above_one}}, "(1 0)", {(1.0 + above_one) * 0.5},
                    (above_one - 1.0) * 0.5}),
    [](const testing::TestParamInfo<worked_tree>& c) { return std::string(c.param.name); });

// --- Random comparisons with the recursive definition ----------------------

struct random_case {
    // Generator passed to sample.
    data_kind kind;
    // Requested size; sample may drop duplicates.
    int32_t n;
    int32_t d;
};

class split_tree_random : public testing::TestWithParam<random_case> {};

// Each case compares the whole tree with the reference, then the stored coordinates.
TEST_P(split_tree_random, tree_matches_the_recursive_definition) {
    const random_case& c = GetParam();
    const point_set set = sample(c.kind, c.n, c.d, 1000u * static_cast<uint64_t>(c.d) + 17u);
    // Guards against a sample that lost most of its rows to duplicate removal.
    ASSERT_GT(set.n, c.n / 2);
    const split_tree tree = build_tree(set);
    expect_tree_matches_reference(tree, reference_tree(set));
    // The kept coordinates are the input rows in leaf order.
    ASSERT_EQ(tree.points.size(), static_cast<size_t>(set.n) * static_cast<size_t>(set.d));
    // Leaf position p must hold the coordinates of input row order[p].
    for (index_t p = 0; p < set.n; ++p)
        for (int32_t k = 0; k < set.d; ++k)
            ASSERT_EQ(tree.point(p)[k], set.x[static_cast<size_t>(tree.order[static_cast<size_t>(p)]) * static_cast<size_t>(set.d) + static_cast<size_t>(k)]);
}

// Five kinds in four dimensions make 20 cases; three small grid sets make 23.
std::vector<random_case> random_cases() {
    std::vector<random_case> cases;
    for (const data_kind kind :
         {data_kind::uniform, data_kind::grid, data_kind::clusters, data_kind::geoline, data_kind::tailed})
        for (const int32_t d : {1, 2, 3, 5}) cases.push_back(random_case{kind, kind == data_kind::geoline ? 3000 : 2500, d});
    // Small sets: the partitioning rounds only.
    for (const int32_t d : {1, 2, 4}) cases.push_back(random_case{data_kind::grid, 200, d});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(split_tree, split_tree_random, testing::ValuesIn(random_cases()),
                         [](const testing::TestParamInfo<random_case>& c) {
                             // Names such as "tailed_n2500_d5".
                             return std::string(kind_name(c.param.kind)) + "_n" + std::to_string(c.param.n) + "_d" +
                                    std::to_string(c.param.d);
                         });

// The tree depends on the set, not on the order of its rows: reversing them
// renumbers the leaves and changes nothing else. Also the same input twice.
TEST(split_tree, row_order_does_not_change_the_tree) {
    for (const data_kind kind : {data_kind::grid, data_kind::tailed}) {
        SCOPED_TRACE(kind_name(kind));
        const point_set set = sample(kind, 3000, 2, 5u);
        point_set reversed = set;
        // Copies row i to row n - 1 - i; 16 bytes are the two doubles of a row, since d = 2.
        for (int32_t i = 0; i < set.n; ++i)
            std::memcpy(&reversed.x[static_cast<size_t>(set.n - 1 - i) * 2], &set.x[static_cast<size_t>(i) * 2], 16);
        const split_tree a = build_tree(set);
        // Building the same set twice must give bit-identical arrays.
        expect_identical_trees(build_tree(set), a);
        split_tree b = build_tree(reversed);
        // Maps each leaf's row in the reversed set back to the original row number, so that the
        // trees compare bit for bit.
        for (int32_t& i : b.order) i = set.n - 1 - i;
        expect_identical_trees(b, a);
    }
}

// --- Equal points -----------------------------------------------------------

struct coincident_case {
    const char* name;
    std::vector<std::vector<double>> rows;
};

class split_tree_coincident : public testing::TestWithParam<coincident_case> {};

TEST_P(split_tree_coincident, throws_coincident_points) {
    // Any pair of equal points anywhere in the set must throw, not only at the root.
    EXPECT_THROW(build_tree(make_set(GetParam().rows)), coincident_points);
}

INSTANTIATE_TEST_SUITE_P(
    split_tree, split_tree_coincident,
    testing::Values(coincident_case{"two_equal_points", {{0, 0}, {0, 0}}},
                    coincident_case{"zero_and_negative_zero", {{0.0}, {-0.0}}},
                    // The first round peels (5, 0); the pair left has no extent.
                    coincident_case{"equal_pair_beside_a_third_point", {{0, 0}, {0, 0}, {5, 0}}},
                    coincident_case{"equal_pair_deep_in_the_tree", {{0}, {1}, {2}, {3}, {7}, {7}, {9}, {10}}}),
    [](const testing::TestParamInfo<coincident_case>& c) { return std::string(c.param.name); });

// --- Deep trees ---------------------------------------------------------------

struct deep_run {
    // Points to the caller's set, which outlives the thread because of the join.
    const point_set* set;
    int32_t depth = 0;
    // Size of the search result.
    size_t pairs = 0;
    // Set by any exception, which must not cross the thread's boundary.
    bool thrown = false;
};

// Builds and searches on a thread with a 128 KiB stack: a recursion per
// level of a tree over 1000 deep would overflow it.
void* build_and_search(void* arg) {
    // The thread's only argument is the caller's deep_run.
    auto* run = static_cast<deep_run*>(arg);
    try {
        const split_tree tree = build_tree(*run->set);
        interrupt never;
        // The search also runs on the small stack, so it must not recurse per level either.
        run->pairs = search_pairs(tree, 1.0, 1, never).size();
        // Only after the build and the search have succeeded.
        run->depth = depth_of(tree);
    } catch (...) {
        run->thrown = true;
    }
    return nullptr;
}

TEST(split_tree, deep_geometric_line_without_recursion) {
    // 2^-1074 .. 2^1023: every cut peels the top one or two points.
    for (const uint64_t seed : {uint64_t{0}, uint64_t{99}}) {
        SCOPED_TRACE(seed);
        // 1023 - (-1074) + 1 = 2098 points with a single nonzero coordinate; seed 0 keeps them in
        // ascending order, and 99 shuffles them.
        const point_set set = geometric_line(-1074, 1023, 2, seed);
        deep_run run{&set};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 128 KiB is far too little for one frame per level over 1000 levels.
        pthread_attr_setstacksize(&attr, 128 * 1024);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, build_and_search, &run), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_FALSE(run.thrown);
        // The tree really is deep, so the stack limit was tested.
        EXPECT_GT(run.depth, 1000);
        // A tree over n points has n - 1 internal nodes, each yielding at least one pair, so at
        // least n - 1 pairs.
        EXPECT_GE(run.pairs, static_cast<size_t>(set.n - 1));
        // Checked on the test thread, whose stack is the default one.
        expect_tree_matches_reference(build_tree(set), reference_tree(set));
    }
}

}  // namespace
