// SPDX-License-Identifier: MIT
// The condensed tree's rows by parent, then λ, then child: root first, as
// the hdbscan package orders them. Stable radix sorts on the last keys,
// then a count by parent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cluster/hdbscan.h"
#include "kernels/radix_sort.h"

namespace {

template <typename Row>
void root_first(raw_array<Row>& rows, interrupt& stop) {
    const std::size_t count = rows.size();
    if (count == 0) return;
    raw_array<Row> spare;
    // The last key first: child (as a signed number), then λ, each sort stable.
    const auto by_child = [](const Row& a, const Row& b) { return a.child < b.child; };
    if (!std::is_sorted(rows.begin(), rows.end(), by_child))
        radix_sort(rows, spare, [](const Row& r) { return static_cast<uint64_t>(r.child) ^ (uint64_t{1} << 63); }, stop);
    radix_sort(rows, spare, [](const Row& r) { return double_order_key(r.lambda); }, stop);
    int64_t low = rows[0].parent, high = rows[0].parent;
    for (const Row& r : rows) {
        low = std::min(low, r.parent);
        high = std::max(high, r.parent);
    }
    std::vector<std::size_t> start(static_cast<std::size_t>(high - low) + 1, 0);
    for (const Row& r : rows) ++start[static_cast<std::size_t>(r.parent - low)];
    std::size_t sum = 0;
    for (std::size_t& c : start) sum += std::exchange(c, sum);
    spare.resize(count);
    for (const Row& r : rows) spare[start[static_cast<std::size_t>(r.parent - low)]++] = r;
    std::swap(rows, spare);
}

}  // namespace

void order_root_first(raw_array<condensed_row>& rows, interrupt& stop) { root_first(rows, stop); }
void order_root_first(raw_array<weighted_row>& rows, interrupt& stop) { root_first(rows, stop); }
