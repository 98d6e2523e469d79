// SPDX-License-Identifier: MIT
#include "input.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "call.h"
#include "errors.h"
#include "kernels/checks.h"
#include "lists.h"
#include "lock.h"

namespace py = pybind11;

namespace {

// What a 1-D array could have meant.
constexpr const char* reshape_hint =
    ". Reshape your data: x.reshape(-1, 1) for points of one coordinate, x.reshape(1, -1) for one point";

// Rows read between two looks for signals.
constexpr unsigned rows_between_polls = 1 << 16;

// Spells a shape the way Python prints a tuple: (3,) for one dimension, (2, 3) for two, () for
// none.
std::string shape_text(const std::vector<Py_ssize_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Rows are tested before columns, so an empty (0, 0) input gets the zero-sample message. The int32
// test covers the later casts of rows and columns to int32_t; columns face no other bound.
void check_shape(Py_ssize_t rows, Py_ssize_t cols, const std::string& given) {
    // The wording of scikit-learn's check_array, which estimator checks look for.
    if (rows == 0)
        throw py::value_error("points must hold at least one point; got " + given + ": 0 sample(s) (shape=(0, " +
                              std::to_string(cols) + ")) while a minimum of 1 is required.");
    if (cols == 0)
        throw py::value_error("points must hold at least one coordinate; got " + given + ": 0 feature(s) (shape=(" +
                              std::to_string(rows) + ", 0)) while a minimum of 1 is required.");
    if (rows > max_points)
        throw py::value_error("points must hold at most 1073741824 (2**30) points; got " + given);
    if (rows > std::numeric_limits<int32_t>::max() || cols > std::numeric_limits<int32_t>::max())
        throw py::value_error("points has more rows or columns than 2147483647; got " + given);
}

// Declared [[noreturn]]; as_doubles relies on this, since its catch block ends without a return.
// Any what containing "complex" becomes a ValueError, whether it names a dtype such as complex128
// or a value of type complex.
[[noreturn]] void refuse_type(const py::handle& points, const std::string& what) {
    if (what.find("complex") != std::string::npos)  // scikit-learn's words, which its checks look for
        throw py::value_error("points must hold real numbers; got " + what + ". Complex data not supported");
    throw py::type_error("points must hold real numbers; got " + what +
                         ". Pass an (n, d) array of floats or ints, or a sequence of equal-length "
                         "sequences of numbers (" + type_name(points) + " given)");
}

// One element of a buffer as a double, its bytes reversed first when the
// buffer has the other byte order.
template <typename T>
double read_as(const char* at, bool swap) {
    // Reads through memcpy because the strides can place an element at any byte offset, unaligned
    // for T. With swap set, the bytes are first reversed into a local array. 64-bit integers above
    // 2**53 round to the nearest double.
    T value;
    if (swap) {
        char bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = at[sizeof(T) - 1 - i];
        std::memcpy(&value, bytes, sizeof(T));
    } else {
        std::memcpy(&value, at, sizeof(T));
    }
    return static_cast<double>(value);
}

// IEEE binary16 has 5 exponent bits and 10 fraction bits. Subnormals are fraction * 2**-24.
// Normals add the hidden bit as 1024 and scale by 2**(exponent - 25), so 0x3C00 (exponent 15,
// fraction 0) gives 1024 * 2**-10 = 1.0. The sign is applied last, so 0x8000 gives -0.0.
double half_to_double(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int fraction = h & 0x3ff;
    double value;
    if (exponent == 0) value = std::ldexp(fraction, -24);
    else if (exponent == 31) value = fraction == 0 ? std::numeric_limits<double>::infinity() : std::nan("");
    else value = std::ldexp(fraction + 1024, exponent - 25);
    return (h & 0x8000) != 0 ? -value : value;
}

// A single byte, so the swap flag is ignored.
double read_bool(const char* at, bool) {
    return *at != 0 ? 1.0 : 0.0;
}

// A long double rounded to the nearest double; a finite value beyond the
// doubles' range is refused rather than read as infinite.
double read_long_double(const char* at, bool) {
    // NaN and infinite long doubles pass through unchanged; only a finite value whose rounding
    // overflows is refused.
    long double value;
    std::memcpy(&value, at, sizeof value);
    const auto rounded = static_cast<double>(value);
    if (std::isfinite(value) && !std::isfinite(rounded)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6Lg", value);
        throw py::value_error(std::string("points holds the long double ") + text +
                              ", beyond the range of a double");
    }
    return rounded;
}

using reader = double (*)(const char*, bool);

// obj.name, or null when obj has no such attribute. Like Python's hasattr,
// only an Exception raised by a lazy attribute means "absent";
// KeyboardInterrupt and other BaseExceptions propagate.
py::object attribute(const py::handle& obj, const char* name) {
    // The new reference is stolen, not borrowed. On failure, the pending error is rethrown unless
    // it is an Exception subclass; such an error is cleared and an empty object returned.
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// otherwise is used when the object has no dtype attribute, as with a plain buffer whose format is
// then quoted instead.
std::string dtype_text(const py::handle& points, const std::string& otherwise) {
    const py::object dtype = attribute(points, "dtype");
    return dtype ? std::string(py::str(dtype)) : otherwise;
}

// The reader for a buffer format ("<d", ">i4" style codes as the struct
// module writes them), or null.
reader reader_for(std::string format, std::size_t itemsize, bool* swap) {
    // A leading byte-order character is stripped, and what remains must be exactly one code, so
    // repeat counts or longer codes give null. For example, ">i" with itemsize 4 sets swap and
    // returns the int32 reader, while "<d" with itemsize 8 reads doubles unswapped.
    char order = '@';
    if (!format.empty() && std::string("@=<>!").find(format[0]) != std::string::npos) {
        order = format[0];
        format.erase(0, 1);
    }
    // Native and standard orders are little-endian on the platforms built for.
    *swap = order == '>' || order == '!';
    if (format.size() != 1) return nullptr;
    switch (format[0]) {
        case 'd': return itemsize == 8 ? &read_as<double> : nullptr;
        case 'f': return itemsize == 4 ? &read_as<float> : nullptr;
        // Native order only, as NumPy and ctypes export it.
        case 'g': return itemsize == sizeof(long double) && !*swap ? &read_long_double : nullptr;
        case 'e':
            // The unary + turns the capture-free lambda into the plain function pointer that
            // reader needs.
            return itemsize == 2 ? +[](const char* at, bool s) { return half_to_double(static_cast<uint16_t>(read_as<uint16_t>(at, s))); } : nullptr;
        case 'b': return itemsize == 1 ? &read_as<int8_t> : nullptr;
        case 'B': return itemsize == 1 ? &read_as<uint8_t> : nullptr;
        // Any non-zero byte is true, as NumPy reads it.
        case '?': return itemsize == 1 ? &read_bool : nullptr;
        case 'h': return itemsize == 2 ? &read_as<int16_t> : nullptr;
        case 'H': return itemsize == 2 ? &read_as<uint16_t> : nullptr;
        // These codes vary in size between platforms, so the reader is chosen by itemsize, 4 or 8
        // bytes.
        case 'i': case 'l': case 'q': case 'n':
            return itemsize == 4 ? &read_as<int32_t> : itemsize == 8 ? &read_as<int64_t> : nullptr;
        case 'I': case 'L': case 'Q': case 'N':
            return itemsize == 4 ? &read_as<uint32_t> : itemsize == 8 ? &read_as<uint64_t> : nullptr;
        default: return nullptr;
    }
}

coordinates from_buffer(const py::handle& points) {
    Py_buffer view;
    // Requesting strides and format admits non-contiguous and reversed views, which are then read
    // element by element.
    if (PyObject_GetBuffer(points.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        // NumPy refuses to export some dtypes (datetime64, for one).
        PyErr_Clear();
        refuse_type(points, "an array of dtype " + dtype_text(points, "?"));
    }
    // Releases the view on every exit, including the refusals and errors thrown below.
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    std::vector<Py_ssize_t> shape(view.shape, view.shape + view.ndim);
    // A buffer without a format holds unsigned bytes, as the buffer protocol defines.
    const std::string format = view.format != nullptr ? view.format : "B";
    bool swap = false;
    const reader read = reader_for(format, static_cast<std::size_t>(view.itemsize), &swap);
    // The dtype is checked before the shape, so a wrong dtype is reported even when the shape is
    // also wrong.
    if (read == nullptr) refuse_type(points, "an array of dtype " + dtype_text(points, "format '" + format + "'"));
    if (view.ndim != 2)
        throw py::value_error("points must be a 2-D array of shape (n, d); got an array of shape " +
                              shape_text(shape) + (view.ndim == 1 ? reshape_hint : ""));
    check_shape(shape[0], shape[1], "an array of shape " + shape_text(shape));
    // Exporters may leave out the strides of a C-contiguous array (ctypes does).
    const Py_ssize_t row_step = view.strides != nullptr ? view.strides[0] : shape[1] * view.itemsize;
    const Py_ssize_t column_step = view.strides != nullptr ? view.strides[1] : view.itemsize;
    coordinates out;
    out.n = static_cast<int32_t>(shape[0]);
    out.d = static_cast<int32_t>(shape[1]);
    // The whole n*d block is sized before any row is read; a std::bad_alloc here becomes an error
    // naming this step.
    described("copying the coordinates", out.n, out.d,
              [&] { out.x.resize(static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1])); });
    const char* base = static_cast<const char*>(view.buf);
    // Native-order doubles with an 8-byte column step are copied a row at a time by memcpy. The
    // row step may still be anything, so sliced rows qualify.
    const bool plain_doubles = read == &read_as<double> && !swap && column_step == 8;
    double* to = out.x.data();
    signal_polls polls(rows_between_polls);
    for (Py_ssize_t i = 0; i < shape[0]; ++i) {
        // i * row_step is signed, so a negative row stride walks backwards from buf.
        const char* row = base + i * row_step;
        if (plain_doubles) {
            std::memcpy(to, row, static_cast<std::size_t>(shape[1]) * sizeof(double));
            to += shape[1];
        } else {
            for (Py_ssize_t k = 0; k < shape[1]; ++k) *to++ = read(row + k * column_step, swap);
        }
        polls.step();
    }
    // No value is checked for finiteness here; check_finite is a separate pass.
    return out;
}

double number(const py::handle& value, const py::handle& points) {
    // Exact floats are read directly, skipping the conversion call.
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    // str, bytes and complex are refused by type before conversion. For complex, the type name
    // contains "complex", so refuse_type raises ValueError.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyComplex_Check(value.ptr()))
        refuse_type(points, "a value of type " + type_name(value));
    const double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid result, so only a pending error marks a failure.
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            refuse_type(points, "a value of type " + type_name(value));
        }
        // An int too large for a double raises OverflowError, which is reported as ValueError with
        // a shortened repr.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            throw py::value_error("points holds " + value_text(value) + ", beyond the range of a double");
        }
        throw py::error_already_set();
    }
    return v;
}

