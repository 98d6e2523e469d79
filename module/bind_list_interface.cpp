// SPDX-License-Identifier: MIT
// lumo.point and lumo.build_lumo: the list interface, as it always was.
#include <pybind11/stl.h>

#include <vector>

#include "bindings.h"
#include "lists.h"
#include "lock.h"

namespace py = pybind11;

namespace {

// build_lumo with the interpreter lock released; it checks every argument.
pair_list build_lumo_without_lock(int32_t n, int32_t d, double s, std::vector<point>& points) {
    return without_lock([&](interrupt& stop) { return build_lumo(n, d, s, points, stop); });
}

const std::vector<double>& point_coord(const point& p) { return p.coord; }

}  // namespace

void bind_list_interface(py::module_& m) {
    // build_lumo first: its signature has always said List[point], which
    // pybind11 writes as lumo.point once the class exists.
    m.def("build_lumo", &build_lumo_without_lock,
          R"(The function that computes LUMO following the Callahan and Kosaraju O(n log(n)) algorithm)");
    py::class_<point>(m, "point").def(py::init<std::vector<double>>()).def("coord", &point_coord);
}
