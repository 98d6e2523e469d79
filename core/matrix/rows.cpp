// SPDX-License-Identifier: MIT
// The checks of a distance matrix and the passes that read one row at a
// time: nearest neighbours and core distances.
#include "matrix/distance_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kdtree/cumulative_weight.h"
#include "kernels/order.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;

// Rows a worker takes at a time.
constexpr size_t row_chunk = 64;
// The side of the tiles the symmetry check compares with their mirrors.
constexpr index_t tile = 64;

[[noreturn]] void refuse(index_t i, index_t j, double a, const std::string& why) {
    char text[120];
    std::snprintf(text, sizeof text, "the distance matrix's entry [%d, %d] is %.17g; ", i, j, a);
    throw std::invalid_argument(text + why);
}

// The test is symmetric in a and b. E.g. 1 and 1.00000005 differ by 5e-8, which is within 1e-9 +
// 1e-7; 0 and 2e-9 are not close.
bool close(double a, double b) { return std::fabs(a - b) <= 1e-9 + 1e-7 * std::min(a, b); }

}  // namespace

// The entry pass runs first, so the symmetry pass compares only finite values that are at least 0.
void check_distance_matrix(const distance_matrix& m, interrupt& stop) {
    poll_counter polls;
    for (index_t i = 0; i < m.n; ++i) {
        polls.add(stop, m.n);
        const double* row = m.row(i);
        // The negated test catches NaN and negatives; the second test catches +infinity.
        for (index_t j = 0; j < m.n; ++j)
            if (!(row[j] >= 0.0) || row[j] == std::numeric_limits<double>::infinity())
                refuse(i, j, row[j], "distances must be finite and at least 0");
        // Reached only after the row's entries have passed, so a non-finite diagonal is reported
        // as non-finite.
        if (row[i] != 0.0) refuse(i, i, row[i], "the diagonal must be 0");
    }
    // Tile by tile below the diagonal, each against its mirror above.
    for (index_t a = 0; a < m.n; a += tile)
        for (index_t b = 0; b <= a; b += tile) {
            // A whole tile is counted even where n cuts it short. j stays below i, so only the
            // strict lower triangle is compared, each entry once against its mirror.
            polls.add(stop, int64_t{tile} * tile);
            for (index_t i = a; i < std::min(m.n, a + tile); ++i)
                for (index_t j = b; j < std::min(i, b + tile); ++j)
                    if (!close(m.row(i)[j], m.row(j)[i])) {
                        char mirror[64];
                        std::snprintf(mirror, sizeof mirror, "%.17g", m.row(j)[i]);
                        refuse(i, j, m.row(i)[j],
                               std::string("its mirror is ") + mirror +
                                   ": the matrix must be symmetric within 1e-9 + 1e-7 times the smaller of the two");
                    }
        }
}

// Each row is scanned once, and every candidate is inserted into a buffer of k slots that start
// empty, as (-1, infinity).
neighbour_lists matrix_neighbours(const distance_matrix& m, index_t k, int workers, interrupt& stop) {
    neighbour_lists out;
    out.m = m.n;
    out.k = k;
    const auto width = static_cast<size_t>(k);
    out.indices.resize(static_cast<size_t>(m.n) * width);
    out.distances.resize(out.indices.size());
    parallel_for(static_cast<size_t>(m.n), workers, row_chunk, stop, [&](int, size_t from, size_t to) {
        poll_counter polls;
        for (size_t i = from; i < to; ++i) {
            const double* row = m.row(static_cast<index_t>(i));
            int64_t* ids = out.indices.data() + i * width;
            double* values = out.distances.data() + i * width;
            std::fill(ids, ids + width, int64_t{-1});
            std::fill(values, values + width, std::numeric_limits<double>::infinity());
            // Kept ascending by (value, index); a candidate goes in only
            // before the k-th.
            for (index_t j = 0; j < m.n; ++j) {
                const double v = row[j];
                // Skips the row's own entry. j ascends, so an entry equal to a filled k-th slot
                // has the larger index and stays out; an empty last slot takes even infinity.
                if (static_cast<size_t>(j) == i || !(v < values[width - 1] || (v == values[width - 1] && ids[width - 1] < 0))) continue;
                size_t at = width - 1;
                // The shift stops at an equal value, so earlier and smaller indices stay first,
                // and the old k-th falls off. E.g. k = 2, row (0, 3, 1, 3): j = 1 gives ids (1,
                // -1), j = 2 gives (2, 1), and j = 3 ties the k-th and is skipped.
                while (at > 0 && values[at - 1] > v) {
                    values[at] = values[at - 1];
                    ids[at] = ids[at - 1];
                    --at;
                }
                values[at] = v;
                ids[at] = j;
            }
            polls.add(stop, m.n);
        }
    });
    return out;
}

raw_array<double> matrix_cores(const distance_matrix& m, double min_samples, const double* weight, int workers,
                               interrupt& stop) {
    raw_array<double> core(static_cast<size_t>(m.n));
    parallel_for(static_cast<size_t>(m.n), workers, row_chunk, stop, [&](int, size_t from, size_t to) {
        // One buffer per worker, reused by each row's weight_reached.
        std::vector<weight_reached::candidate> held;
        poll_counter polls;
        for (size_t i = from; i < to; ++i) {
            const double* row = m.row(static_cast<index_t>(i));
            weight_reached reached(min_samples, held);
            // The diagonal is not skipped. Only entries before the current limit, by (value,
            // index), are offered, and each weighs 1 when there are no weights.
            for (index_t j = 0; j < m.n; ++j)
                if (before(row[j], j, reached.limit, reached.limit_id()))
                    reached.add(row[j], j, weight != nullptr ? weight[j] : 1.0);
            core[i] = reached.value();
            polls.add(stop, m.n);
        }
    });
    return core;
}
