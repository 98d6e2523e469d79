// SPDX-License-Identifier: MIT
#include "cluster/hdbscan.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/checks.h"

namespace {

constexpr std::size_t poll_every = std::size_t{1} << 16;
constexpr double infinity = std::numeric_limits<double>::infinity();
// How far ahead the passes over edges and points prefetch their random reads.
constexpr std::size_t prefetch_ahead = 16;

double lambda_of(double weight) { return weight > 0.0 ? 1.0 / weight : infinity; }

struct weighted_edge {
    double weight;
    index_t lo;  // the smaller index
    index_t hi;
};

bool edge_before(const weighted_edge& a, const weighted_edge& b) {
    if (a.weight != b.weight) return a.weight < b.weight;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.hi < b.hi;
}

weighted_edge edge_at(const int64_t* edges, const double* weights, std::size_t k) {
    const auto i = static_cast<index_t>(edges[2 * k]), j = static_cast<index_t>(edges[2 * k + 1]);
    return {weights[k], std::min(i, j), std::max(i, j)};
}

// Checks every edge; true when they already come ascending by
// (weight, lo, hi), the spanning tree's own order.
bool check_edges(index_t n, const int64_t* edges, const double* weights, interrupt& stop) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    bool ascending = true;
    for (std::size_t k = 0; k < m; ++k) {
        if (k % poll_every == 0) stop.poll();
        const int64_t i = edges[2 * k], j = edges[2 * k + 1];
        if (i < 0 || i >= n || j < 0 || j >= n)
            throw std::invalid_argument("edge " + std::to_string(k) + " has an index outside 0 .. n - 1");
        const double w = weights[k];
        if (!(w >= 0.0) || w == infinity)
            throw std::invalid_argument("weight " + std::to_string(k) + " is negative or not finite");
        if (k > 0 && ascending && edge_before(edge_at(edges, weights, k), edge_at(edges, weights, k - 1))) ascending = false;
    }
    return ascending;
}

// Sorts edges ascending by (weight, lo, hi): a least-significant-digit
// radix sort on the weight's bits (non-negative doubles order as their bit
// patterns; -0.0 counts as 0.0), 11 bits a pass, skipping the digits that all
// keys share; then each run of equal weights by (lo, hi). O(m) and one more
// array of m records.
void sort_edges(raw_array<weighted_edge>& edges, interrupt& stop) {
    constexpr int bits = 11;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    constexpr int passes = (64 + bits - 1) / bits;
    const std::size_t m = edges.size();
    auto key = [](const weighted_edge& e) {
        uint64_t k = 0;
        if (e.weight != 0.0) std::memcpy(&k, &e.weight, sizeof k);
        return k;
    };
    raw_array<std::size_t> count(passes * buckets);
    std::fill(count.begin(), count.end(), std::size_t{0});
    for (const weighted_edge& e : edges) {
        const uint64_t k = key(e);
        for (int p = 0; p < passes; ++p) ++count[static_cast<std::size_t>(p) * buckets + ((k >> (p * bits)) & (buckets - 1))];
    }
    raw_array<weighted_edge> other(m);
    weighted_edge* from = edges.data();
    weighted_edge* to = other.data();
    for (int p = 0; p < passes; ++p) {
        std::size_t* offset = count.data() + static_cast<std::size_t>(p) * buckets;
        if (std::find(offset, offset + buckets, m) != offset + buckets) continue;
        stop.poll();
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) sum += std::exchange(offset[b], sum);
        for (std::size_t k = 0; k < m; ++k) to[offset[(key(from[k]) >> (p * bits)) & (buckets - 1)]++] = from[k];
        std::swap(from, to);
    }
    if (from != edges.data()) std::memcpy(edges.data(), from, m * sizeof(weighted_edge));
    for (std::size_t run = 0; run < m;) {
        std::size_t end = run + 1;
        while (end < m && edges[end].weight == edges[run].weight) ++end;
        if (end - run > 1) std::sort(edges.begin() + static_cast<std::ptrdiff_t>(run), edges.begin() + static_cast<std::ptrdiff_t>(end), edge_before);
        run = end;
    }
}