void reserve_rows(coordinates& out, Py_ssize_t n, Py_ssize_t d) {
    // Reserved once the first row fixes d, so the push_back calls never reallocate and an
    // oversized request fails here, under a named step.
    described("copying the coordinates", static_cast<int32_t>(n), static_cast<int32_t>(d),
              [&] { out.x.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(d)); });
}

coordinates from_sequence(const py::handle& points) {
    // str and bytes are sequences but never rows of numbers, so they are refused up front.
    if (PyUnicode_Check(points.ptr()) || PyBytes_Check(points.ptr()) || !PySequence_Check(points.ptr()))
        refuse_type(points, "an object of type " + type_name(points));
    const py::sequence rows = py::reinterpret_borrow<py::sequence>(points);
    const Py_ssize_t n = PySequence_Size(points.ptr());
    if (n < 0) throw py::error_already_set();
    // With no rows, check_shape(0, 0) always throws the zero-sample message.
    if (n == 0) check_shape(0, 0, "an empty sequence");
    coordinates out;
    // Stays -1 until the first row sets the width that every later row must match.
    Py_ssize_t d = -1;
    signal_polls polls(rows_between_polls);
    for (Py_ssize_t i = 0; i < n; ++i) {
        polls.step();
        const py::object row = rows[static_cast<std::size_t>(i)];
        // A point object contributes its coord values. Point rows and sequence rows may be mixed,
        // since both are held to the same d.
        if (py::isinstance<point>(row)) {
            py::detail::make_caster<point> caster;
            if (!caster.load(row, false))
                throw py::type_error("points holds a point that was never initialised (row " + std::to_string(i) +
                                     ")");
            const point& p = py::detail::cast_op<const point&>(caster);
            const auto count = static_cast<Py_ssize_t>(p.coord.size());
            if (d < 0) {
                d = count;
                check_shape(n, d, "points with " + std::to_string(d) + " coordinates");
                reserve_rows(out, n, d);
            } else if (count != d) {
                throw py::value_error("points must all have the same number of coordinates; point 0 has " +
                                      std::to_string(d) + " and point " + std::to_string(i) + " has " +
                                      std::to_string(count));
            }
            for (const double v : p.coord) out.x.push_back(v);
            continue;
        }
        if (PyUnicode_Check(row.ptr()) || PyBytes_Check(row.ptr()) || !PySequence_Check(row.ptr())) {
            // A scalar first row means a flat list of numbers, so the reshape hint is given. A
            // scalar met later is reported only as a bad row type.
            if (i == 0 && (PyNumber_Check(row.ptr()) != 0))
                throw py::value_error("points must be a 2-D array of shape (n, d); got a 1-D sequence of " +
                                      std::to_string(n) + " numbers" + reshape_hint);
            refuse_type(points, "a row of type " + type_name(row));
        }
        const Py_ssize_t count = PySequence_Size(row.ptr());
        if (count < 0) throw py::error_already_set();
        if (d < 0) {
            d = count;
            // check_shape also refuses a first row with no values (d = 0).
            check_shape(n, d, "a sequence of " + std::to_string(n) + " rows of " + std::to_string(d) + " values");
            reserve_rows(out, n, d);
        } else if (count != d) {
            throw py::value_error("points must be a 2-D array of shape (n, d); got a ragged sequence: row 0 has " +
                                  std::to_string(d) + " values and row " + std::to_string(i) + " has " +
                                  std::to_string(count));
        }
        const py::sequence values = py::reinterpret_borrow<py::sequence>(row);
        // Errors are reported against the whole points object, whose type name appears in
        // TypeError messages.
        for (Py_ssize_t k = 0; k < count; ++k) out.x.push_back(number(values[static_cast<std::size_t>(k)], points));
    }
    // check_shape has already bounded n and d by the int32 range.
    out.n = static_cast<int32_t>(n);
    out.d = static_cast<int32_t>(d);
    return out;
}

}  // namespace

