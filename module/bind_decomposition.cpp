// SPDX-License-Identifier: MIT
// lumo.decompose, lumo.SplitTree (its build, search and count) and
// lumo.Decomposition.
#include <pybind11/stl.h>

#include <utility>

#include "bindings.h"
#include "call.h"
#include "docstrings.h"
#include "lists.h"
#include "pickling.h"

namespace py = pybind11;

namespace {

// Exposes the split tree and its well-separated pair decomposition to Python. A tree built once
// from points can be searched for the pairs at a separation s, or only counted. The module-level
// decompose builds the tree and searches it in one native run. Each entry point reads its
// arguments, passes a lambda taking an interrupt to run_native or call.run under a step name, and
// wraps the const native result in a Python-facing object. Decomposition must be registered before
// the tree class, whose decompose returns it. Both classes pickle through reduced and a state
// built at a protocol.
tree_object make_tree(const py::object& points, const workers_arg& workers) {
    native_call call = read_call(points, workers);
    return tree_object{call.run("building the split tree", [&](interrupt& stop) {
        return std::make_shared<const split_tree>(checked_tree(call.points.x, call.n(), call.d(), call.workers, stop));
    })};
}

// The tree is borrowed from self rather than copied, and the shared pair list is wrapped by whole
// with the tree's n, d and s. Many decompositions at different s can therefore come from one
// build.
decomposition_object decompose_tree(const tree_object& self, real_arg s, const workers_arg& workers) {
    const int count = worker_count(workers);
    const split_tree& tree = *self.tree;
    return whole(run_native("searching the pairs", tree.n, tree.d,
                            [&](interrupt& stop) { return std::make_shared<const pair_list>(decompose(tree, s, count, stop)); }),
                 tree.n, tree.d, s);
}

// Only the two totals come back, converted to a Python tuple of ints, so no pair list is ever
// allocated.
std::pair<uint64_t, uint64_t> count_tree(const tree_object& self, real_arg s, const workers_arg& workers) {
    const int count = worker_count(workers);
    const split_tree& tree = *self.tree;
    const pair_count found = run_native("counting the pairs", tree.n, tree.d,
                                       [&](interrupt& stop) { return count_decomposition(tree, s, count, stop); });
    return {found.pairs, found.points};
}

decomposition_object decompose_points(const py::object& points, real_arg s, const workers_arg& workers) {
    check_separation(s);  // a bad s costs no reading
    native_call call = read_call(points, workers);
    return whole(call.run("building the split tree", [&](interrupt& stop) {
        // The tree is a local of the run and is moved into decompose, since nothing reads it
        // afterwards; unlike Tree.decompose, no tree object survives the call.
        split_tree tree = checked_tree(call.points.x, call.n(), call.d(), call.workers, stop);
        return described("searching the pairs", call.n(), call.d(), [&] {
            return std::make_shared<const pair_list>(decompose(std::move(tree), s, call.workers, stop));
        });
    }), call.n(), call.d(), s);
}

// Iterating gives dec[0], dec[1], ... as map(dec.__getitem__, range(len(dec))).
py::iterator pairs_in_order(const py::object& self) {
    // Going through __getitem__ makes iteration yield exactly what indexing does, including for a
    // Decomposition that is itself a slice. The length is taken once, when the iterator is made.
    const py::module_ builtins = py::module_::import("builtins");
    return py::iter(builtins.attr("map")(self.attr("__getitem__"), builtins.attr("range")(py::len(self))));
}

void bind_decomposition_class(py::module_& m) {
    py::class_<decomposition_object>(m, "Decomposition", decomposition_doc)
        .def_property_readonly(
            "order", [](const decomposition_object& self) { return array_out{order_array(self)}; },
            "The point indices in the tree's leaf order (int32, shape (n,)).")
        .def_property_readonly("pairs", &pairs_array,
                               "Per pair: start and count of each set in `order` (int32, shape (m, 4)).")
        .def_readonly("n", &decomposition_object::n, "The number of points.")
        .def_readonly("d", &decomposition_object::d, "The dimension of the points.")
        .def_readonly("s", &decomposition_object::s, "The separation factor.")
        .def("__len__", &decomposition_object::size)
        .def("__getitem__", &pair_or_slice, py::arg("k"),
             "The two index arrays (int32, slices of order) of pair k, or a Decomposition of a slice of the pairs.")
        .def("__iter__", &pairs_in_order)
        .def("representatives", &representatives,
             R"(One point of each set of every pair (int32, shape (m, 2)).

The point picked is the first of the set in `order`: row k is order[pairs[k, 0]] and
order[pairs[k, 2]]. For a t-spanner (s = 4(t + 1)/(t - 1)) these rows are its edges; they are
distinct, since every two points lie in one pair only. For nearest-neighbour and closest-pair
uses, one representative per set is what the pair stands for.)")
        .def(
            "to_list", [](const decomposition_object& self) { return result_list(*self.result, self.first, self.count); },
            R"(The pairs as build_lumo returns them: a list of (first, second) tuples of index lists.)")
        .def("__reduce_ex__",
             [](const py::object& self, int protocol) {
                 // The caller's protocol reaches decomposition_state here, while the py::pickle
                 // state below always uses 4.
                 return reduced(self, decomposition_state(record_of<decomposition_object>(self), protocol));
             })
        .def(py::pickle([](const decomposition_object& self) { return decomposition_state(self, 4); },
                        &decomposition_from_state))
        .def("__repr__", &decomposition_repr);
}

}  // namespace

// Registers Decomposition, then the tree class and its methods, then the module-level decompose;
// the defaults s=2.0 and workers=1 are the same across all three.
void bind_decomposition(py::module_& m) {
    // Decomposition first: the tree's decompose names its type.
    bind_decomposition_class(m);
    tree_class(m)
        .def(py::init(&make_tree), py::arg("points"), py::arg("workers") = 1,
             "Builds the tree; points and workers as for lumo.decompose.")
        .def("decompose", &decompose_tree, py::arg("s") = 2.0, py::arg("workers") = 1,
             "The well-separated pair decomposition for s (see lumo.decompose).")
        .def("count", &count_tree, py::arg("s") = 2.0, py::arg("workers") = 1,
             R"(The size of decompose(s) without making it: (pairs, total set size).

The total set size is the sum over all pairs of the points in both sets, so that a result takes
16 bytes per pair (and 4 per point for the order). Same arguments and errors as decompose;
a fraction of its time and no memory for the pairs.)")
        .def_property_readonly("n", [](const tree_object& self) { return self.tree->n; }, "The number of points.")
        .def_property_readonly("d", [](const tree_object& self) { return self.tree->d; }, "The dimension of the points.")
        .def("__reduce_ex__",
             [](const py::object& self, int protocol) {
                 // As for Decomposition, the caller's pickle protocol is passed through, and the
                 // py::pickle state fixes it at 4.
                 return reduced(self, tree_state(record_of<tree_object>(self), protocol));
             })
        .def(py::pickle([](const tree_object& self) { return tree_state(self, 4); }, &tree_from_state))
        .def("__repr__", &tree_repr);
    // Unlike Tree.decompose, this checks s before reading the points, then builds the tree and
    // searches it inside a single native run.
    m.def("decompose", &decompose_points, py::arg("points"), py::arg("s") = 2.0, py::arg("workers") = 1,
          decompose_doc);
}
