// SPDX-License-Identifier: MIT
#include "dense/block_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "parallel/parallel_for.h"

namespace {

using std::size_t;

constexpr double u64 = 0x1p-53;  // the unit roundoff of doubles
constexpr double u32 = 0x1p-24;  // and of floats

template <typename A, typename B>
double squared_rows(const A* x, const B* y, int32_t d) {
    double sum = 0.0;
    for (int32_t k = 0; k < d; ++k) {
        const double diff = static_cast<double>(x[k]) - static_cast<double>(y[k]);
        sum = sum + diff * diff;
    }
    return sum;
}

// Four sums side by side, each in coordinate order: the additions of one
// sum depend on each other, those of four do not.
template <typename A, typename B>
void squared_rows4(const A* x, const B* const* ys, int32_t d, double* out) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int32_t k = 0; k < d; ++k) {
        const double q = static_cast<double>(x[k]);
        const double d0 = q - static_cast<double>(ys[0][k]);
        const double d1 = q - static_cast<double>(ys[1][k]);
        const double d2 = q - static_cast<double>(ys[2][k]);
        const double d3 = q - static_cast<double>(ys[3][k]);
        s0 = s0 + d0 * d0;
        s1 = s1 + d1 * d1;
        s2 = s2 + d2 * d2;
        s3 = s3 + d3 * d3;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
}

template <typename A, typename B>
void squared_many(const A* x, const B* rows, int32_t d, const index_t* js, index_t count, double* out) {
    const auto dims = static_cast<size_t>(d);
    index_t t = 0;
    for (; t + 4 <= count; t += 4) {
        const B* ys[4] = {rows + static_cast<size_t>(js[t]) * dims, rows + static_cast<size_t>(js[t + 1]) * dims,
                          rows + static_cast<size_t>(js[t + 2]) * dims, rows + static_cast<size_t>(js[t + 3]) * dims};
        squared_rows4(x, ys, d, out + t);
    }
    for (; t < count; ++t) out[t] = squared_rows(x, rows + static_cast<size_t>(js[t]) * dims, d);
}

template <typename A>
void squared_from(const A* x, const row_source& b, const index_t* js, index_t count, double* out) {
    if (b.x64 != nullptr) squared_many(x, b.x64, b.d, js, count, out);
    else squared_many(x, b.x32, b.d, js, count, out);
}

double value(const row_source& s, size_t at) {
    return s.x64 != nullptr ? s.x64[at] : static_cast<double>(s.x32[at]);
}

// The bound's relative part: the products' rounding in T over d terms,
// the rounding of the filter rows (twice, as rows and as norms), the
// norms' sums, the exact distance's own rounding, and the scans' sums,
// with a quarter more for the first-order terms left out.
double rho_for(int32_t d, bool single) {
    const double n = d;
    const double products = single ? (n + 10.0) * u32 : (n + 10.0) * u64;
    return 1.25 * 1.03 * (products + (3.0 * n + 16.0) * u64) + 8.0 * u64;
}

}  // namespace

double exact_squared(const row_source& a, index_t i, const row_source& b, index_t j) {
    const auto at_a = static_cast<size_t>(i) * static_cast<size_t>(a.d);
    const auto at_b = static_cast<size_t>(j) * static_cast<size_t>(b.d);
    if (a.x64 != nullptr)
        return b.x64 != nullptr ? squared_rows(a.x64 + at_a, b.x64 + at_b, a.d) : squared_rows(a.x64 + at_a, b.x32 + at_b, a.d);
    return b.x64 != nullptr ? squared_rows(a.x32 + at_a, b.x64 + at_b, a.d) : squared_rows(a.x32 + at_a, b.x32 + at_b, a.d);
}

void exact_squared(const row_source& a, index_t i, const row_source& b, const index_t* js, index_t count, double* out) {
    const auto at = static_cast<size_t>(i) * static_cast<size_t>(a.d);
    if (a.x64 != nullptr) squared_from(a.x64 + at, b, js, count, out);
    else squared_from(a.x32 + at, b, js, count, out);
}

