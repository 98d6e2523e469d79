// SPDX-License-Identifier: MIT
#include "cluster/hdbscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "mst/emst.h"
#include "mst/linkage.h"
#include "test_support.h"

namespace {

// One weighted edge of a spanning tree on points 0..n-1; the tests below also feed it with its
// endpoints swapped, and the results must not change.
struct tree_edge {
    double w;
    int32_t i;
    int32_t j;
};

// Flattens the edges into the interleaved endpoint array hdbscan_tree takes (edge k at positions
// 2k and 2k+1) and a parallel weight array, then runs it with a default interrupt.
hdbscan_clusters run(int32_t n, const std::vector<tree_edge>& tree, const hdbscan_options& options = {}) {
    std::vector<int64_t> edges;
    std::vector<double> weights;
    for (const tree_edge& e : tree) {
        edges.push_back(e.i);
        edges.push_back(e.j);
        weights.push_back(e.w);
    }
    interrupt stop;
    return hdbscan_tree(n, edges.data(), weights.data(), options, stop);
}

template <typename T>
std::vector<T> as_vector(const raw_array<T>& a) {
    return std::vector<T>(a.begin(), a.end());
}

// Turns condensed rows into (parent, child, lambda, size) tuples; lambda is compared exactly, not
// within a tolerance.
std::vector<std::tuple<int64_t, int64_t, double, int64_t>> rows_of(const raw_array<condensed_row>& rows) {
    std::vector<std::tuple<int64_t, int64_t, double, int64_t>> out;
    for (const condensed_row& r : rows) out.emplace_back(r.parent, r.child, r.lambda, r.size);
    return out;
}

// Every output but single_linkage must agree exactly, doubles bit for bit.
void expect_same(const hdbscan_clusters& a, const hdbscan_clusters& b) {
    EXPECT_EQ(as_vector(a.labels), as_vector(b.labels));
    EXPECT_EQ(as_vector(a.probabilities), as_vector(b.probabilities));
    EXPECT_EQ(as_vector(a.outlier_scores), as_vector(b.outlier_scores));
    EXPECT_EQ(rows_of(a.condensed_tree), rows_of(b.condensed_tree));
}

// The condensed tree by its top-down definition: a cluster's points split
// where the heaviest tree edges inside them are removed; clusters numbered
// breadth first, siblings by smallest point.
std::vector<std::tuple<int64_t, int64_t, double, int64_t>> reference_condensed(int32_t n, const std::vector<tree_edge>& tree,
                                                                                int64_t min_cluster_size) {
    // Each row is (parent cluster, child point or cluster, lambda, size), with size 1 for a single
    // point.
    std::vector<std::tuple<int64_t, int64_t, double, int64_t>> rows;
    // member marks the points of the cluster being split; parent is a union-find over point ids,
    // without path compression or ranks.
    std::vector<int32_t> member(static_cast<size_t>(n)), parent(static_cast<size_t>(n));
    auto find = [&](int32_t p) {
        while (parent[static_cast<size_t>(p)] != p) p = parent[static_cast<size_t>(p)];
        return p;
    };
    std::deque<std::pair<std::vector<int32_t>, int64_t>> queue;  // points, cluster id
    std::vector<int32_t> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    // The root takes id n and new clusters count up from n + 1, so for n = 5 the root is 5 and its
    // first children are 6 and 7, as in the worked example.
    queue.emplace_back(all, n);
    int64_t next_id = n + 1;
    while (!queue.empty()) {
        std::vector<int32_t> points = queue.front().first;
        const int64_t cluster = queue.front().second;
        queue.pop_front();
        // While only one part is big enough, the cluster keeps its id and shrinks: points that
        // fall off become rows of size 1, and the loop cuts again inside the survivor.
        for (;;) {
            std::fill(member.begin(), member.end(), 0);
            for (int32_t p : points) member[static_cast<size_t>(p)] = 1;
            // top stays -1 when no edge has both ends inside, and the lambda is then infinite, as
            // it also is when the heaviest edge weighs 0; a top of 3 gives lambda 1/3.
            double top = -1.0;
            for (const tree_edge& e : tree)
                if (member[static_cast<size_t>(e.i)] && member[static_cast<size_t>(e.j)]) top = std::max(top, e.w);
            const double lambda = top > 0.0 ? 1.0 / top : std::numeric_limits<double>::infinity();
            for (int32_t p : points) parent[static_cast<size_t>(p)] = p;
            // Only edges strictly lighter than top are joined, so every edge tied at the top
            // weight is cut at once; this is the tie rule the worked example checks.
            for (const tree_edge& e : tree)
                if (member[static_cast<size_t>(e.i)] && member[static_cast<size_t>(e.j)] && e.w < top)
                    parent[static_cast<size_t>(find(e.i))] = find(e.j);
            std::vector<std::vector<int32_t>> parts;
            std::vector<int32_t> part_of(static_cast<size_t>(n), -1);
            for (int32_t p : points) {  // ascending, so parts come by smallest point
                int32_t& k = part_of[static_cast<size_t>(find(p))];
                if (k < 0) {
                    k = static_cast<int32_t>(parts.size());
                    parts.emplace_back();
                }
                parts[static_cast<size_t>(k)].push_back(p);
            }
            // Parts below min_cluster_size leave the cluster as single points at this lambda, not
            // as child clusters.
            std::vector<std::vector<int32_t>> large;
            for (const auto& part : parts) {
                if (static_cast<int64_t>(part.size()) >= min_cluster_size) large.push_back(part);
                else
                    for (int32_t p : part) rows.emplace_back(cluster, p, lambda, 1);
            }
            // With no large part the cluster simply ends; with two or more, each becomes a new
            // child cluster queued behind the rest, which numbers clusters breadth first.
            if (large.size() == 1) {
                points = large[0];
                continue;
            }
            for (const auto& part : large) {
                rows.emplace_back(cluster, next_id, lambda, static_cast<int64_t>(part.size()));
                queue.emplace_back(part, next_id++);
            }
            break;
        }
    }
    // Every point and every non-root cluster is the child of exactly one row, so sorting by child
    // id alone fixes the order.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
    return rows;
}

// A random tree on n points with weights from a few integers (many ties,
// some zeros), point ids shuffled.
std::vector<tree_edge> random_tree(int32_t n, int levels, std::mt19937_64& rng) {
    // The ids are shuffled so that the tree's shape does not follow index order.
    std::vector<int32_t> id(static_cast<size_t>(n));
    std::iota(id.begin(), id.end(), 0);
    std::shuffle(id.begin(), id.end(), rng);
    std::vector<tree_edge> tree;
    // Each new vertex k attaches to an earlier vertex, so the n - 1 edges form one tree. The
    // weights are integers in [0, levels), and levels = 1 makes them all 0.
    for (int32_t k = 1; k < n; ++k) {
        const auto other = static_cast<int32_t>(rng() % static_cast<uint64_t>(k));
        tree.push_back({static_cast<double>(rng() % static_cast<uint64_t>(levels)), id[static_cast<size_t>(k)],
                        id[static_cast<size_t>(other)]});
    }
    return tree;
}

TEST(hdbscan, worked_example_merges_a_tie_at_once) {
    // {0, 1} and {2, 3} form at weight 1; at weight 3 they and point 4 join
    // in one node. Point 4 leaves the root there, whichever edge of weight 3
    // comes first: merged one at a time, (3, 4) first would have put it in
    // the cluster of {2, 3}.
    std::vector<tree_edge> tree = {{1.0, 0, 1}, {1.0, 2, 3}, {3.0, 1, 2}, {3.0, 3, 4}};
    hdbscan_options options;
    options.min_cluster_size = 2;
    const hdbscan_clusters first = run(5, tree, options);
    // Points 0 to 3 form two clusters and point 4 is noise, labelled -1 with probability 0.
    EXPECT_EQ(as_vector(first.labels), (std::vector<int64_t>{0, 0, 1, 1, -1}));
    EXPECT_EQ(as_vector(first.probabilities), (std::vector<double>{1, 1, 1, 1, 0}));
    // Point 4 leaves the root at lambda 1/3, while the deepest lambda under the root is 1, where
    // points 0 to 3 leave, giving (1 - 1/3) / 1 = 2/3.
    EXPECT_EQ(as_vector(first.outlier_scores), (std::vector<double>{0, 0, 0, 0, (1.0 - 1.0 / 3.0) / 1.0}));
    const double third = 1.0 / 3.0;
    // The root 5 splits at lambda 1/3 into 6 = {0, 1} and 7 = {2, 3}, and point 4 leaves there
    // too. Those pairs then fall apart into single points at lambda 1 / 1.
    EXPECT_EQ(rows_of(first.condensed_tree),
              (std::vector<std::tuple<int64_t, int64_t, double, int64_t>>{
                  {6, 0, 1.0, 1}, {6, 1, 1.0, 1}, {7, 2, 1.0, 1}, {7, 3, 1.0, 1}, {5, 4, third, 1}, {5, 6, third, 2}, {5, 7, third, 2}}));
    // Four values per merge (a, b, distance, size), with new nodes numbered n plus the row. Here
    // the tie at weight 3 is merged in two steps: 5 with 6 into node 7, then 4 with 7.
    EXPECT_EQ(as_vector(first.single_linkage),
              (std::vector<double>{0, 1, 1, 2, 2, 3, 1, 2, 5, 6, 3, 4, 4, 7, 3, 5}));
    // Under every renumbering of the points (which changes the order in
    // which equal weights come), the same clusters, probabilities and scores.
    std::vector<int32_t> to = {0, 1, 2, 3, 4};
    do {
        std::vector<tree_edge> renamed = tree;
        for (tree_edge& e : renamed) e = {e.w, to[static_cast<size_t>(e.i)], to[static_cast<size_t>(e.j)]};
        const hdbscan_clusters got = run(5, renamed, options);
        // at maps an original point to its index after renumbering. Label numbers may differ, so
        // only who shares a cluster is checked, while probabilities and scores must match exactly.
        auto at = [&](int32_t p) { return static_cast<size_t>(to[static_cast<size_t>(p)]); };
        EXPECT_EQ(got.labels[at(4)], -1);
        EXPECT_GE(got.labels[at(0)], 0);
        EXPECT_GE(got.labels[at(2)], 0);
        EXPECT_EQ(got.labels[at(0)], got.labels[at(1)]);
        EXPECT_EQ(got.labels[at(2)], got.labels[at(3)]);
        EXPECT_NE(got.labels[at(0)], got.labels[at(2)]);
        for (int32_t p = 0; p < 5; ++p) {
            EXPECT_EQ(got.probabilities[at(p)], first.probabilities[static_cast<size_t>(p)]);
            EXPECT_EQ(got.outlier_scores[at(p)], first.outlier_scores[static_cast<size_t>(p)]);
        }
    } while (std::next_permutation(to.begin(), to.end()));
    // Leaf selection picks the same two; allow_single_cluster keeps them,
    // as the root's stability is lower.
    options.method = selection_method::leaf;
    EXPECT_EQ(as_vector(run(5, tree, options).labels), as_vector(first.labels));
    options.method = selection_method::eom;
    // With the single-cluster option the root could be chosen but still loses, since its stability
    // is lower than that of the two children together.
    options.allow_single_cluster = true;
    EXPECT_EQ(as_vector(run(5, tree, options).labels), as_vector(first.labels));
    // No cluster may exceed one point: none is chosen, not even the root,
    // whose size is that of its child clusters.
    options.max_cluster_size = 1;
    EXPECT_EQ(as_vector(run(5, tree, options).labels), (std::vector<int64_t>{-1, -1, -1, -1, -1}));
    // The children were born at distance 3, below epsilon: they give way to
    // the root when it may be the one cluster, and stay otherwise.
    options.max_cluster_size = 0;
    // The children are born at lambda 1/3, that is at distance 3, which is below epsilon 5.
    options.epsilon = 5.0;
    const hdbscan_clusters root = run(5, tree, options);
    EXPECT_EQ(as_vector(root.labels), (std::vector<int64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(as_vector(root.probabilities), (std::vector<double>{1, 1, 1, 1, 1}));
    options.allow_single_cluster = false;
    EXPECT_EQ(as_vector(run(5, tree, options).labels), as_vector(first.labels));
}

TEST(hdbscan, condensed_tree_matches_the_top_down_definition) {
    // The seed is fixed, so every failure can be repeated; n ranges over 2..121 and levels over
    // 1..8.
    std::mt19937_64 rng(26);
    for (int round = 0; round < 60; ++round) {
        const auto n = static_cast<int32_t>(2 + rng() % 120);
        const int levels = 1 + static_cast<int>(rng() % 8);
        const std::vector<tree_edge> tree = random_tree(n, levels, rng);
        for (int64_t size : {2, 3, 7}) {
            hdbscan_options options;
            options.min_cluster_size = size;
            const hdbscan_clusters got = run(n, tree, options);
            ASSERT_EQ(rows_of(got.condensed_tree), reference_condensed(n, tree, size)) << "round " << round << " size " << size;
            // Edges reversed and turned around: the same result.
            std::vector<tree_edge> turned(tree.rbegin(), tree.rend());
            for (tree_edge& e : turned) std::swap(e.i, e.j);
            expect_same(run(n, turned, options), got);
        }
    }
}

// On the uniform and grid samples (the grid brings tied lengths), shuffled edges with swapped
// endpoints must yield exactly the dendrogram single_linkage builds from the tree as given.
TEST(hdbscan, single_linkage_rows_match_the_spanning_tree_dendrogram) {
    for (data_kind kind : {data_kind::uniform, data_kind::grid}) {
        const point_set set = sample(kind, 3000, 2, 5);
        interrupt stop;
        const spanning_tree tree = euclidean_mst(set.x.data(), set.n, set.d, 1, stop);
        const raw_array<double> want = single_linkage(tree, set.n, stop);
        std::vector<tree_edge> shuffled;
        for (size_t k = 0; k < tree.lengths.size(); ++k)
            shuffled.push_back({tree.lengths[k], static_cast<int32_t>(tree.edges[2 * k + 1]), static_cast<int32_t>(tree.edges[2 * k])});
        std::mt19937_64 rng(7);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        EXPECT_EQ(as_vector(run(set.n, shuffled).single_linkage), as_vector(want)) << kind_name(kind);
    }
}

TEST(hdbscan, small_inputs) {
    // A single point has no edges and is always noise.
    EXPECT_EQ(run(1, {}).labels.size(), 1u);
    EXPECT_EQ(run(1, {}).labels[0], -1);
    hdbscan_options options;
    options.min_cluster_size = 2;
    // The one edge of 0.5 gives lambda 2; both parts are single points below size 2, so the root
    // ends there and, without the single-cluster option, nothing is chosen.
    const hdbscan_clusters two = run(2, {{0.5, 1, 0}}, options);
    EXPECT_EQ(as_vector(two.labels), (std::vector<int64_t>{-1, -1}));
    EXPECT_EQ(rows_of(two.condensed_tree),
              (std::vector<std::tuple<int64_t, int64_t, double, int64_t>>{{2, 0, 2.0, 1}, {2, 1, 2.0, 1}}));
    options.allow_single_cluster = true;
    // A weight of 0 gives an infinite lambda; with the single-cluster option the root is chosen
    // and both points belong to it fully.
    const hdbscan_clusters single = run(2, {{0.0, 1, 0}}, options);
    EXPECT_EQ(as_vector(single.labels), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(as_vector(single.probabilities), (std::vector<double>{1, 1}));
}

TEST(hdbscan, rejects_bad_trees_and_options) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The same edge twice closes a cycle.
    EXPECT_THROW(run(3, {{1, 0, 1}, {1, 1, 0}}), std::invalid_argument);  // a cycle
    // Endpoint 3 is out of range for n = 3; the next three lines reject negative, NaN and infinite
    // weights.
    EXPECT_THROW(run(3, {{1, 0, 1}, {1, 1, 3}}), std::invalid_argument);
    EXPECT_THROW(run(3, {{1, 0, 1}, {-1, 1, 2}}), std::invalid_argument);
    EXPECT_THROW(run(3, {{1, 0, 1}, {nan, 1, 2}}), std::invalid_argument);
    EXPECT_THROW(run(3, {{1, 0, 1}, {std::numeric_limits<double>::infinity(), 1, 2}}), std::invalid_argument);
    hdbscan_options options;
    // min_cluster_size must be at least 2; options = {} resets between checks, so each one tests
    // only one bad field.
    options.min_cluster_size = 1;
    EXPECT_THROW(check_hdbscan_options(options), std::invalid_argument);
    options = {};
    options.epsilon = -0.5;
    EXPECT_THROW(check_hdbscan_options(options), std::invalid_argument);
    options.epsilon = nan;
    EXPECT_THROW(check_hdbscan_options(options), std::invalid_argument);
    options = {};
    options.max_cluster_size = -1;
    EXPECT_THROW(check_hdbscan_options(options), std::invalid_argument);
}

}  // namespace
