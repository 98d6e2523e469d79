// SPDX-License-Identifier: MIT
// The OPTICS ordering as Prim's algorithm over offers. Every processed
// point with a finite core distance keeps one offer in a heap: its least
// candidate among the unprocessed points, by (reachability it gives, index).
// That is the unprocessed point of least index within its core distance,
// whose reachability is the core distance itself, or else its nearest
// unprocessed point within max_eps. The least offer by (reachability,
// index, when the offering point was processed) is the next point and its
// predecessor. An offer whose point was taken meanwhile is made again when
// it comes up; it can only have grown. The kd-tree counts, per node, the
// unprocessed points under it and the least index among them, so that the
// searches pass over what is done.
#include "cluster/optics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <queue>
#include <stdexcept>
#include <vector>

#include "kdtree/nearest_foreign.h"
#include "kernels/checks.h"
#include "kernels/dispatch.h"
#include "neighbours/knn.h"

namespace {

using std::size_t;

constexpr double infinity = std::numeric_limits<double>::infinity();

struct offer {
    double reach2;  // the squared reachability it gives
    index_t id;     // the index of the point offered
    index_t rank;   // when the offering point was processed
    index_t from;   // the positions of the offering point and of the point offered
    index_t to;
};

struct comes_later {
    bool operator()(const offer& a, const offer& b) const {
        if (a.reach2 != b.reach2) return a.reach2 > b.reach2;
        if (a.id != b.id) return a.id > b.id;
        return a.rank > b.rank;
    }
};

template <int D>
class optics_run {
public:
    optics_run(kd_tree& t, const raw_array<double>& core2, double max2, interrupt& stop)
        : t_(t), core2_(core2), max2_(max2), stop_(stop), size_(static_cast<size_t>(t.m)), search_(t, budget_, stop),
          open_(size_), rank_(size_), left_(t.nodes.size()), least_(t.nodes.size()), position_(size_) {
        for (size_t p = 0; p < size_; ++p) {
            open_[p] = 1;
            position_[static_cast<size_t>(t.ids[p])] = static_cast<index_t>(p);
        }
        for (size_t k = 0; k < t.nodes.size(); ++k) {
            left_[k] = t.nodes[k].count;
            least_[k] = t.least[k];
        }
    }

    optics_order run() {
        optics_order out;
        out.ordering.resize(size_);
        out.reachability.resize(size_);
        out.predecessor.resize(size_);
        std::priority_queue<offer, std::vector<offer>, comes_later> offers;
        index_t unreached = 0;  // no index below it is unprocessed
        poll_counter polls;
        for (size_t step = 0; step < size_; ++step) {
            polls.add(stop_, 64);
            while (!offers.empty() && !open_[static_cast<size_t>(offers.top().to)]) {
                const index_t from = offers.top().from;
                offers.pop();
                make_offer(from, offers);
            }
            index_t p;
            index_t from = -1;
            double reach2 = infinity;
            if (offers.empty()) {
                while (!open_[static_cast<size_t>(position_[static_cast<size_t>(unreached)])]) ++unreached;
                p = position_[static_cast<size_t>(unreached)];
            } else {
                const offer best = offers.top();
                offers.pop();
                p = best.to;
                from = best.from;
                reach2 = best.reach2;
            }
            close(p);
            rank_[static_cast<size_t>(p)] = static_cast<index_t>(step);
            const auto i = static_cast<size_t>(t_.ids[static_cast<size_t>(p)]);
            out.ordering[step] = static_cast<int64_t>(i);
            out.reachability[i] = std::sqrt(reach2);
            out.predecessor[i] = from < 0 ? -1 : t_.ids[static_cast<size_t>(from)];
            if (from >= 0) make_offer(from, offers);
            make_offer(p, offers);
        }
        return out;
    }

private:
    using heap = std::priority_queue<offer, std::vector<offer>, comes_later>;

    // The unprocessed position of least index within r2 of q, or -1.
    struct least_open {
        optics_run& run;
        const double* q;
        double r2;
        index_t best = -1;
        index_t best_id = no_id;

        static double root_bound(index_t) { return 0.0; }
        bool stays(index_t node, double bound) const { return enters(node, bound); }
        bool enters(index_t node, double bound) const {
            return bound <= r2 && run.least_[static_cast<size_t>(node)] < best_id;
        }
        void bounds(index_t a, index_t b, double& bound_a, double& bound_b) const {
            bound_a = run.search_.box_distance(a, q);
            bound_b = run.search_.box_distance(b, q);
        }
        // Ids ascend within a bucket: its first open point within r2 is its least.
        void scan(index_t node, double) {
            const kd_node& bucket = run.t_.nodes[static_cast<size_t>(node)];
            const index_t* ids = run.t_.ids.data();
            run.search_.charge(bucket.count);
            if (bucket.count <= plain_bucket) {
                double near[plain_bucket];
                for (std::uint32_t mask = run.search_.bucket_distances(q, bucket, r2, near); mask != 0; mask &= mask - 1) {
                    const index_t r = bucket.first + kd_search<D>::lowest_bit(mask);
                    if (!run.open_[static_cast<size_t>(r)]) continue;
                    if (ids[r] < best_id) {
                        best = r;
                        best_id = ids[r];
                    }
                    return;
                }
                return;
            }
            if (!(run.search_.squared(q, run.t_.point(bucket.first)) <= r2)) return;
            for (index_t r = bucket.first; r < bucket.first + bucket.count; ++r)
                if (run.open_[static_cast<size_t>(r)]) {
                    if (ids[r] < best_id) {
                        best = r;
                        best_id = ids[r];
                    }
                    return;
                }
        }
    };

