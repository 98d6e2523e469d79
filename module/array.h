// SPDX-License-Identifier: MIT
// The one array type the module hands out: a block of int32, int64 or
// float64 values kept alive by a shared owner (a decomposition, a spanning
// tree, a spanner's graph, or an array of its own), exported read-only
// through the buffer protocol. Where NumPy can be imported, callers get a
// numpy.ndarray over it (no copy); without NumPy, a memoryview. NumPy is
// looked up at run time only: it is needed neither to build nor to import.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct result_array {
    std::shared_ptr<const void> owner;  // keeps `data` alive
    const void* data = nullptr;
    std::string format;  // as the struct module writes it
    Py_ssize_t itemsize = 0;
    std::vector<Py_ssize_t> shape;  // C order
};

// An array of `shape` over `data`, which `owner` keeps alive.
template <typename T>
result_array array_of(std::shared_ptr<const void> owner, const T* data, std::vector<Py_ssize_t> shape) {
    return result_array{std::move(owner), data, pybind11::format_descriptor<T>::format(),
                        static_cast<Py_ssize_t>(sizeof(T)), std::move(shape)};
}

// `value` moved into a shared owner.
template <typename T>
std::shared_ptr<const T> shared(T value) {
    return std::make_shared<const T>(std::move(value));
}

// What Python receives: a numpy.ndarray, or a memoryview without NumPy.
struct array_out {
    pybind11::object object;
};

// The exporting object itself, for pickling.
pybind11::object exporter(result_array array);

// The array as Python receives it. Read-only either way.
array_out to_python(result_array array);

void bind_array(pybind11::module_& m);

namespace pybind11 {
namespace detail {

template <>
class type_caster<array_out> {
public:
    PYBIND11_TYPE_CASTER(array_out, const_name("numpy.ndarray"));
    bool load(handle, bool) { return false; }
    static handle cast(const array_out& array, return_value_policy, handle) { return array.object.inc_ref(); }
};

}  // namespace detail
}  // namespace pybind11
