// SPDX-License-Identifier: MIT
#include "dense/products.h"

#include <cstdlib>

#if defined(LUMO_PRODUCTS_X86)
#include <cpuid.h>
#endif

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

#if defined(LUMO_PRODUCTS_X86)
// The processor's features from cpuid, and the system's support for the
// wider registers from xgetbv: read directly, as __builtin_cpu_supports
// needs a runtime symbol that not every toolchain links in a shared
// module (zig's does not).
struct x86_features {
    bool avx2_fma = false;
    bool avx512 = false;
};

x86_features read_features() {
    x86_features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    const bool osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0, fma = (c & (1u << 12)) != 0;
    if (!osxsave || !avx) return f;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const unsigned long long xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    if ((xcr0 & 0x6) != 0x6) return f;  // the system saves no AVX state
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
    f.avx2_fma = fma && (b & (1u << 5)) != 0;
    // F, DQ, CD, BW, VL, and the system saving the mask and upper registers.
    const unsigned avx512_bits = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    f.avx512 = f.avx2_fma && (b & avx512_bits) == avx512_bits && (xcr0 & 0xe6) == 0xe6;
    return f;
}
#endif

const product_kernels* pick() {
    if (std::getenv("LUMO_NO_PRODUCTS") != nullptr) return nullptr;
#if defined(LUMO_PRODUCTS)
#if defined(LUMO_PRODUCTS_X86)
    const x86_features f = read_features();
    if (f.avx512) return products_avx512::kernels();
    if (f.avx2_fma) return products_avx2::kernels();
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
