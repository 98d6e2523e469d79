// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <algorithm>
#include <limits>

#include "parallel/work_pool.h"

namespace py = pybind11;

int worker_count(const workers_arg& workers) {
    const int count = workers.count;
    if (count == 0 || count < -1)
        throw py::value_error("workers must be -1 (every core) or a positive count, got " +
                              (workers.given.empty() ? std::to_string(count) : workers.given));
    const int available = available_cores();
    // More threads than cores only cost; the result is the same.
    return count == -1 ? available : std::min(count, available);
}

namespace pybind11 {
namespace detail {

int int_sign(handle src) {
    if (PyFloat_Check(src.ptr()) || PyIndex_Check(src.ptr()) == 0) return 0;
    const auto index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    const int positive = index ? PyObject_RichCompareBool(index.ptr(), int_(0).ptr(), Py_GT) : -1;
    if (positive < 0) PyErr_Clear();
    return positive < 0 ? 0 : positive == 1 ? 1 : -1;
}

bool type_caster<workers_arg>::load(handle src, bool convert) {
    int sign = 0;
    if (!load_or_sign(src, convert, value.count, sign)) return false;
    if (sign != 0) {
        value.count = sign > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
        value.given = str(src);
    }
    return true;
}

bool type_caster<real_arg>::load(handle src, bool convert) {
    int sign = 0;
    if (!load_or_sign(src, convert, value.value, sign)) return false;
    if (sign != 0) value.value = sign * std::numeric_limits<double>::infinity();
    return true;
}

bool type_caster<count_arg>::load(handle src, bool convert) {
    // Not a float that happens to be whole: counts are ints, as in scikit-learn.
    if (PyFloat_Check(src.ptr())) return false;
    int sign = 0;
    if (!load_or_sign(src, convert, value.value, sign)) return false;
    if (sign != 0) {
        value.value = sign > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        value.given = str(src);
    }
    return true;
}

}  // namespace detail
}  // namespace pybind11
