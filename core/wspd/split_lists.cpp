// SPDX-License-Identifier: MIT
// The builder's rounds on sorted lists (see split_builder.h): for sets whose
// cuts peel off little at a time.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/radix_sort.h"
#include "wspd/split_builder.h"

namespace split_build {

// Each round's box comes from the lists' ends, and peeled points are only unlinked. Nothing moves
// until deal_out, so the positions lo + rest - k that a round records are where its points will
// land later.
void builder::peel_on_lists(index_t lo, index_t count, index_t half, index_t node, bool presorted, workspace& ws) {
    open_lists(lo, count, presorted, ws);
    sorted_lists& lists = ws.lists;
    // group[u]: 0 while u remains, else the round that peeled it.
    ws.group.resize(lists.m);
    std::fill(ws.group.begin(), ws.group.end(), 0);
    ws.peeled.clear();
    // Inactive dimensions keep the whole point set's bounds; only the active ones are read back
    // from the lists each round.
    std::vector<double> box(constant_box_);
    index_t rest = count;
    while (rest > half) {
        for (size_t a = 0; a < active_dims_.size(); ++a) {
            box[at(active_dims_[a])] = list_value(lists, lo, a, lists.head[a]);
            box[dims_ + at(active_dims_[a])] = list_value(lists, lo, a, lists.tail[a]);
        }
        make_node(node, lo, rest, box.data());
        int32_t dim = 0;
        double mid = 0.0;
        choose_cut(box.data(), &dim, &mid);
        // A longest side in a dimension where no two points differ has width zero, so every point
        // of the set is the same.
        const int32_t list = active_index_[at(dim)];
        if (list < 0) throw coincident_points();
        bool low_end = false;
        const index_t k = count_on_list(lists, lo, at(list), mid, rest, &low_end);
        // Rounds are numbered from 1, so that group 0 keeps meaning "still remaining".
        unlink_peeled(ws, at(list), k, low_end, static_cast<index_t>(ws.peeled.size() + 1));
        const index_t right = link_round(node, rest, k);
        // The peeled set takes the top of what remains. For example, with count 10 and half 5,
        // peeling 2, then 1, then 2 gives sets at lo + 8, lo + 7 and lo + 5, leaving 5 at lo.
        ws.peeled.push_back(peeled_set{lo + rest - k, k, right});
        rest -= k;
        node += 1;
        ws.polls.add(stop_, k);
    }
    deal_out(lo, ws);
    // Every new set is presorted, so the box pushed with it is never read; its call reads the box
    // from sorted_ instead.
    for (const peeled_set& set : ws.peeled) push(ws, build_task{set.lo, set.count, set.node, true}, box.data());
    push(ws, build_task{lo, rest, node, true}, box.data());
}

void builder::open_lists(index_t lo, index_t count, bool presorted, workspace& ws) {
    sorted_lists& lists = ws.lists;
    const size_t m = at(count);
    const size_t active = active_dims_.size();
    lists.m = m;
    lists.point_at.resize(active * m);
    // sorted_ holds absolute positions, and subtracting lo turns them into the set's point numbers
    // u.
    if (presorted) {
        for (size_t a = 0; a < active; ++a)
            for (size_t q = 0; q < m; ++q)
                lists.point_at[a * m + q] = sorted(active_dims_[a], lo + static_cast<index_t>(q)) - lo;
    } else {
        for (size_t a = 0; a < active; ++a) {
            ws.keyed.resize(m);
            for (size_t u = 0; u < m; ++u)
                ws.keyed[u] = keyed_point{double_order_key(xs(lo + static_cast<index_t>(u), active_dims_[a])),
                                          static_cast<index_t>(u)};
            // The keys stand in for the coordinates, so the sorted keys give list a in ascending
            // coordinate order.
            radix_sort(ws.keyed, ws.keyed_spare, [](const keyed_point& p) { return p.key; }, stop_);
            for (size_t q = 0; q < m; ++q) lists.point_at[a * m + q] = ws.keyed[q].u;
        }
    }
    lists.place_of.resize(active * m);
    lists.next.resize(active * m);
    lists.prev.resize(active * m);
    lists.head.assign(active, 0);
    lists.tail.assign(active, count - 1);
    for (size_t a = 0; a < active; ++a) {
        for (size_t q = 0; q < m; ++q) {
            // place_of is the inverse of point_at. unlink_peeled needs it to find a point's place
            // in every other list.
            lists.place_of[a * m + at(lists.point_at[a * m + q])] = static_cast<index_t>(q);
            lists.next[a * m + q] = q + 1 < m ? static_cast<index_t>(q + 1) : -1;
            lists.prev[a * m + q] = static_cast<index_t>(q) - 1;
        }
    }
}

index_t builder::count_on_list(const sorted_lists& lists, index_t lo, size_t a, double mid, index_t rest, bool* low_end) {
    const size_t base = a * lists.m;
    index_t low = lists.head[a];
    index_t high = lists.tail[a];
    index_t k = 0;
    *low_end = false;
    // Both ends step inward in lockstep, so a round costs about twice the points it peels,
    // whatever the set's size. For example, with values 1, 2, 3, 9 and mid 5, the second step
    // finds 3 below mid and peels the high end with k = 1.
    for (;;) {
        // The low end is tested first, so when both walks pass mid on the same step, the low end
        // wins, as choose_side's L <= H does.
        if (list_value(lists, lo, a, low) > mid) {
            *low_end = true;
            break;
        }
        if (mid > list_value(lists, lo, a, high)) break;
        ++k;
        low = lists.next[base + at(low)];
        high = lists.prev[base + at(high)];
        if (low < 0 || high < 0) throw coincident_points();
    }
    // A k of 0 or of all that remain would leave one side empty; that only happens when the points
    // coincide.
    if (k < 1 || k >= rest) throw coincident_points();
    return k;
}

void builder::unlink_peeled(workspace& ws, size_t a, index_t k, bool low_end, index_t round) {
    sorted_lists& lists = ws.lists;
    const size_t m = lists.m;
    index_t q = low_end ? lists.head[a] : lists.tail[a];
    for (index_t j = 0; j < k; ++j) {
        const index_t u = lists.point_at[a * m + at(q)];
        q = low_end ? lists.next[a * m + at(q)] : lists.prev[a * m + at(q)];
        ws.group[at(u)] = round;
        // The point leaves every list, not just list a, so each list's ends stay the remaining
        // points' bounds. The point's own links are left as they are, since nothing walks to it
        // again.
        for (size_t t = 0; t < active_dims_.size(); ++t) {
            const size_t base = t * m;
            const index_t x = lists.place_of[base + at(u)];
            const index_t before = lists.prev[base + at(x)];
            const index_t after = lists.next[base + at(x)];
            if (before >= 0) lists.next[base + at(before)] = after;
            else lists.head[t] = after;
            if (after >= 0) lists.prev[base + at(after)] = before;
            else lists.tail[t] = before;
        }
    }
}

void builder::deal_out(index_t lo, workspace& ws) {
    const sorted_lists& lists = ws.lists;
    const size_t m = lists.m;
    std::vector<index_t> cursor(ws.peeled.size() + 1);
    auto restart = [&] {
        cursor[0] = lo;
        for (size_t i = 0; i < ws.peeled.size(); ++i) cursor[i + 1] = ws.peeled[i].lo;
    };
    restart();
    ws.moved.resize(m);
    // Walking the whole first list, including unlinked places, hands out each group's positions in
    // ascending order of its first active coordinate.
    for (size_t q = 0; q < m; ++q) {
        const auto u = at(lists.point_at[q]);
        ws.moved[u] = cursor[at(ws.group[u])]++;
    }
    ws.rows.resize(m * dims_);
    ws.ids.resize(m);
    // The rows are gathered into scratch and copied back, because a permutation in place would
    // overwrite rows not yet read.
    for (size_t u = 0; u < m; ++u) {
        const auto to = at(ws.moved[u] - lo);
        std::memcpy(&ws.rows[to * dims_], &xs(lo + static_cast<index_t>(u), 0), dims_ * sizeof(double));
        ws.ids[to] = idx_[at(lo) + u];
    }
    std::memcpy(&xs(lo, 0), ws.rows.data(), ws.rows.size() * sizeof(double));
    std::memcpy(&idx_[at(lo)], ws.ids.data(), m * sizeof(index_t));
    // Each list is replayed in its own order with fresh cursors, so each group's range of sorted_
    // gets its new positions ascending in that dimension.
    for (size_t a = 0; a < active_dims_.size(); ++a) {
        restart();
        for (size_t q = 0; q < m; ++q) {
            const auto u = at(lists.point_at[a * m + q]);
            sorted(active_dims_[a], cursor[at(ws.group[u])]++) = ws.moved[u];
        }
    }
}

}  // namespace split_build
