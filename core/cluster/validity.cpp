// SPDX-License-Identifier: MIT
#include "cluster/validity.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <queue>
#include <vector>

#include "cluster/core_sums.h"
#include "cluster/validity_tree.h"
#include "kdtree/search.h"
#include "kdtree/tree.h"
#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "kernels/distance.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

constexpr double infinity = std::numeric_limits<double>::infinity();

size_t at(index_t i) { return static_cast<size_t>(i); }

// numpy.isclose(a, w) with its default tolerances, as the hdbscan package
// uses it to pick each tree edge's source.
bool close_to(double a, double w) { return std::fabs(a - w) <= 1e-8 + 1e-5 * std::fabs(w); }

using validity_detail::prim_tree;

// The source the hdbscan package gives the edge that joined position j:
// the least id among the points that joined before it at a mutual-
// reachability distance numpy.isclose to the edge's weight. min_order and
// min_core are per node, over all its points.
template <int D>
struct source_query {
    kd_search<D>& s;
    const kd_tree& t;
    const double* core;
    const index_t* order;
    const index_t* min_order;
    const double* min_core;
    const double* q;
    double own;
    double w;
    double reach;  // beyond every distance close to w
    index_t before_order;
    index_t best = no_id;

    // Children in the order of their least ids (equal bounds), so that
    // small ids come first and prune the rest.
    static double root_bound(index_t) { return 0.0; }
    bool stays(index_t node, double) const {
        return t.least[at(node)] < best && min_order[at(node)] < before_order && min_core[at(node)] <= reach &&
               std::sqrt(s.box_distance(node, q)) <= reach;
    }
    bool enters(index_t node, double bound) const { return stays(node, bound); }
    static void bounds(index_t, index_t, double& bound_a, double& bound_b) {
        bound_a = 0.0;
        bound_b = 0.0;
    }
    void scan(index_t bucket, double) {
        const kd_node& node = t.nodes[at(bucket)];
        index_t r = node.first;
        for (; r < node.first + node.count && t.ids[at(r)] < best; ++r) {
            if (order[at(r)] >= before_order) continue;
            const double mr = std::max(std::max(std::sqrt(s.squared(q, t.point(r))), core[at(r)]), own);
            if (close_to(mr, w)) {
                best = t.ids[at(r)];
                break;
            }
        }
        s.charge(r - node.first);
    }
};

// Per position: 1 for the internal points of the tree grown by prim_tree
// (order, weight per position), as the hdbscan package finds them: each
// edge from its source to the point that joined, the points on more than
// one edge internal (the first point if none is). The heaviest edge
// between internal points (of all edges if none is) into `sparseness`.
template <int D>
raw_array<uint8_t> internal_points(const kd_tree& t, const double* core, const raw_array<index_t>& order,
                                   const raw_array<double>& weight, int workers, double& sparseness,
                                   interrupt& stop) {
    const size_t m = at(t.m);
    raw_array<index_t> by_order(m), by_id(m);
    for (size_t p = 0; p < m; ++p) {
        by_order[at(order[p])] = static_cast<index_t>(p);
        by_id[at(t.ids[p])] = static_cast<index_t>(p);
    }
    raw_array<index_t> min_order(t.nodes.size());
    raw_array<double> min_core(t.nodes.size());
    for (size_t k = t.nodes.size(); k-- > 0;) {
        const kd_node& node = t.nodes[k];
        if (node.right < 0) {
            min_order[k] = order[at(node.first)];
            min_core[k] = core[at(node.first)];
            for (index_t p = node.first + 1; p < node.first + node.count; ++p) {
                min_order[k] = std::min(min_order[k], order[at(p)]);
                min_core[k] = std::min(min_core[k], core[at(p)]);
            }
        } else {
            min_order[k] = std::min(min_order[k + 1], min_order[at(node.right)]);
            min_core[k] = std::min(min_core[k + 1], min_core[at(node.right)]);
        }
    }
    // source[k]: the position the edge that joined the k-th point comes from.
    raw_array<index_t> source(m);
    source[0] = -1;
    if (m > 1) source[1] = by_order[0];
    work_budget budget;
    parallel_for(m > 2 ? m - 2 : 0, workers, 256, stop, [&](int, size_t from, size_t to) {
        kd_search<D> search(t, budget, stop);
        for (size_t k = from + 2; k < to + 2; ++k) {
            const index_t j = by_order[k];
            const double w = weight[at(j)];
            source_query<D> query{search, t, core, order.data(), min_order.data(), min_core.data(), t.point(j),
                                  core[at(j)], w, w + 2 * (1e-8 + 1e-5 * std::fabs(w)), static_cast<index_t>(k)};
            search.walk(query);
            assert(query.best != no_id);
            source[k] = by_id[at(query.best)];
        }
    });
    raw_array<index_t> degree(m);
    std::fill(degree.begin(), degree.end(), 0);
    for (size_t k = 1; k < m; ++k) {
        ++degree[at(by_order[k])];
        ++degree[at(source[k])];
    }
    raw_array<uint8_t> internal(m);
    bool any = false;
    for (size_t p = 0; p < m; ++p) {
        internal[p] = degree[p] > 1 ? 1 : 0;
        any = any || internal[p] != 0;
    }
    if (!any) internal[at(by_order[0])] = 1;
    double heaviest = -infinity;
    double heaviest_all = -infinity;
    for (size_t k = 1; k < m; ++k) {
        const index_t j = by_order[k];
        heaviest_all = std::max(heaviest_all, weight[at(j)]);
        if (internal[at(j)] != 0 && internal[at(source[k])] != 0) heaviest = std::max(heaviest, weight[at(j)]);
    }
    sparseness = heaviest > -infinity ? heaviest : heaviest_all;
    return internal;
}

