// SPDX-License-Identifier: MIT
// lumo.spanner: edges and lengths, two arrays over one spanner_graph.
#include <pybind11/stl.h>

#include <utility>

#include "arguments.h"
#include "array.h"
#include "bindings.h"
#include "wspd/decomposition.h"
#include "docstrings.h"
#include "errors.h"
#include "input.h"
#include "lock.h"
#include "wspd/spanner.h"

namespace py = pybind11;

namespace {

std::pair<array_out, array_out> spanner_arrays(const py::object& points, real_arg t, const workers_arg& workers) {
    spanner_separation(t);  // a bad t costs no tree
    coordinates input = read_points(points);
    const int threads = worker_count(workers);
    std::shared_ptr<const spanner_graph> graph = without_lock([&](interrupt& stop) {
        const split_tree tree = described("building the split tree", input.n, input.d,
                                          [&] { return distinct_rows_tree(input, threads, stop); });
        return described("making the spanner", input.n, input.d,
                         [&] { return shared(spanner(tree, t, threads, stop)); });
    });
    const auto count = static_cast<Py_ssize_t>(graph->size());
    return {to_python(array_of(graph, graph->edges(), {count, 2})),
            to_python(array_of(graph, graph->lengths.data(), {count}))};
}

}  // namespace

void bind_spanner(py::module_& m) {
    m.def("spanner", &spanner_arrays, py::arg("points"), py::arg("t"), py::arg("workers") = 1, spanner_doc);
}