// One point's entry of the union-find, read together: the parent, and at a
// root the component's size, its single-linkage cluster and its node.
struct union_entry {
    index_t parent;
    index_t members;
    index_t linkage;
    index_t node;  // a point or n + slot
};

index_t find_root(union_entry* set, index_t p) {
    while (set[p].parent != p) {
        set[p].parent = set[set[p].parent].parent;
        p = set[p].parent;
    }
    return p;
}

// The hierarchy of the level sets, as parent links. Ids below n are
// points; node slot s is id n + s. A node joins, at its weight, all the
// components that edges of that weight connect: two or more children, each
// a point or a node of smaller weight, so a parent's slot is larger than its
// children's. The last slot is the root.
struct level_tree {
    index_t nodes = 0;
    raw_array<double> weight;  // per slot
    raw_array<index_t> size;   // per slot: points below
    raw_array<index_t> large;  // per slot: children of min_cluster_size points or more
    raw_array<index_t> parent; // per id: the parent's slot, -1 for the root
};

// Kruskal's merges over the edges in ascending order, edge(k) giving the
// k-th. The same pass writes the binary single-linkage rows into z (4 per
// edge) unless z is null. Throws std::invalid_argument on a cycle.
template <typename edge_fn>
level_tree build_levels(index_t n, edge_fn edge, int64_t min_cluster_size, double* z, interrupt& stop) {
    const std::size_t m = static_cast<std::size_t>(n) - 1;
    level_tree t;
    t.weight.resize(m);
    t.size.resize(m);
    t.large.resize(m);
    t.parent.resize(static_cast<std::size_t>(n) + m);
    std::fill(t.parent.begin(), t.parent.end(), -1);
    raw_array<union_entry> set(static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i) set[static_cast<std::size_t>(i)] = {i, 1, i, i};
    raw_array<index_t> held;  // per edge of a tie group: both roots and both nodes before the group
    auto cycle = [](const weighted_edge& e) {
        return std::invalid_argument("the edges do not form a spanning tree: (" + std::to_string(e.lo) + ", " +
                                     std::to_string(e.hi) + ") closes a cycle");
    };
    // Merges the components of roots a and b by edge k; returns the root.
    auto merge = [&](index_t a, index_t b, std::size_t k, double w) {
        union_entry& x = set[static_cast<std::size_t>(a)];
        union_entry& y = set[static_cast<std::size_t>(b)];
        if (z != nullptr) {
            z[4 * k] = std::min(x.linkage, y.linkage);
            z[4 * k + 1] = std::max(x.linkage, y.linkage);
            z[4 * k + 2] = w;
            z[4 * k + 3] = x.members + y.members;
        }
        union_entry& big = x.members >= y.members ? x : y;
        union_entry& small = x.members >= y.members ? y : x;
        small.parent = big.parent;
        big.members += small.members;
        big.linkage = n + static_cast<index_t>(k);
        return big.parent;
    };
    auto new_node = [&](double w, index_t members) {
        const index_t s = t.nodes++;
        t.weight[static_cast<std::size_t>(s)] = w;
        t.size[static_cast<std::size_t>(s)] = members;
        t.large[static_cast<std::size_t>(s)] = 0;
        return s;
    };
    // Links child (a point or a node) below slot s.
    auto link = [&](index_t child, index_t s) {
        t.parent[static_cast<std::size_t>(child)] = s;
        if (child >= n && t.size[static_cast<std::size_t>(child - n)] >= min_cluster_size) ++t.large[static_cast<std::size_t>(s)];
    };

    for (std::size_t g = 0; g < m;) {
        const weighted_edge first = edge(g);
        std::size_t h = g + 1;
        while (h < m && edge(h).weight == first.weight) ++h;
        if (g / poll_every != h / poll_every) stop.poll();
        // The entries of edges a little ahead are random reads: start them now.
        if (h + prefetch_ahead < m) {
            const weighted_edge ahead = edge(h + prefetch_ahead);
            __builtin_prefetch(&set[static_cast<std::size_t>(ahead.lo)]);
            __builtin_prefetch(&set[static_cast<std::size_t>(ahead.hi)]);
            // Most points join as themselves: their parent links are written.
            __builtin_prefetch(&t.parent[static_cast<std::size_t>(ahead.lo)], 1);
            __builtin_prefetch(&t.parent[static_cast<std::size_t>(ahead.hi)], 1);
        }
        if (h == g + 1) {
            const index_t a = find_root(set.data(), first.lo), b = find_root(set.data(), first.hi);
            if (a == b) throw cycle(first);
            const index_t s = new_node(first.weight, set[static_cast<std::size_t>(a)].members + set[static_cast<std::size_t>(b)].members);
            link(set[static_cast<std::size_t>(a)].node, s);
            link(set[static_cast<std::size_t>(b)].node, s);
            set[static_cast<std::size_t>(merge(a, b, g, first.weight))].node = n + s;
            g = h;
            continue;
        }
        // A tie group: note what each edge joins before any of them is
        // merged, merge them all, then give each component that came out
        // one new node over everything it joined.
        held.resize(4 * (h - g));
        for (std::size_t k = g; k < h; ++k) {
            const weighted_edge e = edge(k);
            index_t* hold = held.data() + 4 * (k - g);
            hold[0] = find_root(set.data(), e.lo);
            hold[1] = find_root(set.data(), e.hi);
            hold[2] = set[static_cast<std::size_t>(hold[0])].node;
            hold[3] = set[static_cast<std::size_t>(hold[1])].node;
        }
        for (std::size_t k = g; k < h; ++k) {
            const index_t* hold = held.data() + 4 * (k - g);
            const index_t a = find_root(set.data(), hold[0]), b = find_root(set.data(), hold[1]);
            if (a == b) throw cycle(edge(k));
            merge(a, b, k, first.weight);
        }
        // A component may be joined by several edges: it is linked once.
        const index_t level_start = n + t.nodes;
        for (std::size_t k = g; k < h; ++k) {
            const index_t* hold = held.data() + 4 * (k - g);
            union_entry& root = set[static_cast<std::size_t>(find_root(set.data(), hold[0]))];
            if (root.node < level_start) root.node = n + new_node(first.weight, root.members);
            for (int side = 2; side < 4; ++side)
                if (t.parent[static_cast<std::size_t>(hold[side])] != root.node - n) link(hold[side], root.node - n);
        }
        g = h;
    }
    return t;
}