bool make_frame(const row_source& x, const row_source* q, bool single, filter_frame& frame, interrupt& stop) {
    if (products() == nullptr) return false;
    const int32_t d = x.d;
    const auto dims = static_cast<size_t>(d);
    frame.d = d;
    frame.single = single;
    frame.center.assign(dims, 0.0);
    poll_counter polls;
    for (index_t i = 0; i < x.n; ++i) {
        polls.add(stop, d);
        for (size_t k = 0; k < dims; ++k) frame.center[k] += value(x, static_cast<size_t>(i) * dims + k);
    }
    for (size_t k = 0; k < dims; ++k) frame.center[k] /= x.n;
    double largest = 0.0;
    for (const row_source* s : {&x, q}) {
        if (s == nullptr) continue;
        for (index_t i = 0; i < s->n; ++i) {
            polls.add(stop, d);
            for (size_t k = 0; k < dims; ++k)
                largest = std::max(largest, std::fabs(value(*s, static_cast<size_t>(i) * dims + k) - frame.center[k]));
        }
    }
    // Outside these, the exact distances' own underflow, or the filter
    // rows', would swamp the bound.
    if (largest != 0.0 && (largest < 0x1p-400 || largest > 0x1p400)) return false;
    int exponent = 0;
    if (largest != 0.0) std::frexp(largest, &exponent);
    // The filter rows' largest magnitude lies in [2^9, 2^10).
    frame.scale = std::ldexp(1.0, 10 - exponent);
    set_precision(frame, single);
    // Underflow: of the exact distance's terms (flushed to zero or not),
    // of float filter rows and products; each far below any distance the
    // filter tells apart.
    const double n = d;
    frame.tau = 2.0 * ((2.0 * n + 4.0) * 0x1p-1022 * frame.scale * frame.scale + 64.0 * n * 0x1p-114);
    return true;
}

void set_precision(filter_frame& frame, bool single) {
    frame.single = single;
    frame.rho = rho_for(frame.d, single);
}

// One filter value: the shift and the scaling in doubles (the scaling
// exact), then rounded to T.
namespace {

template <typename T>
T filter_value(double v, double center, double scale) {
    return static_cast<T>((v - center) * scale);
}

template <typename T, typename S>
void convert_row(const S* row, const double* center, double scale, size_t dims, T* to) {
    for (size_t k = 0; k < dims; ++k) to[k] = filter_value<T>(static_cast<double>(row[k]), center[k], scale);
}

template <typename T>
void convert(const filter_frame& frame, const row_source& src, index_t i, T* to) {
    const auto dims = static_cast<size_t>(frame.d);
    if (src.x64 != nullptr) convert_row(src.x64 + static_cast<size_t>(i) * dims, frame.center.data(), frame.scale, dims, to);
    else convert_row(src.x32 + static_cast<size_t>(i) * dims, frame.center.data(), frame.scale, dims, to);
}

}  // namespace

template <typename T>
void row_norms<T>::compute(const filter_frame& frame, const row_source& src, int workers, interrupt& stop) {
    norm.resize(static_cast<size_t>(src.n));
    low.resize(static_cast<size_t>(src.n));
    const auto dims = static_cast<size_t>(frame.d);
    parallel_for(static_cast<size_t>(src.n), workers, 4096, stop, [&](int, size_t from, size_t to) {
        std::vector<T> row(dims);
        for (size_t i = from; i < to; ++i) {
            convert(frame, src, static_cast<index_t>(i), row.data());
            double m = 0.0;
            for (size_t k = 0; k < dims; ++k) m = m + static_cast<double>(row[k]) * static_cast<double>(row[k]);
            norm[i] = m;
            low[i] = static_cast<T>((1.0 - frame.rho) * m);
        }
    });
}

template <typename T>
void packed_block<T>::pack(const filter_frame& frame, const row_source& src, const row_norms<T>& norms,
                           const index_t* order, index_t first, index_t rows) {
    const auto dims = static_cast<size_t>(frame.d);
    count = rows;
    values.resize(static_cast<size_t>(rows) * dims);
    norm.resize(static_cast<size_t>(rows));
    low.resize(static_cast<size_t>(rows));
    for (index_t r = 0; r < rows; ++r) {
        const index_t i = order != nullptr ? order[first + r] : first + r;
        convert(frame, src, i, values.data() + static_cast<size_t>(r) * dims);
        norm[static_cast<size_t>(r)] = norms.norm[static_cast<size_t>(i)];
        low[static_cast<size_t>(r)] = norms.low[static_cast<size_t>(i)];
    }
}

template struct row_norms<float>;
template struct row_norms<double>;
template struct packed_block<float>;
template struct packed_block<double>;

double lower_bound_limit(const filter_frame& frame, double limit, double m) {
    const double low = (1.0 - frame.rho) * m;
    // The margin: the roundings of this sum and of low, as large as either
    // operand's last places.
    return limit + frame.tau - low + 4.0 * u64 * (limit + low + frame.tau);
}

template <typename T>
T scan_limit(const filter_frame& frame, double limit, double m) {
    if (!(limit < std::numeric_limits<double>::infinity())) return std::numeric_limits<T>::infinity();
    const double bound = lower_bound_limit(frame, limit, m);
    if constexpr (sizeof(T) == 8) return bound;
    // Rounded up: a float rounds at most 2^-24 of the value (or 2^-150) away.
    return static_cast<T>(bound + std::fabs(bound) * 0x1p-22 + 0x1p-140);
}

template float scan_limit<float>(const filter_frame&, double, double);
template double scan_limit<double>(const filter_frame&, double, double);
