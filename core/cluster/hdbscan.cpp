// SPDX-License-Identifier: MIT
#include "cluster/hdbscan.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "checks.h"

namespace {

constexpr std::size_t poll_every = std::size_t{1} << 16;
constexpr double infinity = std::numeric_limits<double>::infinity();

double lambda_of(double weight) { return weight > 0.0 ? 1.0 / weight : infinity; }

struct weighted_edge {
    double weight;
    int32_t lo;  // the smaller index
    int32_t hi;
};

bool edge_before(const weighted_edge& a, const weighted_edge& b) {
    if (a.weight != b.weight) return a.weight < b.weight;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.hi < b.hi;
}

// The edges as records ascending by (weight, lo, hi); sorted only when the
// caller's order is not already that one (the spanning tree's own order).
raw_array<weighted_edge> sorted_edges(int32_t n, const int64_t* edges, const double* weights, interrupt& stop) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    raw_array<weighted_edge> out(m);
    bool ascending = true;
    for (std::size_t k = 0; k < m; ++k) {
        if (k % poll_every == 0) stop.poll();
        const int64_t i = edges[2 * k], j = edges[2 * k + 1];
        if (i < 0 || i >= n || j < 0 || j >= n)
            throw std::invalid_argument("edge " + std::to_string(k) + " has an index outside 0 .. n - 1");
        const double w = weights[k];
        if (!(w >= 0.0) || w == infinity)
            throw std::invalid_argument("weight " + std::to_string(k) + " is negative or not finite");
        out[k] = {w, static_cast<int32_t>(std::min(i, j)), static_cast<int32_t>(std::max(i, j))};
        if (k > 0 && edge_before(out[k], out[k - 1])) ascending = false;
    }
    if (!ascending) std::sort(out.begin(), out.end(), edge_before);
    return out;
}

int32_t find_root(int32_t* parent, int32_t p) {
    while (parent[p] != p) {
        parent[p] = parent[parent[p]];
        p = parent[p];
    }
    return p;
}

// The hierarchy of the level sets. Ids below n are points; node slot s is
// id n + s. A node joins, at its weight, all the components that edges of
// that weight connect: two or more children, each a point or a node of
// smaller weight. A slot of size 0 was merged into another node of its
// level and is not part of the tree.
struct level_tree {
    int32_t root = -1;                // an id; -1 when n < 2
    int32_t nodes = 0;                // slots used
    raw_array<double> weight;         // per slot
    raw_array<int32_t> size;          // per slot: points below
    raw_array<int32_t> smallest;      // per slot: the smallest point below
    raw_array<int32_t> first_child;   // per slot
    raw_array<int32_t> last_child;    // per slot
    raw_array<int32_t> next_sibling;  // per id, -1 after the last child
};