// Whether obj is a matrix or array of scipy.sparse.
bool sparse(const py::handle& obj) {
    const py::object module = attribute(py::type::handle_of(obj), "__module__");
    return module && py::isinstance<py::str>(module) && std::string(py::str(module)).rfind("scipy.sparse", 0) == 0;
}

// A NumPy array of Python objects (numbers, say), as an array of doubles;
// null for any other object, TypeError when one of them is no number.
py::object as_doubles(const py::handle& points) {
    const py::object dtype = attribute(points, "dtype");
    const py::object kind = dtype ? attribute(dtype, "kind") : py::object();
    if (!kind || !py::isinstance<py::str>(kind) || std::string(py::str(kind)) != "O") return py::object();
    try {
        return py::module_::import("numpy").attr("asarray")(points, "float64");
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        refuse_type(points, "an array of dtype object (" + std::string(py::str(e.value())) + ")");
    }
}

// The first value that is not finite, named in scikit-learn's spelling
// (NaN, inf), which its estimator checks look for.
void check_finite(const coordinates& read) {
    const auto dims = static_cast<std::size_t>(read.d);
    const std::size_t count = static_cast<std::size_t>(read.n) * dims;
    for (std::size_t at = 0; at < count; ++at) {
        const double v = read.x[at];
        if (!std::isfinite(v))
            throw py::value_error("point " + std::to_string(at / dims) + " has a non-finite coordinate " +
                                  (std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf") + " in dimension " +
                                  std::to_string(at % dims));
    }
}

coordinates read_points(const py::handle& points) {
    // Sparse input is refused first, before it can reach the dtype and sequence paths below.
    if (sparse(points))
        throw py::type_error("points is a scipy.sparse matrix: sparse input is not supported; pass a dense array, "
                             "points.toarray() (" + type_name(points) + " given)");
    // Object arrays are converted to float64 ahead of the buffer path, which has no reader for
    // their format.
    if (const py::object converted = as_doubles(points)) return from_buffer(converted);
    // bytes is left out as a buffer, so it reaches from_sequence, which refuses it by type.
    if (PyObject_CheckBuffer(points.ptr()) != 0 && !PyBytes_Check(points.ptr())) return from_buffer(points);
    // Array-likes of other libraries (data frames, tensors) hand over a
    // NumPy array.
    if (const py::object to_array = attribute(points, "__array__")) {
        const py::object array = to_array();
        // Used only when the returned object exports a buffer; otherwise reading falls through to
        // the dtype test and then the sequence path.
        if (PyObject_CheckBuffer(array.ptr()) != 0) return from_buffer(array);
    }
    // An array-like that is not a buffer (NumPy datetime arrays, for one)
    // but carries a dtype: say what it holds.
    if (attribute(points, "dtype") && attribute(points, "shape")) return from_buffer(points);
    return from_sequence(points);
}


// The queries argument, read as points are; its messages name it.
coordinates read_queries(const py::handle& queries) {
    auto renamed = [](const char* what) {
        const std::string text = what;
        // "points" is six characters long, so "points must hold ..." becomes "queries must hold
        // ..."; any other message gets a "queries: " prefix.
        return text.rfind("points", 0) == 0 ? "queries" + text.substr(6) : "queries: " + text;
    };
    // Only ValueError and TypeError are reworded; other exceptions pass unchanged.
    try {
        return read_points(queries);
    } catch (const py::value_error& e) {
        throw py::value_error(renamed(e.what()));
    } catch (const py::type_error& e) {
        throw py::type_error(renamed(e.what()));
    }
}

native_call read_call(const py::handle& points, const workers_arg& workers) {
    // The worker count is resolved before the points are read.
    const int count = worker_count(workers);
    return native_call{read_points(points), count};
}

namespace {

// Weights that are all zero leave nothing to cluster.
raw_array<double> checked_weights(raw_array<double> out) {
    // Only the all-zero case is refused here; an empty array passes.
    if (!out.empty() && std::all_of(out.begin(), out.end(), [](double w) { return w == 0.0; }))
        throw py::value_error("sample_weight is zero for every point: there is nothing to cluster");
    return out;
}

}  // namespace

raw_array<double> read_weights(const py::handle& weights, index_t n) {
    py::object source = py::reinterpret_borrow<py::object>(weights);
    // Objects that export no buffer but have __array__ are converted first; a buffer is read as it
    // is.
    if (PyObject_CheckBuffer(source.ptr()) == 0 || PyBytes_Check(source.ptr()))
        if (const py::object to_array = attribute(source, "__array__")) source = to_array();
    raw_array<double> out(static_cast<std::size_t>(n));
    auto wrong_length = [&](const std::string& given) {
        return py::value_error("sample_weight must hold one weight per point (" + std::to_string(n) + "); got " + given);
    };
    if (PyObject_CheckBuffer(source.ptr()) != 0 && !PyBytes_Check(source.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            throw py::type_error("sample_weight must hold real numbers; got an array of dtype " + dtype_text(source, "?"));
        }
        std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
        const std::string format = view.format != nullptr ? view.format : "B";
        bool swap = false;
        const reader read = reader_for(format, static_cast<std::size_t>(view.itemsize), &swap);
        if (read == nullptr)
            throw py::type_error("sample_weight must hold real numbers; got an array of dtype " +
                                 dtype_text(source, "format '" + format + "'"));
        const std::vector<Py_ssize_t> shape(view.shape, view.shape + view.ndim);
        // The array must be 1-D with exactly n elements; any other shape gets the length message.
        if (view.ndim != 1 || shape[0] != n) throw wrong_length("an array of shape " + shape_text(shape));
        // Without strides, elements are taken as packed, one itemsize apart.
        const Py_ssize_t step = view.strides != nullptr ? view.strides[0] : view.itemsize;
        for (Py_ssize_t i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = read(static_cast<const char*>(view.buf) + i * step, swap);
        return checked_weights(std::move(out));
    }
    if (PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) || !PySequence_Check(source.ptr()))
        throw py::type_error("sample_weight must be a sequence of real numbers or None; got " + type_name(source));
    const Py_ssize_t count = PySequence_Size(source.ptr());
    if (count < 0) throw py::error_already_set();
    if (count != n) throw wrong_length("a sequence of " + std::to_string(count));
    const py::sequence values = py::reinterpret_borrow<py::sequence>(source);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object value = values[static_cast<std::size_t>(i)];
        // str and bytes skip the conversion and take the error branch below with no Python error
        // pending.
        const double v = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ? -1.0 : PyFloat_AsDouble(value.ptr());
        if ((v == -1.0 && PyErr_Occurred() != nullptr) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
            // A TypeError or OverflowError from the conversion becomes a TypeError naming the
            // value's type; any other pending error propagates.
            if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_OverflowError))
                throw py::error_already_set();
            PyErr_Clear();
            throw py::type_error("sample_weight must hold real numbers; got a value of type " + type_name(value));
        }
        out[static_cast<std::size_t>(i)] = v;
    }
    return checked_weights(std::move(out));
}

