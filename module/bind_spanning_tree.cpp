// SPDX-License-Identifier: MIT
// lumo.emst and lumo.single_linkage, of points or of a SplitTree's points.
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "arguments.h"
#include "array.h"
#include "bindings.h"
#include "docstrings.h"
#include "mst/emst.h"
#include "mst/linkage.h"
#include "input.h"
#include "lock.h"
#include "objects.h"

namespace py = pybind11;

namespace {

using edges_and_lengths = std::pair<array_out, array_out>;

// Two arrays over one spanning tree: (n - 1, 2) int64 edges, (n - 1,) lengths.
edges_and_lengths tree_arrays(spanning_tree found) {
    auto tree = shared(std::move(found));
    const auto count = static_cast<Py_ssize_t>(tree->lengths.size());
    return {to_python(array_of(tree, tree->edges.data(), {count, 2})),
            to_python(array_of(tree, tree->lengths.data(), {count}))};
}

array_out linkage_array(raw_array<double> z) {
    auto rows = shared(std::move(z));
    return to_python(array_of(rows, rows->data(), {static_cast<Py_ssize_t>(rows->size() / 4), 4}));
}

// The spanning tree of the points, or of a tree's points.
struct mst_input {
    const coordinates* points = nullptr;
    const split_tree* tree = nullptr;
    int32_t n() const { return points != nullptr ? points->n : tree->n; }
    int32_t d() const { return points != nullptr ? points->d : tree->d; }
    spanning_tree find(int threads, interrupt& stop) const {
        return points != nullptr ? euclidean_mst(points->x.data(), points->n, points->d, threads, stop)
                                 : euclidean_mst(*tree, threads, stop);
    }
};

edges_and_lengths emst_of(const mst_input& input, const workers_arg& workers) {
    const int threads = worker_count(workers);
    return tree_arrays(without_lock([&](interrupt& stop) {
        return described("finding the minimum spanning tree", input.n(), input.d(),
                         [&] { return input.find(threads, stop); });
    }));
}

array_out linkage_of(const mst_input& input, const workers_arg& workers) {
    const int threads = worker_count(workers);
    return linkage_array(without_lock([&](interrupt& stop) {
        return described("finding the single linkage", input.n(), input.d(),
                         [&] { return single_linkage(input.find(threads, stop), input.n(), stop); });
    }));
}

// F (emst_of or linkage_of) of the points given, or of a tree's points.
template <auto F>
auto of_points(const py::object& points, const workers_arg& workers) {
    const coordinates input = read_points(points);
    return F(mst_input{&input, nullptr}, workers);
}

// lumo.emst: with min_samples > 1 the tree of mutual-reachability distances.
edges_and_lengths emst_points(const py::object& points, const workers_arg& workers, const count_arg& min_samples) {
    const coordinates input = read_points(points);
    if (min_samples.value < 1 || min_samples.value > std::max<int64_t>(input.n, 1))
        throw py::value_error("min_samples must be between 1 and the number of points (" + std::to_string(input.n) +
                              "), got " + std::to_string(min_samples.value));
    if (min_samples.value == 1) return emst_of(mst_input{&input, nullptr}, workers);
    const int threads = worker_count(workers);
    return tree_arrays(without_lock([&](interrupt& stop) {
        return described("finding the mutual-reachability spanning tree", input.n, input.d, [&] {
            return mutual_reachability_mst(input.x.data(), input.n, input.d, static_cast<index_t>(min_samples.value),
                                           threads, stop);
        });
    }));
}

template <auto F>
auto of_tree(const tree_object& self, const workers_arg& workers) {
    return F(mst_input{nullptr, self.tree.get()}, workers);
}

}  // namespace

void bind_spanning_tree(py::module_& m) {
    m.def("emst", &emst_points, py::arg("points"), py::arg("workers") = 1, py::arg("min_samples") = 1, emst_doc);
    m.def("single_linkage", &of_points<&linkage_of>, py::arg("points"), py::arg("workers") = 1, single_linkage_doc);
    tree_class(m)
        .def("emst", &of_tree<&emst_of>, py::arg("workers") = 1,
             "The Euclidean minimum spanning tree of the tree's points: (edges, lengths) as lumo.emst gives them.\n\n"
             "Euclidean only: for mutual-reachability distances call lumo.emst(points, min_samples=m).")
        .def("single_linkage", &of_tree<&linkage_of>, py::arg("workers") = 1,
             "Single-linkage clustering of the tree's points, as lumo.single_linkage gives it.");
}