// Kruskal's merges over the sorted edges, grouped by equal weight. The same
// pass writes the binary single-linkage rows into z (4 per edge).
level_tree build_levels(int32_t n, const raw_array<weighted_edge>& edges, double* z, interrupt& stop) {
    const std::size_t m = edges.size();
    level_tree t;
    t.weight.resize(m);
    t.size.resize(m);
    t.smallest.resize(m);
    t.first_child.resize(m);
    t.last_child.resize(m);
    t.next_sibling.resize(static_cast<std::size_t>(n) + m);
    raw_array<int32_t> parent(static_cast<std::size_t>(n)), members(static_cast<std::size_t>(n));
    raw_array<int32_t> node_of(static_cast<std::size_t>(n)), linkage_id(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        parent[static_cast<std::size_t>(i)] = i;
        members[static_cast<std::size_t>(i)] = 1;
        node_of[static_cast<std::size_t>(i)] = i;
        linkage_id[static_cast<std::size_t>(i)] = i;
    }
    auto slot = [n](int32_t id) { return static_cast<std::size_t>(id - n); };
    auto size_of = [&](int32_t id) { return id < n ? 1 : t.size[slot(id)]; };
    auto smallest_of = [&](int32_t id) { return id < n ? id : t.smallest[slot(id)]; };
    auto append = [&](int32_t node, int32_t child) {
        t.next_sibling[static_cast<std::size_t>(t.last_child[slot(node)])] = child;
        t.next_sibling[static_cast<std::size_t>(child)] = -1;
        t.last_child[slot(node)] = child;
        t.size[slot(node)] += size_of(child);
        t.smallest[slot(node)] = std::min(t.smallest[slot(node)], smallest_of(child));
    };

    for (std::size_t g = 0; g < m;) {
        std::size_t h = g + 1;
        while (h < m && edges[h].weight == edges[g].weight) ++h;
        const double w = edges[g].weight;
        // Nodes from here on were made at this weight: a component that
        // already belongs to one joins it instead of getting a new parent.
        const int32_t level_start = n + t.nodes;
        for (std::size_t k = g; k < h; ++k) {
            if (k % poll_every == 0) stop.poll();
            int32_t a = find_root(parent.data(), edges[k].lo);
            int32_t b = find_root(parent.data(), edges[k].hi);
            if (a == b)
                throw std::invalid_argument("the edges do not form a spanning tree: (" + std::to_string(edges[k].lo) +
                                            ", " + std::to_string(edges[k].hi) + ") closes a cycle");
            const int32_t ca = linkage_id[static_cast<std::size_t>(a)], cb = linkage_id[static_cast<std::size_t>(b)];
            z[4 * k] = std::min(ca, cb);
            z[4 * k + 1] = std::max(ca, cb);
            z[4 * k + 2] = w;
            z[4 * k + 3] = members[static_cast<std::size_t>(a)] + members[static_cast<std::size_t>(b)];

            int32_t na = node_of[static_cast<std::size_t>(a)], nb = node_of[static_cast<std::size_t>(b)];
            if (nb >= level_start && na < level_start) std::swap(na, nb);
            int32_t joined = na;
            if (nb >= level_start) {
                // Two nodes of this weight become one: nb's children move to na.
                t.next_sibling[static_cast<std::size_t>(t.last_child[slot(na)])] = t.first_child[slot(nb)];
                t.last_child[slot(na)] = t.last_child[slot(nb)];
                t.size[slot(na)] += t.size[slot(nb)];
                t.smallest[slot(na)] = std::min(t.smallest[slot(na)], t.smallest[slot(nb)]);
                t.size[slot(nb)] = 0;
            } else if (na >= level_start) {
                append(na, nb);
            } else {
                joined = n + t.nodes++;
                const std::size_t s = slot(joined);
                t.weight[s] = w;
                t.first_child[s] = na;
                t.last_child[s] = na;
                t.next_sibling[static_cast<std::size_t>(na)] = -1;
                t.size[s] = size_of(na);
                t.smallest[s] = smallest_of(na);
                append(joined, nb);
            }
            if (members[static_cast<std::size_t>(a)] < members[static_cast<std::size_t>(b)]) std::swap(a, b);
            parent[static_cast<std::size_t>(b)] = a;
            members[static_cast<std::size_t>(a)] += members[static_cast<std::size_t>(b)];
            node_of[static_cast<std::size_t>(a)] = joined;
            linkage_id[static_cast<std::size_t>(a)] = n + static_cast<int32_t>(k);
        }
        g = h;
    }
    t.root = node_of[static_cast<std::size_t>(find_root(parent.data(), 0))];
    return t;
}

// A cluster of the condensed tree while it is being built; ids are
// provisional, in the order the top-down pass makes them.
struct new_cluster {
    int32_t parent;    // provisional id, -1 for the root
    int32_t smallest;  // smallest point
    double birth;      // λ at which it splits off its parent; 0 for the root
    int64_t size;
};

// The condensed tree with provisional cluster ids: rows (parent, child,
// λ, size), child a point or n + provisional id, the rows of one parent in
// ascending λ.
struct provisional_tree {
    raw_array<new_cluster> clusters;
    raw_array<condensed_row> rows;
};

