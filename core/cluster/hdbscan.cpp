// SPDX-License-Identifier: MIT
// The tree stage's last steps: the selection of clusters (excess of mass or
// leaves, epsilon, the single cluster, the size limit), labels,
// membership probabilities and GLOSH scores; and hdbscan_tree, which runs
// the stage from the edges on.
#include "cluster/hdbscan.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cluster/condense.h"
#include "cluster/hierarchy.h"
#include "kernels/checks.h"
#include "kernels/order.h"
#include "matrix/distance_matrix.h"
#include "mst/emst.h"

namespace {

using namespace hdb;

// For each cluster whose birth distance is below epsilon, the cluster that
// takes its place: the nearest ancestor born above epsilon, or, below a
// child of the root, the root if a single cluster is allowed and else that
// child. Then no cluster stays selected below another.
void epsilon_search(const cluster_table& table, double epsilon, bool allow_single_cluster, raw_array<uint8_t>& selected) {
    // Cluster ids count from the root at 0, and every parent has a smaller id than its children,
    // so up[p] is already final when a child reads it. up[k] is the ancestor that takes k's place
    // when k was born too close. For example, with epsilon 1 and a chain 0, 1, 3 where cluster 1
    // has birth λ 0.5 (distance 2 > 1), up[3] is 1. A child of the root maps to itself, or to the
    // root when a single cluster is allowed.
    const std::size_t count = selected.size();
    raw_array<index_t> up(count);
    up[0] = 0;
    for (std::size_t k = 1; k < count; ++k) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        if (p == 0) up[k] = allow_single_cluster ? 0 : static_cast<index_t>(k);
        else if (1.0 / table.birth[p] > epsilon) up[k] = static_cast<index_t>(p);
        else up[k] = up[p];
    }
    raw_array<uint8_t> chosen(count);
    std::fill(chosen.begin(), chosen.end(), uint8_t{0});
    for (std::size_t k = 0; k < count; ++k) {
        if (!selected[k]) continue;
        // The root is never replaced. A cluster whose birth distance equals epsilon stays as it
        // is. Several selected clusters can map to the same ancestor; chosen records it once.
        if (k > 0 && 1.0 / table.birth[k] < epsilon) chosen[static_cast<std::size_t>(up[k])] = 1;
        else chosen[k] = 1;
    }
    // Parents come before children in id order.
    raw_array<uint8_t> covered(count);
    // covered[k] is set when some proper ancestor of k is chosen. Keeping only chosen clusters
    // that are not covered leaves the topmost chosen cluster on each path, so no selected cluster
    // lies below another.
    covered[0] = 0;
    for (std::size_t k = 1; k < count; ++k) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        covered[k] = covered[p] || chosen[p];
    }
    for (std::size_t k = 0; k < count; ++k) selected[k] = chosen[k] && !covered[k];
}

