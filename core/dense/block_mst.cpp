// SPDX-License-Identifier: MIT
// The spanning tree by the block path: one block pass finds every point's
// nearest few (block_nearest), which give the cores and, round after
// round, most components' least outgoing edges. A point's list holds every
// point closer than its last entry, so no edge from it outside the list
// weighs less than max(last, core): a component whose least edge from the
// lists weighs less than that bound at each of its points has its edge
// certified. The other components are searched by blocks, only their
// points whose bound does not exceed what the lists offer, against the
// points of the other components: the points go in component order, so
// that a point's own component is one run of columns, skipped, and a tile
// inside one component is never multiplied.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "dense/block_search.h"
#include "dense/block_tiles.h"
#include "dense/cycle_rule.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr weighted_edge no_edge{infinity, -1, -1};

// Extra entries kept per point beyond the core's: the more, the more
// components the lists certify, at 16 bytes per point each.
constexpr index_t extra_neighbours = 10;

struct components {
    std::vector<index_t> parent;

    explicit components(index_t n) : parent(static_cast<size_t>(n)) {
        for (index_t p = 0; p < n; ++p) parent[static_cast<size_t>(p)] = p;
    }
    index_t find(index_t p) {
        while (parent[static_cast<size_t>(p)] != p) {
            const index_t up = parent[static_cast<size_t>(parent[static_cast<size_t>(p)])];
            parent[static_cast<size_t>(p)] = up;
            p = up;
        }
        return p;
    }
};

// One round's state: each point's component (its root), the points in
// component order and each component's run of them.
struct round_state {
    std::vector<index_t> comp, order, run_from, run_to;
};

// The searching rows (`rows`, in component order) against every point
// outside their own component: each row's least edge below its start
// (best[r]) replaces it.
template <typename T>
void search_rows(const tile_kit<T>& kit, const row_source& x, const row_norms<T>& norms, const round_state& st,
                 const std::vector<index_t>& rows, const double* core2, std::vector<weighted_edge>& best, int workers,
                 interrupt& stop) {
    const index_t n = x.n;
    const panels left(static_cast<index_t>(rows.size()), panel_rows(1)), right(n, panel_rows(1));
    parallel_for(left.count, workers, 1, stop, [&](int, size_t from, size_t to) {
        tile_space<T> s;
        poll_counter polls;
        std::vector<index_t> ids;
        for (size_t a = from; a < to; ++a) {
            const index_t first = left.first(a), count = left.rows(a);
            kit.pack(s.left, x, norms, first, count, rows.data());
            // A panel of one component skips the column panels inside it.
            const index_t c0 = st.comp[static_cast<size_t>(rows[static_cast<size_t>(first)])];
            bool one = true;
            for (index_t r = 1; r < count && one; ++r)
                one = st.comp[static_cast<size_t>(rows[static_cast<size_t>(first + r)])] == c0;
            for (size_t b = 0; b < right.count; ++b) {
                const index_t f = right.first(b), cols = right.rows(b);
                if (one && st.run_from[static_cast<size_t>(c0)] <= f && f + cols <= st.run_to[static_cast<size_t>(c0)])
                    continue;
                kit.pack(s.right, x, norms, f, cols, st.order.data());
                kit.multiply(s);
                for (index_t r = 0; r < count; ++r) {
                    const index_t p = rows[static_cast<size_t>(first + r)];
                    const index_t c = st.comp[static_cast<size_t>(p)];
                    weighted_edge& e = best[static_cast<size_t>(first + r)];
                    const index_t skip_from = std::clamp(st.run_from[static_cast<size_t>(c)] - f, index_t{0}, cols);
                    const index_t skip_to = std::clamp(st.run_to[static_cast<size_t>(c)] - f, index_t{0}, cols);
                    const T* v = s.row(r);
                    const T* low = s.right.low.data();
                    const double m = s.left.norm[static_cast<size_t>(r)];
                    for (const auto& [lo, hi] : {std::pair{index_t{0}, skip_from}, std::pair{skip_to, cols}}) {
                        for (index_t j = lo; j < hi;) {
                            j = kit.below(v, low, kit.limit(e.weight, m), j, hi, s);
                            ids.resize(s.found.size());
                            for (size_t t = 0; t < s.found.size(); ++t)
                                ids[t] = st.order[static_cast<size_t>(f + s.found[t])];
                            s.exact.resize(s.found.size());
                            exact_squared(x, p, x, ids.data(), static_cast<index_t>(ids.size()), s.exact.data());
                            for (size_t t = 0; t < ids.size(); ++t) {
                                const index_t q = ids[t];
                                const double w = std::max({s.exact[t], core2[static_cast<size_t>(p)], core2[static_cast<size_t>(q)]});
                                const weighted_edge candidate = edge_of(w, p, q);
                                if (edge_before(candidate, e)) e = candidate;
                            }
                            s.found.clear();
                        }
                    }
                }
                polls.add(stop, int64_t{count} * cols);
            }
        }
    });
}

