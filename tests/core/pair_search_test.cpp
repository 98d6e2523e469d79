// SPDX-License-Identifier: MIT
#include "wspd/pair_search.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "wspd/decomposition.h"
#include "test_support.h"

namespace {

using std::size_t;


// Runs build_lumo over all n points and d coordinates of the set with a default-constructed
// interrupt, and returns its leaf order and pairs.
pair_list lumo(const point_set& set, double s) {
    interrupt never;
    return build_lumo(set.n, set.d, s, as_points(set), never);
}

// Turns each pair's two runs of leaf positions into lists of original row indices, so that
// expectations can be written in terms of the rows.
index_pairs lumo_pairs(const point_set& set, double s) {
    const pair_list result = lumo(set, s);
    return expand_pairs(result.order, result.pairs);
}

// --- Worked examples -------------------------------------------------------

struct example {
    // Used as the suffix of the generated test's name.
    const char* name;
    double s;
    // One row per point; every row must have the first row's length.
    std::vector<std::vector<double>> rows;
    // Pairs in output order, each as first set then second set of row indices, with each set
    // listed in leaf order.
    index_pairs expected;
};

class pair_search_example : public testing::TestWithParam<example> {};

// The exact comparison pins down the output order, and the validator also checks coverage and
// separation, so a wrong expectation cannot pass both.
TEST_P(pair_search_example, exact_result) {
    const example& e = GetParam();
    const point_set set = make_set(e.rows);
    const pair_list result = lumo(set, e.s);
    const index_pairs pairs = expand_pairs(result.order, result.pairs);
    EXPECT_EQ(pairs, e.expected) << text(pairs);
    expect_valid_decomposition(set, e.s, result.order, result.pairs);
}

const std::vector<std::vector<double>> unit_square = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

// Each pair lists the node that stays after a peel first and the peeled node second. For example,
// with {0}, {1}, {2} the box spans 0..2 and mid is 1. Two points sit on each side, so the low side
// {0, 1} is peeled and {2} stays. {2} has radius 0 and {0, 1} has centre 0.5 and radius 0.5, so
// the gap is 1.5 - 1 = 0.5. At s = 0.5 that beats r s = 0.25 and gives one pair. At s = 2 it fails
// against 1, so the peeled node is split, right child {0} first.
INSTANTIATE_TEST_SUITE_P(
    pair_search, pair_search_example,
    testing::Values(
        example{"one_point_has_no_pairs", 2.0, {{0, 0}}, {}},
        example{"two_points_remainder_first", 2.0, {{0, 0}, {1, 0}}, {{{1}, {0}}}},
        example{"three_collinear_s_half", 0.5, {{0}, {1}, {2}}, {{{2}, {1, 0}}, {{1}, {0}}}},
        example{"three_collinear_s2_splits_the_pair", 2.0, {{0}, {1}, {2}}, {{{2}, {0}}, {{2}, {1}}, {{1}, {0}}}},
        example{"unit_square_s2_splits_the_second_on_equal_radii",
                2.0,
                unit_square,
                {{{1}, {0}}, {{3}, {0}}, {{1}, {2}}, {{3}, {2}}, {{2}, {0}}, {{3}, {1}}}},
        example{"unit_square_negative_s", -1.0, unit_square, {{{3, 1}, {2, 0}}, {{2}, {0}}, {{3}, {1}}}},
        example{"two_clusters",
                2.0,
                {{0, 0}, {0.1, 0}, {0, 0.1}, {10, 10}, {10.1, 10}, {10, 10.1}},
                {{{5, 3, 4}, {2, 0, 1}}, {{0}, {1}}, {{2}, {1}}, {{2}, {0}}, {{3}, {4}}, {{5}, {4}}, {{5}, {3}}}},
        // The squared distances underflow to 0, yet two leaves are a pair.
        example{"denormal_neighbours_on_a_line", 2.0, {{0.0}, {5e-324}}, {{{1}, {0}}}},
        example{"points_1e_170_apart_in_three_dimensions", 1.0, {{0, 0, 0}, {1e-170, 1e-170, 1e-170}}, {{{1}, {0}}}}),
    [](const testing::TestParamInfo<example>& c) { return std::string(c.param.name); });

TEST(pair_search, separation_test_is_strict) {
    // {0, 1} and {4, 5}: centres 0.5 and 4.5, radius 0.5 each, so
    // dist - 2r = 3 = r * s exactly for s = 6.
    const point_set line = make_set({{0}, {1}, {4}, {5}});
    // Just below 6, r s falls a hair under 3, so the gap of exactly 3 passes and both halves form
    // a single pair.
    const index_pairs below = lumo_pairs(line, std::nextafter(6.0, 0.0));
    EXPECT_EQ(below, (index_pairs{{{3, 2}, {1, 0}}, {{1}, {0}}, {{3}, {2}}})) << text(below);
    // On equality the second node is split: leaf 0 is separated from
    // {4, 5}, leaf 1 (dist - 2r = 2.5) is not, so {4, 5} is split against it.
    const index_pairs equal = lumo_pairs(line, 6.0);
    EXPECT_EQ(equal, (index_pairs{{{3, 2}, {0}}, {{2}, {1}}, {{3}, {1}}, {{1}, {0}}, {{3}, {2}}})) << text(equal);
}

TEST(pair_search, only_the_first_n_points_and_d_coordinates_take_part) {
    // The reference result: the same four points built from a well-formed set.
    const index_pairs square = lumo_pairs(make_set(unit_square), 2.0);
    // Records after the first n, and coordinates after the first d, may be
    // anything: duplicates, NaN, short rows.
    const std::vector<point> pts = {point({0, 0, nan_value}), point({1, 0, 1e300}), point({0, 1}),
                                    point({1, 1, 0, 7}),      point({0, 0}),        point({nan_value})};
    interrupt never;
    // Only n = 4 and d = 2 are passed, so the third and fourth coordinates, the NaN, and the two
    // extra records must not be read.
    const pair_list result = build_lumo(4, 2, 2.0, pts, never);
    EXPECT_EQ(expand_pairs(result.order, result.pairs), square);
    // Leaf order of the square: the kept half {3, 1} comes before the peeled half {2, 0}, as in
    // the split tree's worked example.
    EXPECT_EQ(std::vector<int32_t>(result.order.begin(), result.order.end()), (std::vector<int32_t>{3, 1, 2, 0}));
}

// --- Random inputs against the recursive search ------------------------------

struct search_case {
    // Which generator sample uses.
    data_kind kind;
    // Dimension of the points.
    int32_t d;
};

class pair_search_random : public testing::TestWithParam<search_case> {};

TEST_P(pair_search_random, valid_and_equal_to_the_recursive_search) {
    const search_case& c = GetParam();
    // The pair count grows like s^d: fewer points in more dimensions.
    const int32_t n = c.d <= 2 ? 1500 : 800;
    // The seed depends only on d, so each dimension gets its own sample and every run of a case
    // sees the same points.
    const point_set set = sample(c.kind, n, c.d, 7919u * static_cast<uint64_t>(c.d) + 3u);
    interrupt never;
    // The tree is built once and reused for each s below.
    const split_tree tree = checked_tree(set.x.data(), set.n, set.d, 1, never);
    const ref_tree ref = reference_tree(set);
    // s = 0 asks only that the gap exceed 0; larger s forces deeper splits and more pairs.
    for (const double s : {0.0, 0.5, 2.0, 5.0}) {
        SCOPED_TRACE(s);
        const pair_list result = decompose(tree, s, 1, never);
        expect_valid_decomposition(set, s, result.order, result.pairs);
        // The comparison is position by position, so the order of the pairs must also match the
        // recursive reference.
        expect_same_pairs(result.pairs, reference_pairs(ref, s, set.d));
    }
}

// Four kinds times four dimensions gives 16 cases; the two geoline ones make 18.
std::vector<search_case> search_cases() {
    std::vector<search_case> cases;
    for (const data_kind kind : {data_kind::uniform, data_kind::grid, data_kind::clusters, data_kind::tailed})
        for (const int32_t d : {1, 2, 3, 4}) cases.push_back(search_case{kind, d});
    cases.push_back(search_case{data_kind::geoline, 1});
    cases.push_back(search_case{data_kind::geoline, 3});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(pair_search, pair_search_random, testing::ValuesIn(search_cases()),
                         [](const testing::TestParamInfo<search_case>& c) {
                             // Names such as "grid_d3" keep each instantiated case identifiable in
                             // the output.
                             return std::string(kind_name(c.param.kind)) + "_d" + std::to_string(c.param.d);
                         });

// --- Tiny radii and deep trees -------------------------------------------------

TEST(pair_search, points_1e_170_apart_beside_normal_points) {
    // 27 points 1e-170 apart, whose squared distances are all 0, and 30
    // ordinary ones: inside the tiny cube only single points are paired.
    std::vector<std::vector<double>> rows;
    // These 27 rows come first, so indices 0 to 26 are exactly the tiny cube.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) rows.push_back({i * 1e-170, j * 1e-170, k * 1e-170});
    // Coordinates in [1, 2), far from the cube; duplicates are dropped, so normal.n may be below
    // 30.
    const point_set normal = uniform_points(30, 3, 77u, 1.0, 2.0);
    for (size_t i = 0; i < static_cast<size_t>(normal.n); ++i)
        rows.emplace_back(normal.x.begin() + static_cast<std::ptrdiff_t>(3 * i),
                          normal.x.begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
    const point_set set = make_set(rows);
    for (const double s : {0.0, 2.0}) {
        SCOPED_TRACE(s);
        const pair_list result = lumo(set, s);
        expect_valid_decomposition(set, s, result.order, result.pairs);
        // Only pairs whose indices all lie in the tiny cube are checked.
        for (const auto& [first, second] : expand_pairs(result.order, result.pairs)) {
            // Stays true only while every index seen is below 27.
            bool all_tiny = true;
            for (const auto* part : {&first, &second})
                for (int32_t i : *part) all_tiny = all_tiny && i < 27;
            if (all_tiny) {
                EXPECT_TRUE(first.size() == 1 && second.size() == 1) << text({{first, second}});
            }
        }
    }
}

TEST(pair_search, deep_geometric_line_decomposes) {
    // 511 - (-1074) + 1 = 1586 powers of two, from the smallest denormal up to 2^511, shuffled by
    // seed 2024.
    const point_set set = geometric_line(-1074, 511, 1, 2024u);
    const pair_list result = lumo(set, 1.0);
    expect_valid_decomposition(set, 1.0, result.order, result.pairs);
}

// --- The validator itself ---------------------------------------------------------

// The square's decomposition for s = `made`, changed by `edit`, validated
// for s = `checked`.
void (*edit)(pair_list&) = [](pair_list&) {};

// Builds the square's pairs for s = made, applies the current edit, then runs the validator with s
// = checked.
void validate_square(double made, double checked) {
    const point_set square = make_set(unit_square);
    pair_list result = lumo(square, made);
    edit(result);
    expect_valid_decomposition(square, checked, result.order, result.pairs);
}

TEST(pair_search, validator_reports_broken_decompositions) {
    // Dropping the last pair leaves its point pairs uncovered.
    edit = [](pair_list& p) { p.pairs.resize(p.pairs.size() - 1); };
    EXPECT_NONFATAL_FAILURE(validate_square(2.0, 2.0), "not covered");
    // A copy of the first pair covers its point pairs a second time.
    edit = [](pair_list& p) { p.pairs.push_back(p.pairs[0]); };
    EXPECT_NONFATAL_FAILURE(validate_square(2.0, 2.0), "more than once");
    // Both runs are start 3, count 1: the same leaf in both sets.
    edit = [](pair_list& p) { p.pairs.push_back({{3, 1}, {3, 1}}); };
    EXPECT_NONFATAL_FAILURE(validate_square(2.0, 2.0), "in both sets");
    // A run of two from position 3 ends past the fourth leaf.
    edit = [](pair_list& p) { p.pairs.push_back({{3, 2}, {0, 1}}); };
    EXPECT_NONFATAL_FAILURE(validate_square(2.0, 2.0), "outside");
    edit = [](pair_list& p) { p.order[0] = p.order[1]; };
    // This is fatal because the leaf-order check asserts and stops the validator.
    EXPECT_FATAL_FAILURE(validate_square(2.0, 2.0), "twice in the leaf order");
    // The result for s = -1 starts with ([3, 1], [2, 0]), whose gap
    // dist - 2r is 0: separated for any negative s, not for a positive one
    // beyond the validator's slack for roundings.
    edit = [](pair_list&) {};
    // Here r = 0.5 and the gap is 0. At s = -2^-50 the bound is -2^-51 minus a slack of about
    // 1e-9, so 0 passes.
    validate_square(-1.0, -0x1p-50);
    // At s = 1e-6 the bound is 5e-7 minus about 1e-9, which the gap of 0 does not exceed.
    EXPECT_NONFATAL_FAILURE(validate_square(-1.0, 1e-6), "not well separated");
}

}  // namespace
