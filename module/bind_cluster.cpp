// SPDX-License-Identifier: MIT
// lumo.hdbscan, and the private calls behind lumo.HDBSCAN (_hdbscan_fit) and
// the tests (_hdbscan_tree, the tree stage on a given spanning tree).
// Conversions only; the work is in core/cluster/hdbscan.h. hdbscan and
// _hdbscan_fit run with the interpreter lock released; all stop on Ctrl-C.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "arguments.h"
#include "array.h"
#include "base/interrupt.h"
#include "bindings.h"
#include "cluster/hdbscan.h"
#include "docstrings.h"
#include "estimator_source.h"
#include "errors.h"
#include "input.h"
#include "lock.h"

namespace py = pybind11;

namespace {

bool signal_raised(void*) { return PyErr_CheckSignals() != 0; }

// A C-contiguous buffer of `rank` dimensions of 8-byte items of `kind`
// ('i' integers, 'f' floats); its first dimension.
py::buffer_info read_buffer(const py::buffer& array, const char* name, char kind, py::ssize_t rank, py::ssize_t last) {
    py::buffer_info info = array.request();
    const std::string format = info.format;
    const bool integer = format == "q" || format == "l" || format == "<q" || format == "<l" || format == "=q" || format == "=l";
    const bool real = format == "d" || format == "<d" || format == "=d";
    if (info.itemsize != 8 || (kind == 'i' ? !integer : !real))
        throw py::type_error(std::string(name) + " must hold " + (kind == 'i' ? "int64" : "float64") + " values");
    if (info.ndim != rank || (rank == 2 && info.shape[1] != last))
        throw py::value_error(std::string(name) + " has the wrong shape");
    py::ssize_t stride = 8;
    for (py::ssize_t k = rank; k-- > 0;) {
        if (info.shape[static_cast<std::size_t>(k)] > 1 && info.strides[static_cast<std::size_t>(k)] != stride)
            throw py::value_error(std::string(name) + " must be C-contiguous");
        stride *= info.shape[static_cast<std::size_t>(k)];
    }
    return info;
}

// The options as scikit-learn's HDBSCAN names them; ValueError for any out
// of range.
hdbscan_options options_of(int64_t min_cluster_size, const std::string& method, double epsilon,
                           bool allow_single_cluster, const std::optional<count_arg>& max_cluster_size) {
    hdbscan_options options;
    options.min_cluster_size = min_cluster_size;
    if (method == "eom") options.method = selection_method::eom;
    else if (method == "leaf") options.method = selection_method::leaf;
    else throw py::value_error("cluster_selection_method must be 'eom' or 'leaf', got '" + method + "'");
    options.epsilon = epsilon;
    options.allow_single_cluster = allow_single_cluster;
    if (max_cluster_size) {
        if (max_cluster_size->value < 1) throw py::value_error("max_cluster_size must be at least 1, or None");
        options.max_cluster_size = max_cluster_size->value;
    }
    check_hdbscan_options(options);
    return options;
}

// HDBSCAN* of the points with scikit-learn's arguments: min_samples None is
// min_cluster_size.
hdbscan_clusters cluster_points(const py::object& points, const count_arg& min_cluster_size,
                                const std::optional<count_arg>& min_samples, const std::string& method,
                                const real_arg& epsilon, bool allow_single_cluster,
                                const std::optional<count_arg>& max_cluster_size, const workers_arg& workers,
                                bool single_linkage) {
    hdbscan_options options = options_of(min_cluster_size, method, epsilon, allow_single_cluster, max_cluster_size);
    options.single_linkage = single_linkage;
    const coordinates input = read_points(points);
    const int64_t samples = min_samples ? min_samples->value : min_cluster_size.value;
    if (samples < 1 || samples > std::max<int64_t>(input.n, 1))
        throw py::value_error("min_samples must be between 1 and the number of points (" + std::to_string(input.n) +
                              "), got " + std::to_string(samples));
    const int threads = worker_count(workers);
    return without_lock([&](interrupt& stop) {
        return described("clustering", input.n, input.d, [&] {
            return hdbscan_points(input.x.data(), input.n, input.d, static_cast<index_t>(samples), options, threads, stop);
        });
    });
}

template <typename T>
array_out array_over(const std::shared_ptr<const hdbscan_clusters>& owner, const raw_array<T>& values,
                     std::vector<Py_ssize_t> shape) {
    return to_python(array_of(owner, values.data(), std::move(shape)));
}

py::tuple hdbscan_labels(const py::object& points, const count_arg& min_cluster_size,
                         const std::optional<count_arg>& min_samples, const std::string& method,
                         const real_arg& epsilon, bool allow_single_cluster,
                         const std::optional<count_arg>& max_cluster_size, const workers_arg& workers) {
    auto result = shared(cluster_points(points, min_cluster_size, min_samples, method, epsilon, allow_single_cluster,
                                        max_cluster_size, workers, false));
    const auto n = static_cast<Py_ssize_t>(result->labels.size());
    return py::make_tuple(array_over(result, result->labels, {n}), array_over(result, result->probabilities, {n}));
}

// Everything the estimator keeps: labels, probabilities, outlier scores,
// the condensed tree's rows as bytes (int64 parent, int64 child, float64
// lambda, int64 size) and the single-linkage rows.
py::tuple hdbscan_fit(const py::object& points, const count_arg& min_cluster_size,
                      const std::optional<count_arg>& min_samples, const std::string& method, const real_arg& epsilon,
                      bool allow_single_cluster, const std::optional<count_arg>& max_cluster_size,
                      const workers_arg& workers) {
    auto result = shared(cluster_points(points, min_cluster_size, min_samples, method, epsilon, allow_single_cluster,
                                        max_cluster_size, workers, true));
    const auto n = static_cast<Py_ssize_t>(result->labels.size());
    const auto rows = static_cast<Py_ssize_t>(result->condensed_tree.size());
    const auto* tree = reinterpret_cast<const uint8_t*>(result->condensed_tree.data());
    return py::make_tuple(array_over(result, result->labels, {n}), array_over(result, result->probabilities, {n}),
                          array_over(result, result->outlier_scores, {n}),
                          to_python(array_of(result, tree, {rows * static_cast<Py_ssize_t>(sizeof(condensed_row))})),
                          array_over(result, result->single_linkage, {std::max<Py_ssize_t>(n - 1, 0), 4}));
}

template <typename T>
py::bytes as_bytes(const raw_array<T>& a) {
    return py::bytes(reinterpret_cast<const char*>(a.data()), a.size() * sizeof(T));
}

}  // namespace

