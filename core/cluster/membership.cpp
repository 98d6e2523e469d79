// SPDX-License-Identifier: MIT
// Membership vectors point by point. The merge height of a point's cluster
// p with a selected cluster c is the λ at which their branches of the
// condensed tree part, or the point's own λ where one lies below the
// other. Sorted by where they come in a preorder walk of the tree, the
// selected clusters under any cluster form one run, so a point's heights
// take one walk up from p, a run each: a selected cluster that parts from
// p's branch at ancestor A gets the λ at which A's children are born.
#include "cluster/membership.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <vector>

#include "kernels/distance.h"
#include "cluster/nearest_exemplars.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Points a worker takes at a time.
constexpr size_t chunk_size = 64;

class membership_run {
public:
    // The exemplars must come ascending by column (exemplar_of).
    membership_run(const membership_tree& tree)
        : t_(tree), count_(static_cast<size_t>(tree.clusters)), near_(tree) {
        // Preorder numbers: each cluster's run [enter, leave] holds its subtree's.
        std::vector<std::vector<index_t>> children(count_);
        for (size_t c = 1; c < count_; ++c) children[static_cast<size_t>(tree.parent[c])].push_back(static_cast<index_t>(c));
        enter_.resize(count_);
        leave_.resize(count_);
        std::vector<std::pair<index_t, size_t>> stack{{0, 0}};
        index_t clock = 0;
        enter_[0] = clock++;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            const auto& below = children[static_cast<size_t>(node)];
            if (next < below.size()) {
                const index_t child = below[next++];
                enter_[static_cast<size_t>(child)] = clock++;
                stack.emplace_back(child, 0);
                continue;
            }
            leave_[static_cast<size_t>(node)] = clock - 1;
            stack.pop_back();
        }
        // The columns in preorder.
        const auto columns = static_cast<size_t>(tree.selected);
        walk_order_.resize(columns);
        for (size_t j = 0; j < columns; ++j) walk_order_[j] = static_cast<index_t>(j);
        std::sort(walk_order_.begin(), walk_order_.end(),
                  [&](index_t a, index_t b) { return enter_of_column(a) < enter_of_column(b); });
        walk_enter_.resize(columns);
        for (size_t r = 0; r < columns; ++r) walk_enter_[r] = enter_of_column(walk_order_[r]);
        // Each cluster's run, and its column where it is selected.
        run_.resize(count_);
        for (size_t c = 0; c < count_; ++c) {
            const auto from = std::lower_bound(walk_enter_.begin(), walk_enter_.end(), enter_[c]);
            const auto to = std::upper_bound(from, walk_enter_.end(), leave_[c]);
            run_[c] = {static_cast<size_t>(from - walk_enter_.begin()), static_cast<size_t>(to - walk_enter_.begin())};
        }
        column_of_.assign(count_, -1);
        for (size_t j = 0; j < columns; ++j) column_of_[static_cast<size_t>(tree.selected_at[j])] = static_cast<index_t>(j);
    }

    // One point's heights as levels: level[c] of column c is 0 where the
    // point's branch and the column's do not part (the height is the point's
    // own λ), else i where they part at path[i] (the height is the birth of
    // path[i - 1]). Returns the number of levels.
    size_t levels(index_t p, std::vector<index_t>& path, std::vector<double>& split, index_t* level) const {
        path.clear();
        for (index_t a = p;; a = static_cast<index_t>(t_.parent[a])) {
            path.push_back(a);
            if (a == 0) break;
        }
        split.assign(path.size(), 0.0);
        // From the root down: the columns under path[i] but not under path[i - 1].
        for (size_t i = path.size(); i-- > 1;) {
            const index_t above = path[i], below = path[i - 1];
            split[i] = t_.birth[below];
            const auto l = static_cast<index_t>(i);
            fill(run_of(above).first, run_of(below).first, l, level);
            fill(run_of(below).second, run_of(above).second, l, level);
        }
        fill(run_of(p).first, run_of(p).second, 0, level);
        // A selected cluster above p (at most one: they are apart).
        for (size_t i = 1; i < path.size(); ++i) {
            const index_t column = column_of_[static_cast<size_t>(path[i])];
            if (column >= 0) level[column] = 0;
        }
        return path.size();
    }

    // The distance parts of two points (they may be one), unnormalised: the
    // inverse distance to each column's nearest exemplar, 0 distances at
    // DBL_MAX / columns.
    void distances(const double* q0, const double* q1, double* out0, double* out1) const {
        near_.least(q0, q1, out0, out1);
        invert(out0);
        invert(out1);
    }

private:
    // Squared distances to inverse distances.
    void invert(double* out) const {
        const auto columns = static_cast<size_t>(t_.selected);
        const double at_zero = DBL_MAX / static_cast<double>(columns);
        for (size_t c = 0; c < columns; ++c) {
            const double dist = metric_distance(t_.metric, out[c]);
            out[c] = dist != 0.0 ? 1.0 / dist : at_zero;
        }
    }

    index_t enter_of_column(index_t column) const { return enter_[static_cast<size_t>(t_.selected_at[column])]; }

    // The run of columns (positions in walk order) under cluster c.
    std::pair<size_t, size_t> run_of(index_t c) const { return run_[static_cast<size_t>(c)]; }

    void fill(size_t from, size_t to, index_t value, index_t* out) const {
        for (size_t r = from; r < to; ++r) out[walk_order_[r]] = value;
    }

    const membership_tree& t_;
    const size_t count_;
    std::vector<index_t> enter_, leave_;
    std::vector<index_t> walk_order_, walk_enter_;
    std::vector<std::pair<size_t, size_t>> run_;
    std::vector<index_t> column_of_;  // per cluster: its column, or -1
    nearest_exemplars near_;
};

