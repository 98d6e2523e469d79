// SPDX-License-Identifier: MIT
// Core distances summed over every pair, and the last step that both ways
// of summing share.
#include <cmath>
#include <cstddef>

#include "cluster/core_sums.h"
#include "kernels/dispatch.h"
#include "kernels/distance.h"
#include "parallel/parallel_for.h"

namespace {

std::size_t at(index_t i) { return static_cast<std::size_t>(i); }

}  // namespace

void finish_core_distances(double* sums, index_t m, double exponent) {
    double total = 0.0;
    for (size_t i = 0; i < at(m); ++i) {
        sums[i] /= static_cast<double>(m - 1);
        total += sums[i];
    }
    // Every point at distance 0 from every other: no density to speak of.
    for (size_t i = 0; i < at(m); ++i) sums[i] = total == 0.0 ? 0.0 : std::pow(sums[i], -1.0 / exponent);
}

void exact_core_distances(const double* x, index_t m, int32_t d, double exponent, int workers, double* core,
                          interrupt& stop) {
    const inverse_power term(exponent);
    const auto dims = static_cast<size_t>(d);
    with_dimension(d, [&](auto dim) {
        constexpr int D = decltype(dim)::value;
        parallel_for(at(m), workers, 16, stop, [&](int, size_t from, size_t to) {
            poll_counter polls;
            for (size_t i = from; i < to; ++i) {
                const double* xi = x + i * dims;
                // Two sums, so that two divisions are under way at once.
                double sum[2] = {0.0, 0.0};
                for (size_t j = 0; j < at(m); ++j) sum[j & 1] += term(squared_distance<D>(xi, x + j * dims, d));
                core[i] = sum[0] + sum[1];
                polls.add(stop, static_cast<int64_t>(m) * d);
            }
        });
    });
    finish_core_distances(core, m, exponent);
}
