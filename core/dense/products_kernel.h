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

// Runs of this many values are tested at once, without branches; the
// values that pass are rare once the limits have settled.
constexpr index_t run = 64;

template <typename T>
index_t first_below(const T* v, const T* add, T limit, index_t from, index_t to) {
    index_t j = from;
    for (; j + run <= to; j += run) {
        bool any = false;
        for (index_t l = 0; l < run; ++l) any |= v[j + l] + add[j + l] <= limit;
        if (any) break;
    }
    for (; j < to; ++j)
        if (v[j] + add[j] <= limit) return j;
    return to;
}

template <typename T>
index_t first_below_each(const T* v, T add, const T* limits, index_t from, index_t to) {
    index_t j = from;
    for (; j + run <= to; j += run) {
        bool any = false;
        for (index_t l = 0; l < run; ++l) any |= v[j + l] + add <= limits[j + l];
        if (any) break;
    }
    for (; j < to; ++j)
        if (v[j] + add <= limits[j]) return j;
    return to;
}

}  // namespace

const product_kernels* kernels() {
    static const product_kernels table{LUMO_VARIANT_NAME,   &products<float>,         &products<double>,
                                       &first_below<float>, &first_below<double>,     &first_below_each<float>,
                                       &first_below_each<double>};
    return &table;
}

}  // namespace LUMO_VARIANT
