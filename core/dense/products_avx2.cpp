// SPDX-License-Identifier: MIT
// The product kernels for AVX2 with FMA, as products_kernel.h says; the
// build compiles this file alone with those instructions.
#define LUMO_VARIANT products_avx2
#define LUMO_VARIANT_EIGEN eigen_avx2
#define LUMO_VARIANT_NAME "avx2"
#include "dense/products_kernel.h"
