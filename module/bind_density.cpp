// SPDX-License-Identifier: MIT
// The native side of lumo.dbscan, lumo.DBSCAN and lumo.radius_neighbors
// (private; the public functions are Python, in _lumo): DBSCAN at one eps,
// the levels that give it at any eps and their cut, and radius neighbours.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "bindings.h"
#include "call.h"
#include "cluster/dbscan.h"
#include "cluster/optics.h"
#include "kernels/metric.h"
#include "matrix/distance_matrix.h"
#include "neighbours/radius.h"

namespace py = pybind11;

namespace {

// Backs DBSCAN, OPTICS, radius neighbours and the estimators' point reader. Each function
// validates its arguments, runs the native work under a named step through run_native or call.run,
// and hands the native vectors to Python as arrays through keep. dbscan_input holds either read
// points or a precomputed distance matrix, and turns eps into the threshold the native code
// compares with: the squared radius for points, eps itself for a matrix. Several eps are served by
// finding the levels once and cutting them at each eps. _dbscan_levels and _dbscan_cut split those
// two steps so Python can hold the levels in between. read_array checks that buffers coming back
// from Python have the dtype, shape and layout the cut reads directly.
py::tuple labels_and_core(dbscan_labels found) {
    const auto result = keep(std::move(found));
    const auto n = static_cast<Py_ssize_t>(result->labels.size());
    return py::make_tuple(result(result->labels, {n}), result.flags(result->core, {n}));
}

// The upper bound is max(n, 1), so an empty input still accepts min_samples = 1. For example, n =
// 10 allows 1..10, and n = 0 allows only 1.
void check_min_samples(const count_arg& min_samples, index_t n) {
    if (min_samples.value < 1 || min_samples.value > std::max<int64_t>(n, 1))
        throw py::value_error("min_samples must be between 1 and the number of points (n_samples=" + std::to_string(n) +
                              "), got " + min_samples.text());
}

void check_eps(const real_arg& eps) {
    // Written as !(eps >= 0.0) so that NaN, for which every comparison is false, is rejected along
    // with negatives; isfinite also rejects infinity.
    if (!(eps.value >= 0.0) || !std::isfinite(eps.value))
        throw py::value_error("eps must be finite and at least 0, got " + std::string(py::repr(py::float_(eps.value))));
}

// DBSCAN at one radius, given as "within" for the core: the squared
// radius of the mapped points, or the radius itself for a matrix.
struct dbscan_input {
    // Parsed once from the metric text; precomputed decides which of call and matrix the
    // constructor fills.
    metric_choice how;
    // Exactly one of call and matrix is engaged after construction, and n() and the runs below
    // rely on that.
    std::optional<native_call> call;
    std::optional<matrix_arg> matrix;
    // Taken from the read call for points, or from worker_count directly for a matrix, which has
    // no read_call.
    int workers = 1;

    index_t n() const { return call ? call->n() : matrix->n(); }

    dbscan_input(const py::object& points, const workers_arg& count, const text_arg& metric) : how(metric_of(metric)) {
        if (how.precomputed) {
            workers = worker_count(count);
            matrix.emplace(points);
        } else {
            call.emplace(read_call(points, count));
            // Only point input is checked for finiteness here; a matrix is checked by
            // check_distance_matrix inside the native run, where it can be interrupted.
            check_finite(call->points);
            workers = call->workers;
        }
    }

    // DBSCAN at eps, min_samples already checked (and, without weights,
    // lowered to n + 1).
    dbscan_labels run(double eps, double min_samples, const double* weight) const {
        // For a matrix, n is passed as the dimension, since each row holds n distances.
        return run_native("clustering", n(), call ? call->d() : n(), [&](interrupt& stop) {
            if (matrix) {
                check_distance_matrix(matrix->view(), stop);
                return matrix_dbscan(matrix->view(), eps, min_samples, weight, workers, stop);
            }
            // Other metrics are first mapped by map_points, which may change the dimension (x.d).
            // The mapped points then go through the same dbscan_within test against r2.
            const double r2 = squared_radius(how.kind, eps);
            if (how.kind == metric_kind::euclidean)
                return dbscan_within(call->x(), call->n(), call->d(), r2, min_samples, weight, workers, stop);
            const mapped_points x = map_points(how.kind, call->x(), call->n(), call->d(), "point", stop);
            return dbscan_within(x.x.data(), call->n(), x.d, r2, min_samples, weight, workers, stop);
        });
    }

