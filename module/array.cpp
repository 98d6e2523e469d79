// SPDX-License-Identifier: MIT
#include "array.h"

namespace py = pybind11;

namespace {

// numpy.asarray, or null when NumPy cannot be imported; looked up once and
// kept for the life of the process.
PyObject* numpy_asarray() {
    static bool looked = false;
    static PyObject* asarray = nullptr;
    if (looked) return asarray;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ImportError) == 0) throw py::error_already_set();
        PyErr_Clear();
    } else {
        asarray = PyObject_GetAttrString(numpy, "asarray");
        Py_DECREF(numpy);
        if (asarray == nullptr) throw py::error_already_set();
    }
    looked = true;
    return asarray;
}

py::buffer_info buffer_of(result_array& array) {
    // An empty array still needs an address.
    static double empty = 0.0;
    std::vector<Py_ssize_t> strides(array.shape.size(), array.itemsize);
    for (std::size_t k = strides.size(); k-- > 1;) strides[k - 1] = strides[k] * array.shape[k];
    void* data = const_cast<void*>(array.data);
    return py::buffer_info(data != nullptr ? data : &empty, array.itemsize, array.format,
                           static_cast<Py_ssize_t>(array.shape.size()), array.shape, strides, true);
}

}  // namespace

py::object exporter(result_array array) {
    return py::cast(std::move(array));
}

array_out to_python(result_array array) {
    py::object holder = exporter(std::move(array));
    if (PyObject* asarray = numpy_asarray()) {
        PyObject* out = PyObject_CallOneArg(asarray, holder.ptr());
        if (out == nullptr) throw py::error_already_set();
        return array_out{py::reinterpret_steal<py::object>(out)};
    }
    return array_out{py::memoryview(holder)};
}

void bind_array(py::module_& m) {
    py::class_<result_array>(m, "_Array", py::buffer_protocol(),
                             "An array of a lumo result, read through numpy.asarray or memoryview.")
        .def_buffer(&buffer_of)
        // Only the module makes these: an instance from __new__ would export
        // uninitialised storage. The module's own instances come from tp_alloc.
        .attr("__new__") = py::staticmethod(py::cpp_function([](const py::args&, const py::kwargs&) -> py::object {
            throw py::type_error("lumo._Array cannot be made from Python");
        }));
}
