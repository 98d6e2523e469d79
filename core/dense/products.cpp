// SPDX-License-Identifier: MIT
#include "dense/products.h"

#include <cstdlib>

#if defined(LUMO_PRODUCTS)
namespace products_generic {
const product_kernels* kernels();
}
#if defined(LUMO_PRODUCTS_X86)
namespace products_avx2 {
const product_kernels* kernels();
}
namespace products_avx512 {
const product_kernels* kernels();
}
#endif
#endif

namespace {

const product_kernels* pick() {
    if (std::getenv("LUMO_NO_PRODUCTS") != nullptr) return nullptr;
#if defined(LUMO_PRODUCTS)
#if defined(LUMO_PRODUCTS_X86)
    // The checks include the system's support for the wider registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("fma"))
        return products_avx512::kernels();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return products_avx2::kernels();
#endif
    return products_generic::kernels();
#else
    return nullptr;
#endif
}

}  // namespace

const product_kernels* products() {
    static const product_kernels* const chosen = pick();
    return chosen;
}
