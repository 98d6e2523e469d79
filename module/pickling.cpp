// SPDX-License-Identifier: MIT
#include "pickling.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "call.h"

namespace py = pybind11;

namespace {

// Protocol 5 wraps the view in pickle.PickleBuffer so the pickler may send it out-of-band. Older
// protocols copy the buffer's bytes into a bytes object.
py::object state_buffer(const py::object& view, int protocol) {
    if (protocol >= 5) return py::module_::import("pickle").attr("PickleBuffer")(view);
    PyObject* bytes = PyBytes_FromObject(view.ptr());
    if (bytes == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bytes);
}

// Accepts only an int whose value lies in low .. high inclusive. The overflow flag catches values
// beyond long long, which are reported as out of range rather than raising OverflowError.
int64_t state_int(const py::tuple& state, std::size_t k, int64_t low, int64_t high, const char* name) {
    const py::handle value = state[k];
    if (PyLong_Check(value.ptr()) == 0) throw py::type_error(std::string("pickled state: ") + name + " is not an int");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow != 0 || v < low || v > high)
        throw py::value_error(std::string("pickled state: ") + name + " is out of range: " + value_text(value));
    return v;
}

// A buffer of the state, any layout: out-of-band buffers of protocol 5
// come as the loader hands them over, not necessarily contiguous.
struct state_view {
    // PyBUF_FULL_RO asks for strides and format, so a read-only buffer of any layout is accepted.
    // Copying is deleted, so each view is released once, by the destructor.
    Py_buffer view{};
    explicit state_view(const py::handle& value) {
        if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    }
    state_view(const state_view&) = delete;
    state_view& operator=(const state_view&) = delete;
    ~state_view() { PyBuffer_Release(&view); }
    std::size_t length() const { return static_cast<std::size_t>(view.len); }
};

// The bytes of a buffer in the state, in C order, copied into `count` values.
template <typename T>
raw_array<T> state_array(const py::tuple& state, std::size_t k, std::size_t count, const char* name) {
    state_view from(state[k]);
    // Both tests are needed. For count 3 of double, 25 bytes passes the first test (25 / 8 = 3)
    // and fails only the second (25 % 8 = 1).
    if (from.length() / sizeof(T) != count || from.length() % sizeof(T) != 0)
        throw py::value_error(std::string("pickled state: ") + name + " has the wrong length");
    raw_array<T> out(count);
    // PyBuffer_ToContiguous gathers a strided buffer into C order. Nothing is copied when count is
    // 0.
    if (count > 0 && PyBuffer_ToContiguous(out.data(), &from.view, from.view.len, 'C') != 0)
        throw py::error_already_set();
    return out;
}

// Opens a view only to read its byte length, so sizes can be checked before anything is allocated.
std::size_t buffer_length(const py::handle& value) {
    return state_view(value).length();
}

}  // namespace

py::tuple reduced(const py::handle& self, py::tuple state) {
    const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::handle_of(self)), std::move(state));
}

py::tuple tree_state(const tree_object& self, int protocol) {
    const split_tree& tree = *self.tree;
    const std::size_t row = static_cast<std::size_t>(tree.d) * sizeof(double);
    // The bytes object is made uninitialised with room for n rows of d doubles, and is filled row
    // by row below.
    auto points = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(row * static_cast<std::size_t>(tree.n))));
    if (!points) throw py::error_already_set();
    char* to = PyBytes_AS_STRING(points.ptr());
    // Back in input order: position p holds row order[p].
    for (index_t p = 0; p < tree.n; ++p)
        std::memcpy(to + static_cast<std::size_t>(tree.order[static_cast<std::size_t>(p)]) * row, tree.point(p), row);
    return py::make_tuple(tree.n, tree.d, state_buffer(points, protocol));
}

tree_object tree_from_state(const py::tuple& state) {
    if (state.size() != 3) throw py::value_error("pickled state of a SplitTree must hold 3 items");
    const auto n = static_cast<int32_t>(state_int(state, 0, 1, max_points, "n"));
    const auto d = static_cast<int32_t>(state_int(state, 1, 1, std::numeric_limits<int32_t>::max(), "d"));
    // The length is checked before anything of size n * d is allocated.
    if (buffer_length(state[2]) / sizeof(double) / static_cast<std::size_t>(n) != static_cast<std::size_t>(d))
        throw py::value_error("pickled state: points has the wrong length");
    raw_array<double> x =
        state_array<double>(state, 2, static_cast<std::size_t>(n) * static_cast<std::size_t>(d), "points");
    // The points go through checked_tree, so a tampered state is refused by the same checks as new
    // points.
    return tree_object{run_native("building the split tree", n, d, [&](interrupt& stop) {
        return std::make_shared<const split_tree>(checked_tree(x, n, d, 1, stop));
    })};
}

py::tuple decomposition_state(const decomposition_object& self, int protocol) {
    // pairs_buffer holds only this record's pairs, so a pickled slice loads back as a whole
    // decomposition of just those pairs, with the full order.
    return py::make_tuple(self.n, self.d, self.s, state_buffer(exporter(order_buffer(self)), protocol),
                          state_buffer(exporter(pairs_buffer(self)), protocol));
}

decomposition_object decomposition_from_state(const py::tuple& state) {
    if (state.size() != 5) throw py::value_error("pickled state of a Decomposition must hold 5 items");
    const auto n = static_cast<int32_t>(state_int(state, 0, 1, max_points, "n"));
    const auto d = static_cast<int32_t>(state_int(state, 1, 1, std::numeric_limits<int32_t>::max(), "d"));
    // An int for s is refused; only a float or a float subclass passes.
    if (PyFloat_Check(state[2].ptr()) == 0) throw py::type_error("pickled state: s is not a float");
    const double s = PyFloat_AS_DOUBLE(state[2].ptr());
    if (!std::isfinite(s)) throw py::value_error("pickled state: s is not finite");
    auto result = std::make_shared<pair_list>();
    result->order = state_array<index_t>(state, 3, static_cast<std::size_t>(n), "order");
    // m is the whole number of pairs in the buffer. Trailing bytes are then refused by
    // state_array's remainder test.
    const std::size_t m = buffer_length(state[4]) / sizeof(separated_pair);
    result->pairs = state_array<separated_pair>(state, 4, m, "pairs");
    std::vector<bool> seen(static_cast<std::size_t>(n));
    // n entries, each in 0 .. n - 1 and none repeated, form a permutation. With n 3, order {0, 2,
    // 2} fails on the second 2.
    for (const index_t i : result->order) {
        if (i < 0 || i >= n || seen[static_cast<std::size_t>(i)])
            throw py::value_error("pickled state: order is not a permutation of 0 .. n - 1");
        seen[static_cast<std::size_t>(i)] = true;
    }
    for (const separated_pair& pair : result->pairs)
        for (const index_run& run : {pair.first, pair.second})
            if (run.start < 0 || run.count < 1 || run.start > n - run.count)
                throw py::value_error("pickled state: a pair's run lies outside 0 .. n");
    return whole(std::move(result), n, d, s);
}

