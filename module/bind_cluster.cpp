// SPDX-License-Identifier: MIT
// lumo.hdbscan, and the private calls behind lumo.HDBSCAN (_hdbscan_fit) and
// the tests (_hdbscan_tree, the tree stage on a given spanning tree).
// Conversions only; the work is in core/cluster/hdbscan.h.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "call.h"
#include "cluster/hdbscan.h"
#include "docstrings.h"

namespace py = pybind11;

namespace {

// A C-contiguous buffer of `rank` dimensions of 8-byte items of `kind`
// ('i' integers, 'f' floats); its first dimension.
py::buffer_info read_buffer(const py::buffer& array, const char* name, char kind, py::ssize_t rank, py::ssize_t last) {
    // Accepts only 8-byte items with format q or l (integers) or d (floats), either bare or with a
    // < or = prefix. Any other code is a TypeError, including one with a > or ! prefix.
    py::buffer_info info = array.request();
    const std::string format = info.format;
    const bool integer = format == "q" || format == "l" || format == "<q" || format == "<l" || format == "=q" || format == "=l";
    const bool real = format == "d" || format == "<d" || format == "=d";
    if (info.itemsize != 8 || (kind == 'i' ? !integer : !real))
        throw py::type_error(std::string(name) + " must hold " + (kind == 'i' ? "int64" : "float64") + " values");
    // The rank must match, and for rank 2 the second dimension must equal last, so edges pass only
    // as (m, 2).
    if (info.ndim != rank || (rank == 2 && info.shape[1] != last))
        throw py::value_error(std::string(name) + " has the wrong shape");
    // Walks the dimensions from last to first with the stride a C-ordered array would have. For
    // shape (5, 2), strides[1] must be 8 and strides[0] must be 16. A dimension of length 1 is
    // never stepped across, so its stride is not checked.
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
hdbscan_options options_of(const count_arg& min_cluster_size, const text_arg& method, const real_arg& epsilon,
                           const flag_arg& allow_single_cluster, const std::optional<count_arg>& max_cluster_size) {
    hdbscan_options options;
    // !(x >= 0) refuses NaN as well as negatives. +inf passes that test and is refused separately.
    if (!(epsilon.value >= 0.0) || epsilon.value == std::numeric_limits<double>::infinity())
        throw py::value_error("cluster_selection_epsilon must be finite and at least 0, got " +
                              std::string(py::repr(py::float_(epsilon.value))));
    if (min_cluster_size.value < 2)
        throw py::value_error("min_cluster_size must be at least 2, got " + min_cluster_size.text());
    options.min_cluster_size = min_cluster_size.value;
    if (method.value == "eom") options.method = selection_method::eom;
    else if (method.value == "leaf") options.method = selection_method::leaf;
    else throw py::value_error("cluster_selection_method must be 'eom' or 'leaf', got '" + method.value + "'");
    options.epsilon = epsilon;
    options.allow_single_cluster = allow_single_cluster;
    // None leaves max_cluster_size at the options' default.
    if (max_cluster_size) {
        if (max_cluster_size->value < 1)
            throw py::value_error("max_cluster_size must be at least 1, or None, got " + max_cluster_size->text());
        options.max_cluster_size = max_cluster_size->value;
    }
    // The core's own check runs last, on the options as assembled.
    check_hdbscan_options(options);
    return options;
}

// The points argument of a clustering: points as read (to be mapped for
// the metric in the core), or a matrix of distances; the sample weights,
// if any; the workers.
struct cluster_input {
    // read_input sets exactly one of call and matrix: call for points, matrix for a matrix of
    // distances.
    metric_choice how;
    std::optional<native_call> call;
    std::optional<matrix_arg> matrix;
    raw_array<double> weights;
    bool weighted = false;
    int workers = 1;

    index_t n() const { return call ? call->n() : matrix->n(); }
    // For a matrix of distances, d is reported as n, the length of its rows.
    int32_t d() const { return call ? call->d() : matrix->n(); }
    // Null stands for unweighted points.
    const double* weight() const { return weighted ? weights.data() : nullptr; }
};

void read_input(cluster_input& input, const py::object& points, const workers_arg& workers, const text_arg& metric,
                const py::object& sample_weight) {
    input.how = metric_of(metric);
    // With precomputed, read_call is not used, so the workers are checked here. Only points go
    // through check_finite.
    if (input.how.precomputed) {
        input.workers = worker_count(workers);
        input.matrix.emplace(points);
    } else {
        input.call.emplace(read_call(points, workers));
        check_finite(input.call->points);
        input.workers = input.call->workers;
    }
    input.weighted = !sample_weight.is_none();
    // The weights are read against n, so the points must be read first.
    if (input.weighted) input.weights = read_weights(sample_weight, input.n());
}

// HDBSCAN* of the input with scikit-learn's arguments: min_samples None is
// min_cluster_size. Without weights min_samples is at most n; with them,
// at most their sum, which the core checks.
hdbscan_clusters cluster_points(const cluster_input& input, const count_arg& min_cluster_size,
                                const std::optional<count_arg>& min_samples, const hdbscan_options& options) {
    // When min_samples is None it falls back to min_cluster_size, and the message names where the
    // value came from. For example, 10 points with min_samples None and min_cluster_size 15 fail
    // as min_cluster_size (min_samples is None).
    const count_arg& samples = min_samples ? *min_samples : min_cluster_size;
    const std::string name = min_samples ? "min_samples" : "min_cluster_size (min_samples is None)";
    // Without weights the upper bound is max(n, 1). With weights only the lower bound is checked
    // here.
    if (samples.value < 1 || (!input.weighted && samples.value > std::max<int64_t>(input.n(), 1)))
        throw py::value_error(name + " must be between 1 and the number of points (n_samples=" + std::to_string(input.n()) +
                              "), got " + samples.text());
    // The matrix path and the points path both receive the same samples, weights, options and
    // workers.
    return run_native("clustering", input.n(), input.d(), [&](interrupt& stop) {
        if (input.matrix) return hdbscan_matrix(input.matrix->view(), samples.value, input.weight(), options, input.workers, stop);
        const native_call& call = *input.call;
        return hdbscan_points(call.x(), call.n(), call.d(), input.how.kind, samples.value, input.weight(), options,
                              input.workers, stop);
    });
}

py::tuple hdbscan_labels(const py::object& points, const count_arg& min_cluster_size,
                         const std::optional<count_arg>& min_samples, const text_arg& method, const real_arg& epsilon,
                         const flag_arg& allow_single_cluster, const std::optional<count_arg>& max_cluster_size,
                         const workers_arg& workers, const text_arg& metric, const py::object& sample_weight) {
    hdbscan_options options = options_of(min_cluster_size, method, epsilon, allow_single_cluster, max_cluster_size);
    // The single-linkage rows are switched off here, since only labels and probabilities leave
    // this call.
    options.single_linkage = false;
    cluster_input input;
    read_input(input, points, workers, metric, sample_weight);
    const auto result = keep(cluster_points(input, min_cluster_size, min_samples, options));
    const auto n = static_cast<Py_ssize_t>(result->labels.size());
    return py::make_tuple(result(result->labels, {n}), result(result->probabilities, {n}));
}

// Everything the estimator keeps: labels, probabilities, outlier scores,
// the condensed tree's rows as bytes (int64 parent, int64 child, float64
// lambda, then the size: int64, or float64 with weights), the
// single-linkage rows, each cluster's label, the root's threshold, the
// points as read (None for a matrix of distances), the spanning tree's
// edges and weights, and with weights the core distances (else None).
py::tuple fit_tuple(hdbscan_clusters clusters, bool weighted, const py::object& read) {
    const auto result = keep(std::move(clusters));
    const auto n = static_cast<Py_ssize_t>(result->labels.size());
    // With weights the condensed tree comes from weighted_tree, otherwise from condensed_tree.
    // Either way it is handed out as a flat byte array.
    const auto rows = static_cast<Py_ssize_t>(weighted ? result->weighted_tree.size() : result->condensed_tree.size());
    const auto* tree = weighted ? reinterpret_cast<const uint8_t*>(result->weighted_tree.data())
                                : reinterpret_cast<const uint8_t*>(result->condensed_tree.data());
    py::object core = py::none();
    if (weighted) core = result(result->core_distances, {n}).object;
    // The max(n - 1, 0) shapes keep the first dimension from going negative when there are no
    // points.
    return py::make_tuple(result(result->labels, {n}), result(result->probabilities, {n}),
                          result(result->outlier_scores, {n}),
                          to_python(array_of(result.owner(), tree, {rows * static_cast<Py_ssize_t>(sizeof(condensed_row))})),
                          result(result->single_linkage, {std::max<Py_ssize_t>(n - 1, 0), 4}),
                          result(result->cluster_labels, {static_cast<Py_ssize_t>(result->cluster_labels.size())}),
                          result->root_threshold, read,
                          result(result->tree_edges, {std::max<Py_ssize_t>(n - 1, 0), 2}),
                          result(result->tree_weights, {std::max<Py_ssize_t>(n - 1, 0)}), core);
}

py::tuple hdbscan_fit(const py::object& points, const count_arg& min_cluster_size,
                      const std::optional<count_arg>& min_samples, const text_arg& method, const real_arg& epsilon,
                      const flag_arg& allow_single_cluster, const std::optional<count_arg>& max_cluster_size,
                      const workers_arg& workers, const text_arg& metric, const py::object& sample_weight) {
    hdbscan_options options = options_of(min_cluster_size, method, epsilon, allow_single_cluster, max_cluster_size);
    // Asks for the condensed tree root first rather than ascending by child.
    options.root_first = true;
    cluster_input input;
    read_input(input, points, workers, metric, sample_weight);
    hdbscan_clusters result = cluster_points(input, min_cluster_size, min_samples, options);
    py::object read = py::none();
    // The points as read are moved into a shared owner only after clustering has used them. For a
    // matrix of distances, read stays None.
    if (input.call) {
        const auto kept_points = keep(std::move(input.call->points));
        read = kept_points(kept_points->x, {kept_points->n, kept_points->d}).object;
    }
    return fit_tuple(std::move(result), input.weighted, read);
}

// The fit's tuple for each of several min_samples, from one kd-tree and
// one neighbour search; the points as read are shared.
py::list hdbscan_sweep_fit(const py::object& points, const std::vector<count_arg>& min_samples,
                           const count_arg& min_cluster_size, const text_arg& method, const real_arg& epsilon,
                           const flag_arg& allow_single_cluster, const std::optional<count_arg>& max_cluster_size,
                           const workers_arg& workers, const text_arg& metric) {
    hdbscan_options options = options_of(min_cluster_size, method, epsilon, allow_single_cluster, max_cluster_size);
    options.root_first = true;
    const metric_choice how = metric_of(metric);
    // A sweep needs points, so a matrix of distances is refused before anything is read.
    if (how.precomputed) throw py::value_error("a sweep over min_samples needs points, not a matrix of distances");
    native_call call = read_call(points, workers);
    check_finite(call.points);
    std::vector<index_t> values;
    // Every min_samples is checked before any work, so one bad value fails the call without
    // running the search.
    for (const count_arg& samples : min_samples) {
        if (samples.value < 1 || samples.value > std::max<int64_t>(call.n(), 1))
            throw py::value_error("min_samples must be between 1 and the number of points (n_samples=" +
                                  std::to_string(call.n()) + "), got " + samples.text());
        values.push_back(static_cast<index_t>(samples.value));
    }
    std::vector<hdbscan_clusters> results = call.run("clustering", [&](interrupt& stop) {
        return hdbscan_sweep(call.x(), call.n(), call.d(), how.kind, values, options, call.workers, stop);
    });
    // The points are kept once and every tuple shares the same read array. None of the tuples is
    // weighted.
    const auto kept_points = keep(std::move(call.points));
    const py::object read = kept_points(kept_points->x, {kept_points->n, kept_points->d}).object;
    py::list out;
    for (hdbscan_clusters& result : results) out.append(fit_tuple(std::move(result), false, read));
    return out;
}

py::dict tree_stage(int64_t n, const py::buffer& edges, const py::buffer& weights, const count_arg& min_cluster_size,
                    const text_arg& method, const real_arg& epsilon, const flag_arg& allow_single_cluster,
                    const std::optional<count_arg>& max_cluster_size, const std::optional<py::buffer>& sample_weight,
                    const std::optional<py::buffer>& core_distances, const flag_arg& root_first,
                    const flag_arg& single_linkage) {
    hdbscan_options options = options_of(min_cluster_size, method, epsilon, allow_single_cluster, max_cluster_size);
    // Here root_first and single_linkage come from the caller.
    options.root_first = root_first;
    options.single_linkage = single_linkage;
    if (n < 1 || n > max_points) throw py::value_error("n must be between 1 and 2**30");
    const py::buffer_info e = read_buffer(edges, "edges", 'i', 2, 2);
    const py::buffer_info w = read_buffer(weights, "weights", 'f', 1, 0);
    // With n = 1, both edges and weights are empty.
    if (e.shape[0] != n - 1 || w.shape[0] != n - 1)
        throw py::value_error("a spanning tree of n points has n - 1 edges and weights");
    // The weighted tree needs both the point weights and their core distances, or neither.
    if (sample_weight.has_value() != core_distances.has_value())
        throw py::value_error("sample_weight and core_distances come together");
    std::optional<py::buffer_info> point_weight, core;
    if (sample_weight) {
        point_weight = read_buffer(*sample_weight, "sample_weight", 'f', 1, 0);
        core = read_buffer(*core_distances, "core_distances", 'f', 1, 0);
        if (point_weight->shape[0] != n || core->shape[0] != n)
            throw py::value_error("sample_weight and core_distances have one value per point");
    }
    const auto count = static_cast<index_t>(n);
    // The buffer_info objects outlive the run, so the pointers passed to hdbscan_tree stay valid.
    // d is 0 since no coordinates are involved.
    const auto result = keep(run_native("clustering", count, 0, [&](interrupt& stop) {
        return hdbscan_tree(count, static_cast<const int64_t*>(e.ptr), static_cast<const double*>(w.ptr), options, stop,
                            point_weight ? static_cast<const double*>(point_weight->ptr) : nullptr,
                            core ? static_cast<const double*>(core->ptr) : nullptr);
    }));
    const bool weighted = point_weight.has_value();
    // Here rows is already a byte count: the row count times the size of a weighted or plain row.
    const auto rows = static_cast<Py_ssize_t>(weighted ? result->weighted_tree.size() * sizeof(weighted_row)
                                                       : result->condensed_tree.size() * sizeof(condensed_row));
    const auto* tree = weighted ? reinterpret_cast<const uint8_t*>(result->weighted_tree.data())
                                : reinterpret_cast<const uint8_t*>(result->condensed_tree.data());
    const auto size = [](const auto& a) { return static_cast<Py_ssize_t>(a.size()); };
    // Every array in the dict is one-dimensional, single_linkage included.
    py::dict out;
    out["labels"] = result(result->labels, {size(result->labels)});
    out["probabilities"] = result(result->probabilities, {size(result->probabilities)});
    out["outlier_scores"] = result(result->outlier_scores, {size(result->outlier_scores)});
    out["condensed_tree"] = to_python(array_of(result.owner(), tree, {rows}));
    out["single_linkage"] = result(result->single_linkage, {size(result->single_linkage)});
    out["cluster_labels"] = result(result->cluster_labels, {size(result->cluster_labels)});
    out["root_threshold"] = result->root_threshold;
    return out;
}

}  // namespace

// Registers the public hdbscan and three private calls. _hdbscan_sweep takes min_samples as a
// sequence and takes no sample_weight.
void bind_cluster(py::module_& m) {
    m.def("hdbscan", &hdbscan_labels, py::arg("points"), py::arg("min_cluster_size") = 5,
          py::arg("min_samples") = py::none(), py::arg("cluster_selection_method") = "eom",
          py::arg("cluster_selection_epsilon") = 0.0, py::arg("allow_single_cluster") = false,
          py::arg("max_cluster_size") = py::none(), py::arg("workers") = 1, py::arg("metric") = "euclidean",
          py::arg("sample_weight") = py::none(), hdbscan_doc);
    m.def("_hdbscan_fit", &hdbscan_fit, py::arg("points"), py::arg("min_cluster_size") = 5,
          py::arg("min_samples") = py::none(), py::arg("cluster_selection_method") = "eom",
          py::arg("cluster_selection_epsilon") = 0.0, py::arg("allow_single_cluster") = false,
          py::arg("max_cluster_size") = py::none(), py::arg("workers") = 1, py::arg("metric") = "euclidean",
          py::arg("sample_weight") = py::none(), "HDBSCAN* with everything lumo.HDBSCAN keeps (private).");
    m.def("_hdbscan_sweep", &hdbscan_sweep_fit, py::arg("points"), py::arg("min_samples"),
          py::arg("min_cluster_size") = 5, py::arg("cluster_selection_method") = "eom",
          py::arg("cluster_selection_epsilon") = 0.0, py::arg("allow_single_cluster") = false,
          py::arg("max_cluster_size") = py::none(), py::arg("workers") = 1, py::arg("metric") = "euclidean",
          "_hdbscan_fit's tuple for each of several min_samples, from one neighbour search (private).");
    m.def("_hdbscan_tree", &tree_stage, py::arg("n"), py::arg("edges"), py::arg("weights"),
          py::arg("min_cluster_size") = 5, py::arg("cluster_selection_method") = "eom",
          py::arg("cluster_selection_epsilon") = 0.0, py::arg("allow_single_cluster") = false,
          py::arg("max_cluster_size") = py::none(), py::arg("sample_weight") = py::none(),
          py::arg("core_distances") = py::none(), py::arg("root_first") = false, py::arg("single_linkage") = true,
          R"(The tree stage of HDBSCAN* on a spanning tree (private; reclustering and the tests).

n points, edges (n - 1, 2) int64 and weights (n - 1,) float64 in any order. Returns a dict of
flat arrays: labels (int64), probabilities, outlier_scores (float64), condensed_tree (bytes of
rows of int64 parent, int64 child, float64 lambda, int64 size; ascending by child, or root
first), single_linkage (float64, (n - 1) * 4 values; none without single_linkage),
cluster_labels (int64, per cluster) and the float root_threshold. With sample_weight and
core_distances ((n,) float64 each, the core distances in the weights' units), sizes are sums of
weights and the condensed tree's size is float64.)");
}
