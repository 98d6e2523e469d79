// SPDX-License-Identifier: MIT
#include "objects.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "docstrings.h"

namespace py = pybind11;

// The pair count is read before `result` is moved into the record. A fresh record covers pairs 0
// .. count and leaves `order` unset, so order_array builds it on first use.
decomposition_object whole(std::shared_ptr<const pair_list> result, int32_t n, int32_t d, double s) {
    const std::size_t count = result->pairs.size();
    return decomposition_object{std::move(result), n, d, s, 0, count, py::object()};
}

// Passes the shared result as the array's owner, so the array keeps the pair_list alive. Its
// length is always n, the whole order, whatever slice the record holds.
result_array order_buffer(const decomposition_object& self) {
    return array_of(self.result, self.result->order.data(), {self.n});
}

// Reads each separated_pair of this slice as four index_t. The result is a (count, 4) view that
// starts at pair `first`.
result_array pairs_buffer(const decomposition_object& self) {
    return array_of(self.result, reinterpret_cast<const index_t*>(self.pairs()), {self.size(), 4});
}

const py::object& order_array(const decomposition_object& self) {
    // Slices copy the record, so any slice made after the first call shares this same cached
    // object.
    if (!self.order) self.order = to_python(order_buffer(self)).object;
    return self.order;
}

array_out pairs_array(const decomposition_object& self) {
    return to_python(pairs_buffer(self));
}

namespace {

py::object run_array(const decomposition_object& self, const index_run& run) {
    // Slices the shared order array instead of copying from the result. The call returns a new
    // reference, which is stolen here; null means a Python error is already set.
    PyObject* part = PySequence_GetSlice(order_array(self).ptr(), run.start, run.start + run.count);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

}  // namespace

py::object pair_or_slice(const decomposition_object& self, const py::handle& key) {
    if (PySlice_Check(key.ptr()) != 0) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
        if (step != 1)
            throw py::value_error("a Decomposition is sliced with step 1 only; got step " + std::to_string(step));
        // Clamps to 0 .. size as Python does. With size 10, dec[-3:] gives start 7 and stop 10.
        // dec[8:2] leaves stop below start, so count becomes 0 below.
        PySlice_AdjustIndices(self.size(), &start, &stop, step);
        decomposition_object part = self;
        // Offsets add to this slice's own first, so slices compose. A record with first 5, sliced
        // [2:4], gives first 7 and count 2.
        part.first += static_cast<std::size_t>(start);
        part.count = static_cast<std::size_t>(std::max<Py_ssize_t>(stop - start, 0));
        return py::cast(std::move(part));
    }
    // A non-integer key raises TypeError, which is rethrown. An int too large for Py_ssize_t
    // raises IndexError, which is cleared and turned into an index past the end, so it reports
    // "pair index out of range".
    Py_ssize_t k = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
    if (k == -1 && PyErr_Occurred() != nullptr) {
        if (PyErr_ExceptionMatches(PyExc_IndexError) == 0) throw py::error_already_set();
        PyErr_Clear();
        k = std::numeric_limits<Py_ssize_t>::max();
    }
    if (k < 0) k += self.size();
    if (k < 0 || k >= self.size()) throw py::index_error("pair index out of range");
    const separated_pair& pair = self.pairs()[k];
    // Arrays cannot refer back to the tuple: the collector need not follow it.
    py::tuple both = py::make_tuple(run_array(self, pair.first), run_array(self, pair.second));
    PyObject_GC_UnTrack(both.ptr());
    return std::move(both);
}

array_out representatives(const decomposition_object& self) {
    const pair_list& r = *self.result;
    // Two entries per pair: the input index of the first point of each run, read through order at
    // the run's start.
    raw_array<index_t> out(2 * self.count);
    for (std::size_t k = 0; k < self.count; ++k) {
        out[2 * k] = r.order[static_cast<std::size_t>(self.pairs()[k].first.start)];
        out[2 * k + 1] = r.order[static_cast<std::size_t>(self.pairs()[k].second.start)];
    }
    auto owner = shared(std::move(out));
    return to_python(array_of(owner, owner->data(), {self.size(), 2}));
}

std::string decomposition_repr(const decomposition_object& self) {
    return "<lumo.Decomposition: " + thousands(self.count) + " pairs of " +
           thousands(static_cast<std::size_t>(self.n)) + " points in " + std::to_string(self.d) +
           "-D, s=" + std::string(py::str(py::float_(self.s))) + ">";
}

std::string tree_repr(const tree_object& self) {
    return "<lumo.SplitTree: " + thousands(static_cast<std::size_t>(self.tree->n)) + " points in " +
           std::to_string(self.tree->d) + "-D>";
}

py::class_<tree_object> tree_class(py::module_& m) {
    if (py::hasattr(m, "SplitTree")) return py::reinterpret_borrow<py::class_<tree_object>>(m.attr("SplitTree"));
    return py::class_<tree_object>(m, "SplitTree", tree_doc);
}