// A cluster of the condensed tree while it is being built; ids are
// provisional, in the order the top-down pass makes them, so a parent's id
// is smaller than its children's.
struct new_cluster {
    index_t parent;    // -1 for the root
    index_t smallest;  // smallest point anywhere below
    double birth;      // λ at which it splits off its parent; 0 for the root
    int64_t size;
};

// Top-down over the level tree. At a node of cluster c, the children of
// min_cluster_size points or more continue c if there is one, or each start
// a new cluster if there are several; all points of the smaller children
// leave c at the node's λ. Returns the clusters; cluster[p] and leave[p]
// receive each point's provisional cluster and the λ at which it leaves it.
raw_array<new_cluster> condense(index_t n, const level_tree& t, int64_t min_cluster_size, int64_t* cluster,
                                double* leave, interrupt& stop) {
    const auto nodes = static_cast<std::size_t>(t.nodes);
    const index_t* parent = t.parent.data();
    raw_array<new_cluster> clusters;
    clusters.push_back({-1, n, 0.0, n});
    // Per slot, read together: the node's cluster, or ~c when its points
    // have left c; whether it splits its cluster; the λ at which the points
    // directly below it leave.
    struct slot_state {
        index_t owner;
        index_t splits;
        double leave;
    };
    raw_array<slot_state> state(nodes);
    state[nodes - 1].owner = 0;
    state[nodes - 1].splits = t.large[nodes - 1] >= 2;
    state[nodes - 1].leave = lambda_of(t.weight[nodes - 1]);
    for (std::size_t s = nodes - 1; s-- > 0;) {
        if (s % poll_every == 0) stop.poll();
        if (s >= prefetch_ahead) __builtin_prefetch(&state[static_cast<std::size_t>(parent[static_cast<std::size_t>(n) + s - prefetch_ahead])]);
        const slot_state up = state[static_cast<std::size_t>(parent[static_cast<std::size_t>(n) + s])];
        slot_state& x = state[s];
        if (up.owner < 0 || t.size[s] < min_cluster_size) {
            x.owner = up.owner < 0 ? up.owner : ~up.owner;
            x.leave = up.leave;
            continue;
        }
        x.owner = up.owner;
        x.splits = t.large[s] >= 2;
        if (up.splits) {
            x.owner = static_cast<index_t>(clusters.size());
            clusters.push_back({up.owner, n, up.leave, t.size[s]});
        }
        x.leave = lambda_of(t.weight[s]);
    }
    for (index_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (k % poll_every == 0) stop.poll();
        if (k + prefetch_ahead < static_cast<std::size_t>(n)) __builtin_prefetch(&state[static_cast<std::size_t>(parent[k + prefetch_ahead])]);
        const slot_state up = state[static_cast<std::size_t>(parent[k])];
        const index_t c = up.owner < 0 ? ~up.owner : up.owner;
        cluster[i] = c;
        leave[i] = up.leave;
        new_cluster& home = clusters[static_cast<std::size_t>(c)];
        home.smallest = std::min(home.smallest, i);
    }
    for (std::size_t k = clusters.size(); k-- > 1;) {
        new_cluster& up = clusters[static_cast<std::size_t>(clusters[k].parent)];
        up.smallest = std::min(up.smallest, clusters[k].smallest);
    }
    return clusters;
}

