// SPDX-License-Identifier: MIT
// The one dimension dispatch of the templated kernels: a body written for
// a dimension D known at compile time runs as D = 1 .. 5 for those
// dimensions, as D = 0 (the dimension read at run time) above. Results are
// the same either way; only the loops are unrolled.
#pragma once

#include <cstdint>
#include <type_traits>

template <int D>
using dimension_constant = std::integral_constant<int, D>;

// Calls body(dimension_constant<D>{}) and returns what it returns.
template <typename Body>
decltype(auto) with_dimension(int32_t d, Body&& body) {
    switch (d) {
        case 1: return body(dimension_constant<1>{});
        case 2: return body(dimension_constant<2>{});
        case 3: return body(dimension_constant<3>{});
        case 4: return body(dimension_constant<4>{});
        case 5: return body(dimension_constant<5>{});
        default: return body(dimension_constant<0>{});
    }
}