// Returns one flag per cluster id of the condensed tree: 1 for a selected cluster.
raw_array<uint8_t> select_clusters(const cluster_table& table, const hdbscan_options& options) {
    const std::size_t count = table.parent.size();
    raw_array<uint8_t> selected(count);
    std::fill(selected.begin(), selected.end(), uint8_t{0});
    if (options.method == selection_method::leaf) {
        // With the root as the only cluster there is nothing below it to select, and the leaf
        // method never selects the root.
        if (count == 1) return selected;
        for (std::size_t k = 1; k < count; ++k) selected[k] = table.children[k] == 0;
        if (options.epsilon != 0.0) epsilon_search(table, options.epsilon, options.allow_single_cluster, selected);
        return selected;
    }
    // Excess of mass, bottom up: a cluster keeps itself unless its
    // children's (already resolved) stabilities sum to more, or it is
    // larger than max_cluster_size. The root's size is that of its child
    // clusters.
    raw_array<double> stability(count);
    // A working copy: the loop below overwrites a dropped cluster's stability with its children's
    // sum, so that its own parent compares against the resolved value. The table is left
    // untouched.
    std::copy(table.stability.begin(), table.stability.end(), stability.begin());
    raw_array<uint8_t> keep(count);
    keep[0] = 0;
    // Without allow_single_cluster the loop stops at id 1, so keep[0] stays 0 and the root is
    // never selected.
    const std::size_t last = options.allow_single_cluster ? 0 : 1;
    // Runs in descending id order, so every child, having a larger id, is resolved before its
    // parent. A cluster's children are read as the contiguous ids first_child .. first_child +
    // children - 1.
    for (std::size_t k = count; k-- > last;) {
        double children = 0.0;
        double child_size = 0.0;
        const auto first = static_cast<std::size_t>(table.first_child[k]);
        for (std::size_t c = first; c < first + static_cast<std::size_t>(table.children[k]); ++c) {
            children += stability[c];
            child_size += table.size[c];
        }
        const double size = k == 0 ? child_size : table.size[k];
        // The comparison is strict, so a tie keeps the parent. For example, a parent of stability
        // 3 with children of 1.5 and 2 is dropped (3.5 > 3) and carries 3.5 upward. A size above
        // max_cluster_size also drops the cluster, even when it is more stable; 0 means no limit.
        if (children > stability[k] || (options.max_cluster_size > 0 && size > static_cast<double>(options.max_cluster_size))) {
            keep[k] = 0;
            stability[k] = children;
        } else {
            keep[k] = 1;
        }
    }
    // Runs top down: a kept cluster is selected only when no ancestor was kept.
    raw_array<uint8_t> covered(count);
    covered[0] = 0;
    selected[0] = keep[0];
    for (std::size_t k = 1; k < count; ++k) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        covered[k] = covered[p] || keep[p];
        selected[k] = keep[k] && !covered[k];
    }
    // Epsilon applies only when the root is not the selection and there is some cluster below it.
    if (options.epsilon != 0.0 && count > 1 && !selected[0]) epsilon_search(table, options.epsilon, options.allow_single_cluster, selected);
    return selected;
}

// Each point's label, probability and outlier score from its cluster and
// the λ at which it leaves it (held in out's labels and probabilities
// until now).
void label_points(index_t n, const cluster_table& table, const raw_array<uint8_t>& selected,
                  const hdbscan_options& options, hdbscan_clusters& out, interrupt& stop) {
    // owner and label are both filled top down in id order, so selected clusters are numbered 0,
    // 1, ... by ascending cluster id.
    const std::size_t count = table.parent.size();
    // owner: the selected cluster at or above each cluster, or -1.
    raw_array<index_t> owner(count), label(count);
    raw_array<double> deepest(count);  // the largest λ anywhere below a cluster
    index_t next_label = 0;
    for (std::size_t k = 0; k < count; ++k) {
        label[k] = selected[k] ? next_label++ : -1;
        owner[k] = selected[k] ? static_cast<index_t>(k) : (k == 0 ? -1 : owner[static_cast<std::size_t>(table.parent[k])]);
        deepest[k] = table.death[k];
    }
    // Propagates the largest death λ from each subtree to its parent, children first, by
    // descending id.
    for (std::size_t k = count; k-- > 1;) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        deepest[p] = std::max(deepest[p], deepest[k]);
    }
    // With the root as the single cluster, points that left it before its
    // last level (or above epsilon) are noise.
    const double root_threshold = options.epsilon != 0.0 ? 1.0 / options.epsilon : table.death[0];
    out.root_threshold = root_threshold;
    out.cluster_labels.resize(count);
    for (std::size_t k = 0; k < count; ++k) out.cluster_labels[k] = owner[k] >= 0 ? label[static_cast<std::size_t>(owner[k])] : -1;

    poll_counter polls;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        polls.add(stop);
        // At this point labels[i] holds the point's renamed condensed cluster and probabilities[i]
        // holds the λ at which it leaves that cluster.
        const auto c = static_cast<std::size_t>(out.labels[i]);
        const double lambda = out.probabilities[i];
        const double top = deepest[c];
        // GLOSH score (top - λ) / top, where top is the deepest λ under the point's cluster. For
        // example, top 4 and λ 1 give 0.75. The score is 0 for a point that never leaves (λ not
        // finite) or when top is 0, and 1 for a finite λ under an infinite top.
        if (top == 0.0 || !std::isfinite(lambda)) out.outlier_scores[i] = 0.0;
        else if (top == infinity) out.outlier_scores[i] = 1.0;
        else out.outlier_scores[i] = (top - lambda) / top;

        const index_t o = owner[c];
        out.labels[i] = -1;
        out.probabilities[i] = 0.0;
        // Points with no selected owner stay noise. Points owned by the root but leaving below the
        // threshold also stay noise; the negated comparison sends a NaN λ there too.
        if (o < 0 || (o == 0 && !(lambda >= root_threshold))) continue;
        out.labels[i] = label[static_cast<std::size_t>(o)];
        const double death = table.death[static_cast<std::size_t>(o)];
        // Membership strength is λ capped at the owner's death and divided by it. For example,
        // with death 2, λ 1 gives 0.5 and λ 3 gives 1. A death of 0 or an infinite λ gives 1.
        out.probabilities[i] = death == 0.0 || std::isinf(lambda) ? 1.0 : std::min(lambda, death) / death;
    }
}

