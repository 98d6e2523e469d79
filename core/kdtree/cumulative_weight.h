// SPDX-License-Identifier: MIT
// The nearest candidates of a point, in (value, id) order, up to the one
// at which their weights add up to a target: the weighted core distance of
// HDBSCAN* and what a weighted k-nearest search stops at. `weight_reached`
// holds them for any source of candidates (a row of distances, all pairs);
// `weight_search` is its result set for the kd-tree's point search. The
// vector the candidates are held in is the caller's scratch.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "kdtree/search.h"

// Candidates offered in any order; the limit is the first one, in (value,
// id) order, at which the running sum of the weights before it and its own
// reaches the target (infinity and no_id until then). The sum runs in that
// order whatever the order of the offers, so the limit depends on the
// candidates alone. Offers must come before the limit.
class weight_reached {
public:
    struct candidate {
        double value;
        index_t id;
        double weight;
        double sum;  // of the weights up to this one, in order
    };

    weight_reached(double target, std::vector<candidate>& held) : target_(target), held_(held) { held_.clear(); }

    double limit = std::numeric_limits<double>::infinity();
    index_t limit_id() const { return limit_id_; }

    // The limit; if the sum never reached the target (by rounding, when
    // the caller knows the weights reach it), the value of the last
    // candidate, which all of them were. Needs a candidate.
    double value() const { return limit_id_ != no_id ? limit : held_.back().value; }

    // O(candidates held): those of weight 0 stay until the limit passes them.
    void add(double value, index_t id, double weight) {
        std::size_t i = held_.size();
        held_.push_back(candidate{});
        while (i > 0 && before(value, id, held_[i - 1].value, held_[i - 1].id)) {
            held_[i] = held_[i - 1];
            --i;
        }
        held_[i] = candidate{value, id, weight, 0.0};
        double sum = i > 0 ? held_[i - 1].sum : 0.0;
        for (std::size_t j = i; j < held_.size(); ++j) {
            sum = sum + held_[j].weight;
            held_[j].sum = sum;
            if (sum >= target_) {
                held_.resize(j + 1);
                limit = held_[j].value;
                limit_id_ = held_[j].id;
                return;
            }
        }
    }

private:
    double target_;
    std::vector<candidate>& held_;
    index_t limit_id_ = no_id;
};

// The result set of kd_search::search_point: positions by (squared
// distance, id), weighed by `weight` per position.
struct weight_search {
    const index_t* ids;
    const double* weight;
    weight_reached& held;
    double limit = std::numeric_limits<double>::infinity();

    index_t limit_id() const { return held.limit_id(); }
    static double node_bound(index_t, double low) { return low; }
    static double weigh(index_t, double d2) { return d2; }
    void offer(index_t r, double d2) {
        held.add(d2, ids[r], weight[r]);
        limit = held.limit;
    }
};

// The squared distance from position p of the searched tree to the
// nearest positions (p itself included) whose weights, summed in
// (squared distance, id) order, reach `target` (weight_reached::value).
// `weight` per position; `held` is scratch.
template <int D>
double weighted_core(kd_search<D>& search, index_t p, const double* weight, double target,
                     std::vector<weight_reached::candidate>& held) {
    const kd_tree& t = search.tree();
    weight_reached reached(target, held);
    weight_search set{t.ids.data(), weight, reached};
    search.search_point(t.point(p), set);
    return reached.value();
}
