// SPDX-License-Identifier: MIT
// The body of the product kernels (products.h), included once per
// instruction set by products_*.cpp, each compiled with its own flags and
// defining LUMO_VARIANT (the namespace of its functions), LUMO_VARIANT_EIGEN
// (the name Eigen's namespace takes there) and LUMO_VARIANT_NAME. Eigen's
// functions, inline or templates, would otherwise share their names
// across the variants, and the linker would keep one of them, compiled
// for any of the instruction sets, for all.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>

#include "base/index.h"
#include "dense/products.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#define EIGEN_MPL2_ONLY
#define EIGEN_DONT_PARALLELIZE
#define Eigen LUMO_VARIANT_EIGEN
#include <Eigen/Core>

namespace LUMO_VARIANT {
namespace {

template <typename T>
using rows_of = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

template <typename T>
void products(const T* a, index_t rows, const T* b, index_t cols, int32_t d, T* out) {
    const Eigen::Map<const rows_of<T>> left(a, rows, d), right(b, cols, d);
    Eigen::Map<rows_of<T>> result(out, rows, cols);
    result.noalias() = T(-2) * (left * right.transpose());
}

// The scans test vectors of values at once, in the widest registers the
// variant has, and read the positions that pass off the comparison's
// bits. lanes<T>::mask(v, add, limit) has bit l set where
// v[l] + add[l] <= limit[l], for l < lanes<T>::width.
#if defined(__AVX512F__)
template <typename T>
struct lanes;
template <>
struct lanes<float> {
    static constexpr index_t width = 16;
    using vec = __m512;
    static vec load(const float* p) { return _mm512_loadu_ps(p); }
    static vec all(float v) { return _mm512_set1_ps(v); }
    static uint32_t mask(vec v, vec add, vec limit) {
        return _mm512_cmp_ps_mask(_mm512_add_ps(v, add), limit, _CMP_LE_OQ);
    }
};
template <>
struct lanes<double> {
    static constexpr index_t width = 8;
    using vec = __m512d;
    static vec load(const double* p) { return _mm512_loadu_pd(p); }
    static vec all(double v) { return _mm512_set1_pd(v); }
    static uint32_t mask(vec v, vec add, vec limit) {
        return _mm512_cmp_pd_mask(_mm512_add_pd(v, add), limit, _CMP_LE_OQ);
    }
};
#elif defined(__AVX2__)
template <typename T>
struct lanes;
template <>
struct lanes<float> {
    static constexpr index_t width = 8;
    using vec = __m256;
    static vec load(const float* p) { return _mm256_loadu_ps(p); }
    static vec all(float v) { return _mm256_set1_ps(v); }
    static uint32_t mask(vec v, vec add, vec limit) {
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(v, add), limit, _CMP_LE_OQ)));
    }
};
template <>
struct lanes<double> {
    static constexpr index_t width = 4;
    using vec = __m256d;
    static vec load(const double* p) { return _mm256_loadu_pd(p); }
    static vec all(double v) { return _mm256_set1_pd(v); }
    static uint32_t mask(vec v, vec add, vec limit) {
        return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_add_pd(v, add), limit, _CMP_LE_OQ)));
    }
};
#elif defined(__SSE2__)
template <typename T>
struct lanes;
template <>
struct lanes<float> {
    static constexpr index_t width = 4;
    using vec = __m128;
    static vec load(const float* p) { return _mm_loadu_ps(p); }
    static vec all(float v) { return _mm_set1_ps(v); }
    static uint32_t mask(vec v, vec add, vec limit) {
        return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(_mm_add_ps(v, add), limit)));
    }
};
template <>
struct lanes<double> {
    static constexpr index_t width = 2;
    using vec = __m128d;
    static vec load(const double* p) { return _mm_loadu_pd(p); }
    static vec all(double v) { return _mm_set1_pd(v); }
    static uint32_t mask(vec v, vec add, vec limit) {
        return static_cast<uint32_t>(_mm_movemask_pd(_mm_cmple_pd(_mm_add_pd(v, add), limit)));
    }
};
#else
// One value at a time (the compiler may still vectorise).
template <typename T>
struct lanes {
    static constexpr index_t width = 1;
    using vec = T;
    static vec load(const T* p) { return *p; }
    static vec all(T v) { return v; }
    static uint32_t mask(vec v, vec add, vec limit) { return v + add <= limit ? 1u : 0u; }
};
#endif

// Appends to hits[count ..] the positions j of [from, to) whose bits
// `bits(j)` (a mask of lanes<T>::width positions from j) set, until
// `most` are held; returns the position to resume from (`to` when done).
template <typename T, typename Bits>
index_t collect(index_t from, index_t to, index_t* hits, index_t& count, index_t most, const Bits& bits) {
    constexpr index_t w = lanes<T>::width;
    index_t j = from;
    for (; j + w <= to; j += w) {
        for (uint32_t m = bits(j); m != 0; m &= m - 1) {
            const index_t at = j + static_cast<index_t>(__builtin_ctz(m));
            hits[count++] = at;
            if (count == most) return at + 1;
        }
    }
    for (; j < to; ++j)
        if (bits.one(j)) {
            hits[count++] = j;
            if (count == most) return j + 1;
        }
    return to;
}

// Positions whose v[j] + add[j] <= limit.
template <typename T>
index_t below(const T* v, const T* add, T limit, index_t from, index_t to, index_t* hits, index_t& count, index_t most) {
    using L = lanes<T>;
    const typename L::vec top = L::all(limit);
    struct {
        const T* v;
        const T* add;
        T limit;
        typename L::vec top;
        uint32_t operator()(index_t j) const { return L::mask(L::load(v + j), L::load(add + j), top); }
        bool one(index_t j) const { return v[j] + add[j] <= limit; }
    } bits{v, add, limit, top};
    return collect<T>(from, to, hits, count, most, bits);
}

// Positions whose v[j] + add <= limits[j].
template <typename T>
index_t below_each(const T* v, T add, const T* limits, index_t from, index_t to, index_t* hits, index_t& count,
                   index_t most) {
    using L = lanes<T>;
    struct {
        const T* v;
        T add;
        const T* limits;
        typename L::vec plus;
        uint32_t operator()(index_t j) const { return L::mask(L::load(v + j), plus, L::load(limits + j)); }
        bool one(index_t j) const { return v[j] + add <= limits[j]; }
    } bits{v, add, limits, L::all(add)};
    return collect<T>(from, to, hits, count, most, bits);
}

}  // namespace

const product_kernels* kernels() {
    static const product_kernels table{LUMO_VARIANT_NAME, &products<float>,   &products<double>,
                                       &below<float>,     &below<double>,     &below_each<float>,
                                       &below_each<double>};
    return &table;
}

}  // namespace LUMO_VARIANT
