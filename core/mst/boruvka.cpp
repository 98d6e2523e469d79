// SPDX-License-Identifier: MIT
#include "mst/boruvka.h"

#include <algorithm>
#include <cmath>
#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/distance.h"
#include "kernels/union_find.h"
#include "kdtree/cumulative_weight.h"
#include "kdtree/k_nearest.h"
#include "kdtree/nearest_foreign.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Positions (or nodes) a worker takes at a time.
constexpr size_t chunk_size = 1024;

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

void lower_to(uint64_t* slot, double v) {
    const uint64_t want = bits_of(v);
    uint64_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (want < seen && !__atomic_compare_exchange_n(slot, &seen, want, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Runs body(from, to) over the positions 0 .. m in chunks shared out to
// `workers` threads, polling `stop` between chunks.
template <typename Body>
void for_chunks(index_t m, int workers, interrupt& stop, const Body& body) {
    parallel_for(static_cast<size_t>(m), workers, chunk_size, stop, [&](int, size_t from, size_t to) {
        body(static_cast<index_t>(from), static_cast<index_t>(to));
    });
}

// Every position first gets its nearest positions (tuning::neighbours), once. In a
// round its nearest position in another component is the first of those
// not in its own component: components only grow, so a cursor into the list
// moves forward only. A position whose list is used up searches the tree,
// unless `reach`, a lower bound of its distance to any other component
// (its last neighbour's, or the bound of a search that found nothing),
// exceeds the best edge its component has so far. Found neighbours (`next`,
// at squared distance `reach`) stay valid while they stay foreign.
//
// With min_samples > 1 the weights are mutual-reachability ones,
// max(d2, core[p], core[r]), core[p] the squared distance to p's
// (min_samples - 1)-th nearest other position, read off the lists, which
// then reach past it; or with cores given, the same with those, over lists
// of the usual length; or with weights, cores found from the lists (a
// search where a list falls short), over lists long enough for most
// positions' weights to reach the target. The lists no longer come in weight order: a round
// takes the least weight among a list's foreign entries when it comes
// before what any unlisted position can weigh, max(core[p], the last
// entry's d2), and searches otherwise. The least foreign edge stays valid
// while it stays foreign, as before.
constexpr index_t longest_weighed_list = 128;

index_t weighed_length(const kd_tree& t, const core_source& cores, index_t least) {
    double total = 0.0;
    for (index_t p = 0; p < t.m; ++p) total += cores.weight[p];
    const double mean = total / t.m;
    const double reach = mean > 0.0 ? std::ceil(cores.target / mean) + 1.0 : longest_weighed_list;
    return static_cast<index_t>(std::min<double>(std::max<double>(reach, least), longest_weighed_list));
}

template <int D>
class boruvka_rounds {
public:
    boruvka_rounds(kd_tree& t, index_t min_samples, const core_source* cores, const neighbour_lists_view* lists,
                   int workers, work_budget& budget, interrupt& stop)
        : t_(t), workers_(workers), budget_(budget), stop_(stop), m_(t.m), size_(static_cast<size_t>(t.m)),
          k_(boruvka_list_length(t, min_samples, cores)), alone_(tuning_for(t.d).alone),
          min_samples_(min_samples), given_(cores), mutual_(cores != nullptr || min_samples > 1),
          listed_(lists != nullptr), parent_(size_), comp_(size_), next_(size_), pick_(size_),
          list_(listed_ ? 0 : size_ * static_cast<size_t>(k_)), cursor_(size_), reach_(size_), bound_(size_),
          roots_(size_) {
        lists_ = listed_ ? lists->at : list_.data();
        stride_ = listed_ ? static_cast<size_t>(lists->stride) : static_cast<size_t>(k_);
        assert(!listed_ || lists->stride >= k_);
        // Nodes may hold the components of an earlier run over this tree.
        for (kd_node& node : t_.nodes) node.comp = -1;
        for (index_t p = 0; p < m_; ++p) {
            const auto at = static_cast<size_t>(p);
            parent_[at] = p;
            comp_[at] = p;
            next_[at] = -1;
            cursor_[at] = 0;
            roots_[at] = p;
        }
    }

    // The m - 1 edges between positions.
    raw_array<position_edge> run() {
        if (!listed_) list_neighbours();
        if (mutual_) find_cores();
        edges_.reserve(size_ - 1);
        for (;;) {
            for (const index_t c : roots_) {
                bound_[static_cast<size_t>(c)] = unbounded;
                pick_[static_cast<size_t>(c)] = -1;
            }
            if (mutual_) take_listed_mutual();
            else take_listed();
            search_where_used_up();
            stop_.poll();
            join_picked();
            if (edges_.size() + 1 == size_) break;
            relabel();
        }
        return std::move(edges_);
    }

private:
    static constexpr uint64_t unbounded = 0x7ff0000000000000ULL;  // the bits of +infinity

    // Each position's squared core distance, given, found or from its list,
    // and per node the least one under it.
    void find_cores() {
        core_.resize(size_);
        if (given_ != nullptr && given_->weight != nullptr) find_weighed_cores();
        else for_chunks(m_, workers_, stop_, [&](index_t from, index_t to) {
            for (index_t p = from; p < to; ++p)
                core_[static_cast<size_t>(p)] = given_ != nullptr ? given_->core2[p] : squared(p, lists_[static_cast<size_t>(p) * stride_ + static_cast<size_t>(min_samples_ - 2)]);
        });
        node_core_.resize(t_.nodes.size());
        for (size_t i = t_.nodes.size(); i-- > 0;) {
            const kd_node& node = t_.nodes[i];
            if (node.right < 0) {
                double least = core_[static_cast<size_t>(node.first)];
                for (index_t p = node.first + 1; p < node.first + node.count; ++p) least = std::min(least, core_[static_cast<size_t>(p)]);
                node_core_[i] = least;
            } else {
                node_core_[i] = std::min(node_core_[i + 1], node_core_[static_cast<size_t>(node.right)]);
            }
        }
    }

    // Chunks of nodes; each bucket among them searches for its points.
    void list_neighbours() {
        for_chunks(static_cast<index_t>(t_.nodes.size()), workers_, stop_, [&](index_t from, index_t to) {
            kd_search<D> search(t_, budget_, stop_);
            std::vector<double> scratch;
            for (index_t i = from; i < to; ++i)
                if (t_.nodes[static_cast<size_t>(i)].right < 0) list_nearest(search, i, k_, alone_, list_.data(), scratch);
        });
    }

    double squared(index_t a, index_t b) const { return squared_distance<D>(t_.point(a), t_.point(b), t_.d); }

    void find_weighed_cores() {
        for_chunks(m_, workers_, stop_, [&](index_t from, index_t to) {
            kd_search<D> search(t_, budget_, stop_);
            std::vector<weight_reached::candidate> held;
            for (index_t p = from; p < to; ++p) {
                core_[static_cast<size_t>(p)] = weighed_core(search, p, held);
                given_->found[p] = core_[static_cast<size_t>(p)];
            }
        });
    }

    // p's weighted core: the running sum of the weights along its list, p
    // itself in its (0, id) place, as weight_reached sums them; a search
    // when the list falls short.
    double weighed_core(kd_search<D>& search, index_t p, std::vector<weight_reached::candidate>& held) const {
        const double* weight = given_->weight;
        const double target = given_->target;
        const index_t* ids = t_.ids.data();
        const index_t* mine = lists_ + static_cast<size_t>(p) * stride_;
        double sum = 0.0;
        bool own = false;
        for (index_t i = 0; i < k_; ++i) {
            const index_t r = mine[i];
            const double d2 = squared(p, r);
            if (!own && before(0.0, ids[p], d2, ids[r])) {
                own = true;
                sum = sum + weight[p];
                if (sum >= target) return 0.0;
            }
            sum = sum + weight[r];
            if (sum >= target) return d2;
        }
        if (!own) {
            sum = sum + weight[p];
            if (sum >= target) return 0.0;
        }
        return weighted_core(search, p, weight, target, held);
    }

    // Whether the edge of p comes before that of r.
    bool less(index_t p, index_t r) const {
        const double dp = reach_[static_cast<size_t>(p)];
        const double dr = reach_[static_cast<size_t>(r)];
        if (dp != dr) return dp < dr;
        const index_t* ids = t_.ids.data();
        return edge_before(edge_of(dp, ids[p], ids[next_[static_cast<size_t>(p)]]),
                           edge_of(dr, ids[r], ids[next_[static_cast<size_t>(r)]]));
    }

    // Each position with a neighbour offers its edge to its component; the
    // least one stays. The slot is read only after the edge it names is
    // written.
    void offer(index_t p) {
        index_t* slot = &pick_[static_cast<size_t>(comp_[static_cast<size_t>(p)])];
        index_t chosen = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        while (chosen < 0 || less(p, chosen))
            if (__atomic_compare_exchange_n(slot, &chosen, p, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }

    // Offers p's found neighbour again if it is still in another component;
    // otherwise forgets it.
    bool offer_still_foreign(index_t p) {
        const auto at = static_cast<size_t>(p);
        const index_t c = comp_[at];
        const index_t r = next_[at];
        if (r >= 0 && comp_[static_cast<size_t>(r)] != c) {
            lower_to(&bound_[static_cast<size_t>(c)], reach_[at]);
            offer(p);
            return true;
        }
        next_[at] = -1;
        return false;
    }

    // Valid neighbours, and the next ones from the lists.
    void take_listed() {
        for_chunks(m_, workers_, stop_, [&](index_t from, index_t to) {
            for (index_t p = from; p < to; ++p) {
                const auto at = static_cast<size_t>(p);
                const index_t c = comp_[at];
                if (offer_still_foreign(p)) continue;
                const index_t* mine = lists_ + at * stride_;
                index_t i = cursor_[at];
                while (i < k_ && comp_[static_cast<size_t>(mine[i])] == c) ++i;
                if (i < k_) {
                    next_[at] = mine[i];
                    reach_[at] = squared(p, mine[i]);
                    lower_to(&bound_[static_cast<size_t>(c)], reach_[at]);
                    offer(p);
                } else if (cursor_[at] < k_) {
                    reach_[at] = squared(p, mine[k_ - 1]);
                }
                cursor_[at] = i;
            }
        });
    }

    // take_listed under mutual reachability; cursor_ is k_ once a list
    // holds no foreign entry (for good: components only grow).
    void take_listed_mutual() {
        for_chunks(m_, workers_, stop_, [&](index_t from, index_t to) {
            const index_t* ids = t_.ids.data();
            for (index_t p = from; p < to; ++p) {
                const auto at = static_cast<size_t>(p);
                const index_t c = comp_[at];
                if (offer_still_foreign(p)) continue;
                if (cursor_[at] == k_) continue;
                const index_t* mine = lists_ + at * stride_;
                const double own = core_[at];
                index_t best = -1;
                double weight = 0.0;
                for (index_t i = 0; i < k_; ++i) {
                    const index_t q = mine[i];
                    if (comp_[static_cast<size_t>(q)] == c) continue;
                    const double w = std::max(std::max(squared(p, q), own), core_[static_cast<size_t>(q)]);
                    if (best < 0 || before(w, ids[q], weight, ids[best])) {
                        best = q;
                        weight = w;
                    }
                }
                // An unlisted position r comes after the last listed one by
                // (d2, id): r weighs at least beyond. When the list holds p's
                // core (always, unless the cores are given), r weighs exactly
                // beyond only at the last one's d2 and with a larger id;
                // otherwise at p's core, with any id.
                const index_t last = mine[k_ - 1];
                const double reach = squared(p, last);
                const double beyond = std::max(own, reach);
                if (best < 0) cursor_[at] = static_cast<index_t>(k_);
                if (best < 0 || !(weight < beyond || (weight == beyond && own <= reach && ids[best] <= ids[last]))) {
                    reach_[at] = beyond;  // what a search may find
                    continue;
                }
                next_[at] = best;
                reach_[at] = weight;
                lower_to(&bound_[static_cast<size_t>(c)], weight);
                offer(p);
            }
        });
    }

    // Searches where the lists are used up.
    void search_where_used_up() {
        for_chunks(m_, workers_, stop_, [&](index_t from, index_t to) {
            kd_search<D> search(t_, budget_, stop_);
            for (index_t p = from; p < to; ++p) {
                const auto at = static_cast<size_t>(p);
                if (next_[at] >= 0 || repeats_previous(p)) continue;
                uint64_t* best = &bound_[static_cast<size_t>(comp_[at])];
                const double limit = double_of(__atomic_load_n(best, __ATOMIC_RELAXED));
                if (reach_[at] > limit) continue;
                double d2 = 0.0;
                const index_t r = mutual_
                                      ? foreign_mutual(search, comp_.data(), p, limit, core_.data(), node_core_.data(), d2)
                                      : foreign_nearest(search, comp_.data(), p, limit, d2);
                reach_[at] = d2;
                if (r >= 0) {
                    next_[at] = r;
                    lower_to(best, d2);
                    offer(p);
                }
            }
        });
    }

    // Whether p's point equals that of the position before it, in the same
    // component: that one has the same candidates at the same distances and
    // a smaller id (a bucket ascends by id), so its edge comes first.
    bool repeats_previous(index_t p) const {
        if (p == 0 || comp_[static_cast<size_t>(p)] != comp_[static_cast<size_t>(p - 1)]) return false;
        const double* x = t_.point(p);
        const double* y = t_.point(p - 1);
        for (index_t j = 0; j < (D > 0 ? D : t_.d); ++j)
            if (x[j] != y[j]) return false;
        return true;
    }

    void join_picked() {
        for (const index_t c : roots_) {
            const index_t p = pick_[static_cast<size_t>(c)];
            assert(p >= 0);
            const index_t r = next_[static_cast<size_t>(p)];
            const index_t a = find_root(parent_.data(), p);
            const index_t b = find_root(parent_.data(), r);
            if (a == b) continue;  // the same edge, picked from both ends
            parent_[static_cast<size_t>(a)] = b;
            edges_.push_back(position_edge{reach_[static_cast<size_t>(p)], p, r});
        }
    }

    // Old roots to new ones, through `pick`; then every position's and
    // every node's component.
    void relabel() {
        size_t kept = 0;
        for (const index_t c : roots_) {
            pick_[static_cast<size_t>(c)] = find_root(parent_.data(), c);
            if (parent_[static_cast<size_t>(c)] == c) roots_[kept++] = c;
        }
        roots_.resize(kept);
        for_chunks(m_, workers_, stop_, [&](index_t from, index_t to) {
            for (index_t p = from; p < to; ++p)
                comp_[static_cast<size_t>(p)] = pick_[static_cast<size_t>(comp_[static_cast<size_t>(p)])];
        });
        for (size_t i = t_.nodes.size(); i-- > 0;) {
            kd_node& node = t_.nodes[i];
            if (node.right < 0) {
                index_t c = comp_[static_cast<size_t>(node.first)];
                for (index_t p = node.first + 1; p < node.first + node.count && c >= 0; ++p)
                    if (comp_[static_cast<size_t>(p)] != c) c = -1;
                node.comp = c;
            } else {
                const index_t c = t_.nodes[i + 1].comp;
                node.comp = c == t_.nodes[static_cast<size_t>(node.right)].comp ? c : -1;
            }
        }
    }

    kd_tree& t_;
    const int workers_;
    work_budget& budget_;
    interrupt& stop_;
    const index_t m_;
    const size_t size_;
    const index_t k_;
    const bool alone_;
    const index_t min_samples_;
    const core_source* const given_;  // or null
    const bool mutual_;
    const bool listed_;  // the lists given
    raw_array<index_t> parent_, comp_, next_, pick_, list_;
    const index_t* lists_;  // the first k_ of stride_ entries per position
    size_t stride_;
    raw_array<index_t> cursor_;
    raw_array<double> reach_;
    raw_array<double> core_, node_core_;  // when mutual_: per position, per node
    raw_array<uint64_t> bound_;  // per component root: its best edge so far
    std::vector<index_t> roots_;  // of the components, ascending
    raw_array<position_edge> edges_;
};

}  // namespace

// With core distances the lists reach two entries past the core's, so
// that a listed edge at p's own core weight usually comes before any
// unlisted one.
// With weights, one entry past the positions that weigh the target on
// average, up to a limit; a position whose list falls short searches for
// its core.
index_t boruvka_list_length(const kd_tree& t, index_t min_samples, const core_source* cores) {
    const index_t least = tuning_for(t.d).neighbours;
    index_t want = min_samples > 1 ? std::max(least, min_samples + 1) : least;
    if (cores != nullptr) want = cores->weight != nullptr ? weighed_length(t, *cores, least) : least;
    return std::min<index_t>(want, t.m - 1);
}

raw_array<position_edge> boruvka(kd_tree& t, int workers, work_budget& budget, interrupt& stop, index_t min_samples,
                                 const core_source* cores, const neighbour_lists_view* lists) {
    return with_dimension(t.d, [&](auto dim) {
        return boruvka_rounds<decltype(dim)::value>(t, min_samples, cores, lists, workers, budget, stop).run();
    });
}

void list_all_nearest(kd_tree& t, index_t k, int workers, work_budget& budget, interrupt& stop, index_t* lists) {
    with_dimension(t.d, [&](auto dim) {
        constexpr int D = decltype(dim)::value;
        const bool alone = tuning_for(t.d).alone;
        for_chunks(static_cast<index_t>(t.nodes.size()), workers, stop, [&](index_t from, index_t to) {
            kd_search<D> search(t, budget, stop);
            std::vector<double> scratch;
            for (index_t i = from; i < to; ++i)
                if (t.nodes[static_cast<size_t>(i)].right < 0) list_nearest(search, i, k, alone, lists, scratch);
        });
        return 0;
    });
}