    // The levels of DBSCAN for min_samples (1 .. n); cut them at
    // `within(eps)`.
    dbscan_levels levels(index_t min_samples) const {
        return run_native("finding the levels of DBSCAN", n(), call ? call->d() : n(), [&](interrupt& stop) {
            if (matrix) {
                check_distance_matrix(matrix->view(), stop);
                // As in run, the matrix is validated inside the run before its levels are built.
                return matrix_levels(matrix->view(), min_samples, workers, stop);
            }
            if (how.kind == metric_kind::euclidean)
                return dbscan_levels_of(call->x(), call->n(), call->d(), min_samples, workers, stop);
            const mapped_points x = map_points(how.kind, call->x(), call->n(), call->d(), "point", stop);
            return dbscan_levels_of(x.x.data(), call->n(), x.d, min_samples, workers, stop);
        });
    }
    // This must match the threshold run uses, so that cutting the levels at within(eps) labels
    // points as DBSCAN at eps would: eps for a matrix, the squared radius otherwise.
    double within(double eps) const { return how.precomputed ? eps : squared_radius(how.kind, eps); }
};

py::tuple dbscan(const py::object& points, const real_arg& eps, const count_arg& min_samples, const workers_arg& workers,
                 const text_arg& metric, const py::object& sample_weight) {
    // Both arguments are checked before the points are read, so bad values fail without the cost
    // of reading. Only the lower bound of min_samples is enforced here.
    check_eps(eps);
    if (min_samples.value < 1) throw py::value_error("min_samples must be at least 1, got " + min_samples.text());
    const dbscan_input input(points, workers, metric);
    if (!sample_weight.is_none()) {
        // The weights must have one value per point, and min_samples then goes through unchanged;
        // the clamp below is applied only without weights.
        const raw_array<double> weight = read_weights(sample_weight, input.n());
        return labels_and_core(input.run(eps, static_cast<double>(min_samples.value), weight.data()));
    }
    // More than n points never lie within eps.
    const auto samples = std::min<int64_t>(min_samples.value, int64_t{input.n()} + 1);
    return labels_and_core(input.run(eps, static_cast<double>(samples), nullptr));
}

// DBSCAN at each of several eps, from one fit of the levels.
py::list dbscan_many(const py::object& points, const std::vector<real_arg>& eps, const count_arg& min_samples,
                     const workers_arg& workers, const text_arg& metric) {
    // Every eps is checked before any work, so one bad value fails the whole call.
    for (const real_arg& value : eps) check_eps(value);
    if (min_samples.value < 1) throw py::value_error("min_samples must be at least 1, got " + min_samples.text());
    const dbscan_input input(points, workers, metric);
    py::list out;
    // The levels take min_samples only up to n, so larger values fall back to a plain run per eps
    // with n + 1, which makes no point core.
    if (min_samples.value > input.n()) {  // nothing is core, at any eps
        for (const real_arg& value : eps)
            out.append(labels_and_core(input.run(value, static_cast<double>(input.n()) + 1, nullptr)));
        return out;
    }
    // The levels are found once; after that, each eps costs only a cut.
    const dbscan_levels found = input.levels(static_cast<index_t>(min_samples.value));
    for (const real_arg& value : eps)
        out.append(labels_and_core(run_native("cutting the levels", input.n(), 0, [&](interrupt& stop) {
            return dbscan_cut_within(view_of(found), input.within(value), stop);
        })));
    return out;
}

// min_samples is checked only after reading the input, because its upper bound needs n.
py::tuple levels(const py::object& points, const count_arg& min_samples, const workers_arg& workers,
                 const text_arg& metric) {
    const dbscan_input input(points, workers, metric);
    check_min_samples(min_samples, input.n());
    const auto result = keep(input.levels(static_cast<index_t>(min_samples.value)));
    const Py_ssize_t n = result->n, k = result->k;
    // The shapes are neighbours and d2 as (n, k), edges as (n - 1, 2) and weights as (n - 1). The
    // max with 0 keeps n = 0 from giving a negative extent.
    return py::make_tuple(result(result->neighbours, {n, k}), result(result->d2, {n, k}),
                          result(result->edges, {std::max<Py_ssize_t>(n - 1, 0), 2}),
                          result(result->weights, {std::max<Py_ssize_t>(n - 1, 0)}));
}

// A C-contiguous buffer of `rank` dimensions of 8-byte `kind` values
// ('i' int64, 'f' float64), its shape checked against `shape` (-1: any).
py::buffer_info read_array(const py::buffer& array, const char* name, char kind, std::vector<py::ssize_t> shape) {
    // Accepts 'q' or 'l' for int64 and 'd' for float64, bare or with '<' or '='. The itemsize test
    // also rejects an 'l' that is not 8 bytes.
    py::buffer_info info = array.request();
    const std::string format = info.format;
    const bool integer = format == "q" || format == "l" || format == "<q" || format == "<l" || format == "=q" || format == "=l";
    const bool real = format == "d" || format == "<d" || format == "=d";
    if (info.itemsize != 8 || (kind == 'i' ? !integer : !real))
        throw py::type_error(std::string(name) + " must hold " + (kind == 'i' ? "int64" : "float64") + " values");
    if (info.ndim != static_cast<py::ssize_t>(shape.size())) throw py::value_error(std::string(name) + " has the wrong shape");
    py::ssize_t stride = 8;
    // Walks the dimensions last to first; each one must have a stride of 8 times the product of
    // the later extents. For example, shape (5, 3) needs strides (24, 8). Extents of 0 or 1 skip
    // the stride test, since such a stride is never used.
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (shape[k] >= 0 && info.shape[k] != shape[k]) throw py::value_error(std::string(name) + " has the wrong shape");
        if (info.shape[k] > 1 && info.strides[k] != stride) throw py::value_error(std::string(name) + " must be C-contiguous");
        stride *= info.shape[k];
    }
    return info;
}

