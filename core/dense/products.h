// SPDX-License-Identifier: MIT
// The matrix products of the block filter (block_filter.h), the one place
// the core multiplies matrices: Eigen's kernels, compiled once for each
// instruction set a processor may offer and picked on first use, and the
// scans that go with them. A build without Eigen has none of them, and the
// block filter is then never chosen. Nothing here allocates beyond Eigen's
// packing buffers, which it frees before each product returns; the
// products run on the calling thread alone.
#pragma once

#include <cstdint>

#include "base/index.h"

struct product_kernels {
    // The instruction set compiled for: "avx512", "avx2", "sse2", "neon" or "generic".
    const char* name;
    // out[i * cols + j] = -2 (a_i . b_j) for the rows a_i of a (rows x d,
    // row-major) and b_j of b (cols x d), the d products summed in an
    // order of Eigen's choosing, with or without fused multiply-adds: the
    // filter's bound allows for any.
    void (*products32)(const float* a, index_t rows, const float* b, index_t cols, int32_t d, float* out);
    void (*products64)(const double* a, index_t rows, const double* b, index_t cols, int32_t d, double* out);
    // Appends to hits[count ..] the j in [from, to) with
    // v[j] + add[j] <= limit, in order, until `most` are held (count is
    // raised); returns the j to go on from, `to` when the range is done.
    index_t (*below32)(const float* v, const float* add, float limit, index_t from, index_t to, index_t* hits,
                       index_t& count, index_t most);
    index_t (*below64)(const double* v, const double* add, double limit, index_t from, index_t to, index_t* hits,
                       index_t& count, index_t most);
    // The same for v[j] + add <= limits[j].
    index_t (*below_each32)(const float* v, float add, const float* limits, index_t from, index_t to, index_t* hits,
                            index_t& count, index_t most);
    index_t (*below_each64)(const double* v, double add, const double* limits, index_t from, index_t to,
                            index_t* hits, index_t& count, index_t most);
};

// The kernels for this processor, or null in a build without Eigen (or
// with LUMO_NO_PRODUCTS set in the environment, which the tests use to
// reach the paths without them).
const product_kernels* products();
