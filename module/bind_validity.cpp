// SPDX-License-Identifier: MIT
// The private call behind lumo.validity_index: per cluster, the parts of
// DBCV. Conversions and checks only; the work is in core/cluster/validity.h.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings.h"
#include "call.h"
#include "cluster/validity.h"
#include "kernels/checks.h"

namespace py = pybind11;

namespace {

// The clusters of n points: a C-contiguous int64 array of n values in
// -1 .. clusters - 1, each cluster of at least two points.
const int64_t* read_clusters(const py::buffer& array, index_t n, index_t clusters, py::buffer_info& info) {
    // info belongs to the caller, so the buffer stays held and the returned pointer stays valid
    // for as long as the caller keeps info.
    info = array.request();
    const std::string format = info.format;
    // These format codes are those an 8-byte signed integer can have; the itemsize test rules out
    // an "l" of 4 bytes.
    if (info.itemsize != 8 || !(format == "q" || format == "l" || format == "<q" || format == "<l" || format == "=q" || format == "=l"))
        throw py::type_error("cluster must hold int64 values");
    // The stride is checked only when n > 1, since one value or none has no step between values.
    if (info.ndim != 1 || info.shape[0] != n || (n > 1 && info.strides[0] != 8))
        throw py::value_error("cluster must be a C-contiguous array of one value per point");
    const auto* cluster = static_cast<const int64_t*>(info.ptr);
    std::vector<index_t> size(static_cast<std::size_t>(clusters), 0);
    for (index_t i = 0; i < n; ++i) {
        // The range is checked before size is indexed, so the count never goes out of bounds; -1
        // counts toward no cluster.
        if (cluster[i] < -1 || cluster[i] >= clusters)
            throw py::value_error("cluster values must be between -1 and clusters - 1, got " + std::to_string(cluster[i]));
        if (cluster[i] >= 0) ++size[static_cast<std::size_t>(cluster[i])];
    }
    // Every cluster must hold two points. With clusters = 2, the values [0, 0, 1] fail on cluster
    // 1. With clusters = 0 the loop is empty, and the range check has allowed only -1.
    for (index_t c = 0; c < clusters; ++c)
        if (size[static_cast<std::size_t>(c)] < 2)
            throw py::value_error("cluster " + std::to_string(c) + " has fewer than two points");
    return cluster;
}

// (core distances, internal flags, sparseness, separation), as
// validity_parts gives them.
py::tuple validity(const py::object& points, const py::buffer& cluster, const count_arg& clusters,
                   const real_arg& exponent, const flag_arg& raw_distances, const count_arg& exact_size,
                   const workers_arg& workers) {
    native_call call = read_call(points, workers);
    if (clusters.value < 0 || clusters.value > call.n())
        throw py::value_error("clusters must be between 0 and the number of points, got " + clusters.text());
    // Written as !(exponent > 0) so that NaN fails too, since every comparison with NaN is false.
    if (!(exponent.value > 0.0) || !std::isfinite(exponent.value))
        throw py::value_error("d must be finite and above 0, got " + std::string(py::repr(py::float_(exponent.value))));
    const auto count = static_cast<index_t>(clusters.value);
    py::buffer_info info;
    // info lives in this frame, so the cluster buffer stays held through the unlocked run that
    // reads it.
    const int64_t* of = read_clusters(cluster, call.n(), count, info);
    validity_options options;
    options.exponent = exponent;
    options.raw_distances = raw_distances;
    // exact_size is checked only after the cluster array. The min keeps the cast in range, so any
    // value above max_points acts as max_points.
    if (exact_size.value < 0) throw py::value_error("exact_size must be at least 0, got " + exact_size.text());
    options.exact_size = static_cast<index_t>(std::min<int64_t>(exact_size.value, max_points));
    const auto result = keep(call.run("validating the clusters", [&](interrupt& stop) {
        return validity_parts(call.x(), call.n(), call.d(), of, count, options, call.workers, stop);
    }));
    const Py_ssize_t n = call.n();
    // The first two arrays have n entries and the last two have count entries; internal comes out
    // as bools made from bytes of 0 and 1.
    return py::make_tuple(result(result->core, {n}), result.flags(result->internal, {n}),
                          result(result->sparseness, {count}), result(result->separation, {count}));
}

}  // namespace

void bind_validity(py::module_& m) {
    // The default exact_size comes from a default validity_options, so the Python default follows
    // the core's own.
    m.def("_validity_parts", &validity, py::arg("points"), py::arg("cluster"), py::arg("clusters"), py::arg("exponent"),
          py::arg("raw_distances") = false, py::arg("exact_size") = validity_options{}.exact_size,
          py::arg("workers") = 1,
          R"(The parts of DBCV per cluster (private; lumo.validity_index's).

cluster: int64 (n,), -1 for noise, clusters 0 .. clusters - 1 of two points or more. Returns
(core distances (n,), internal points (n,) bool, sparseness (clusters,), least separation
(clusters,), +inf without another cluster).)");
}