// A float64 square matrix is viewed in place where possible; anything else is copied through
// read_points.
matrix_arg::matrix_arg(const py::handle& values) : source_(py::reinterpret_borrow<py::object>(values)) {
    if (PyObject_CheckBuffer(source_.ptr()) == 0 || PyBytes_Check(source_.ptr()))
        if (const py::object to_array = attribute(source_, "__array__")) source_ = to_array();
    if (PyObject_CheckBuffer(source_.ptr()) != 0 && !PyBytes_Check(source_.ptr())) {
        if (PyObject_GetBuffer(source_.ptr(), &buffer_, PyBUF_STRIDES | PyBUF_FORMAT) == 0) {
            held_ = true;
            const std::string format = buffer_.format != nullptr ? buffer_.format : "B";
            // Accepts only native or little-endian 8-byte floats. ">d" and "!d" buffers go to the
            // copy path, which swaps their bytes.
            const bool doubles = buffer_.itemsize == 8 && (format == "d" || format == "<d" || format == "=d" || format == "@d");
            if (doubles && buffer_.ndim == 2 && buffer_.shape[0] == buffer_.shape[1] && buffer_.shape[0] >= 1 &&
                buffer_.shape[0] <= max_points) {
                const Py_ssize_t row = buffer_.strides != nullptr ? buffer_.strides[0] : buffer_.shape[1] * 8;
                const Py_ssize_t column = buffer_.strides != nullptr ? buffer_.strides[1] : 8;
                // Columns must be packed and rows a positive whole number of doubles apart. A
                // C-contiguous 3x3 has a 24-byte row step, stride 3; a 3x3 slice of a 3x5 array
                // has 40 bytes, stride 5. Negative or zero row steps and Fortran order go to the
                // copy.
                if (column == 8 && row > 0 && row % 8 == 0) {
                    view_ = distance_matrix{static_cast<const double*>(buffer_.buf), static_cast<index_t>(buffer_.shape[0]),
                                            static_cast<std::size_t>(row / 8)};
                    // The buffer stays held until the destructor, because view_ points into it.
                    return;
                }
            }
            // Released at once when the view is unusable, and held_ is cleared so the destructor
            // does not release it again.
            PyBuffer_Release(&buffer_);
            held_ = false;
        } else {
            PyErr_Clear();
        }
    }
    try {
        copy_ = read_points(source_);
    } catch (const py::value_error& e) {
        const std::string text = e.what();
        // Only messages starting with "points" get the metric prefix.
        throw py::value_error(text.rfind("points", 0) == 0 ? "with metric='precomputed', " + text : text);
    }
    // read_points accepts any 2-D shape, so squareness is checked here.
    if (copy_.n != copy_.d)
        throw py::value_error("with metric='precomputed', points must be a square matrix of distances; got shape (" +
                              std::to_string(copy_.n) + ", " + std::to_string(copy_.d) + ")");
    // view_ points into copy_.x, so copy_ must not be resized while view_ is in use.
    view_ = distance_matrix{copy_.x.data(), copy_.n, static_cast<std::size_t>(copy_.d)};
}

matrix_arg::~matrix_arg() {
    // Releases only a buffer the constructor kept.
    if (held_) PyBuffer_Release(&buffer_);
}
