// SPDX-License-Identifier: MIT
// The list interface seen from Python: `point` arguments, and results as
// build_lumo gives them, a list of (first, second) tuples of index lists.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <limits>

#include "wspd/decomposition.h"
#include "list_interface.h"

// The pairs first .. first + count of `result` (all of them by default) as
// Python lists. Needs the lock, which it hands to other threads every few
// milliseconds; polls for signals.
pybind11::list result_list(const pair_list& result, std::size_t first = 0,
                           std::size_t count = std::numeric_limits<std::size_t>::max());

namespace pybind11 {
namespace detail {

// A `point` made with point.__new__ and never initialised holds no record;
// pybind11's generic caster would hand out uninitialised storage for it.
// Refusing such an instance (and None) makes the argument not convert.
template <>
class type_caster<point> : public type_caster_base<point> {
public:
    bool load(handle src, bool convert) {
        return load_impl<type_caster<point>>(src, convert) && value != nullptr;
    }
    void load_value(value_and_holder&& v_h) {
        value = v_h.holder_constructed() ? v_h.value_ptr() : nullptr;
    }
};

template <>
class type_caster<pair_list> {
public:
    PYBIND11_TYPE_CASTER(pair_list, const_name("List[Tuple[List[int], List[int]]]"));

    bool load(handle, bool) { return false; }

    static handle cast(const pair_list& result, return_value_policy, handle) {
        return result_list(result).release();
    }
};

}  // namespace detail
}  // namespace pybind11