// The single-linkage rows' sizes as sums of the points' weights: row k
// makes cluster n + k of its two, each a point or an earlier row.
void weigh_linkage(index_t n, const double* weight, double* z, interrupt& stop) {
    // z holds four doubles per row: the two joined ids, then the size at offset 3. An id below n
    // is a point; an id of n + j is row j. Rows must name only earlier rows. For example, with n =
    // 3 and weights 1, 4 and 2.5, a row 0 joining points 0 and 2 gets size 3.5, and a row 1
    // joining point 1 and id 3 gets 4 + 3.5 = 7.5.
    const auto points = static_cast<std::size_t>(n);
    raw_array<double> size(points - 1);
    auto size_of = [&](double id) {
        const auto c = static_cast<std::size_t>(id);
        return c < points ? weight[c] : size[c - points];
    };
    poll_counter polls;
    for (std::size_t k = 0; k + 1 < points; ++k) {
        polls.add(stop);
        size[k] = size_of(z[4 * k]) + size_of(z[4 * k + 1]);
        z[4 * k + 3] = size[k];
    }
}

// The checks of min_samples for points or a matrix, given weights or not.
void check_samples(index_t n, int64_t min_samples, const double* point_weight, interrupt& stop) {
    // With weights, min_samples is checked by check_sample_weights as a weight total. Without
    // weights it must lie in 1 .. max(n, 1), so n = 0 still accepts 1.
    if (point_weight != nullptr) check_sample_weights(point_weight, n, static_cast<double>(min_samples), stop);
    else if (min_samples < 1 || min_samples > std::max<index_t>(n, 1))
        throw std::invalid_argument("min_samples must be between 1 and the number of points");
}

