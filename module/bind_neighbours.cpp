// SPDX-License-Identifier: MIT
// lumo.knn and lumo.closest_pair.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arguments.h"
#include "array.h"
#include "bindings.h"
#include "docstrings.h"
#include "input.h"
#include "errors.h"
#include "lock.h"
#include "neighbours/closest_pair.h"
#include "neighbours/knn.h"

namespace py = pybind11;

namespace {

// The queries argument, read as points are; its messages name it.
coordinates read_queries(const py::handle& queries) {
    auto renamed = [](const char* what) {
        const std::string text = what;
        return text.rfind("points", 0) == 0 ? "queries" + text.substr(6) : "queries: " + text;
    };
    try {
        return read_points(queries);
    } catch (const py::value_error& e) {
        throw py::value_error(renamed(e.what()));
    } catch (const py::type_error& e) {
        throw py::type_error(renamed(e.what()));
    }
}

std::pair<array_out, array_out> list_arrays(neighbour_lists found) {
    auto lists = shared(std::move(found));
    const std::vector<Py_ssize_t> shape{lists->m, lists->k};
    return {to_python(array_of(lists, lists->distances.data(), shape)),
            to_python(array_of(lists, lists->indices.data(), shape))};
}

std::pair<array_out, array_out> knn(const py::object& points, const count_arg& k, const py::object& queries,
                                    const workers_arg& workers) {
    const int threads = worker_count(workers);
    if (k.value < 1) throw py::value_error("k must be at least 1, got " + k.text());
    const coordinates input = read_points(points);
    if (queries.is_none()) {
        if (k.value > int64_t{input.n} - 1)
            throw py::value_error("k is " + k.text() + ", but each point has only " + std::to_string(input.n - 1) +
                                  " other points");
        const auto count = static_cast<index_t>(k.value);
        return list_arrays(without_lock([&](interrupt& stop) {
            return described("finding the nearest neighbours", input.n, input.d, [&] {
                return nearest_neighbours(input.x.data(), input.n, input.d, count, threads, stop);
            });
        }));
    }
    const coordinates asked = read_queries(queries);
    if (asked.d != input.d)
        throw py::value_error("queries must have as many coordinates as the points (" + std::to_string(input.d) +
                              "); got " + std::to_string(asked.d));
    if (k.value > int64_t{input.n})
        throw py::value_error("k is " + k.text() + ", but there are only " + std::to_string(input.n) + " points");
    const auto count = static_cast<index_t>(k.value);
    return list_arrays(without_lock([&](interrupt& stop) {
        return described("finding the nearest neighbours", input.n, input.d, [&] {
            return nearest_neighbours(input.x.data(), input.n, asked.x.data(), asked.n, input.d, count, threads, stop);
        });
    }));
}

std::tuple<int64_t, int64_t, double> closest(const py::object& points, const workers_arg& workers) {
    const int threads = worker_count(workers);
    const coordinates input = read_points(points);
    if (input.n < 2) throw py::value_error("closest_pair needs at least 2 points; got 1");
    const point_pair found = without_lock([&](interrupt& stop) {
        return described("finding the closest pair", input.n, input.d,
                         [&] { return closest_pair(input.x.data(), input.n, input.d, threads, stop); });
    });
    return {found.i, found.j, found.distance};
}

}  // namespace

void bind_neighbours(py::module_& m) {
    m.def("knn", &knn, py::arg("points"), py::arg("k") = 1, py::arg("queries") = py::none(), py::arg("workers") = 1,
          knn_doc);
    m.def("closest_pair", &closest, py::arg("points"), py::arg("workers") = 1, closest_pair_doc);
}