py::tuple cut(const py::buffer& neighbours, const py::buffer& d2, const py::buffer& edges, const py::buffer& weights,
              const real_arg& eps, const text_arg& metric) {
    check_eps(eps);
    const metric_choice how = metric_of(metric);
    // The same threshold as dbscan_input::within, so a cut here matches _dbscan at the same eps
    // and metric.
    const double within = how.precomputed ? eps.value : squared_radius(how.kind, eps);
    const py::buffer_info listed = read_array(neighbours, "neighbours", 'i', {-1, -1});
    const py::ssize_t n = listed.shape[0], k = listed.shape[1];
    // n is at least 1 so that n - 1 below is never -1, which read_array would take as "any
    // extent".
    if (n < 1 || n > max_points) throw py::value_error("neighbours must have between 1 and 2**30 rows");
    // The other three arrays must agree with the n and k read from neighbours.
    const py::buffer_info squared = read_array(d2, "d2", 'f', {n, k});
    const py::buffer_info tree = read_array(edges, "edges", 'i', {n - 1, 2});
    const py::buffer_info weighed = read_array(weights, "weights", 'f', {n - 1});
    // The view borrows pointers into the Python buffers; the buffer_info objects keep them valid
    // until the cut returns.
    dbscan_levels_view view{static_cast<index_t>(n), static_cast<index_t>(k), static_cast<const int64_t*>(listed.ptr),
                            static_cast<const double*>(squared.ptr), static_cast<const int64_t*>(tree.ptr),
                            static_cast<const double*>(weighed.ptr)};
    return labels_and_core(run_native("cutting the levels", view.n, 0, [&](interrupt& stop) { return dbscan_cut_within(view, within, stop); }));
}