// Components at most this many may be finished in one pass over the pairs
// of points in different components: a table of c x c edges per worker.
constexpr size_t pass_components = 256;

// Kruskal's over the least edge between each two of c components, the
// least of the workers' tables (c x c, empty where a worker had none).
void join_by_kruskal(const std::vector<std::vector<weighted_edge>>& tables, size_t c, components& forest,
                     raw_array<weighted_edge>& edges, size_t& held) {
    std::vector<weighted_edge> between;
    for (size_t u = 0; u < c; ++u)
        for (size_t w = u + 1; w < c; ++w) {
            weighted_edge e = no_edge;
            for (const auto& table : tables)
                if (!table.empty() && edge_before(table[u * c + w], e)) e = table[u * c + w];
            if (e.lo >= 0) between.push_back(e);
        }
    std::sort(between.begin(), between.end(), edge_before);
    for (const weighted_edge& e : between) {
        const index_t a = forest.find(e.lo), b = forest.find(e.hi);
        if (a == b) continue;
        forest.parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
        edges[held++] = e;
    }
}

// Each point's component (its root), and the points in component order:
// a counting sort on the roots.
void order_by_component(components& forest, round_state& st) {
    const size_t size = st.comp.size();
    for (size_t p = 0; p < size; ++p) st.comp[p] = forest.find(static_cast<index_t>(p));
    std::fill(st.run_to.begin(), st.run_to.end(), 0);
    for (size_t p = 0; p < size; ++p) ++st.run_to[static_cast<size_t>(st.comp[p])];
    index_t at = 0;
    for (size_t c = 0; c < size; ++c) {
        st.run_from[c] = at;
        at += st.run_to[c];
        st.run_to[c] = st.run_from[c];
    }
    for (size_t p = 0; p < size; ++p)
        st.order[static_cast<size_t>(st.run_to[static_cast<size_t>(st.comp[p])]++)] = static_cast<index_t>(p);
}

// Each point's least edge out of its component among its list (k entries
// of ids and squared distances d2 per point).
void list_edges(const round_state& st, size_t kk, const int64_t* ids, const double* d2, const double* core2,
                int workers, std::vector<weighted_edge>& from_list, interrupt& stop) {
    parallel_for(st.comp.size(), workers, 4096, stop, [&](int, size_t from, size_t to) {
        for (size_t p = from; p < to; ++p) {
            weighted_edge e = no_edge;
            for (size_t t = 0; t < kk; ++t) {
                const auto q = static_cast<index_t>(ids[p * kk + t]);
                if (st.comp[static_cast<size_t>(q)] == st.comp[p]) continue;
                const weighted_edge candidate =
                    edge_of(std::max({d2[p * kk + t], core2[p], core2[static_cast<size_t>(q)]}), static_cast<index_t>(p), q);
                if (edge_before(candidate, e)) e = candidate;
            }
            from_list[p] = e;
        }
    });
}