// Points of weight 0 take no part in the clustering: the tree and core
// distances are those of the weighted points alone, and each point of
// weight 0 hangs from the first weighted point at the greatest of those
// lengths (its core distance too), so it leaves at the top of the tree, as
// noise, and changes nothing of the others'. `found` is the tree of the
// weighted points (`kept`, ascending), in their own numbering.
reachability_tree hang_weightless(reachability_tree found, const std::vector<index_t>& kept, index_t n,
                                  interrupt& stop) {
    // top is the greatest tree length or core distance, or 0 when both are empty. Every hung edge
    // gets this length, so it is joined last.
    double top = 0.0;
    for (double v : found.tree.lengths) top = std::max(top, v);
    for (double v : found.core) top = std::max(top, v);
    const auto points = static_cast<std::size_t>(n);
    // There are kept.size() - 1 edges from found plus one for each of the n - kept.size()
    // weightless points, n - 1 edges in all.
    raw_array<weighted_edge> edges(points - 1);
    std::vector<uint8_t> weighted(points, 0);
    for (index_t i : kept) weighted[static_cast<std::size_t>(i)] = 1;
    std::size_t k = 0;
    // Maps the compacted indices back to the original numbering through kept.
    for (; k < found.tree.lengths.size(); ++k)
        edges[k] = {found.tree.lengths[k], kept[static_cast<std::size_t>(found.tree.edges[2 * k])],
                    kept[static_cast<std::size_t>(found.tree.edges[2 * k + 1])]};
    reachability_tree out;
    out.core.resize(points);
    // j steps through found.core in step with the weighted points, which works because kept is
    // ascending.
    for (std::size_t i = 0, j = 0; i < points; ++i) {
        if (weighted[i]) {
            out.core[i] = found.core[j++];
            continue;
        }
        out.core[i] = top;
        const auto z = static_cast<index_t>(i);
        // Each weightless point is tied to kept[0], the smallest weighted index, with the smaller
        // index stored first.
        edges[k++] = {top, std::min(z, kept[0]), std::max(z, kept[0])};
    }
    // sort_edges reorders the merged edges, so the hung edges of length top end up last.
    sort_edges(edges, stop);
    out.tree.edges.resize(2 * (points - 1));
    out.tree.lengths.resize(points - 1);
    for (std::size_t e = 0; e + 1 < points; ++e) {
        out.tree.edges[2 * e] = edges[e].lo;
        out.tree.edges[2 * e + 1] = edges[e].hi;
        out.tree.lengths[e] = edges[e].weight;
    }
    return out;
}

// The weighted points' indices, ascending.
std::vector<index_t> weighted_points(index_t n, const double* weight) {
    // A point is kept only for a weight strictly above 0.
    std::vector<index_t> kept;
    for (index_t i = 0; i < n; ++i)
        if (weight[i] > 0.0) kept.push_back(i);
    return kept;
}

// weighted_reachability_mst of the weighted points alone, as hang_weightless says.
reachability_tree weighted_tree(const double* x, index_t n, int32_t d, const double* weight, double min_samples,
                                int workers, interrupt& stop, bool squared) {
    // When every point has weight, the tree is built directly with no copying or renumbering.
    const std::vector<index_t> kept = weighted_points(n, weight);
    if (kept.size() == static_cast<std::size_t>(n))
        return weighted_reachability_mst(x, n, d, weight, min_samples, workers, stop, squared);
    const auto dims = static_cast<std::size_t>(d);
    // Compacted copies of the coordinates and weights of the weighted points, in kept order.
    raw_array<double> sub(kept.size() * dims), sub_weight(kept.size());
    for (std::size_t j = 0; j < kept.size(); ++j) {
        const auto i = static_cast<std::size_t>(kept[j]);
        std::copy(x + i * dims, x + (i + 1) * dims, sub.data() + j * dims);
        sub_weight[j] = weight[i];
    }
    reachability_tree found = weighted_reachability_mst(sub.data(), static_cast<index_t>(kept.size()), d,
                                                        sub_weight.data(), min_samples, workers, stop, squared);
    return hang_weightless(std::move(found), kept, n, stop);
}

