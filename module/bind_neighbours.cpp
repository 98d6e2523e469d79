// SPDX-License-Identifier: MIT
// lumo.knn and lumo.closest_pair.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.h"
#include "call.h"
#include "docstrings.h"
#include "kernels/metric.h"
#include "matrix/distance_matrix.h"
#include "neighbours/closest_pair.h"
#include "neighbours/knn.h"

namespace py = pybind11;

namespace {

// Moves the search result into one shared owner, so the distances and indices arrays both keep it
// alive and neither is copied; both take their shape of m rows by k columns from the result
// itself.
std::pair<array_out, array_out> list_arrays(neighbour_lists found) {
    const auto lists = keep(std::move(found));
    const std::vector<Py_ssize_t> shape{lists->m, lists->k};
    return {lists(lists->distances, shape), lists(lists->indices, shape)};
}

// The k nearest under a metric of the map kind (cosine, haversine): those
// of the mapped points, the squared distances converted.
neighbour_lists mapped_knn(const native_call& call, const coordinates* asked, metric_kind metric, index_t k,
                           interrupt& stop) {
    // The mapped points can have another dimension than the input, which is why the searches below
    // pass x.d and not call.d().
    const mapped_points x = map_points(metric, call.x(), call.n(), call.d(), "point", stop);
    neighbour_lists found;
    if (asked == nullptr) {
        found = nearest_neighbours(x.x.data(), call.n(), x.d, k, call.workers, stop, true);
    } else {
        // The queries go through the same map as the points so that both lie in one space; knn has
        // already required asked->d to equal call.d() before this runs.
        const mapped_points q = map_points(metric, asked->x.data(), asked->n, asked->d, "query", stop);
        found = nearest_neighbours(x.x.data(), call.n(), q.x.data(), asked->n, x.d, k, call.workers, stop, true);
    }
    // The conversion runs in place over the whole flat distances array after the search, so the
    // neighbours stay those found among the mapped points and only the reported values change.
    metric_distances(metric, found.distances.data(), found.distances.size(), stop);
    return found;
}

// There are three paths: a precomputed matrix, points alone, or points with queries. The bound on
// k differs between them. Alone, a point has only n - 1 others, so with n = 5 the largest k is 4.
// With queries, all n points can be neighbours, so k = 5 passes.
std::pair<array_out, array_out> knn(const py::object& points, const count_arg& k, const py::object& queries,
                                    const workers_arg& workers, const text_arg& metric) {
    const metric_choice how = metric_of(metric);
    // k is checked before any points are read, so a bad k fails without converting the array.
    if (k.value < 1) throw py::value_error("k must be at least 1, got " + k.text());
    const char* const step = "finding the nearest neighbours";
    if (how.precomputed) {
        if (!queries.is_none())
            throw py::value_error("queries cannot be given with metric='precomputed': the matrix holds the distances "
                                  "between the points only");
        // The worker count is read before the matrix, with the lock held, so a bad workers value
        // is reported first.
        const int count = worker_count(workers);
        const matrix_arg matrix(points);
        const index_t n = matrix.n();
        // n is widened to 64 bits to match k.value before subtracting; with n = 1, every k of 1 or
        // more is refused.
        if (k.value > int64_t{n} - 1)
            throw py::value_error("k is " + k.text() + ", but each point has only " + std::to_string(n - 1) +
                                  " other points");
        // The matrix's n is passed as both n and d, so a memory error describes an n by n input.
        return list_arrays(run_native(step, n, n, [&](interrupt& stop) {
            // The matrix is checked inside the run, with the lock released and the stop flag at
            // hand, not before it.
            check_distance_matrix(matrix.view(), stop);
            return matrix_neighbours(matrix.view(), static_cast<index_t>(k.value), count, stop);
        }));
    }
    const native_call call = read_call(points, workers);
    const bool mapped = how.kind != metric_kind::euclidean;
    if (queries.is_none()) {
        if (k.value > int64_t{call.n()} - 1)
            throw py::value_error("k is " + k.text() + ", but each point has only " + std::to_string(call.n() - 1) +
                                  " other points");
        return list_arrays(call.run(step, [&](interrupt& stop) {
            if (mapped) return mapped_knn(call, nullptr, how.kind, static_cast<index_t>(k.value), stop);
            return nearest_neighbours(call.x(), call.n(), call.d(), static_cast<index_t>(k.value), call.workers, stop);
        }));
    }
    const coordinates asked = read_queries(queries);
    if (asked.d != call.d())
        throw py::value_error("queries must have as many coordinates as the points (" + std::to_string(call.d()) +
                              "); got " + std::to_string(asked.d));
    // With queries, k may reach n itself, since no query is set aside from the points.
    if (k.value > int64_t{call.n()})
        throw py::value_error("k is " + k.text() + ", but there are only " + std::to_string(call.n()) + " points");
    return list_arrays(call.run(step, [&](interrupt& stop) {
        if (mapped) return mapped_knn(call, &asked, how.kind, static_cast<index_t>(k.value), stop);
        return nearest_neighbours(call.x(), call.n(), asked.x.data(), asked.n, call.d(), static_cast<index_t>(k.value),
                                  call.workers, stop);
    }));
}

std::tuple<int64_t, int64_t, double> closest(const py::object& points, const workers_arg& workers) {
    const native_call call = read_call(points, workers);
    if (call.n() < 2) throw py::value_error("closest_pair needs at least 2 points; got 1");
    const point_pair found = call.run("finding the closest pair", [&](interrupt& stop) {
        return closest_pair(call.x(), call.n(), call.d(), call.workers, stop);
    });
    return {found.i, found.j, found.distance};
}

}  // namespace

void bind_neighbours(py::module_& m) {
    m.def("knn", &knn, py::arg("points"), py::arg("k") = 1, py::arg("queries") = py::none(), py::arg("workers") = 1,
          py::arg("metric") = "euclidean", knn_doc);
    m.def("closest_pair", &closest, py::arg("points"), py::arg("workers") = 1, closest_pair_doc);
}