// The final tree's clusters, indexed by id - n.
struct cluster_table {
    raw_array<index_t> parent;       // -1 for the root
    raw_array<index_t> first_child;  // children are consecutive
    raw_array<index_t> children;
    raw_array<double> birth;         // λ
    raw_array<double> death;         // the largest λ of its own rows
    raw_array<double> stability;
    raw_array<int64_t> size;
};

// Numbers the clusters breadth first, the children of one cluster by their
// smallest point; renamed[provisional id] gives the new id - n.
cluster_table number_clusters(const raw_array<new_cluster>& clusters, raw_array<index_t>& renamed) {
    const std::size_t count = clusters.size();
    raw_array<index_t> offset(count + 1), by_parent(count);
    std::fill(offset.begin(), offset.end(), 0);
    for (std::size_t k = 1; k < count; ++k) ++offset[static_cast<std::size_t>(clusters[k].parent) + 1];
    for (std::size_t k = 0; k < count; ++k) offset[k + 1] += offset[k];
    {
        raw_array<index_t> fill(count);
        std::copy(offset.begin(), offset.begin() + static_cast<std::ptrdiff_t>(count), fill.begin());
        for (std::size_t k = 1; k < count; ++k)
            by_parent[static_cast<std::size_t>(fill[static_cast<std::size_t>(clusters[k].parent)]++)] = static_cast<index_t>(k);
    }
    raw_array<index_t> queue(count);
    renamed.resize(count);
    renamed[0] = 0;
    queue[0] = 0;
    std::size_t tail = 1;
    for (std::size_t head = 0; head < count; ++head) {
        const auto c = static_cast<std::size_t>(queue[head]);
        index_t* first = by_parent.data() + offset[c];
        index_t* last = by_parent.data() + offset[c + 1];
        std::sort(first, last, [&](index_t x, index_t y) {
            return clusters[static_cast<std::size_t>(x)].smallest < clusters[static_cast<std::size_t>(y)].smallest;
        });
        for (index_t* x = first; x != last; ++x) {
            renamed[static_cast<std::size_t>(*x)] = static_cast<index_t>(tail);
            queue[tail++] = *x;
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
        const new_cluster& c = clusters[k];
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
        table.first_child[r] = static_cast<index_t>(next);
        next += static_cast<std::size_t>(table.children[r]);
    }
    return table;
}

// The condensed tree's rows ascending by child: point i is row i, cluster
// n + k (k >= 1) row n + k - 1. Sums each cluster's stability and death
// over its rows in that order.
raw_array<condensed_row> condensed_rows(index_t n, const int64_t* cluster, const double* leave, cluster_table& table,
                                        interrupt& stop) {
    const std::size_t count = table.parent.size();
    raw_array<condensed_row> rows(static_cast<std::size_t>(n) + count - 1);
    auto add = [&](std::size_t row, std::size_t parent, int64_t child, double lambda, int64_t size) {
        rows[row] = {n + static_cast<int64_t>(parent), child, lambda, size};
        table.stability[parent] += (lambda - table.birth[parent]) * static_cast<double>(size);
        table.death[parent] = std::max(table.death[parent], lambda);
    };
    for (index_t i = 0; i < n; ++i) {
        if (static_cast<std::size_t>(i) % poll_every == 0) stop.poll();
        add(static_cast<std::size_t>(i), static_cast<std::size_t>(cluster[i]), i, leave[i], 1);
    }
    for (std::size_t k = 1; k < count; ++k)
        add(static_cast<std::size_t>(n) + k - 1, static_cast<std::size_t>(table.parent[k]), n + static_cast<int64_t>(k),
            table.birth[k], table.size[k]);
    return rows;
}

// For each cluster whose birth distance is below epsilon, the cluster that
// takes its place: the nearest ancestor born above epsilon, or, below a
// child of the root, the root if a single cluster is allowed and else that
// child. Then no cluster stays selected below another.
void epsilon_search(const cluster_table& table, double epsilon, bool allow_single_cluster, raw_array<uint8_t>& selected) {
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

hdbscan_clusters hdbscan_tree(index_t n, const int64_t* edges, const double* weights, const hdbscan_options& options,
                              interrupt& stop) {
    check_hdbscan_options(options);
    if (n < 0 || n > max_points) throw std::invalid_argument("n must be between 0 and max_points");
    const auto points = static_cast<std::size_t>(n);
    hdbscan_clusters out;
    out.labels.resize(points);
    out.probabilities.resize(points);
    out.outlier_scores.resize(points);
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
    if (options.single_linkage) out.single_linkage.resize(4 * (points - 1));
    double* z = options.single_linkage ? out.single_linkage.data() : nullptr;
    raw_array<new_cluster> clusters;
    {
        level_tree levels;
        if (check_edges(n, edges, weights, stop)) {
            levels = build_levels(n, [&](std::size_t k) { return edge_at(edges, weights, k); }, options.min_cluster_size, z, stop);
        } else {
            raw_array<weighted_edge> sorted(points - 1);
            for (std::size_t k = 0; k + 1 < points; ++k) sorted[k] = edge_at(edges, weights, k);
            sort_edges(sorted, stop);
            levels = build_levels(n, [&](std::size_t k) { return sorted[k]; }, options.min_cluster_size, z, stop);
        }
        clusters = condense(n, levels, options.min_cluster_size, cluster, leave, stop);
    }
    raw_array<index_t> renamed;
    cluster_table table = number_clusters(clusters, renamed);
    for (std::size_t i = 0; i < points; ++i) cluster[i] = renamed[static_cast<std::size_t>(cluster[i])];
    out.condensed_tree = condensed_rows(n, cluster, leave, table, stop);
    const raw_array<uint8_t> selected = select_clusters(table, options);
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
    for (std::size_t k = count; k-- > 1;) {
        const auto p = static_cast<std::size_t>(table.parent[k]);
        deepest[p] = std::max(deepest[p], deepest[k]);
    }
    // With the root as the single cluster, points that left it before its
    // last level (or above epsilon) are noise.
    const double root_threshold = options.epsilon != 0.0 ? 1.0 / options.epsilon : table.death[0];

    for (std::size_t i = 0; i < points; ++i) {
        if (i % poll_every == 0) stop.poll();
        const auto c = static_cast<std::size_t>(cluster[i]);
        const double lambda = leave[i];
        const double top = deepest[c];
        if (top == 0.0 || !std::isfinite(lambda)) out.outlier_scores[i] = 0.0;
        else if (top == infinity) out.outlier_scores[i] = 1.0;
        else out.outlier_scores[i] = (top - lambda) / top;

        const index_t o = owner[c];
        out.labels[i] = -1;
        out.probabilities[i] = 0.0;
        if (o < 0 || (o == 0 && !(lambda >= root_threshold))) continue;
        out.labels[i] = label[static_cast<std::size_t>(o)];
        const double death = table.death[static_cast<std::size_t>(o)];
        out.probabilities[i] = death == 0.0 || std::isinf(lambda) ? 1.0 : std::min(lambda, death) / death;
    }
    return out;
}