    // Processed p's least candidate into the heap, if it has a finite core
    // distance and any unprocessed point lies within max_eps of it.
    void make_offer(index_t p, heap& offers) {
        const double core2 = core2_[static_cast<size_t>(p)];
        if (!(core2 <= max2_)) return;
        const double* x = t_.point(p);
        const index_t rank = rank_[static_cast<size_t>(p)];
        least_open within{*this, x, core2};
        search_.walk(within);
        if (within.best >= 0) {
            offers.push(offer{core2, within.best_id, rank, p, within.best});
            return;
        }
        const index_t r = marked_nearest(search_, x, max2_, open_.data(), left_.data());
        if (r < 0) return;
        offers.push(offer{squared_distance<D>(t_.point(r), x, t_.d), t_.ids[static_cast<size_t>(r)], rank, p, r});
    }

    // Marks position p processed: the counts and least indices on its path.
    void close(index_t p) {
        open_[static_cast<size_t>(p)] = 0;
        path_.clear();
        index_t k = 0;
        for (;;) {
            --left_[static_cast<size_t>(k)];
            const kd_node& node = t_.nodes[static_cast<size_t>(k)];
            if (node.right < 0) break;
            path_.push_back(k);
            const kd_node& left = t_.nodes[static_cast<size_t>(k + 1)];
            k = p < left.first + left.count ? k + 1 : node.right;
        }
        const kd_node& bucket = t_.nodes[static_cast<size_t>(k)];
        index_t least = no_id;
        for (index_t r = bucket.first; r < bucket.first + bucket.count && least == no_id; ++r)
            if (open_[static_cast<size_t>(r)]) least = t_.ids[static_cast<size_t>(r)];
        least_[static_cast<size_t>(k)] = least;
        for (size_t i = path_.size(); i-- > 0;) {
            const index_t up = path_[i];
            least_[static_cast<size_t>(up)] = std::min(least_[static_cast<size_t>(up + 1)],
                                                       least_[static_cast<size_t>(t_.nodes[static_cast<size_t>(up)].right)]);
        }
    }

    kd_tree& t_;
    const raw_array<double>& core2_;  // by position
    const double max2_;
    interrupt& stop_;
    const size_t size_;
    work_budget budget_;
    kd_search<D> search_;
    raw_array<uint8_t> open_;      // per position
    raw_array<index_t> rank_;      // per position, once processed
    raw_array<index_t> left_;      // per node: unprocessed positions under it
    raw_array<index_t> least_;     // per node: the least index among them
    raw_array<index_t> position_;  // per index
    std::vector<index_t> path_;
};

}  // namespace

optics_order optics_points(const double* x, index_t n, int32_t d, index_t min_samples, double max_eps, int workers,
                           interrupt& stop) {
    if (min_samples < 1 || min_samples > n) throw std::invalid_argument("min_samples must be between 1 and the number of points");
    if (!(max_eps >= 0.0)) throw std::invalid_argument("max_eps must be at least 0");
    check_coordinates(x, n, d, stop);
    const double max2 = max_eps * max_eps;
    optics_order out;
    out.core_distances.resize(static_cast<size_t>(n));
    raw_array<double> core2(static_cast<size_t>(n));  // by index, then by position
    if (min_samples > 1) {
        const neighbour_lists lists = nearest_neighbours(x, n, d, min_samples - 1, workers, stop, true);
        const auto k = static_cast<size_t>(min_samples - 1);
        for (size_t i = 0; i < core2.size(); ++i) core2[i] = lists.distances[i * k + k - 1];
    } else {
        std::fill(core2.begin(), core2.end(), 0.0);
    }
    for (size_t i = 0; i < core2.size(); ++i) {
        if (!(core2[i] <= max2)) core2[i] = infinity;
        out.core_distances[i] = std::sqrt(core2[i]);
    }
    kd_tree t = unsorted_points(x, n, d);
    work_budget budget;
    grow_tree(t, workers, budget, stop);
    transpose_buckets(t, stop);
    raw_array<double> by_position(static_cast<size_t>(n));
    for (size_t p = 0; p < by_position.size(); ++p) by_position[p] = core2[static_cast<size_t>(t.ids[p])];
    optics_order order = with_dimension(d, [&](auto dim) {
        return optics_run<decltype(dim)::value>(t, by_position, max2, stop).run();
    });
    order.core_distances = std::move(out.core_distances);
    return order;
}