// The least edge between each two of the c components `roots`, by one
// pass over the pairs of their points, each pair once (tiles above the
// diagonal; a tile inside one component skipped); then Kruskal's over
// those edges adds the tree's missing edges: the edges held so far join
// each component, and a least edge between two of them is the only one
// the tree can take between those two.
template <typename T>
void finish_by_components(const tile_kit<T>& kit, const row_source& x, const row_norms<T>& norms,
                          const round_state& st, const std::vector<index_t>& roots, const double* core2, int workers,
                          components& forest, raw_array<weighted_edge>& edges, size_t& held, interrupt& stop) {
    const size_t c = roots.size();
    std::vector<index_t> slot(static_cast<size_t>(x.n));
    for (size_t t = 0; t < c; ++t) slot[static_cast<size_t>(roots[t])] = static_cast<index_t>(t);
    const std::vector<char> needed = needed_pairs(x, st.comp.data(), roots, slot, core2, stop);
    const panels p(x.n, panel_rows(1));
    std::vector<std::vector<weighted_edge>> tables(static_cast<size_t>(std::max(workers, 1)));
    auto comp_at = [&](index_t position) { return st.comp[static_cast<size_t>(st.order[static_cast<size_t>(position)])]; };
    parallel_for(p.count, workers, 1, stop, [&](int worker, size_t from, size_t to) {
        std::vector<weighted_edge>& table = tables[static_cast<size_t>(worker)];
        if (table.empty()) table.assign(c * c, no_edge);
        tile_space<T> s;
        poll_counter polls;
        std::vector<index_t> ids;
        for (size_t a = from; a < to; ++a) {
            const index_t fa = p.first(a), ra = p.rows(a);
            kit.pack(s.left, x, norms, fa, ra, st.order.data());
            const index_t c0 = comp_at(fa);
            const bool one = comp_at(fa + ra - 1) == c0;  // positions in component order
            for (size_t b = a; b < p.count; ++b) {
                const index_t fb = p.first(b), cols = p.rows(b);
                if (one) {
                    // Skipped when every run of its columns is c0's own or
                    // of a pair not needed.
                    bool skip = true;
                    for (index_t j = 0; j < cols && skip;) {
                        const index_t comp = comp_at(fb + j);
                        skip = comp == c0 || !needed[static_cast<size_t>(slot[static_cast<size_t>(c0)]) * c +
                                                     static_cast<size_t>(slot[static_cast<size_t>(comp)])];
                        j = st.run_to[static_cast<size_t>(comp)] - fb;
                    }
                    if (skip) continue;
                }
                kit.pack(s.right, x, norms, fb, cols, st.order.data());
                kit.multiply(s);
                for (index_t r = 0; r < ra; ++r) {
                    const index_t pt = st.order[static_cast<size_t>(fa + r)];
                    const index_t ci = slot[static_cast<size_t>(st.comp[static_cast<size_t>(pt)])];
                    const T* v = s.row(r);
                    const T* low = s.right.low.data();
                    const double m = s.left.norm[static_cast<size_t>(r)];
                    for (index_t j = b == a ? r + 1 : 0; j < cols;) {
                        const index_t comp = comp_at(fb + j);
                        const index_t end = std::min(cols, st.run_to[static_cast<size_t>(comp)] - fb);
                        const index_t di = slot[static_cast<size_t>(comp)];
                        if (di == ci || !needed[static_cast<size_t>(ci) * c + static_cast<size_t>(di)]) {
                            j = end;
                            continue;
                        }
                        weighted_edge& e = table[static_cast<size_t>(std::min(ci, di)) * c + static_cast<size_t>(std::max(ci, di))];
                        while (j < end) {
                            j = kit.below(v, low, kit.limit(e.weight, m), j, end, s);
                            ids.resize(s.found.size());
                            for (size_t t = 0; t < s.found.size(); ++t) ids[t] = st.order[static_cast<size_t>(fb + s.found[t])];
                            s.exact.resize(s.found.size());
                            exact_squared(x, pt, x, ids.data(), static_cast<index_t>(ids.size()), s.exact.data());
                            for (size_t t = 0; t < ids.size(); ++t) {
                                const index_t q = ids[t];
                                const double w = std::max({s.exact[t], core2[static_cast<size_t>(pt)], core2[static_cast<size_t>(q)]});
                                const weighted_edge candidate = edge_of(w, pt, q);
                                if (edge_before(candidate, e)) e = candidate;
                            }
                            s.found.clear();
                        }
                    }
                }
                polls.add(stop, int64_t{ra} * cols);
            }
        }
    });
    join_by_kruskal(tables, c, forest, edges, held);
}

