// SPDX-License-Identifier: MIT
// DBSCAN over the kd-tree in four passes: each point's neighbours within
// eps counted (up to min_samples, whole nodes at once where they lie within
// eps of a bucket); the core points joined, cell by cell, where a cell is a
// node whose box is at most eps across (its core points are one component)
// or a bucket; the border points' nearest core points; the labels.
#include "cluster/dbscan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kdtree/nearest_foreign.h"
#include "kdtree/radius.h"
#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "kernels/union_find.h"
#include "mst/emst.h"
#include "neighbours/knn.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Nodes, or positions, a worker takes at a time.
constexpr size_t chunk_size = 1024;

// With weights (`weight` per position, `node_weight` per node), a point
// is core when the weights within eps add up to min_samples; the rest is
// the same.
template <int D>
class dbscan_run {
public:
    dbscan_run(kd_tree& t, double r2, double min_samples, const double* weight, const double* node_weight, int workers,
               interrupt& stop)
        : t_(t), r2_(r2), min_samples_(weight != nullptr ? 1 : static_cast<index_t>(min_samples)), target_(min_samples),
          weight_(weight), node_weight_(node_weight), workers_(workers), stop_(stop), size_(static_cast<size_t>(t.m)),
          core_(size_), parent_(size_), cores_under_(t.nodes.size()), cell_(t.nodes.size()) {}

    dbscan_labels run() {
        find_cores();
        mark_cells();
        join_cores();
        return label();
    }

private:
    // core_[p] for every position, and per node the core points under it.
    // A point that is not core has fewer than min_samples points within eps,
    // all of which its count lists (when they are few enough to list): the
    // nearest core point among them is its cluster's, kept in parent_[p]
    // (-1 for none; searched for later, unlisted, as `unlisted`). Weighed
    // counts list nothing: a point below the target may have any number
    // of neighbours.
    void find_cores() {
        const bool listing = weight_ == nullptr && min_samples_ - 1 <= list_most;
        std::vector<listed_chunk> chunks((t_.nodes.size() + chunk_size - 1) / chunk_size);
        parallel_for(t_.nodes.size(), workers_, chunk_size, stop_, [&](int, size_t from, size_t to) {
            kd_search<D> search(t_, budget_, stop_);
            std::vector<index_t> counts, listed;
            std::vector<double> sums;
            listed_chunk& mine = chunks[from / chunk_size];
            const auto width = static_cast<size_t>(min_samples_ - 1);
            for (size_t k = from; k < to; ++k) {
                const kd_node& node = t_.nodes[k];
                if (node.right >= 0) continue;
                const auto count = static_cast<size_t>(node.count);
                counts.resize(count);
                listed.resize(listing ? count * width : 0);
                if (weight_ != nullptr) {
                    sums.resize(count);
                    count_within<D, double>(search, t_.point(node.first), node.count, t_.low(static_cast<index_t>(k)),
                                            r2_, target_, sums.data(), nullptr, weight_, node_weight_)
                        .run();
                    for (size_t a = 0; a < count; ++a) counts[a] = sums[a] >= target_ ? min_samples_ : 0;
                } else {
                    count_within<D>(search, t_.point(node.first), node.count, t_.low(static_cast<index_t>(k)), r2_,
                                    min_samples_, counts.data(), listing ? listed.data() : nullptr)
                        .run();
                }
                for (size_t a = 0; a < count; ++a) {
                    const auto p = static_cast<index_t>(static_cast<size_t>(node.first) + a);
                    core_[static_cast<size_t>(p)] = counts[a] >= min_samples_;
                    if (core_[static_cast<size_t>(p)] || !listing) continue;
                    mine.who.push_back(p);
                    mine.start.push_back(static_cast<index_t>(mine.pos.size()));
                    mine.pos.insert(mine.pos.end(), listed.begin() + static_cast<std::ptrdiff_t>(a * width),
                                    listed.begin() + static_cast<std::ptrdiff_t>(a * width + static_cast<size_t>(counts[a])));
                }
            }
        });
        for (size_t k = t_.nodes.size(); k-- > 0;) {
            const kd_node& node = t_.nodes[k];
            if (node.right >= 0) {
                cores_under_[k] = cores_under_[k + 1] + cores_under_[static_cast<size_t>(node.right)];
                continue;
            }
            index_t cores = 0;
            for (index_t p = node.first; p < node.first + node.count; ++p) cores += core_[static_cast<size_t>(p)];
            cores_under_[k] = cores;
        }
        index_t* parent = parent_.data();
        for (size_t p = 0; p < size_; ++p) parent[p] = core_[p] ? static_cast<index_t>(p) : unlisted;
        const index_t* ids = t_.ids.data();
        for (const listed_chunk& chunk : chunks) {
            for (size_t w = 0; w < chunk.who.size(); ++w) {
                const size_t end = w + 1 < chunk.who.size() ? static_cast<size_t>(chunk.start[w + 1]) : chunk.pos.size();
                index_t best = -1;
                double best_d2 = 0.0;
                for (size_t e = static_cast<size_t>(chunk.start[w]); e < end; ++e) {
                    const index_t r = chunk.pos[e];
                    if (!core_[static_cast<size_t>(r)]) continue;
                    const double d2 = squared_distance<D>(t_.point(r), t_.point(chunk.who[w]), t_.d);
                    if (best < 0 || before(d2, ids[r], best_d2, ids[best])) {
                        best = r;
                        best_d2 = d2;
                    }
                }
                parent[chunk.who[w]] = best;
            }
        }
    }

