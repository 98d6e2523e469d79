// SPDX-License-Identifier: MIT
#include "dense/block_tiles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

bool floats_suffice(const filter_frame& frame, const row_source& x, interrupt& stop) {
    // Up to 256 rows spread over the set: the median of their squared
    // norms (scaled) against the median of their nearest distances among
    // themselves. Those nearest distances are far larger than the points'
    // true neighbours' in a large set, so the test errs towards doubles.
    const index_t sample = std::min<index_t>(x.n, 256);
    if (sample < 2) return true;
    const index_t step = x.n / sample;
    std::vector<index_t> picks(static_cast<std::size_t>(sample));
    for (index_t t = 0; t < sample; ++t) picks[static_cast<std::size_t>(t)] = t * step;
    std::vector<double> norms, nearest;
    for (index_t a = 0; a < sample; ++a) {
        stop.poll();
        double best = std::numeric_limits<double>::infinity();
        for (index_t b = 0; b < sample; ++b)
            if (b != a)
                best = std::min(best, frame.scaled(exact_squared(x, picks[static_cast<std::size_t>(a)], x,
                                                                 picks[static_cast<std::size_t>(b)])));
        if (best > 0.0) nearest.push_back(best);
        double m = 0.0;
        for (int32_t k = 0; k < frame.d; ++k) {
            const std::size_t at = static_cast<std::size_t>(picks[static_cast<std::size_t>(a)]) * static_cast<std::size_t>(frame.d) + static_cast<std::size_t>(k);
            const double v = ((x.x64 != nullptr ? x.x64[at] : static_cast<double>(x.x32[at])) - frame.center[static_cast<std::size_t>(k)]) * frame.scale;
            m += v * v;
        }
        norms.push_back(m);
    }
    if (nearest.empty()) return true;
    const auto middle = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    // The sample's nearest distances, shrunk to what they would be among
    // all the points (the count within a distance grows as its d-th
    // power), bound a row's limit from above. In d dimensions a band of
    // relative width w around that limit holds about k d w / 2 points
    // besides the row's k, each an exact distance of d terms; products in
    // floats save about n d / 2 of those terms per row. Floats while the
    // band holds at most about 8 k points (measured: at 5e4 points in 384
    // and 768 dimensions, floats take 14 s and 26 s, doubles 21 s and 41 s).
    const double limit = middle(nearest) * std::pow(static_cast<double>(sample) / x.n, 2.0 / frame.d);
    return 4.0 * frame.rho * middle(norms) < 16.0 * limit / frame.d;
}
