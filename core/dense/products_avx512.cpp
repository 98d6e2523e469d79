// SPDX-License-Identifier: MIT
// The product kernels for AVX-512 (F, CD, VL, DQ, BW) with FMA, as
// products_kernel.h says; the build compiles this file alone with those
// instructions.
#define LUMO_VARIANT products_avx512
#define LUMO_VARIANT_EIGEN eigen_avx512
#define LUMO_VARIANT_NAME "avx512"
#include "dense/products_kernel.h"