    // The neighbours counted for the points of some buckets that are not
    // core: point who[w] has pos[start[w] ..] (to the next start).
    struct listed_chunk {
        std::vector<index_t> who, start, pos;
    };

    // The most neighbours a count lists per point; beyond, a point that is
    // not core searches for its nearest core point.
    static constexpr index_t list_most = 64;
    static constexpr index_t unlisted = -2;

    // cell_[k]: 0 not a cell, 1 a cell at most eps across, 2 a bucket more
    // than eps across. Cells partition the positions.
    void mark_cells() {
        raw_array<uint8_t> covered(t_.nodes.size());
        std::fill(covered.begin(), covered.end(), uint8_t{0});
        for (size_t k = 0; k < t_.nodes.size(); ++k) {
            const kd_node& node = t_.nodes[k];
            cell_[k] = 0;
            if (!covered[k]) {
                if (across(static_cast<index_t>(k)) <= r2_) cell_[k] = 1;
                else if (node.right < 0) cell_[k] = 2;
            }
            if (node.right >= 0) covered[k + 1] = covered[static_cast<size_t>(node.right)] = covered[k] || cell_[k] != 0;
        }
    }

    double across(index_t k) const { return box_box_max_distance<D>(t_.low(k), high(k), t_.low(k), high(k), t_.d); }
    const double* high(index_t k) const { return t_.low(k) + t_.d; }

    // Union-find over positions: the core points of every cell, then of
    // cells within eps of each other.
    void join_cores() {
        index_t* parent = parent_.data();
        poll_counter polls;
        for (size_t k = 0; k < t_.nodes.size(); ++k) {
            if (cell_[k] == 0 || cores_under_[k] == 0) continue;
            const kd_node& node = t_.nodes[k];
            polls.add(stop_, node.count);
            if (cell_[k] == 1) {
                const index_t first = first_core(static_cast<index_t>(k));
                for (index_t p = first + 1; p < node.first + node.count; ++p)
                    if (core_[static_cast<size_t>(p)]) parent[p] = first;
                continue;
            }
            for (index_t p = node.first; p < node.first + node.count; ++p)
                for (index_t q = p + 1; q < node.first + node.count; ++q)
                    if (core_[static_cast<size_t>(p)] && core_[static_cast<size_t>(q)] && apart(p, q) && within(p, q))
                        join_to_least(parent, p, q);
        }
        // Two searches: the walk for the cells near cell k, and inside it
        // the walks of link for the core points of one of them.
        kd_search<D> search(t_, budget_, stop_);
        kd_search<D> inner(t_, budget_, stop_);
        for (size_t k = 0; k < t_.nodes.size(); ++k) {
            if (cell_[k] == 0 || cores_under_[k] == 0) continue;
            link_query query{*this, search, inner, static_cast<index_t>(k)};
            search.walk(query);
        }
    }

    // Whether p and q are in two components so far: a distance costs more
    // than two finds.
    bool apart(index_t p, index_t q) { return find_root(parent_.data(), p) != find_root(parent_.data(), q); }

    // The component of all the core points of cell k, or -1 when they are
    // in several.
    index_t component_of(index_t k) {
        const kd_node& node = t_.nodes[static_cast<size_t>(k)];
        index_t root = -1;
        for (index_t p = node.first; p < node.first + node.count; ++p) {
            if (!core_[static_cast<size_t>(p)]) continue;
            const index_t r = find_root(parent_.data(), p);
            if (root >= 0 && r != root) return -1;
            root = r;
        }
        return root;
    }

    bool within(index_t p, index_t q) const { return squared_distance<D>(t_.point(p), t_.point(q), t_.d) <= r2_; }

    index_t first_core(index_t k) const {
        const kd_node& node = t_.nodes[static_cast<size_t>(k)];
        index_t p = node.first;
        while (!core_[static_cast<size_t>(p)]) ++p;
        return p;
    }

    // A core point of cell `k` within eps of the point q, or -1.
    index_t core_near(kd_search<D>& search, index_t k, const double* q) {
        any_core set{core_.data(), cores_under_.data(), r2_};
        search.search_point(q, set, nullptr, -1, k);
        return set.best;
    }

