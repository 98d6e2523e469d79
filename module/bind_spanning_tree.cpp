// SPDX-License-Identifier: MIT
// lumo.emst and lumo.single_linkage, of points or of a SplitTree's points.
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "bindings.h"
#include "call.h"
#include "docstrings.h"
#include "kernels/metric.h"
#include "matrix/distance_matrix.h"
#include "mst/emst.h"
#include "mst/linkage.h"
#include "objects.h"

namespace py = pybind11;

namespace {

using edges_and_lengths = std::pair<array_out, array_out>;

// Two arrays over one spanning tree: (n - 1, 2) int64 edges, (n - 1,) lengths.
edges_and_lengths tree_arrays(spanning_tree found) {
    // The row count comes from lengths, one length per edge, so the edges array gets the same
    // count of rows.
    const auto tree = keep(std::move(found));
    const auto count = static_cast<Py_ssize_t>(tree->lengths.size());
    return {tree(tree->edges, {count, 2}), tree(tree->lengths, {count})};
}

// The flat result holds four values per row: 12 values give a (3, 4) array.
array_out linkage_array(raw_array<double> z) {
    const auto rows = keep(std::move(z));
    return rows(*rows, {static_cast<Py_ssize_t>(rows->size() / 4), 4});
}

// lumo.emst: with min_samples > 1 the tree of mutual-reachability distances;
// under a metric, the tree of the mapped points (or of the matrix's rows)
// with its lengths in the metric's units.
edges_and_lengths emst_points(const py::object& points, const workers_arg& workers, const count_arg& min_samples,
                              const text_arg& metric) {
    const metric_choice how = metric_of(metric);
    // The allowed range is 1 to max(n, 1). For n = 10 that is 1 to 10; for n = 0 only 1 passes, so
    // the default never fails on size.
    auto check_samples = [&](index_t n) {
        if (min_samples.value < 1 || min_samples.value > std::max<int64_t>(n, 1))
            throw py::value_error("min_samples must be between 1 and the number of points (n_samples=" + std::to_string(n) +
                                  "), got " + min_samples.text());
    };
    // The min only keeps the cast into index_t in range. check_samples still tests the unclamped
    // value, so any value above max(n, 1) is refused rather than lowered.
    const auto samples = static_cast<index_t>(std::min<int64_t>(min_samples.value, max_points));
    if (how.precomputed) {
        const int count = worker_count(workers);
        const matrix_arg matrix(points);
        check_samples(matrix.n());
        return tree_arrays(run_native("finding the minimum spanning tree", matrix.n(), matrix.n(), [&](interrupt& stop) {
            check_distance_matrix(matrix.view(), stop);
            // With samples equal to 1, no core distances are computed and the tree is taken over
            // the matrix's own entries.
            if (samples == 1) return matrix_tree(matrix.view(), nullptr, stop);
            // Otherwise the core distances for samples are computed first and handed to
            // matrix_tree; the two cases differ only in that argument.
            const raw_array<double> core = matrix_cores(matrix.view(), static_cast<double>(samples), nullptr, count, stop);
            return matrix_tree(matrix.view(), core.data(), stop);
        }));
    }
    const native_call call = read_call(points, workers);
    check_samples(call.n());
    // Every non-Euclidean metric goes to mutual_reachability_mst over the mapped points and their
    // dimension x.d, even when samples is 1. The lengths are converted only after the tree is
    // found.
    if (how.kind != metric_kind::euclidean)
        return tree_arrays(call.run("finding the minimum spanning tree", [&](interrupt& stop) {
            const mapped_points x = map_points(how.kind, call.x(), call.n(), call.d(), "point", stop);
            spanning_tree tree = mutual_reachability_mst(x.x.data(), call.n(), x.d, samples, call.workers, stop, true);
            metric_distances(how.kind, tree.lengths.data(), tree.lengths.size(), stop);
            return tree;
        }));
    if (samples == 1)
        return tree_arrays(call.run("finding the minimum spanning tree", [&](interrupt& stop) {
            return euclidean_mst(call.x(), call.n(), call.d(), call.workers, stop);
        }));
    // This step has a different name from the plain tree's, so a memory error tells which of the
    // two trees ran out.
    return tree_arrays(call.run("finding the mutual-reachability spanning tree", [&](interrupt& stop) {
        return mutual_reachability_mst(call.x(), call.n(), call.d(), samples, call.workers, stop);
    }));
}

// Euclidean only, with no metric or min_samples. The tree is built in the same run and passed
// straight to single_linkage with n.
array_out linkage_points(const py::object& points, const workers_arg& workers) {
    const native_call call = read_call(points, workers);
    return linkage_array(call.run("finding the single linkage", [&](interrupt& stop) {
        return single_linkage(euclidean_mst(call.x(), call.n(), call.d(), call.workers, stop), call.n(), stop);
    }));
}

// No points are read here: the split tree already held by the object is reused. Only the worker
// count is read with the lock held, and n and d come from the tree.
edges_and_lengths emst_tree(const tree_object& self, const workers_arg& workers) {
    const int count = worker_count(workers);
    const split_tree& tree = *self.tree;
    return tree_arrays(run_native("finding the minimum spanning tree", tree.n, tree.d,
                                  [&](interrupt& stop) { return euclidean_mst(tree, count, stop); }));
}

// As emst_tree, but the tree is turned into linkage rows within the same run, so the stop flag
// reaches both steps.
array_out linkage_tree(const tree_object& self, const workers_arg& workers) {
    const int count = worker_count(workers);
    const split_tree& tree = *self.tree;
    return linkage_array(run_native("finding the single linkage", tree.n, tree.d, [&](interrupt& stop) {
        return single_linkage(euclidean_mst(tree, count, stop), tree.n, stop);
    }));
}

}  // namespace

void bind_spanning_tree(py::module_& m) {
    m.def("emst", &emst_points, py::arg("points"), py::arg("workers") = 1, py::arg("min_samples") = 1,
          py::arg("metric") = "euclidean", emst_doc);
    m.def("single_linkage", &linkage_points, py::arg("points"), py::arg("workers") = 1, single_linkage_doc);
    tree_class(m)
        .def("emst", &emst_tree, py::arg("workers") = 1,
             "The Euclidean minimum spanning tree of the tree's points: (edges, lengths) as lumo.emst gives them.\n\n"
             "Euclidean only: for mutual-reachability distances call lumo.emst(points, min_samples=m).")
        .def("single_linkage", &linkage_tree, py::arg("workers") = 1,
             "Single-linkage clustering of the tree's points, as lumo.single_linkage gives it.");
}
