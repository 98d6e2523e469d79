// SPDX-License-Identifier: MIT
#include "dense/cycle_rule.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

namespace {

using std::size_t;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The points of a pair of components that reach farthest towards the other.
constexpr size_t few = 8;

// What the bounds are made from: the components' centres relative to the
// centre of all points, each component's least core, and per ordered
// pair (a, b) the `few` points of a farthest along centre b minus centre
// a, and how far; the largest norms of a point and of a centre, shifted.
struct geometry {
    size_t c, dims;
    std::vector<double> all, centre, least_core, far_along;
    std::vector<index_t> far_point;
    double reach = 0.0, widest = 0.0;
};

double value(const row_source& x, size_t p, size_t k) {
    const auto dims = static_cast<size_t>(x.d);
    return x.x64 != nullptr ? x.x64[p * dims + k] : static_cast<double>(x.x32[p * dims + k]);
}

void centres(const row_source& x, const index_t* comp, const std::vector<index_t>& slot, const double* core2,
             geometry& g, interrupt& stop) {
    const auto size = static_cast<size_t>(x.n);
    g.all.assign(g.dims, 0.0);
    g.centre.assign(g.c * g.dims, 0.0);
    g.least_core.assign(g.c, infinity);
    std::vector<size_t> members(g.c, 0);
    for (size_t p = 0; p < size; ++p)
        for (size_t k = 0; k < g.dims; ++k) g.all[k] += value(x, p, k);
    for (double& v : g.all) v /= static_cast<double>(size);
    poll_counter polls;
    for (size_t p = 0; p < size; ++p) {
        const auto e = static_cast<size_t>(slot[static_cast<size_t>(comp[p])]);
        for (size_t k = 0; k < g.dims; ++k) g.centre[e * g.dims + k] += value(x, p, k) - g.all[k];
        g.least_core[e] = std::min(g.least_core[e], core2[p]);
        ++members[e];
        polls.add(stop, x.d);
    }
    for (size_t e = 0; e < g.c; ++e) {
        double norm = 0.0;
        for (size_t k = 0; k < g.dims; ++k) {
            g.centre[e * g.dims + k] /= static_cast<double>(members[e]);
            norm += g.centre[e * g.dims + k] * g.centre[e * g.dims + k];
        }
        g.widest = std::max(g.widest, std::sqrt(norm));
    }
}

// Each point's products with every centre give, per pair, the points of
// its component farthest along the line to the other's centre.
void farthest(const row_source& x, const index_t* comp, const std::vector<index_t>& slot, geometry& g,
              interrupt& stop) {
    const size_t c = g.c;
    std::vector<double> proj(c);
    g.far_along.assign(c * c * few, -infinity);
    g.far_point.assign(c * c * few, -1);
    poll_counter polls;
    for (size_t p = 0; p < static_cast<size_t>(x.n); ++p) {
        double norm = 0.0;
        for (size_t e = 0; e < c; ++e) proj[e] = 0.0;
        for (size_t k = 0; k < g.dims; ++k) {
            const double v = value(x, p, k) - g.all[k];
            norm += v * v;
            for (size_t e = 0; e < c; ++e) proj[e] += v * g.centre[e * g.dims + k];
        }
        g.reach = std::max(g.reach, std::sqrt(norm));
        const auto a = static_cast<size_t>(slot[static_cast<size_t>(comp[p])]);
        for (size_t b = 0; b < c; ++b) {
            const double along = proj[b] - proj[a];
            double* held = g.far_along.data() + (a * c + b) * few;
            index_t* who = g.far_point.data() + (a * c + b) * few;
            if (!(along > held[few - 1])) continue;
            size_t at = few - 1;
            for (; at > 0 && held[at - 1] < along; --at) {
                held[at] = held[at - 1];
                who[at] = who[at - 1];
            }
            held[at] = along;
            who[at] = static_cast<index_t>(p);
        }
        polls.add(stop, int64_t{x.d} * static_cast<int64_t>(c));
    }
}

// Per pair, a lower bound of its least weight (b's points lie at least
// the gap beyond a's along b - a), and an upper one: the least weight
// among the points of each farthest towards the other.
void pair_bounds(const row_source& x, const geometry& g, const double* core2, std::vector<double>& lower,
                 std::vector<double>& upper, interrupt& stop) {
    const size_t c = g.c;
    // Each product is off by at most (d + 2) u |point| |centre|, and a
    // difference of two by twice that and its own rounding; a gap, the
    // sum of two differences, by twice that again.
    const double slack = 8.0 * (static_cast<double>(g.dims) + 4.0) * 0x1p-53 * g.reach * g.widest * 1.01;
    lower.assign(c * c, 0.0);
    upper.assign(c * c, infinity);
    poll_counter polls;
    for (size_t a = 0; a < c; ++a)
        for (size_t b = a + 1; b < c; ++b) {
            double apart = 0.0;
            for (size_t k = 0; k < g.dims; ++k) {
                const double v = g.centre[b * g.dims + k] - g.centre[a * g.dims + k];
                apart += v * v;
            }
            const double gap = -g.far_along[(b * c + a) * few] - g.far_along[(a * c + b) * few] - slack;
            double bound = 0.0;
            if (gap > 0.0 && apart > 0.0) {
                // Less the shift's rounding, which moves a point by up
                // to u |point|.
                const double distance = gap / (std::sqrt(apart) * (1.0 + 1e-9)) - 4.04 * 0x1p-53 * g.reach;
                if (distance > 0.0) bound = distance * distance * (1.0 - 1e-9);
            }
            lower[a * c + b] = lower[b * c + a] = std::max({bound, g.least_core[a], g.least_core[b]});
            double best = infinity;
            for (size_t i = 0; i < few; ++i)
                for (size_t j = 0; j < few; ++j) {
                    const index_t p = g.far_point[(a * c + b) * few + i], q = g.far_point[(b * c + a) * few + j];
                    if (p < 0 || q < 0) continue;
                    best = std::min(best, std::max({exact_squared(x, p, x, q), core2[static_cast<size_t>(p)],
                                                    core2[static_cast<size_t>(q)]}));
                }
            upper[a * c + b] = upper[b * c + a] = best;
            polls.add(stop, int64_t{few * few} * x.d);
        }
}

// The tree over the c components that the upper bounds make (Prim's), as
// each component's neighbours in it.
std::vector<std::vector<size_t>> upper_tree(size_t c, const std::vector<double>& upper) {
    std::vector<index_t> parent(c, -1);
    std::vector<double> key(c, infinity);
    std::vector<char> inside(c, 0);
    key[0] = 0.0;
    for (size_t step = 0; step < c; ++step) {
        size_t v = c;
        for (size_t u = 0; u < c; ++u)
            if (!inside[u] && (v == c || key[u] < key[v])) v = u;
        inside[v] = 1;
        for (size_t u = 0; u < c; ++u)
            if (!inside[u] && upper[v * c + u] < key[u]) {
                key[u] = upper[v * c + u];
                parent[u] = static_cast<index_t>(v);
            }
    }
    std::vector<std::vector<size_t>> next(c);
    for (size_t u = 1; u < c; ++u) {
        next[u].push_back(static_cast<size_t>(parent[u]));
        next[static_cast<size_t>(parent[u])].push_back(u);
    }
    return next;
}

}  // namespace

