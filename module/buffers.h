// SPDX-License-Identifier: MIT
// Arrays that the Python side hands back to the native one (a fitted
// model's own arrays): C-contiguous buffers of 8-byte values, their
// shapes checked, read in place while the call holds them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

// The buffer of `array`: int64 (kind 'i') or float64 ('f') values in `shape`
// (-1: any extent there). TypeError for another type, ValueError for another
// shape or layout, both naming `name`.
inline pybind11::buffer_info read_array(const pybind11::buffer& array, const char* name, char kind,
                                        std::vector<pybind11::ssize_t> shape) {
    pybind11::buffer_info info = array.request();
    const std::string format = info.format;
    const bool integer = format == "q" || format == "l" || format == "<q" || format == "<l" || format == "=q" || format == "=l";
    const bool real = format == "d" || format == "<d" || format == "=d";
    if (info.itemsize != 8 || (kind == 'i' ? !integer : !real))
        throw pybind11::type_error(std::string(name) + " must hold " + (kind == 'i' ? "int64" : "float64") + " values");
    if (info.ndim != static_cast<pybind11::ssize_t>(shape.size()))
        throw pybind11::value_error(std::string(name) + " has the wrong shape");
    pybind11::ssize_t stride = 8;
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (shape[k] >= 0 && info.shape[k] != shape[k]) throw pybind11::value_error(std::string(name) + " has the wrong shape");
        if (info.shape[k] > 1 && info.strides[k] != stride)
            throw pybind11::value_error(std::string(name) + " must be C-contiguous");
        stride *= info.shape[k];
    }
    return info;
}