    // The first core point within the limit; the search ends there.
    struct any_core {
        const uint8_t* core;
        const index_t* cores_under;
        double limit;
        index_t best = -1;

        static index_t limit_id() { return no_id; }
        double node_bound(index_t node, double low) const {
            return cores_under[node] > 0 ? low : std::numeric_limits<double>::infinity();
        }
        double weigh(index_t r, double d2) const { return core[r] != 0 ? d2 : std::numeric_limits<double>::infinity(); }
        void offer(index_t r, double) {
            best = r;
            limit = -1.0;
        }
    };

    // Joins cell x with the cells after it within eps that hold core points.
    struct link_query {
        dbscan_run& run;
        kd_search<D>& search;
        kd_search<D>& inner;
        index_t x;

        static double root_bound(index_t) { return 0.0; }
        bool stays(index_t node, double bound) { return enters(node, bound); }
    bool enters(index_t node, double bound) {
            const kd_node& other = run.t_.nodes[static_cast<size_t>(node)];
            const kd_node& mine = run.t_.nodes[static_cast<size_t>(x)];
            if (!(bound <= run.r2_) || run.cores_under_[static_cast<size_t>(node)] == 0 ||
                other.first + other.count <= mine.first + mine.count)
                return false;
            if (run.cell_[static_cast<size_t>(node)] == 0) return true;
            run.link(inner, x, node);
            return false;
        }
        void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
            bound_a = search.box_gap(a, run.t_.low(x));
            bound_b = search.box_gap(b, run.t_.low(x));
        }
        static void scan(index_t, double) {}
    };

    // Joins the core points of cells x and y (y after x) that lie within eps.
    void link(kd_search<D>& search, index_t x, index_t y) {
        index_t* parent = parent_.data();
        const kd_node& a = t_.nodes[static_cast<size_t>(x)];
        const kd_node& b = t_.nodes[static_cast<size_t>(y)];
        const bool whole_x = cell_[static_cast<size_t>(x)] == 1;
        const bool whole_y = cell_[static_cast<size_t>(y)] == 1;
        if (whole_x && whole_y ? find_root(parent, first_core(x)) == find_root(parent, first_core(y))
                               : component_of(x) >= 0 && component_of(x) == component_of(y))
            return;
        if (box_box_max_distance<D>(t_.low(x), high(x), t_.low(y), high(y), t_.d) <= r2_) {
            // Every core point of one is within eps of every one of the other.
            const index_t to = first_core(y);
            for (index_t p = a.first; p < a.first + a.count; ++p)
                if (core_[static_cast<size_t>(p)]) {
                    join_to_least(parent, p, to);
                    if (whole_x) break;
                }
            if (!whole_y) {
                const index_t from = first_core(x);
                for (index_t q = b.first; q < b.first + b.count; ++q)
                    if (core_[static_cast<size_t>(q)]) join_to_least(parent, from, q);
            }
            return;
        }
        // The smaller side's core points look for one of the other's.
        const bool from_x = !whole_x || (whole_y && a.count <= b.count);
        const index_t from = from_x ? x : y, into = from_x ? y : x;
        const kd_node& side = t_.nodes[static_cast<size_t>(from)];
        const bool whole_from = cell_[static_cast<size_t>(from)] == 1;
        const bool whole_into = cell_[static_cast<size_t>(into)] == 1;
        for (index_t p = side.first; p < side.first + side.count; ++p) {
            if (!core_[static_cast<size_t>(p)] || !(search.box_distance(into, t_.point(p)) <= r2_)) continue;
            if (whole_into) {
                if (!whole_from && find_root(parent, p) == find_root(parent, first_core(into))) continue;
                const index_t q = core_near(search, into, t_.point(p));
                if (q < 0) continue;
                join_to_least(parent, p, q);
                if (whole_from) return;
                continue;
            }
            // Two buckets more than eps across: every pair.
            const kd_node& other = t_.nodes[static_cast<size_t>(into)];
            for (index_t q = other.first; q < other.first + other.count; ++q)
                if (core_[static_cast<size_t>(q)] && apart(p, q) && within(p, q)) join_to_least(parent, p, q);
        }
    }

    // Clusters numbered by their smallest core point; border points take
    // the cluster of their nearest core point within eps.
    dbscan_labels label() {
        index_t* parent = parent_.data();
        const index_t* ids = t_.ids.data();
        raw_array<index_t> smallest(size_);
        std::fill(smallest.begin(), smallest.end(), no_id);
        for (size_t p = 0; p < size_; ++p) {
            if (!core_[p]) continue;
            const index_t r = find_root(parent, static_cast<index_t>(p));
            parent[p] = r;
            smallest[static_cast<size_t>(r)] = std::min(smallest[static_cast<size_t>(r)], ids[p]);
        }
        std::vector<std::pair<index_t, index_t>> roots;  // (smallest core point, root)
        for (size_t p = 0; p < size_; ++p)
            if (core_[p] && parent[p] == static_cast<index_t>(p)) roots.emplace_back(smallest[p], static_cast<index_t>(p));
        std::sort(roots.begin(), roots.end());
        for (size_t c = 0; c < roots.size(); ++c) smallest[static_cast<size_t>(roots[c].second)] = static_cast<index_t>(c);
        dbscan_labels out;
        out.labels.resize(size_);
        out.core.resize(size_);
        parallel_for(size_, workers_, chunk_size, stop_, [&](int, size_t from, size_t to) {
            kd_search<D> search(t_, budget_, stop_);
            for (size_t p = from; p < to; ++p) {
                const auto i = static_cast<size_t>(ids[p]);
                out.core[i] = core_[p];
                index_t c = parent[p];
                if (c == unlisted)
                    c = marked_nearest(search, t_.point(static_cast<index_t>(p)), r2_, core_.data(), cores_under_.data());
                out.labels[i] = c < 0 ? -1 : smallest[static_cast<size_t>(parent[c])];
            }
        });
        return out;
    }

    kd_tree& t_;
    const double r2_;
    const index_t min_samples_;  // 1 with weights: counts then say core or not
    const double target_;
    const double* const weight_;
    const double* const node_weight_;
    const int workers_;
    interrupt& stop_;
    const size_t size_;
    work_budget budget_;
    raw_array<uint8_t> core_;
    raw_array<index_t> parent_;
    raw_array<index_t> cores_under_;
    raw_array<uint8_t> cell_;
};

}  // namespace