std::vector<char> needed_pairs(const row_source& x, const index_t* comp, const std::vector<index_t>& roots,
                               const std::vector<index_t>& slot, const double* core2, interrupt& stop) {
    geometry g;
    g.c = roots.size();
    g.dims = static_cast<size_t>(x.d);
    centres(x, comp, slot, core2, g, stop);
    farthest(x, comp, slot, g, stop);
    std::vector<double> lower, upper;
    pair_bounds(x, g, core2, lower, upper, stop);
    const size_t c = g.c;
    const std::vector<std::vector<size_t>> next = upper_tree(c, upper);
    // The heaviest edge on the tree's path between each two components,
    // from each component by a walk over the tree.
    std::vector<char> needed(c * c, 1);
    std::vector<double> heaviest(c);
    std::vector<size_t> todo;
    for (size_t a = 0; a < c; ++a) {
        std::fill(heaviest.begin(), heaviest.end(), -1.0);
        heaviest[a] = 0.0;
        todo.assign(1, a);
        while (!todo.empty()) {
            const size_t u = todo.back();
            todo.pop_back();
            for (const size_t v : next[u])
                if (heaviest[v] < 0.0) {
                    heaviest[v] = std::max(heaviest[u], upper[u * c + v]);
                    todo.push_back(v);
                }
        }
        for (size_t b = 0; b < c; ++b)
            if (b != a && lower[a * c + b] > heaviest[b]) needed[a * c + b] = 0;
    }
    return needed;
}
