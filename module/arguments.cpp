// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <algorithm>
#include <cstring>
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

metric_choice metric_of(const text_arg& metric) {
    const std::string& name = metric.value;
    if (name == "euclidean") return {metric_kind::euclidean, false};
    if (name == "cosine") return {metric_kind::cosine, false};
    if (name == "haversine") return {metric_kind::haversine, false};
    if (name == "precomputed") return {metric_kind::euclidean, true};
    throw py::value_error("metric must be 'euclidean', 'cosine', 'haversine' or 'precomputed', got '" + name + "'");
}

namespace pybind11 {
namespace detail {

namespace {

// An int, or an object with __index__; not a float, nor a number that
// int() would truncate.
bool integral(handle src) {
    return !PyFloat_Check(src.ptr()) && PyIndex_Check(src.ptr()) != 0;
}

// The sign of an integral value, 0 when it has none (or is 0).
int int_sign(handle src) {
    const auto index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    const int positive = index ? PyObject_RichCompareBool(index.ptr(), int_(0).ptr(), Py_GT) : -1;
    if (positive < 0) PyErr_Clear();
    return positive < 0 ? 0 : positive == 1 ? 1 : -1;
}

// An integral src into `value`; one beyond T's range as T's limit of its
// sign, with its text into `given`.
template <typename T>
bool load_count(handle src, bool convert, T& value, std::string& given) {
    if (!integral(src)) return false;
    make_caster<T> plain;
    if (plain.load(src, convert)) {
        value = cast_op<T>(plain);
        return true;
    }
    PyErr_Clear();
    const int sign = int_sign(src);
    if (sign == 0) return false;
    value = sign > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    given = str(src);
    return true;
}

}  // namespace

bool type_caster<workers_arg>::load(handle src, bool convert) {
    return load_count(src, convert, value.count, value.given);
}

bool type_caster<count_arg>::load(handle src, bool convert) {
    return load_count(src, convert, value.value, value.given);
}

bool type_caster<real_arg>::load(handle src, bool convert) {
    make_caster<double> plain;
    if (plain.load(src, convert)) {
        value.value = cast_op<double>(plain);
        return true;
    }
    if (!convert || !integral(src)) return false;
    PyErr_Clear();
    const int sign = int_sign(src);
    if (sign == 0) return false;
    value.value = sign * std::numeric_limits<double>::infinity();
    return true;
}

bool type_caster<flag_arg>::load(handle src, bool) {
    if (PyBool_Check(src.ptr())) {
        value.value = src.ptr() == Py_True;
        return true;
    }
    // NumPy's bool scalar: numpy.bool (numpy.bool_ before NumPy 2).
    const char* type = Py_TYPE(src.ptr())->tp_name;
    if (std::strcmp(type, "numpy.bool") != 0 && std::strcmp(type, "numpy.bool_") != 0) return false;
    const int truth = PyObject_IsTrue(src.ptr());
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    value.value = truth == 1;
    return true;
}

bool type_caster<text_arg>::load(handle src, bool) {
    if (!PyUnicode_Check(src.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    value.value.assign(text, static_cast<std::size_t>(size));
    return true;
}

}  // namespace detail
}  // namespace pybind11