py::tuple radius(const py::object& points, const real_arg& r, const py::object& queries, const flag_arg& sort,
                 const workers_arg& workers) {
    if (!(r.value >= 0.0) || !std::isfinite(r.value))
        throw py::value_error("r must be finite and at least 0, got " + std::string(py::repr(py::float_(r.value))));
    const native_call call = read_call(points, workers);
    const char* const step = "finding the radius neighbours";
    radius_lists found;
    // Without queries, the points are searched against themselves.
    if (queries.is_none()) {
        found = call.run(step, [&](interrupt& stop) {
            return radius_neighbours(call.x(), call.n(), call.d(), r, sort, call.workers, stop);
        });
    } else {
        const coordinates asked = read_queries(queries);
        // The queries are read on their own, so their dimension must be matched against the points
        // explicitly.
        if (asked.d != call.d())
            throw py::value_error("queries must have as many coordinates as the points (" + std::to_string(call.d()) +
                                  "); got " + std::to_string(asked.d));
        found = call.run(step, [&](interrupt& stop) {
            return radius_neighbours(call.x(), call.n(), asked.x.data(), asked.n, call.d(), r, sort, call.workers, stop);
        });
    }
    const auto rows = keep(std::move(found));
    const auto m = static_cast<Py_ssize_t>(rows->m);
    const auto total = static_cast<Py_ssize_t>(rows->indices.size());
    // Compressed rows: row i of the result spans indices[indptr[i]:indptr[i + 1]], with its
    // distances at the same positions.
    return py::make_tuple(rows(rows->indptr, {m + 1}), rows(rows->indices, {total}), rows(rows->distances, {total}));
}

py::tuple optics(const py::object& points, const count_arg& min_samples, const real_arg& max_eps,
                 const workers_arg& workers) {
    // Only NaN and negatives are rejected here; infinity is allowed and is the default.
    if (!(max_eps.value >= 0.0))
        throw py::value_error("max_eps must be at least 0, got " + std::string(py::repr(py::float_(max_eps.value))));
    const native_call call = read_call(points, workers);
    // Finiteness is checked before min_samples, so non-finite input fails first.
    check_finite(call.points);
    check_min_samples(min_samples, call.n());
    const auto order = keep(call.run("ordering the points", [&](interrupt& stop) {
        return optics_points(call.x(), call.n(), call.d(), static_cast<index_t>(min_samples.value), max_eps, call.workers,
                             stop);
    }));
    const auto n = static_cast<Py_ssize_t>(order->ordering.size());
    // All four arrays have length n.
    return py::make_tuple(order(order->ordering, {n}), order(order->core_distances, {n}), order(order->reachability, {n}),
                          order(order->predecessor, {n}));
}

// The points as every function reads them: an (n, d) float64 array of its
// own, every value finite.
array_out points_read(const py::object& points) {
    // Unlike dbscan_input, this reads with read_points alone, with no workers, and returns the
    // checked copy as an (n, d) array.
    const auto read = keep(read_points(points));
    check_finite(*read);
    return read(read->x, {read->n, read->d});
}

}  // namespace

void bind_density(py::module_& m) {
    m.def("_points", &points_read, py::arg("points"),
          "The points as lumo reads them, an (n, d) float64 array of their own (private; the estimators').");
    m.def("_dbscan", &dbscan, py::arg("points"), py::arg("eps"), py::arg("min_samples") = 5, py::arg("workers") = 1,
          py::arg("metric") = "euclidean", py::arg("sample_weight") = py::none(),
          "DBSCAN at one eps: (labels, core) (private; lumo.dbscan).");
    m.def("_dbscan_many", &dbscan_many, py::arg("points"), py::arg("eps"), py::arg("min_samples") = 5,
          py::arg("workers") = 1, py::arg("metric") = "euclidean",
          "DBSCAN at each of several eps from one fit: a list of (labels, core) (private).");
    m.def("_dbscan_levels", &levels, py::arg("points"), py::arg("min_samples") = 5, py::arg("workers") = 1,
          py::arg("metric") = "euclidean",
          "What DBSCAN at any eps needs: (neighbours, d2, edges, weights) (private; lumo.DBSCAN).");
    m.def("_dbscan_cut", &cut, py::arg("neighbours"), py::arg("d2"), py::arg("edges"), py::arg("weights"),
          py::arg("eps"), py::arg("metric") = "euclidean",
          "DBSCAN at eps from its levels: (labels, core) (private; lumo.DBSCAN).");
    m.def("_optics_order", &optics, py::arg("points"), py::arg("min_samples") = 5,
          py::arg("max_eps") = std::numeric_limits<double>::infinity(), py::arg("workers") = 1,
          "The OPTICS ordering: (ordering, core_distances, reachability, predecessor) (private; lumo.optics).");
    m.def("_radius_neighbors", &radius, py::arg("points"), py::arg("r"), py::arg("queries") = py::none(),
          py::arg("sort_results") = false, py::arg("workers") = 1,
          "Radius neighbours as compressed rows: (indptr, indices, distances) (private; lumo.radius_neighbors).");
}
