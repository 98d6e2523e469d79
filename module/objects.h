// SPDX-License-Identifier: MIT
// The records behind lumo.SplitTree and lumo.Decomposition. Both share
// their core result through a shared_ptr: slices of a decomposition and
// every array taken from one keep the same pair_list alive.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "array.h"
#include "wspd/decomposition.h"
#include "errors.h"

// A decomposition, or a slice of its pairs sharing the same result.
struct decomposition_object {
    std::shared_ptr<const pair_list> result;
    int32_t n = 0;
    int32_t d = 0;
    double s = 0.0;
    std::size_t first = 0;  // the pairs are result->pairs[first .. first + count)
    std::size_t count = 0;
    // The array of the whole order, made on first use and shared by the
    // `order` property and the index arrays of single pairs (its slices).
    mutable pybind11::object order;

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(count); }
    const separated_pair* pairs() const { return result->pairs.data() + first; }
};

struct tree_object {
    std::shared_ptr<const split_tree> tree;
};

// All the pairs of `result`.
decomposition_object whole(std::shared_ptr<const pair_list> result, int32_t n, int32_t d, double s);

// The arrays of a decomposition as Python gets them, and as pickling
// exports them (the exporting object, without NumPy).
const pybind11::object& order_array(const decomposition_object& self);
array_out pairs_array(const decomposition_object& self);
result_array order_buffer(const decomposition_object& self);
result_array pairs_buffer(const decomposition_object& self);

// dec[k] (the two index arrays of pair k) or dec[a:b] (a Decomposition).
pybind11::object pair_or_slice(const decomposition_object& self, const pybind11::handle& key);

// The first point of each set of every pair, (m, 2).
array_out representatives(const decomposition_object& self);

std::string decomposition_repr(const decomposition_object& self);
std::string tree_repr(const tree_object& self);

// lumo.SplitTree, made on first use: each family adds its methods to it, in
// any order.
pybind11::class_<tree_object> tree_class(pybind11::module_& m);

namespace pybind11 {
namespace detail {

// Instances made with T.__new__(T), whose __init__ or __setstate__ never
// ran, hold no record: they do not convert, so every method refuses them
// with a TypeError instead of reading uninitialised storage.
template <typename T>
class initialised_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        return this->template load_impl<initialised_caster<T>>(src, convert) && this->value != nullptr;
    }
    void load_value(value_and_holder&& v_h) { this->value = v_h.holder_constructed() ? v_h.value_ptr() : nullptr; }
};

template <>
class type_caster<decomposition_object> : public initialised_caster<decomposition_object> {};
template <>
class type_caster<tree_object> : public initialised_caster<tree_object> {};

}  // namespace detail
}  // namespace pybind11

// The record behind `self`, or TypeError when it was never initialised.
template <typename T>
const T& record_of(const pybind11::handle& self) {
    pybind11::detail::make_caster<T> caster;
    if (!caster.load(self, false)) throw pybind11::type_error(type_name(self) + " object was never initialised");
    return pybind11::detail::cast_op<const T&>(caster);
}