// The least mutual-reachability distance from point q (core `own`, in
// component `comp`) to a point of another component, below `limit`.
template <int D>
struct foreign_query {
    kd_search<D>& s;
    const kd_tree& t;
    const double* core;        // per position
    const index_t* comp;       // per position
    const double* node_core;   // per node, the least core under it
    const index_t* node_comp;  // per node, the component of all its points, or -1
    const double* q;
    double own;
    index_t mine;
    double limit;

    double bound(index_t node) const {
        return std::max(std::max(own, node_core[at(node)]), std::sqrt(s.box_distance(node, q)));
    }
    double root_bound(index_t root) const { return bound(root); }
    bool stays(index_t node, double b) const { return b < limit && node_comp[at(node)] != mine; }
    bool enters(index_t node, double b) const { return stays(node, b); }
    void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
        bound_a = bound(a);
        bound_b = bound(b);
    }
    void scan(index_t bucket, double) {
        const kd_node& node = t.nodes[at(bucket)];
        for (index_t r = node.first; r < node.first + node.count; ++r) {
            if (comp[at(r)] == mine) continue;
            limit = std::min(limit, std::max(std::max(std::sqrt(s.squared(q, t.point(r))), own), core[at(r)]));
        }
        s.charge(node.count);
    }
};

uint64_t bits_of(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

double double_of(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Lowers *slot (the bits of a double >= 0) to v.
void lower_to(uint64_t* slot, double v) {
    const uint64_t want = bits_of(v);
    uint64_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (want < seen && !__atomic_compare_exchange_n(slot, &seen, want, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Per cluster, the least max(r, core(a), core(b)) between one of its
// internal points a and an internal point b of another: m points x (d
// values each) with their cluster and core distance.
void separations(const double* x, index_t m, int32_t d, const index_t* cluster, const double* core, index_t clusters,
                 int workers, double* separation, interrupt& stop) {
    raw_array<uint64_t> best(at(clusters));
    std::fill(best.begin(), best.end(), bits_of(infinity));
    if (m > 0) {
        kd_tree t = unsorted_points(x, m, d);
        work_budget budget;
        grow_tree(t, workers, budget, stop);
        const size_t nodes = t.nodes.size();
        raw_array<index_t> comp(at(m)), node_comp(nodes);
        raw_array<double> own(at(m)), node_core(nodes);
        for (size_t p = 0; p < at(m); ++p) {
            comp[p] = cluster[at(t.ids[p])];
            own[p] = core[at(t.ids[p])];
        }
        for (size_t k = nodes; k-- > 0;) {
            const kd_node& node = t.nodes[k];
            if (node.right < 0) {
                node_comp[k] = comp[at(node.first)];
                node_core[k] = own[at(node.first)];
                for (index_t p = node.first + 1; p < node.first + node.count; ++p) {
                    if (comp[at(p)] != node_comp[k]) node_comp[k] = -1;
                    node_core[k] = std::min(node_core[k], own[at(p)]);
                }
            } else {
                const index_t a = node_comp[k + 1];
                node_comp[k] = a == node_comp[at(node.right)] ? a : -1;
                node_core[k] = std::min(node_core[k + 1], node_core[at(node.right)]);
            }
        }
        with_dimension(d, [&](auto dim) {
            constexpr int dims = decltype(dim)::value;
            parallel_for(at(m), workers, 256, stop, [&](int, size_t from, size_t to) {
                kd_search<dims> search(t, budget, stop);
                for (size_t p = from; p < to; ++p) {
                    uint64_t* slot = &best[at(comp[p])];
                    foreign_query<dims> query{search, t, own.data(), comp.data(), node_core.data(), node_comp.data(),
                                              t.point(static_cast<index_t>(p)), own[p], comp[p],
                                              double_of(__atomic_load_n(slot, __ATOMIC_RELAXED))};
                    search.walk(query);
                    lower_to(slot, query.limit);
                }
            });
        });
    }
    for (size_t c = 0; c < at(clusters); ++c) separation[c] = double_of(best[c]);
}

// One cluster's m points (d values each, in index order): their core
// distances, internal flags and sparseness.
void cluster_parts(const double* x, index_t m, int32_t d, const validity_options& options, int workers, double* core,
                   uint8_t* internal, double& sparseness, interrupt& stop) {
    if (options.raw_distances) std::fill(core, core + m, 0.0);
    else if (m <= options.exact_size) exact_core_distances(x, m, d, options.exponent, workers, core, stop);
    else bounded_core_distances(x, m, d, options.exponent, workers, core, stop);
    kd_tree t = unsorted_points(x, m, d);
    work_budget budget;
    grow_tree(t, workers, budget, stop);
    raw_array<double> own(at(m));
    for (size_t p = 0; p < at(m); ++p) own[p] = core[at(t.ids[p])];
    with_dimension(d, [&](auto dim) {
        constexpr int dims = decltype(dim)::value;
        prim_tree<dims> tree(t, own.data(), budget, stop);
        tree.grow();
        const raw_array<uint8_t> flags =
            internal_points<dims>(t, own.data(), tree.order, tree.weight, workers, sparseness, stop);
        for (size_t p = 0; p < at(m); ++p) internal[at(t.ids[p])] = flags[p];
    });
}

}  // namespace

validity_result validity_parts(const double* x, index_t n, int32_t d, const int64_t* cluster, index_t clusters,
                               const validity_options& options, int workers, interrupt& stop) {
    check_coordinates(x, n, d, stop);
    validity_result result;
    result.core.resize(at(n));
    result.internal.resize(at(n));
    result.sparseness.resize(at(clusters));
    result.separation.resize(at(clusters));
    std::fill(result.core.begin(), result.core.end(), 0.0);
    std::fill(result.internal.begin(), result.internal.end(), uint8_t{0});
    // Members of each cluster in index order: a counting sort.
    std::vector<index_t> start(at(clusters) + 1, 0);
    for (index_t i = 0; i < n; ++i)
        if (cluster[i] >= 0) ++start[static_cast<size_t>(cluster[i]) + 1];
    for (size_t c = 0; c < at(clusters); ++c) start[c + 1] += start[c];
    raw_array<index_t> members(at(start.back()));
    {
        std::vector<index_t> next(start.begin(), start.end() - 1);
        for (index_t i = 0; i < n; ++i)
            if (cluster[i] >= 0) members[at(next[static_cast<size_t>(cluster[i])]++)] = i;
    }
    const auto dims = static_cast<size_t>(d);
    raw_array<double> points, core;
    raw_array<uint8_t> internal;
    for (size_t c = 0; c < at(clusters); ++c) {
        const index_t first = start[c];
        const index_t m = start[c + 1] - first;
        assert(m >= 2);
        points.resize(at(m) * dims);
        core.resize(at(m));
        internal.resize(at(m));
        for (index_t i = 0; i < m; ++i)
            std::memcpy(points.data() + at(i) * dims, x + at(members[at(first + i)]) * dims, dims * sizeof(double));
        cluster_parts(points.data(), m, d, options, workers, core.data(), internal.data(), result.sparseness[c], stop);
        for (index_t i = 0; i < m; ++i) {
            result.core[at(members[at(first + i)])] = core[at(i)];
            result.internal[at(members[at(first + i)])] = internal[at(i)];
        }
    }
    // The internal points of all clusters, for the separations.
    index_t count = 0;
    for (index_t i = 0; i < n; ++i) count += result.internal[at(i)];
    points.resize(at(count) * dims);
    core.resize(at(count));
    raw_array<index_t> of(at(count));
    index_t k = 0;
    for (index_t i = 0; i < n; ++i) {
        if (result.internal[at(i)] == 0) continue;
        std::memcpy(points.data() + at(k) * dims, x + at(i) * dims, dims * sizeof(double));
        core[at(k)] = result.core[at(i)];
        of[at(k)] = static_cast<index_t>(cluster[i]);
        ++k;
    }
    separations(points.data(), count, d, of.data(), core.data(), clusters, workers, result.separation.data(), stop);
    return result;
}