// The matrix's tree as weighted_tree makes it: with the weightless points'
// core distances beyond every entry, the tree's edges between weighted
// points are the tree of those alone.
reachability_tree matrix_weighted_tree(const distance_matrix& m, const double* weight, raw_array<double> core,
                                       interrupt& stop) {
    // position maps an original index to its place in kept, or -1 for a point of weight 0.
    const std::vector<index_t> kept = weighted_points(m.n, weight);
    if (kept.size() == static_cast<std::size_t>(m.n)) return {matrix_tree(m, core.data(), stop), std::move(core)};
    std::vector<index_t> position(static_cast<std::size_t>(m.n), -1);
    for (std::size_t j = 0; j < kept.size(); ++j) position[static_cast<std::size_t>(kept[j])] = static_cast<index_t>(j);
    // A core distance of DBL_MAX puts every edge at a weightless point at or beyond every entry,
    // so matrix_tree reaches those points last.
    for (index_t i = 0; i < m.n; ++i)
        if (position[static_cast<std::size_t>(i)] < 0) core[static_cast<std::size_t>(i)] = DBL_MAX;
    const spanning_tree all = matrix_tree(m, core.data(), stop);
    reachability_tree found;
    found.tree.edges.resize(2 * (kept.size() - 1));
    found.tree.lengths.resize(kept.size() - 1);
    std::size_t k = 0;
    for (std::size_t e = 0; e < all.lengths.size(); ++e) {
        const index_t a = position[static_cast<std::size_t>(all.edges[2 * e])];
        const index_t b = position[static_cast<std::size_t>(all.edges[2 * e + 1])];
        // Only edges between two weighted points are kept, renumbered. They fill exactly the
        // kept.size() - 1 slots sized above.
        if (a < 0 || b < 0) continue;
        found.tree.edges[2 * k] = a;
        found.tree.edges[2 * k + 1] = b;
        found.tree.lengths[k++] = all.lengths[e];
    }
    found.core.resize(kept.size());
    // The weighted points' core distances, read from core after the weightless entries were
    // overwritten; the kept entries are unchanged.
    for (std::size_t j = 0; j < kept.size(); ++j) found.core[j] = core[static_cast<std::size_t>(kept[j])];
    return hang_weightless(std::move(found), kept, m.n, stop);
}

}  // namespace

// Validates the options shared by every entry point, before any work is done.
void check_hdbscan_options(const hdbscan_options& options) {
    if (options.min_cluster_size < 2) throw std::invalid_argument("min_cluster_size must be at least 2");
    // The negated comparison also rejects a NaN epsilon.
    if (!(options.epsilon >= 0.0) || options.epsilon == infinity)
        throw std::invalid_argument("cluster_selection_epsilon must be finite and at least 0");
    if (options.max_cluster_size < 0) throw std::invalid_argument("max_cluster_size must be at least 1, or none");
    if (options.method != selection_method::eom && options.method != selection_method::leaf)
        throw std::invalid_argument("cluster_selection_method must be 'eom' or 'leaf'");
}

