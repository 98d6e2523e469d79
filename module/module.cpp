// SPDX-License-Identifier: MIT
// The Python module `lumo`: the list interface (`point`, `build_lumo`) and
// the array interface (`decompose`, `SplitTree`, `Decomposition`, `emst`,
// `single_linkage`, `spanner`, `hdbscan`, `knn`, `closest_pair`).
// Conversions only; the geometry is in core/. The names written in Python
// (the estimators) live in the package _lumo beside the extension.
#include <pybind11/pybind11.h>

#include "array.h"
#include "bindings.h"
#include "errors.h"
#include "lock.h"

namespace py = pybind11;

namespace {

// The folder of the package _lumo becomes lumo's __path__, so that its
// modules import as lumo's submodules (lumo._hdbscan, and any public one,
// `import lumo.name` or `from lumo import name`), and lumo's module-level
// __getattr__ and __dir__ hand out the names they define on first use
// (_lumo.exports lists them). Without _lumo, lumo imports all the same and
// only those names are missing.
void attach_python_side(py::module_& m) {
    const py::object found = py::module_::import("importlib.util").attr("find_spec")("_lumo");
    if (!found.is_none()) m.attr("__path__") = py::list(found.attr("submodule_search_locations"));
    m.def("__getattr__", [](const py::str& name) -> py::object {
        PyObject* side = PyImport_ImportModule("_lumo");
        if (side == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_ImportError) == 0) throw py::error_already_set();
            PyErr_Clear();
            throw py::attribute_error("module 'lumo' has no attribute " + std::string(py::repr(name)) +
                                      " (its Python files, the package _lumo, are not installed beside it)");
        }
        return py::reinterpret_steal<py::object>(side).attr("export")(name);
    });
    m.def("__dir__", [] {
        const py::module_ lumo = py::module_::import("lumo");
        const py::object side = py::module_::import("importlib.util").attr("find_spec")("_lumo");
        if (side.is_none()) return py::module_::import("builtins").attr("sorted")(lumo.attr("__dict__"));
        return py::module_::import("_lumo").attr("names")(lumo);
    });
}

}  // namespace

PYBIND11_MODULE(lumo, m) {
    m.doc() = "Well-separated pair decomposition (LUMO) plugin";
    register_memory_errors();
    remember_main_thread();

    m.attr("__version__") = LUMO_VERSION;
    // In any order: no family needs another's types at registration.
    bind_spanning_tree(m);
    bind_spanner(m);
    bind_cluster(m);
    bind_neighbours(m);
    bind_density(m);
    bind_fitted(m);
    bind_validity(m);
    bind_decomposition(m);
    bind_list_interface(m);
    bind_array(m);
    attach_python_side(m);
}
