// SPDX-License-Identifier: MIT
// lumo.spanner: edges and lengths, two arrays over one spanner_graph.
#include <pybind11/stl.h>

#include <utility>

#include "bindings.h"
#include "call.h"
#include "docstrings.h"
#include "wspd/decomposition.h"
#include "wspd/spanner.h"

namespace py = pybind11;

namespace {

std::pair<array_out, array_out> spanner_arrays(const py::object& points, real_arg t, const workers_arg& workers) {
    spanner_separation(t);  // a bad t costs no reading
    native_call call = read_call(points, workers);
    // The tree is built and checked inside the run. The spanner step is wrapped in its own
    // described, so a memory error names making the spanner rather than building the tree.
    const auto graph = keep(call.run("building the split tree", [&](interrupt& stop) {
        const split_tree tree = checked_tree(call.points.x, call.n(), call.d(), call.workers, stop);
        return described("making the spanner", call.n(), call.d(), [&] { return spanner(tree, t, call.workers, stop); });
    }));
    const auto count = static_cast<Py_ssize_t>(graph->size());
    // edges() is a method, not a field, so its array is made with array_of over the owner as a
    // shared_ptr<const void>; both arrays still share the graph's one owner.
    return {to_python(array_of(std::shared_ptr<const void>(graph.owner()), graph->edges(), {count, 2})),
            graph(graph->lengths, {count})};
}

}  // namespace

void bind_spanner(py::module_& m) {
    m.def("spanner", &spanner_arrays, py::arg("points"), py::arg("t"), py::arg("workers") = 1, spanner_doc);
}