void bind_cluster(py::module_& m) {
    m.def("hdbscan", &hdbscan_labels, py::arg("points"), py::arg("min_cluster_size") = 5,
          py::arg("min_samples") = py::none(), py::arg("cluster_selection_method") = "eom",
          py::arg("cluster_selection_epsilon") = 0.0, py::arg("allow_single_cluster") = false,
          py::arg("max_cluster_size") = py::none(), py::arg("workers") = 1, hdbscan_doc);
    m.def("_hdbscan_fit", &hdbscan_fit, py::arg("points"), py::arg("min_cluster_size") = 5,
          py::arg("min_samples") = py::none(), py::arg("cluster_selection_method") = "eom",
          py::arg("cluster_selection_epsilon") = 0.0, py::arg("allow_single_cluster") = false,
          py::arg("max_cluster_size") = py::none(), py::arg("workers") = 1,
          "HDBSCAN* with everything lumo.HDBSCAN keeps (private).");
    // The estimator is plain Python over _hdbscan_fit, run in the module's namespace.
    py::exec(estimator_source, m.attr("__dict__"));
    m.def(
        "_hdbscan_tree",
        [](int64_t n, const py::buffer& edges, const py::buffer& weights, int64_t min_cluster_size,
           const std::string& cluster_selection_method, double cluster_selection_epsilon, bool allow_single_cluster,
           std::optional<count_arg> max_cluster_size) {
            const hdbscan_options options = options_of(min_cluster_size, cluster_selection_method, cluster_selection_epsilon,
                                                       allow_single_cluster, max_cluster_size);
            if (n < 1 || n > (int64_t{1} << 30)) throw py::value_error("n must be between 1 and 2**30");
            const py::buffer_info e = read_buffer(edges, "edges", 'i', 2, 2);
            const py::buffer_info w = read_buffer(weights, "weights", 'f', 1, 0);
            if (e.shape[0] != n - 1 || w.shape[0] != n - 1)
                throw py::value_error("a spanning tree of n points has n - 1 edges and weights");

            interrupt stop(&signal_raised, nullptr);
            hdbscan_clusters result;
            try {
                result = hdbscan_tree(static_cast<int32_t>(n), static_cast<const int64_t*>(e.ptr),
                                      static_cast<const double*>(w.ptr), options, stop);
            } catch (const interrupted&) {
                if (PyErr_Occurred() != nullptr) throw py::error_already_set();
                throw;
            }
            py::dict out;
            out["labels"] = as_bytes(result.labels);
            out["probabilities"] = as_bytes(result.probabilities);
            out["outlier_scores"] = as_bytes(result.outlier_scores);
            out["condensed_tree"] = as_bytes(result.condensed_tree);
            out["single_linkage"] = as_bytes(result.single_linkage);
            return out;
        },
        py::arg("n"), py::arg("edges"), py::arg("weights"), py::arg("min_cluster_size") = 5,
        py::arg("cluster_selection_method") = "eom", py::arg("cluster_selection_epsilon") = 0.0,
        py::arg("allow_single_cluster") = false, py::arg("max_cluster_size") = py::none(),
        R"(The tree stage of HDBSCAN* on a spanning tree (private; for the tests).

n points, edges (n - 1, 2) int64 and weights (n - 1,) float64 in any order. Returns a dict of
bytes: labels (int64), probabilities, outlier_scores (float64), condensed_tree (rows of
int64 parent, int64 child, float64 lambda, int64 size) and single_linkage (float64, (n - 1, 4)).)");
}
