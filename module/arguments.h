// SPDX-License-Identifier: MIT
// The scalar arguments of the array functions, read as scikit-learn reads
// its parameters: counts are ints (or have __index__, as NumPy's integers
// do), never floats, fractions or decimals that would be truncated; flags
// are bools; choices are str. Anything else does not convert, and pybind11
// raises its TypeError naming the call's arguments. Counts and reals take
// any Python int, however large, so that one too large for a C type fails
// the argument's own range check with ValueError instead of failing to
// convert.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "kernels/metric.h"

// The workers argument. A count beyond int is INT_MAX (lowered to the
// cores anyway); one below INT_MIN keeps its text for the message.
struct workers_arg {
    int count = 1;
    std::string given;
};

// The threads for `workers`: -1 for every core this process may use, or a
// positive count lowered to them. ValueError for anything else.
int worker_count(const workers_arg& workers);

// A float argument (s, t, epsilon). An int beyond the doubles' range reads
// as an infinity of its sign, which the argument's own check then refuses.
struct real_arg {
    double value = 0.0;
    operator double() const { return value; }
};

// A count argument (k, min_samples, min_cluster_size). One beyond int64
// reads as the int64 limit of its sign; `given` keeps its text for the
// message.
struct count_arg {
    int64_t value = 0;
    std::string given;
    operator int64_t() const { return value; }
    std::string text() const { return given.empty() ? std::to_string(value) : given; }
};

// A bool argument: True, False or a NumPy bool, never None or an int.
struct flag_arg {
    bool value = false;
    operator bool() const { return value; }
};

// A str argument (a choice among names); bytes are not str.
struct text_arg {
    std::string value;
    operator const std::string&() const { return value; }
};

// The metric argument: "euclidean", "cosine", "haversine" (the points are
// mapped, kernels/metric.h) or "precomputed" (the points argument is a
// matrix of distances). ValueError for any other.
struct metric_choice {
    metric_kind kind = metric_kind::euclidean;
    bool precomputed = false;
};
metric_choice metric_of(const text_arg& metric);

namespace pybind11 {
namespace detail {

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

template <>
class type_caster<flag_arg> {
public:
    PYBIND11_TYPE_CASTER(flag_arg, const_name("bool"));
    bool load(handle src, bool convert);
    static handle cast(const flag_arg& flag, return_value_policy, handle) { return bool_(flag.value).release(); }
};

template <>
class type_caster<text_arg> {
public:
    PYBIND11_TYPE_CASTER(text_arg, const_name("str"));
    bool load(handle src, bool convert);
    static handle cast(const text_arg& text, return_value_policy, handle) { return str(text.value).release(); }
};

}  // namespace detail
}  // namespace pybind11
