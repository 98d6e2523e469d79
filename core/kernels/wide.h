// SPDX-License-Identifier: MIT
// Loops that may run in 4-lane vectors where the processor has AVX2: a
// function marked LUMO_AVX2 is compiled for it, and called only when
// has_avx2() says so. Each lane does the same operations in the same order
// as the 2-lane code (no fused multiply-adds: the build forbids contracting
// them), so results do not depend on which one runs. The check reads cpuid
// itself, needing no runtime library (the wheels' compiler has none for
// the compiler's own dispatch).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(LUMO_PORTABLE)
#include <cpuid.h>

#define LUMO_AVX2 __attribute__((target("avx2")))

// Whether the processor has AVX2 and the system saves its registers.
inline bool has_avx2() {
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
        if ((c & (1u << 27)) == 0 || (c & (1u << 28)) == 0) return false;  // OSXSAVE, AVX
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 0x6) != 0x6 || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        return (b & (1u << 5)) != 0;
    }();
    return yes;
}
#else
#define LUMO_AVX2
inline bool has_avx2() { return false; }
#endif
