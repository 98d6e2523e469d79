// SPDX-License-Identifier: MIT
#include "kernels/metric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using std::size_t;

// Both bound the haversine inputs: latitudes must lie in [-half_pi, half_pi], and from an eps of
// pi on, every angle between two points on the sphere is within it.
constexpr double half_pi = 1.57079632679489661923;
constexpr double pi = 3.14159265358979323846;

// The first row refused, by its name (`what`) and index, and why.
[[noreturn]] void refuse(const char* what, index_t i, const std::string& why) {
    // The message is the row's name, then its index, then the reason.
    throw std::invalid_argument(std::string(what) + " " + std::to_string(i) + " " + why);
}

// Checks the row's values in order of dimension and refuses at the first NaN or infinity, so none
// of the mappings below ever sees one.
void check_finite(const double* row, int32_t d, const char* what, index_t i) {
    for (int32_t k = 0; k < d; ++k)
        if (!std::isfinite(row[k])) {
            char text[80];
            std::snprintf(text, sizeof text, "has a non-finite coordinate %g in dimension %d", row[k], k);
            refuse(what, i, text);
        }
}

}  // namespace

mapped_points map_points(metric_kind metric, const double* x, index_t n, int32_t d, const char* what, interrupt& stop) {
    // Checked before the output is sized: a haversine row must hold exactly a latitude and a
    // longitude.
    if (metric == metric_kind::haversine && d != 2)
        throw std::invalid_argument("the haversine metric takes rows of (latitude, longitude) in radians, 2 values; got " +
                                    std::to_string(d));
    mapped_points out;
    out.d = metric == metric_kind::haversine ? 3 : d;
    const auto dims = static_cast<size_t>(d);
    const auto out_dims = static_cast<size_t>(out.d);
    out.x.resize(static_cast<size_t>(n) * out_dims);
    poll_counter polls;
    for (index_t i = 0; i < n; ++i) {
        polls.add(stop, d);
        const double* row = x + static_cast<size_t>(i) * dims;
        double* to = out.x.data() + static_cast<size_t>(i) * out_dims;
        check_finite(row, d, what, i);
        if (metric == metric_kind::euclidean) {
            std::copy(row, row + dims, to);
        } else if (metric == metric_kind::cosine) {
            // Scaled by the largest magnitude first, the squares neither
            // overflow nor vanish.
            double largest = 0.0;
            // E.g. the row (3, -4): largest 4, scaled (0.75, -1), sum 1.5625, norm 1.25, result
            // (0.6, -0.8).
            for (size_t k = 0; k < dims; ++k) largest = std::max(largest, std::fabs(row[k]));
            if (largest == 0.0)
                refuse(what, i, "has no direction (all its values are 0): the cosine distance needs a non-zero vector");
            double sum = 0.0;
            for (size_t k = 0; k < dims; ++k) {
                to[k] = row[k] / largest;
                sum = sum + to[k] * to[k];
            }
            const double norm = std::sqrt(sum);
            // One scaled value has magnitude 1, so norm is at least 1 and the division never meets
            // 0.
            for (size_t k = 0; k < dims; ++k) to[k] = to[k] / norm;
        } else {
            const double lat = row[0], lon = row[1];
            // NaN was already refused by check_finite; the bounds are inclusive, so the poles
            // pass, and any longitude is taken as it is.
            if (!(lat >= -half_pi && lat <= half_pi)) {
                char text[120];
                std::snprintf(text, sizeof text,
                              "has latitude %.17g, outside [-pi/2, pi/2] (haversine rows are latitude, longitude in radians)", lat);
                refuse(what, i, text);
            }
            // The result is a unit vector: cos^2 lat (cos^2 lon + sin^2 lon) + sin^2 lat = 1.
            to[0] = std::cos(lat) * std::cos(lon);
            to[1] = std::cos(lat) * std::sin(lon);
            to[2] = std::sin(lat);
        }
    }
    return out;
}

double metric_distance(metric_kind metric, double d2) {
    switch (metric) {
        // Unit vectors give d2 = 2 - 2 cos, so d2 / 2 is 1 - cos.
        case metric_kind::cosine: return d2 / 2.0;
        // The chord is sqrt(d2); min clamps rounding past the antipodal chord 2, which keeps
        // asin's argument at most 1. E.g. d2 = 2: chord sqrt 2, asin(sqrt 2 / 2) = pi/4, angle
        // pi/2.
        case metric_kind::haversine: return 2.0 * std::asin(std::min(1.0, std::sqrt(d2) / 2.0));
        default: return std::sqrt(d2);
    }
}

void metric_distances(metric_kind metric, double* d2, std::size_t count, interrupt& stop) {
    poll_counter polls;
    for (size_t i = 0; i < count; ++i) {
        polls.add(stop);
        d2[i] = metric_distance(metric, d2[i]);
    }
}

double squared_radius(metric_kind metric, double eps) {
    switch (metric) {
        case metric_kind::cosine: return 2.0 * eps;
        case metric_kind::haversine: {
            // Past pi, sin(eps / 2) falls again and the radius would shrink; infinity keeps every
            // pair within. E.g. eps = pi/2: chord sqrt 2, squared radius 2.
            if (eps >= pi) return std::numeric_limits<double>::infinity();
            const double chord = 2.0 * std::sin(eps / 2.0);
            return chord * chord;
        }
        default: return eps * eps;
    }
}