// Top-down over the level tree (slots in descending weight). At a node of
// cluster c, the children of min_cluster_size points or more continue c if
// there is one, or each start a new cluster if there are several; all
// points of the smaller children leave c at the node's λ.
provisional_tree condense(int32_t n, const level_tree& t, int64_t min_cluster_size, interrupt& stop) {
    provisional_tree out;
    out.rows.reserve(static_cast<std::size_t>(n) + static_cast<std::size_t>(n / min_cluster_size) * 2);
    out.clusters.push_back({-1, 0, 0.0, n});
    auto slot = [n](int32_t id) { return static_cast<std::size_t>(id - n); };
    auto size_of = [&](int32_t id) -> int64_t { return id < n ? 1 : t.size[slot(id)]; };
    // Per slot: the provisional cluster the node belongs to; -1 for nodes
    // whose points have already left.
    raw_array<int32_t> cluster_of(static_cast<std::size_t>(t.nodes));
    std::fill(cluster_of.begin(), cluster_of.end(), -1);
    cluster_of[slot(t.root)] = 0;
    raw_array<int32_t> stack(static_cast<std::size_t>(t.nodes));
    std::size_t steps = 0;
    for (int32_t s = t.nodes - 1; s >= 0; --s) {
        if (++steps % poll_every == 0) stop.poll();
        const int32_t c = cluster_of[static_cast<std::size_t>(s)];
        if (c < 0 || t.size[static_cast<std::size_t>(s)] == 0) continue;
        const double lambda = lambda_of(t.weight[static_cast<std::size_t>(s)]);
        int large = 0;
        for (int32_t u = t.first_child[static_cast<std::size_t>(s)]; u >= 0; u = t.next_sibling[static_cast<std::size_t>(u)])
            if (size_of(u) >= min_cluster_size) ++large;
        for (int32_t u = t.first_child[static_cast<std::size_t>(s)]; u >= 0; u = t.next_sibling[static_cast<std::size_t>(u)]) {
            if (u < n) {
                out.rows.push_back({c, u, lambda, 1});
            } else if (size_of(u) >= min_cluster_size) {
                if (large == 1) {
                    cluster_of[slot(u)] = c;
                    continue;
                }
                const auto id = static_cast<int32_t>(out.clusters.size());
                out.clusters.push_back({c, t.smallest[slot(u)], lambda, size_of(u)});
                out.rows.push_back({c, int64_t{n} + id, lambda, size_of(u)});
                cluster_of[slot(u)] = id;
            } else {
                // Every point below u leaves c here.
                std::size_t top = 0;
                stack[top++] = u;
                while (top > 0) {
                    const int32_t v = stack[--top];
                    for (int32_t x = t.first_child[slot(v)]; x >= 0; x = t.next_sibling[static_cast<std::size_t>(x)]) {
                        if (x < n) out.rows.push_back({c, x, lambda, 1});
                        else stack[top++] = x;
                    }
                }
            }
        }
    }
    return out;
}

// The final tree's clusters, indexed by id - n.
struct cluster_table {
    raw_array<int32_t> parent;       // -1 for the root
    raw_array<int32_t> first_child;  // children are consecutive
    raw_array<int32_t> children;
    raw_array<double> birth;         // λ
    raw_array<double> death;         // the largest λ of its own rows
    raw_array<double> stability;
    raw_array<int64_t> size;
};

// Renumbers the clusters breadth first (children by smallest point), then
// orders the rows by (parent, λ, child) and fills the cluster table.
cluster_table finish_tree(int32_t n, provisional_tree& pre, raw_array<condensed_row>& rows, interrupt& stop) {
    const std::size_t count = pre.clusters.size();
    raw_array<int32_t> offset(count + 1), by_parent(count);
    std::fill(offset.begin(), offset.end(), 0);
    for (std::size_t k = 1; k < count; ++k) ++offset[static_cast<std::size_t>(pre.clusters[k].parent) + 1];
    for (std::size_t k = 0; k < count; ++k) offset[k + 1] += offset[k];
    {
        raw_array<int32_t> fill(count);
        std::copy(offset.begin(), offset.begin() + static_cast<std::ptrdiff_t>(count), fill.begin());
        for (std::size_t k = 1; k < count; ++k)
            by_parent[static_cast<std::size_t>(fill[static_cast<std::size_t>(pre.clusters[k].parent)]++)] = static_cast<int32_t>(k);
    }
    raw_array<int32_t> renamed(count), bfs(count);
    renamed[0] = 0;
    bfs[0] = 0;
    std::size_t tail = 1;
    for (std::size_t head = 0; head < count; ++head) {
        const auto c = static_cast<std::size_t>(bfs[head]);
        int32_t* first = by_parent.data() + offset[c];
        int32_t* last = by_parent.data() + offset[c + 1];
        std::sort(first, last, [&](int32_t x, int32_t y) {
            return pre.clusters[static_cast<std::size_t>(x)].smallest < pre.clusters[static_cast<std::size_t>(y)].smallest;
        });
        for (int32_t* x = first; x != last; ++x) {
            renamed[static_cast<std::size_t>(*x)] = static_cast<int32_t>(tail);
            bfs[tail++] = *x;
        }
    }

    cluster_table table;
    table.parent.resize(count);
    table.first_child.resize(count);
    table.children.resize(count);
    table.birth.resize(count);
    table.death.resize(count);
    table.stability.resize(count);
    table.size.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const new_cluster& c = pre.clusters[k];
        const auto r = static_cast<std::size_t>(renamed[k]);
        table.parent[r] = c.parent < 0 ? -1 : renamed[static_cast<std::size_t>(c.parent)];
        table.birth[r] = c.birth;
        table.size[r] = c.size;
        table.children[r] = offset[k + 1] - offset[k];
        table.death[r] = 0.0;
        table.stability[r] = 0.0;
    }
    // Breadth-first ids give each cluster's children consecutive ids.
    for (std::size_t r = 0, next = 1; r < count; ++r) {
        table.first_child[r] = static_cast<int32_t>(next);
        next += static_cast<std::size_t>(table.children[r]);
    }

    // A stable counting sort by the new parent keeps each parent's rows in
    // ascending λ; only runs of equal λ need ordering by child.
    raw_array<condensed_row>& pre_rows = pre.rows;
    raw_array<std::size_t> start(count + 1);
    std::fill(start.begin(), start.end(), std::size_t{0});
    for (condensed_row& row : pre_rows) {
        row.parent = renamed[static_cast<std::size_t>(row.parent)];
        if (row.child >= n) row.child = n + renamed[static_cast<std::size_t>(row.child - n)];
        ++start[static_cast<std::size_t>(row.parent) + 1];
    }
    for (std::size_t k = 0; k < count; ++k) start[k + 1] += start[k];
    rows.resize(pre_rows.size());
    for (std::size_t k = 0; k < pre_rows.size(); ++k) {
        if (k % poll_every == 0) stop.poll();
        condensed_row row = pre_rows[k];
        const auto p = static_cast<std::size_t>(row.parent);
        row.parent += n;
        rows[start[p]++] = row;
    }
    pre_rows = raw_array<condensed_row>();
    for (std::size_t run = 0; run < rows.size();) {
        std::size_t end = run + 1;
        while (end < rows.size() && rows[end].parent == rows[run].parent && rows[end].lambda == rows[run].lambda) ++end;
        if (end - run > 1)
            std::sort(rows.begin() + static_cast<std::ptrdiff_t>(run), rows.begin() + static_cast<std::ptrdiff_t>(end),
                      [](const condensed_row& x, const condensed_row& y) { return x.child < y.child; });
        run = end;
    }
    for (const condensed_row& row : rows) {
        const auto p = static_cast<std::size_t>(row.parent - n);
        table.stability[p] += (row.lambda - table.birth[p]) * static_cast<double>(row.size);
        table.death[p] = std::max(table.death[p], row.lambda);
    }
    return table;
}

