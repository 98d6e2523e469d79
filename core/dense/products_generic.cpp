// SPDX-License-Identifier: MIT
// The product kernels for the instruction set the build targets (SSE2 on
// x86-64, NEON on 64-bit ARM), as products_kernel.h says.
#define LUMO_VARIANT products_generic
#define LUMO_VARIANT_EIGEN eigen_generic
#if defined(__x86_64__)
#define LUMO_VARIANT_NAME "sse2"
#elif defined(__aarch64__)
#define LUMO_VARIANT_NAME "neon"
#else
#define LUMO_VARIANT_NAME "generic"
#endif
#include "dense/products_kernel.h"