// Per-thread scratch of one_vector.
struct vector_scratch {
    std::vector<index_t> path, level;
    std::vector<double> height, outlier, score;
    std::vector<char> used;
};

// The vector of point i, its distance part given, into out[0 .. columns).
// The distance part's normaliser and the outlier part's cancel in the
// final normalisation, and the outlier part takes one value a level, so
// its exponentials are taken once a level.
void one_vector(const membership_tree& t, const membership_run& run, const membership_points& points, size_t i,
                const double* dist, vector_scratch& s, double* out) {
    const auto columns = static_cast<size_t>(t.selected);
    const auto p = static_cast<index_t>(points.cluster[i]);
    const double own = points.lambda[i];
    s.level.resize(columns);
    const size_t levels = run.levels(p, s.path, s.height, s.level.data());
    s.height[0] = own;
    s.outlier.assign(s.height.begin(), s.height.end());
    if (!points.fitted) s.outlier[0] = points.lambda32[i];
    s.used.assign(levels, 0);
    for (size_t c = 0; c < columns; ++c) s.used[static_cast<size_t>(s.level[c])] = 1;
    // The outlier part: a softmax of per-cluster scores.
    const double leaf = t.leaf_max[p];
    s.score.resize(levels);
    double top = -INFINITY, high = -INFINITY;
    for (size_t l = 0; l < levels; ++l) {
        if (!s.used[l]) continue;
        if (points.fitted) {
            s.score[l] = std::exp(-((leaf + 1e-8) / s.outlier[l]));
        } else {
            const double gap = leaf - s.outlier[l];
            s.score[l] = leaf / (gap > 0.0 ? gap : 1e-8);
        }
        top = std::max(top, s.score[l]);
        high = std::max(high, s.height[l]);
    }
    for (size_t l = 0; l < levels; ++l) {
        if (!s.used[l]) continue;
        const double e = std::exp(s.score[l] - top);
        s.score[l] = points.fitted ? e : e * e;
    }
    // The product of the two parts, in four running sums.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t c = 0; c < columns; ++c) {
        const double near = points.fitted ? dist[c] : std::sqrt(dist[c]);
        out[c] = near * s.score[static_cast<size_t>(s.level[c])];
        sums[c % 4] += out[c];
    }
    const double total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    // The probability of being in some cluster, from the highest merge.
    size_t best = 0;
    while (s.height[static_cast<size_t>(s.level[best])] != high) ++best;
    const double leaf_best = t.leaf_max[t.selected_at[best]];
    const double prob = points.fitted ? high / std::max(leaf_best, own) : high / (std::max(own, leaf_best) + 1e-8);
    const double scale = prob / total;
    for (size_t c = 0; c < columns; ++c) out[c] *= scale;
}

}  // namespace

void membership_vectors(const membership_tree& tree, const membership_points& points, index_t top, int workers,
                        double* probs, int64_t* ids, interrupt& stop) {
    const auto columns = static_cast<size_t>(tree.selected);
    if (columns == 0) {
        if (top > 0) {
            std::fill(ids, ids + static_cast<size_t>(points.n) * static_cast<size_t>(top), int64_t{-1});
            std::fill(probs, probs + static_cast<size_t>(points.n) * static_cast<size_t>(top), 0.0);
        }
        return;
    }
    const membership_run run(tree);
    parallel_for(static_cast<size_t>(points.n), workers, chunk_size, stop, [&](int, size_t from, size_t to) {
        vector_scratch scratch;
        std::vector<index_t> order(columns);
        std::vector<double> dist(2 * columns), vector(columns);
        const auto dims = static_cast<size_t>(tree.d);
        for (size_t i = from; i < to; ++i) {
            if ((i - from) % 2 == 0)  // this point's and the next's distance parts
                run.distances(points.x + i * dims, points.x + std::min(i + 1, to - 1) * dims, dist.data(),
                              dist.data() + columns);
            const double* mine = dist.data() + ((i - from) % 2) * columns;
            if (top <= 0) {
                one_vector(tree, run, points, i, mine, scratch, probs + i * columns);
                continue;
            }
            one_vector(tree, run, points, i, mine, scratch, vector.data());
            const auto width = static_cast<size_t>(top);
            const size_t kept = std::min(width, columns);
            for (size_t c = 0; c < columns; ++c) order[c] = static_cast<index_t>(c);
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                              [&](index_t a, index_t b) { return vector[a] > vector[b] || (vector[a] == vector[b] && a < b); });
            for (size_t j = 0; j < width; ++j) {
                ids[i * width + j] = j < kept ? order[j] : -1;
                probs[i * width + j] = j < kept ? vector[static_cast<size_t>(order[j])] : 0.0;
            }
        }
    });
}