// For each cluster whose birth distance is below epsilon, the cluster that
// takes its place: the nearest ancestor born above epsilon, or, below a
// child of the root, the root if a single cluster is allowed and else that
// child. Then no cluster stays selected below another.
void epsilon_search(const cluster_table& table, double epsilon, bool allow_single_cluster, raw_array<uint8_t>& selected) {
    const std::size_t count = selected.size();
    raw_array<int32_t> up(count);
    up[0] = 0;
    for (std::size_t k = 1; k < count; ++k) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        if (p == 0) up[k] = allow_single_cluster ? 0 : static_cast<int32_t>(k);
        else if (1.0 / table.birth[p] > epsilon) up[k] = static_cast<int32_t>(p);
        else up[k] = up[p];
    }
    raw_array<uint8_t> chosen(count);
    std::fill(chosen.begin(), chosen.end(), uint8_t{0});
    for (std::size_t k = 0; k < count; ++k) {
        if (!selected[k]) continue;
        if (k > 0 && 1.0 / table.birth[k] < epsilon) chosen[static_cast<std::size_t>(up[k])] = 1;
        else chosen[k] = 1;
    }
    // Parents come before children in id order.
    raw_array<uint8_t> covered(count);
    covered[0] = 0;
    for (std::size_t k = 1; k < count; ++k) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        covered[k] = covered[p] || chosen[p];
    }
    for (std::size_t k = 0; k < count; ++k) selected[k] = chosen[k] && !covered[k];
}

raw_array<uint8_t> select_clusters(const cluster_table& table, const hdbscan_options& options) {
    const std::size_t count = table.parent.size();
    raw_array<uint8_t> selected(count);
    std::fill(selected.begin(), selected.end(), uint8_t{0});
    if (options.method == selection_method::leaf) {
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
    std::copy(table.stability.begin(), table.stability.end(), stability.begin());
    raw_array<uint8_t> keep(count);
    keep[0] = 0;
    const std::size_t last = options.allow_single_cluster ? 0 : 1;
    for (std::size_t k = count; k-- > last;) {
        double children = 0.0;
        int64_t child_size = 0;
        const auto first = static_cast<std::size_t>(table.first_child[k]);
        for (std::size_t c = first; c < first + static_cast<std::size_t>(table.children[k]); ++c) {
            children += stability[c];
            child_size += table.size[c];
        }
        const int64_t size = k == 0 ? child_size : table.size[k];
        if (children > stability[k] || (options.max_cluster_size > 0 && size > options.max_cluster_size)) {
            keep[k] = 0;
            stability[k] = children;
        } else {
            keep[k] = 1;
        }
    }
    raw_array<uint8_t> covered(count);
    covered[0] = 0;
    selected[0] = keep[0];
    for (std::size_t k = 1; k < count; ++k) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        covered[k] = covered[p] || keep[p];
        selected[k] = keep[k] && !covered[k];
    }
    if (options.epsilon != 0.0 && count > 1 && !selected[0]) epsilon_search(table, options.epsilon, options.allow_single_cluster, selected);
    return selected;
}

}  // namespace

