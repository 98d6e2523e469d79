// SPDX-License-Identifier: MIT
// The numeric arguments of the array functions: workers, and s or t. Both
// take any Python int, however large, so that a count too large for a C int
// is lowered like any other and an s or t too large for a double is refused
// as not finite, with ValueError, instead of failing to convert.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

// The workers argument. A count beyond int is INT_MAX (lowered to the
// cores anyway); one below INT_MIN keeps its text for the message.
struct workers_arg {
    int count = 1;
    std::string given;
};

// The threads for `workers`: -1 for every core this process may use, or a
// positive count lowered to them. ValueError for anything else.
int worker_count(const workers_arg& workers);

// A float argument (s, t). An int beyond the doubles' range reads as an
// infinity of its sign, which the argument's own check then refuses.
struct real_arg {
    double value = 0.0;
    operator double() const { return value; }
};

// A count argument (k, min_samples, min_cluster_size): any Python int. One
// beyond int64 reads as the int64 limit of its sign, which the count's own
// range check then refuses with ValueError; `given` keeps its text for the
// message.
struct count_arg {
    int64_t value = 0;
    std::string given;
    operator int64_t() const { return value; }
    std::string text() const { return given.empty() ? std::to_string(value) : given; }
};

namespace pybind11 {
namespace detail {

// The sign of an int (or an object with __index__), 0 for anything else.
int int_sign(handle src);

// Loads `src` with T's own caster; failing that, with conversions allowed,
// sets `sign` for an int, which T's caster refused as out of range.
template <typename T>
bool load_or_sign(handle src, bool convert, T& value, int& sign) {
    make_caster<T> plain;
    if (plain.load(src, convert)) {
        value = cast_op<T>(plain);
        return true;
    }
    sign = convert ? int_sign(src) : 0;
    return sign != 0;
}

template <>
class type_caster<workers_arg> {
public:
    PYBIND11_TYPE_CASTER(workers_arg, const_name("int"));
    bool load(handle src, bool convert);
    static handle cast(const workers_arg& workers, return_value_policy, handle) {
        return PyLong_FromLong(workers.count);
    }
};

template <>
class type_caster<real_arg> {
public:
    PYBIND11_TYPE_CASTER(real_arg, const_name("float"));
    bool load(handle src, bool convert);
    static handle cast(const real_arg& real, return_value_policy, handle) { return PyFloat_FromDouble(real.value); }
};

template <>
class type_caster<count_arg> {
public:
    PYBIND11_TYPE_CASTER(count_arg, const_name("int"));
    bool load(handle src, bool convert);
    static handle cast(const count_arg& count, return_value_policy, handle) { return PyLong_FromLongLong(count.value); }
};

}  // namespace detail
}  // namespace pybind11