void check_eps(double eps) {
    if (!(eps >= 0.0) || !std::isfinite(eps)) throw std::invalid_argument("eps must be finite and at least 0");
}

dbscan_labels dbscan_points(const double* x, index_t n, int32_t d, double eps, index_t min_samples, int workers,
                            interrupt& stop) {
    check_eps(eps);
    return dbscan_within(x, n, d, eps * eps, min_samples, nullptr, workers, stop);
}

dbscan_labels dbscan_within(const double* x, index_t n, int32_t d, double r2, double min_samples, const double* weight,
                            int workers, interrupt& stop) {
    if (!(r2 >= 0.0)) throw std::invalid_argument("the squared radius must be at least 0");
    if (!(min_samples >= 1.0)) throw std::invalid_argument("min_samples must be at least 1");
    if (weight != nullptr) check_sample_weights(weight, n, 0.0, stop);
    check_coordinates(x, n, d, stop);
    kd_tree t = unsorted_points(x, n, d);
    work_budget budget;
    grow_tree(t, workers, budget, stop);
    transpose_buckets(t, stop);
    raw_array<double> placed, node_weight;
    if (weight != nullptr) {
        // Per position, and per node the sum under it, bottom up.
        placed.resize(static_cast<size_t>(n));
        for (size_t p = 0; p < placed.size(); ++p) placed[p] = weight[static_cast<size_t>(t.ids[p])];
        node_weight.resize(t.nodes.size());
        for (size_t k = t.nodes.size(); k-- > 0;) {
            const kd_node& node = t.nodes[k];
            if (node.right >= 0) {
                node_weight[k] = node_weight[k + 1] + node_weight[static_cast<size_t>(node.right)];
                continue;
            }
            double sum = 0.0;
            for (index_t p = node.first; p < node.first + node.count; ++p) sum += placed[static_cast<size_t>(p)];
            node_weight[k] = sum;
        }
    }
    return with_dimension(d, [&](auto dim) {
        return dbscan_run<decltype(dim)::value>(t, r2, min_samples, weight != nullptr ? placed.data() : nullptr,
                                                node_weight.data(), workers, stop)
            .run();
    });
}

dbscan_levels dbscan_levels_of(const double* x, index_t n, int32_t d, index_t min_samples, int workers,
                               interrupt& stop) {
    if (min_samples < 1 || min_samples > std::max<index_t>(n, 1))
        throw std::invalid_argument("min_samples must be between 1 and the number of points");
    check_coordinates(x, n, d, stop);
    dbscan_levels out;
    out.n = n;
    out.k = min_samples - 1;
    if (out.k > 0) {
        neighbour_lists lists = nearest_neighbours(x, n, d, out.k, workers, stop, true);
        out.neighbours = std::move(lists.indices);
        out.d2 = std::move(lists.distances);
    }
    spanning_tree tree = mutual_reachability_mst(x, n, d, min_samples, workers, stop, true);
    out.edges = std::move(tree.edges);
    out.weights = std::move(tree.lengths);
    return out;
}