template <typename T>
void spanning_rounds(const tile_kit<T>& kit, const row_source& x, index_t k, const int64_t* ids, const double* d2,
                     const double* core2, int workers, raw_array<weighted_edge>& edges, interrupt& stop) {
    const index_t n = x.n;
    const auto size = static_cast<size_t>(n);
    const auto kk = static_cast<size_t>(k);
    const row_norms<T> norms = kit.norms_of(x, workers, stop);
    // The least weight of an edge from p to a point outside p's list.
    std::vector<double> bound(size);
    for (size_t p = 0; p < size; ++p) bound[p] = k < n - 1 ? std::max(d2[p * kk + kk - 1], core2[p]) : infinity;
    components forest(n);
    round_state st;
    st.comp.resize(size);
    st.order.resize(size);
    st.run_from.resize(size);
    st.run_to.resize(size);
    std::vector<weighted_edge> from_list(size), least(size);
    std::vector<double> lowest(size);
    std::vector<index_t> rows;
    std::vector<weighted_edge> found;
    size_t held = 0;
    edges.resize(size - 1);
    while (held + 1 < size) {
        stop.poll();
        order_by_component(forest, st);
        list_edges(st, kk, ids, d2, core2, workers, from_list, stop);
        std::fill(least.begin(), least.end(), no_edge);
        std::fill(lowest.begin(), lowest.end(), infinity);
        for (size_t p = 0; p < size; ++p) {
            const auto c = static_cast<size_t>(st.comp[p]);
            if (edge_before(from_list[p], least[c])) least[c] = from_list[p];
            lowest[c] = std::min(lowest[c], bound[p]);
        }
        // The rows to search: the points of uncertified components whose
        // bound leaves room for a lighter edge, in component order.
        rows.clear();
        for (const index_t p : st.order) {
            const auto c = static_cast<size_t>(st.comp[static_cast<size_t>(p)]);
            if (!(least[c].weight < lowest[c]) && bound[static_cast<size_t>(p)] <= least[c].weight) rows.push_back(p);
        }
        if (!rows.empty()) {
            // Few components, many rows to search: one pass over the pairs
            // of different components finishes the tree for about what
            // this round's searches would cost.
            std::vector<index_t> roots;
            double pass = 0.0, searches = 0.0;
            for (size_t c = 0; c < size; ++c)
                if (st.comp[c] == static_cast<index_t>(c)) {
                    roots.push_back(static_cast<index_t>(c));
                    const double members = st.run_to[c] - st.run_from[c];
                    pass += members * (static_cast<double>(n) - members) / 2;
                }
            for (const index_t p : rows) {
                const auto c = static_cast<size_t>(st.comp[static_cast<size_t>(p)]);
                searches += static_cast<double>(n) - (st.run_to[c] - st.run_from[c]);
            }
            if (roots.size() <= pass_components && 4 * searches >= pass) {
                finish_by_components(kit, x, norms, st, roots, core2, workers, forest, edges, held, stop);
                break;
            }
            found.resize(rows.size());
            for (size_t r = 0; r < rows.size(); ++r) found[r] = least[static_cast<size_t>(st.comp[static_cast<size_t>(rows[r])])];
            search_rows(kit, x, norms, st, rows, core2, found, workers, stop);
            for (size_t r = 0; r < rows.size(); ++r) {
                const auto c = static_cast<size_t>(st.comp[static_cast<size_t>(rows[r])]);
                if (edge_before(found[r], least[c])) least[c] = found[r];
            }
        }
        for (size_t c = 0; c < size; ++c) {
            if (st.comp[c] != static_cast<index_t>(c)) continue;
            const weighted_edge e = least[c];
            const index_t a = forest.find(e.lo), b = forest.find(e.hi);
            if (a == b) continue;  // the same edge, taken from its other end
            forest.parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
            edges[held++] = e;
        }
    }
}

}  // namespace

bool block_spanning_tree(const row_source& x, index_t min_samples, int workers, raw_array<weighted_edge>& edges,
                         interrupt& stop) {
    const index_t n = x.n;
    const index_t k = std::min(n - 1, min_samples - 1 + extra_neighbours);
    const auto size = static_cast<size_t>(n);
    raw_array<int64_t> ids(size * static_cast<size_t>(k));
    raw_array<double> d2(ids.size());
    if (!block_nearest(x, k, workers, ids.data(), d2.data(), stop)) return false;
    raw_array<double> core2(size);
    for (size_t p = 0; p < size; ++p)
        core2[p] = min_samples > 1 ? d2[p * static_cast<size_t>(k) + static_cast<size_t>(min_samples - 2)] : 0.0;
    return with_tiles(x, nullptr, stop, [&](const auto& kit) {
        spanning_rounds(kit, x, k, ids.data(), d2.data(), core2.data(), workers, edges, stop);
    });
}