// Builds the clusters from an n - 1 edge spanning tree given as index pairs and lengths.
// point_weight and core are either both given or both absent.
hdbscan_clusters hdbscan_tree(index_t n, const int64_t* edges, const double* weights, const hdbscan_options& options,
                              interrupt& stop, const double* point_weight, const double* core) {
    check_hdbscan_options(options);
    if (n < 0 || n > max_points) throw std::invalid_argument("n must be between 0 and max_points");
    const auto points = static_cast<std::size_t>(n);
    if (point_weight != nullptr) {
        // Weights are checked here with a min_samples of 0, and core distances are checked only
        // when weights are given.
        check_sample_weights(point_weight, n, 0.0, stop);
        for (std::size_t i = 0; i < points; ++i)
            if (!(core[i] >= 0.0) || core[i] == infinity)
                throw std::invalid_argument("core distance " + std::to_string(i) + " is negative or not finite");
    }
    hdbscan_clusters out;
    out.labels.resize(points);
    out.probabilities.resize(points);
    out.outlier_scores.resize(points);
    // Fewer than two points make no tree: every point is noise, with probability and outlier score
    // 0.
    if (n < 2) {
        std::fill(out.labels.begin(), out.labels.end(), int64_t{-1});
        std::fill(out.probabilities.begin(), out.probabilities.end(), 0.0);
        std::fill(out.outlier_scores.begin(), out.outlier_scores.end(), 0.0);
        return out;
    }

    // Until the end, labels and probabilities hold each point's provisional
    // cluster and the λ at which it leaves it.
    int64_t* cluster = out.labels.data();
    double* leave = out.probabilities.data();
    // One row of four doubles per tree edge.
    if (options.single_linkage) out.single_linkage.resize(4 * (points - 1));
    double* z = options.single_linkage ? out.single_linkage.data() : nullptr;
    raw_array<new_cluster> clusters;
    {
        level_tree levels;
        // When check_edges returns false, the edges are copied and sorted with sort_edges before
        // build_levels reads them. The enclosing block frees levels before the clusters are
        // numbered.
        if (check_edges(n, edges, weights, stop)) {
            levels = build_levels(n, [&](std::size_t k) { return edge_at(edges, weights, k); }, options.min_cluster_size, z, stop);
        } else {
            raw_array<weighted_edge> sorted(points - 1);
            for (std::size_t k = 0; k + 1 < points; ++k) sorted[k] = edge_at(edges, weights, k);
            sort_edges(sorted, stop);
            levels = build_levels(n, [&](std::size_t k) { return sorted[k]; }, options.min_cluster_size, z, stop);
        }
        if (point_weight != nullptr) {
            const level_weights weighed = weigh_levels(levels, n, point_weight, core, options.min_cluster_size, stop);
            // weigh_linkage replaces the row sizes written by build_levels with sums of the point
            // weights.
            if (z != nullptr) weigh_linkage(n, point_weight, z, stop);
            clusters = condense(n, levels, options.min_cluster_size, cluster, leave, stop, &weighed);
        } else {
            clusters = condense(n, levels, options.min_cluster_size, cluster, leave, stop);
        }
    }
    raw_array<index_t> renamed;
    cluster_table table = number_clusters(clusters, renamed);
    // Moves each point's provisional cluster into the numbering of table.
    for (std::size_t i = 0; i < points; ++i) cluster[i] = renamed[static_cast<std::size_t>(cluster[i])];
    if (point_weight != nullptr) out.weighted_tree = condensed_rows<weighted_row>(n, cluster, leave, table, stop, point_weight);
    else out.condensed_tree = condensed_rows<condensed_row>(n, cluster, leave, table, stop);
    // label_points reads the cluster and λ left in labels and probabilities and overwrites them
    // with the final values.
    label_points(n, table, select_clusters(table, options), options, out, stop);
    // Only one of the two condensed trees was filled, depending on whether weights were given.
    if (options.root_first) {
        order_root_first(out.condensed_tree, stop);
        order_root_first(out.weighted_tree, stop);
    }
    return out;
}

// The unweighted Euclidean path: the tree lengths from mutual_reachability_mst are used as they
// stand.
hdbscan_clusters hdbscan_points(const double* x, index_t n, int32_t d, index_t min_samples,
                                const hdbscan_options& options, int workers, interrupt& stop) {
    check_hdbscan_options(options);
    spanning_tree tree = mutual_reachability_mst(x, n, d, min_samples, workers, stop);
    hdbscan_clusters out = hdbscan_tree(n, tree.edges.data(), tree.lengths.data(), options, stop);
    // The spanning tree is moved into the result only when single linkage was asked for.
    if (options.single_linkage) {
        out.tree_edges = std::move(tree.edges);
        out.tree_weights = std::move(tree.lengths);
    }
    return out;
}

