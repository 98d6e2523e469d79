// SPDX-License-Identifier: MIT
#include "wspd/decomposition.h"

#include <cstddef>
#include <cstring>

#include "kernels/checks.h"

// Count and coordinates are checked before the build. The builder reports equal points only as
// coincident_points, so check_distinct searches for them to name them and is expected to throw its
// own report; the bare rethrow after it runs only if that search finds nothing.
split_tree checked_tree(raw_array<double>& x, index_t n, int32_t d, int workers, interrupt& stop) {
    check_point_count(n);
    check_coordinates(x.data(), n, d, stop);
    try {
        return build_split_tree(x, n, d, workers, stop);
    } catch (const coincident_points&) {
        // The builder finds equal points for free; naming them takes a
        // search of its own (the builder has handed the values back).
        check_distinct(x.data(), n, d, stop);
        throw;
    }
}

// The count is checked before the n * d copy is allocated. The caller's x is copied, not taken
// over, because the other overload leaves the array it is given empty.
split_tree checked_tree(const double* x, index_t n, int32_t d, int workers, interrupt& stop) {
    check_point_count(n);
    raw_array<double> copy(static_cast<std::size_t>(n) * static_cast<std::size_t>(d));
    std::memcpy(copy.data(), x, copy.size() * sizeof(double));
    return checked_tree(copy, n, d, workers, stop);
}

pair_list decompose(const split_tree& tree, double s, int workers, interrupt& stop) {
    check_separation(s);
    pair_list out;
    // The tree stays whole here, so its leaf order is copied and the tree can serve further
    // searches.
    out.pairs = search_pairs(tree, s, workers, stop);
    out.order.resize(tree.order.size());
    std::memcpy(out.order.data(), tree.order.data(), tree.order.size() * sizeof(int32_t));
    return out;
}

pair_list decompose(split_tree&& tree, double s, int workers, interrupt& stop) {
    check_separation(s);
    pair_list out;
    out.pairs = search_pairs(tree, s, workers, stop);
    // The tree is used only once, so its leaf order is moved rather than copied.
    out.order = std::move(tree.order);
    return out;
}

pair_count count_decomposition(const split_tree& tree, double s, int workers, interrupt& stop) {
    check_separation(s);
    // Same separation check as decompose, but the search only counts pairs and stores none.
    return count_pairs(tree, s, workers, stop);
}