void check_hdbscan_options(const hdbscan_options& options) {
    if (options.min_cluster_size < 2) throw std::invalid_argument("min_cluster_size must be at least 2");
    if (!(options.epsilon >= 0.0) || options.epsilon == infinity)
        throw std::invalid_argument("cluster_selection_epsilon must be finite and at least 0");
    if (options.max_cluster_size < 0) throw std::invalid_argument("max_cluster_size must be at least 1, or none");
    if (options.method != selection_method::eom && options.method != selection_method::leaf)
        throw std::invalid_argument("cluster_selection_method must be 'eom' or 'leaf'");
}

hdbscan_clusters hdbscan_tree(int32_t n, const int64_t* edges, const double* weights, const hdbscan_options& options,
                              interrupt& stop) {
    check_hdbscan_options(options);
    if (n < 0 || n > max_points) throw std::invalid_argument("n must be between 0 and max_points");
    const auto points = static_cast<std::size_t>(n);
    hdbscan_clusters out;
    out.labels.resize(points);
    out.probabilities.resize(points);
    out.outlier_scores.resize(points);
    std::fill(out.labels.begin(), out.labels.end(), int64_t{-1});
    std::fill(out.probabilities.begin(), out.probabilities.end(), 0.0);
    std::fill(out.outlier_scores.begin(), out.outlier_scores.end(), 0.0);
    if (n < 2) return out;

    out.single_linkage.resize(4 * (points - 1));
    provisional_tree pre;
    {
        const raw_array<weighted_edge> sorted = sorted_edges(n, edges, weights, stop);
        const level_tree levels = build_levels(n, sorted, out.single_linkage.data(), stop);
        pre = condense(n, levels, options.min_cluster_size, stop);
    }
    const cluster_table table = finish_tree(n, pre, out.condensed_tree, stop);
    const raw_array<uint8_t> selected = select_clusters(table, options);
    const std::size_t count = table.parent.size();

    // owner: the selected cluster at or above each cluster, or -1.
    raw_array<int32_t> owner(count), label(count);
    raw_array<double> deepest(count);  // the largest λ anywhere below a cluster
    int32_t next_label = 0;
    for (std::size_t k = 0; k < count; ++k) {
        label[k] = selected[k] ? next_label++ : -1;
        owner[k] = selected[k] ? static_cast<int32_t>(k) : (k == 0 ? -1 : owner[static_cast<std::size_t>(table.parent[k])]);
        deepest[k] = table.death[k];
    }
    for (std::size_t k = count; k-- > 1;) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        deepest[p] = std::max(deepest[p], deepest[k]);
    }
    // With the root as the single cluster, points that left it before its
    // last level (or above epsilon) are noise.
    const double root_threshold = options.epsilon != 0.0 ? 1.0 / options.epsilon : table.death[0];

    std::size_t steps = 0;
    for (const condensed_row& row : out.condensed_tree) {
        if (++steps % poll_every == 0) stop.poll();
        if (row.child >= n) continue;
        const auto p = static_cast<std::size_t>(row.child);
        const auto c = static_cast<std::size_t>(row.parent - n);
        const double lambda = row.lambda;
        const double top = deepest[c];
        if (top == 0.0 || !std::isfinite(lambda)) out.outlier_scores[p] = 0.0;
        else if (top == infinity) out.outlier_scores[p] = 1.0;
        else out.outlier_scores[p] = (top - lambda) / top;

        const int32_t o = owner[c];
        if (o < 0 || (o == 0 && !(lambda >= root_threshold))) continue;
        out.labels[p] = label[static_cast<std::size_t>(o)];
        const double death = table.death[static_cast<std::size_t>(o)];
        out.probabilities[p] = death == 0.0 || std::isinf(lambda) ? 1.0 : std::min(lambda, death) / death;
    }
    return out;
}