hdbscan_clusters hdbscan_points(const double* x, index_t n, int32_t d, metric_kind metric, int64_t min_samples,
                                const double* point_weight, const hdbscan_options& options, int workers,
                                interrupt& stop) {
    check_hdbscan_options(options);
    // Unweighted Euclidean input is handed to the other overload without the checks of
    // check_samples.
    if (point_weight == nullptr && metric == metric_kind::euclidean)
        return hdbscan_points(x, n, d, static_cast<index_t>(min_samples), options, workers, stop);
    check_samples(n, min_samples, point_weight, stop);
    mapped_points mapped;
    if (metric != metric_kind::euclidean) {
        // Other metrics are run as Euclidean trees on mapped points, in squared distances.
        // metric_distances then converts the core distances and tree lengths to the metric's
        // distances.
        mapped = map_points(metric, x, n, d, "point", stop);
        x = mapped.x.data();
        d = mapped.d;
    }
    // Squared, unless Euclidean: converted below from the squares.
    const bool squared = metric != metric_kind::euclidean;
    spanning_tree tree;
    raw_array<double> core;
    if (point_weight != nullptr) {
        reachability_tree found = weighted_tree(x, n, d, point_weight, static_cast<double>(min_samples), workers,
                                                stop, squared);
        tree = std::move(found.tree);
        core = std::move(found.core);
        if (squared) metric_distances(metric, core.data(), core.size(), stop);
    } else {
        tree = mutual_reachability_mst(x, n, d, static_cast<index_t>(min_samples), workers, stop, squared);
    }
    // Frees the mapped coordinates before the tree stage.
    mapped = mapped_points{};
    if (squared) metric_distances(metric, tree.lengths.data(), tree.lengths.size(), stop);
    hdbscan_clusters out = hdbscan_tree(n, tree.edges.data(), tree.lengths.data(), options, stop, point_weight,
                                        point_weight != nullptr ? core.data() : nullptr);
    if (options.single_linkage) {
        out.tree_edges = std::move(tree.edges);
        out.tree_weights = std::move(tree.lengths);
        // core is empty unless weights were given.
        out.core_distances = std::move(core);
    }
    return out;
}

// Returns one result per entry of min_samples, in the same order. All the trees come from a single
// mapping of the points.
std::vector<hdbscan_clusters> hdbscan_sweep(const double* x, index_t n, int32_t d, metric_kind metric,
                                            const std::vector<index_t>& min_samples, const hdbscan_options& options,
                                            int workers, interrupt& stop) {
    check_hdbscan_options(options);
    mapped_points mapped;
    if (metric != metric_kind::euclidean) {
        mapped = map_points(metric, x, n, d, "point", stop);
        x = mapped.x.data();
        d = mapped.d;
    }
    const bool squared = metric != metric_kind::euclidean;
    std::vector<spanning_tree> trees = mutual_reachability_msts(x, n, d, min_samples, workers, stop, squared);
    mapped = mapped_points{};
    std::vector<hdbscan_clusters> out;
    for (spanning_tree& tree : trees) {
        if (squared) metric_distances(metric, tree.lengths.data(), tree.lengths.size(), stop);
        out.push_back(hdbscan_tree(n, tree.edges.data(), tree.lengths.data(), options, stop));
        if (options.single_linkage) {
            out.back().tree_edges = std::move(tree.edges);
            out.back().tree_weights = std::move(tree.lengths);
        }
        // Each tree is released once its result is made, so the sweep does not keep every tree at
        // once.
        tree = spanning_tree{};
    }
    return out;
}

hdbscan_clusters hdbscan_matrix(const distance_matrix& m, int64_t min_samples, const double* point_weight,
                                const hdbscan_options& options, int workers, interrupt& stop) {
    check_hdbscan_options(options);
    check_samples(m.n, min_samples, point_weight, stop);
    check_distance_matrix(m, stop);
    // The core distances for min_samples, weighted when point_weight is given.
    raw_array<double> core = matrix_cores(m, static_cast<double>(min_samples), point_weight, workers, stop);
    spanning_tree tree;
    if (point_weight != nullptr) {
        // core is moved in and returned in found, as hang_weightless leaves it.
        reachability_tree found = matrix_weighted_tree(m, point_weight, std::move(core), stop);
        tree = std::move(found.tree);
        core = std::move(found.core);
    } else {
        tree = matrix_tree(m, core.data(), stop);
    }
    hdbscan_clusters out = hdbscan_tree(m.n, tree.edges.data(), tree.lengths.data(), options, stop, point_weight,
                                        point_weight != nullptr ? core.data() : nullptr);
    if (options.single_linkage) {
        out.tree_edges = std::move(tree.edges);
        out.tree_weights = std::move(tree.lengths);
        // Core distances are returned only for weighted input.
        if (point_weight != nullptr) out.core_distances = std::move(core);
    }
    return out;
}
