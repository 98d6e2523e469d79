// SPDX-License-Identifier: MIT
#include "kernels/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/raw_array.h"

namespace {

using std::size_t;

// Validates input arrays before the tree builder and the search use them, throwing
// std::invalid_argument (or its subclass equal_rows) with a message built by format.
// check_coordinates and check_together bound the points' box and reject values whose doubled ends
// or squared diagonal overflow. check_distinct finds equal rows through an open-addressing hash
// table keyed by row_hash. The checks that take `stop` poll it through a poll_counter as they
// scan, so a long check can be interrupted.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Messages longer than 255 characters are cut short; vsnprintf still ends the buffer with a
// terminator.
std::string format(const char* pattern, ...) {
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

}  // namespace

// Starts from a fixed seed, then xors in each coordinate's bit pattern and mixes it by shifts and
// multiplications, so the result depends on the coordinates' order.
uint64_t row_hash(const double* row, std::size_t dims) {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t k = 0; k < dims; ++k) {
        double v = row[k];
        // -0.0 == 0.0 holds, so this replaces -0.0 with +0.0 and equal rows get equal bits.
        if (v == 0.0) v = 0.0;  // -0.0 hashes as 0.0
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        h ^= bits;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
    }
    return h;
}

void check_point_count(index_t n) {
    if (n > max_points) throw std::invalid_argument(format("n is %d; at most %d points are supported", n, max_points));
}

void check_separation(double s) {
    if (!std::isfinite(s)) throw std::invalid_argument(format("s must be finite, got %g", s));
}

void check_coordinates(const double* x, index_t n, int32_t d, interrupt& stop) {
    const size_t dims = static_cast<size_t>(d);
    std::vector<double> low(x, x + dims);
    std::vector<double> high(x, x + dims);
    poll_counter polls;
    for (index_t i = 0; i < n; ++i) {
        // The poll is weighted by d, the work one row costs.
        polls.add(stop, d);
        const double* row = x + static_cast<size_t>(i) * dims;
        for (size_t k = 0; k < dims; ++k) {
            const double v = row[k];
            if (!std::isfinite(v))
                throw std::invalid_argument(
                    format("point %d has a non-finite coordinate %g in dimension %zu", i, v, k));
            // low and high start at the first row, so n must be at least 1.
            if (v < low[k]) low[k] = v;
            if (v > high[k]) high[k] = v;
        }
    }
    double diagonal = 0.0;  // squared
    double largest = 0.0;
    for (size_t k = 0; k < dims; ++k) {
        const double extent = high[k] - low[k];
        // Both ends can be finite while their difference is not: from -1e308 to 1e308 the extent
        // is infinite.
        if (!std::isfinite(extent))
            throw std::invalid_argument(format(
                "the points' extent in dimension %zu overflows: %.17g to %.17g", k, low[k], high[k]));
        diagonal += extent * extent;
        largest = std::fmax(largest, std::fmax(std::fabs(low[k]), std::fabs(high[k])));
    }
    // Every centre the search computes lies between low + low and high +
    // high halved, and every distance it squares is at most the diagonal.
    bool overflows = !std::isfinite(diagonal);
    // 1e308 + 1e308 is infinite, so a box end that large is refused even when the diagonal is
    // finite.
    for (size_t k = 0; k < dims; ++k)
        overflows = overflows || !std::isfinite(low[k] + low[k]) || !std::isfinite(high[k] + high[k]);
    if (overflows)
        throw std::invalid_argument(format(
            "coordinates up to %.3g are too large: squared distances overflow; scale the points down", largest));
}

void check_distinct(const double* x, index_t n, int32_t d, interrupt& stop) {
    const size_t dims = static_cast<size_t>(d);
    // The smallest power of two, at least 16, with room for twice the points: n = 100 gives 256
    // slots, so the table stays at most half full and every probe reaches an empty slot.
    size_t slots = 16;
    while (slots < 2 * static_cast<size_t>(n)) slots *= 2;
    // Each slot: the high half of the point's hash, then index + 1 (0: empty).
    raw_array<uint64_t> table(slots);
    std::memset(table.data(), 0, slots * sizeof(uint64_t));
    auto equal = [&](size_t a, size_t b) {
        for (size_t k = 0; k < dims; ++k)
            if (!(x[a * dims + k] == x[b * dims + k])) return false;
        return true;
    };
    poll_counter polls;
    for (index_t i = 0; i < n; ++i) {
        polls.add(stop, d);
        const double* row = x + static_cast<size_t>(i) * dims;
        const uint64_t h = row_hash(row, dims);
        // The high 32 bits of the hash tag the entry; the low 32 hold index + 1, which fits
        // because n is at most 2^30.
        const uint64_t tag = h & 0xffffffff00000000ULL;
        for (size_t slot = static_cast<size_t>(h) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
            const uint64_t entry = table[slot];
            if (entry == 0) {
                table[slot] = tag | static_cast<uint64_t>(i + 1);
                break;
            }
            const auto j = static_cast<index_t>((entry & 0xffffffffULL) - 1);
            // Coordinates are compared only when the tags match. Because == treats 0.0 and -0.0
            // alike, equality agrees with row_hash.
            if ((entry & 0xffffffff00000000ULL) == tag && equal(static_cast<size_t>(j), static_cast<size_t>(i)))
                throw equal_rows(format("points %d and %d are equal in their first %d coordinates", j, i, d));
        }
    }
}

void check_sample_weights(const double* weight, index_t n, double least, interrupt& stop) {
    double total = 0.0;
    poll_counter polls;
    for (index_t i = 0; i < n; ++i) {
        polls.add(stop);
        // !(w >= 0.0) also catches NaN, which fails every comparison.
        if (!(weight[i] >= 0.0) || !std::isfinite(weight[i]))
            throw std::invalid_argument(
                format("sample_weight[%d] is %g; weights must be finite and at least 0", i, weight[i]));
        total += weight[i];
    }
    // Written negated so that a NaN total or NaN `least` also throws.
    if (!(total >= least))
        throw std::invalid_argument(format(
            "min_samples is %.17g, more than the sample weights add up to (%.17g): no point would have a core distance",
            least, total));
}

void check_together(const double* x, index_t n, const double* q, index_t m, int32_t d) {
    const auto dims = static_cast<size_t>(d);
    std::vector<double> low(x, x + dims), high(x, x + dims);
    // The box covers both sets, starting from x's first row, so every squared distance between a
    // point and a query is at most its diagonal.
    for (const auto& [rows, count] : {std::make_pair(x, n), std::make_pair(q, m)})
        for (size_t i = 0; i < static_cast<size_t>(count); ++i)
            for (size_t c = 0; c < dims; ++c) {
                low[c] = std::min(low[c], rows[i * dims + c]);
                high[c] = std::max(high[c], rows[i * dims + c]);
            }
    double diagonal = 0.0;
    for (size_t c = 0; c < dims; ++c) diagonal += (high[c] - low[c]) * (high[c] - low[c]);
    if (!std::isfinite(diagonal))
        throw std::invalid_argument(
            "the points and the queries lie too far apart: their squared distances overflow; scale both down");
}

