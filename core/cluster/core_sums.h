// SPDX-License-Identifier: MIT
// The all-points core distance of DBCV: for each of a cluster's m points,
// (the sum over the other points at a distance r > 0 of r^-e, divided by
// m - 1)^(-1/e), e the dimension as a rule. Summed over all pairs, or in
// the plane within a proven relative error. The caller owns the arrays it
// passes.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/index.h"
#include "base/interrupt.h"

// r^-e from the squared distance r2, as (1 / r)^e; 0 for r2 = 0.
class inverse_power {
public:
    explicit inverse_power(double e)
        : e_(e), whole_(e == std::floor(e) && e >= 1.0 && e <= 64.0 ? static_cast<int>(e) : 0) {}

    double operator()(double r2) const {
        // No branch: 1 / infinity is the 0 that r2 = 0 contributes.
        const double s = r2 > 0.0 ? r2 : std::numeric_limits<double>::infinity();
        if (whole_ == 2) return 1.0 / s;
        if (whole_ == 0) return std::pow(1.0 / std::sqrt(s), e_);
        double base = whole_ % 2 == 0 ? 1.0 / s : 1.0 / std::sqrt(s);
        int power = whole_ % 2 == 0 ? whole_ / 2 : whole_;
        double v = 1.0;
        for (; power > 0; power >>= 1) {
            if ((power & 1) != 0) v *= base;
            base *= base;
        }
        return v;
    }

private:
    double e_;
    int whole_;  // e when a whole number up to 64, else 0
};

// sums[i] (each point's sum of r^-e) into its core distance, in place.
void finish_core_distances(double* sums, index_t m, double exponent);

// The core distances of m >= 2 points in d dimensions, x[i * d + k], into
// core[0 .. m) from every pair: O(m^2 d), on up to `workers` threads.
// Polls `stop`.
void exact_core_distances(const double* x, index_t m, int32_t d, double exponent, int workers, double* core,
                          interrupt& stop);

// The same for points in the plane (d <= 2) from a kd-tree: pairs of near
// points summed, far nodes by series expansions truncated where the rest is
// proven small, so that each core distance is within a relative error of
// core_tolerance of the exact one (beyond the sums' rounding). About
// O(m log m) work on up to `workers` threads. Points in more dimensions are
// summed over every pair, as exact_core_distances does. Polls `stop`.
constexpr double core_tolerance = 1e-9;
void bounded_core_distances(const double* x, index_t m, int32_t d, double exponent, int workers, double* core,
                            interrupt& stop);
