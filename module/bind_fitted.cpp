// SPDX-License-Identifier: MIT
// The native side of HDBSCAN*'s soft clustering (private; the Python side
// gathers the condensed tree's arrays from a fitted model and checks them).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#include <string>
#include <utility>

#include "bindings.h"
#include "buffers.h"
#include "call.h"
#include "cluster/hdbscan.h"
#include "cluster/membership.h"

namespace py = pybind11;

namespace {

// Computes HDBSCAN* soft-clustering membership vectors and reorders condensed-tree rows, from
// arrays the Python side takes from a fitted model. membership reads each buffer through
// read_array, tying shapes together: exemplars and points share a column count, and every
// per-point array shares the point count. check_indices then tests every stored index. The buffers
// fill a membership_tree and membership_points of borrowed pointers, and membership_vectors writes
// into a vectors result. root_first copies condensed_row records out of a byte buffer, checks the
// spread of their parents, orders them natively and returns the bytes.
struct vectors {
    raw_array<double> probs;
    raw_array<int64_t> ids;
};

// A typed pointer into the buffer, with no copy; it stays valid only while the buffer it came from
// is alive.
template <typename T>
const T* at(const py::buffer_info& info) {
    return static_cast<const T*>(info.ptr);
}

// Every index the tree arrays hold must name what it indexes.
void check_indices(const membership_tree& t, const membership_points& p) {
    // Cluster 0 is not tested; each later cluster's parent must precede it, so following parents
    // always ends.
    for (index_t c = 1; c < t.clusters; ++c)
        if (t.parent[c] < 0 || t.parent[c] >= c) throw py::value_error("parent must name an earlier cluster");
    for (index_t j = 0; j < t.selected; ++j)
        if (t.selected_at[j] < 0 || t.selected_at[j] >= t.clusters) throw py::value_error("selected names no cluster");
    // exemplar_of must be ascending, so the exemplar rows of one column are contiguous. For
    // example, [0, 0, 1, 2] passes and [1, 0] is rejected.
    for (index_t e = 0; e < t.exemplars; ++e)
        if (t.exemplar_of[e] < 0 || t.exemplar_of[e] >= t.selected || (e > 0 && t.exemplar_of[e] < t.exemplar_of[e - 1]))
            throw py::value_error("exemplar_of must name columns, ascending");
    for (index_t i = 0; i < p.n; ++i)
        if (p.cluster[i] < 0 || p.cluster[i] >= t.clusters) throw py::value_error("cluster names no cluster");
}

py::tuple membership(const py::buffer& parent, const py::buffer& birth, const py::buffer& leaf_max,
                     const py::buffer& selected, const py::buffer& exemplars, const py::buffer& exemplar_of,
                     const py::buffer& points, const py::buffer& cluster, const py::buffer& lambda,
                     const py::object& lambda32, const count_arg& top, const workers_arg& workers,
                     const text_arg& metric) {
    const int threads = worker_count(workers);
    const metric_choice how = metric_of(metric);
    // The exemplar distances are computed from coordinates, so a precomputed matrix has nothing to
    // work with.
    if (how.precomputed) throw py::value_error("membership vectors need points, not a matrix of distances");
    if (top.value < 0) throw py::value_error("top must be at least 0, got " + top.text());
    const py::buffer_info up = read_array(parent, "parent", 'i', {-1});
    const py::ssize_t clusters = up.shape[0];
    if (clusters < 1 || clusters > max_points) throw py::value_error("parent must have between 1 and 2**30 clusters");
    const py::buffer_info born = read_array(birth, "birth", 'f', {clusters});
    const py::buffer_info leaf = read_array(leaf_max, "leaf_max", 'f', {clusters});
    const py::buffer_info chosen = read_array(selected, "selected", 'i', {-1});
    const py::buffer_info rows = read_array(exemplars, "exemplars", 'f', {-1, -1});
    // These calls chain the shapes: exemplar_of has one entry per exemplar row, and points have
    // the exemplars' column count. cluster and lambda have one entry per point.
    const py::buffer_info of = read_array(exemplar_of, "exemplar_of", 'i', {rows.shape[0]});
    const py::buffer_info xs = read_array(points, "points", 'f', {-1, rows.shape[1]});
    const py::buffer_info in = read_array(cluster, "cluster", 'i', {xs.shape[0]});
    const py::buffer_info own = read_array(lambda, "lambda", 'f', {xs.shape[0]});
    py::buffer_info own32;
    if (!lambda32.is_none()) own32 = read_array(lambda32.cast<py::buffer>(), "lambda32", 'f', {xs.shape[0]});
    // Bounding every extent by max_points keeps the casts to index_t and int32_t below in range.
    if (chosen.shape[0] > clusters || rows.shape[0] > max_points || xs.shape[0] > max_points || rows.shape[1] < 1 ||
        rows.shape[1] > max_points)
        throw py::value_error("the tree's arrays do not fit together");
    membership_tree t;
    t.clusters = static_cast<index_t>(clusters);
    t.parent = at<int64_t>(up);
    t.birth = at<double>(born);
    t.leaf_max = at<double>(leaf);
    t.selected = static_cast<index_t>(chosen.shape[0]);
    t.selected_at = at<int64_t>(chosen);
    t.exemplars = static_cast<index_t>(rows.shape[0]);
    t.exemplar_points = at<double>(rows);
    t.exemplar_of = at<int64_t>(of);
    t.d = static_cast<int32_t>(rows.shape[1]);
    membership_points p;
    p.n = static_cast<index_t>(xs.shape[0]);
    p.x = at<double>(xs);
    p.cluster = at<int64_t>(in);
    p.lambda = at<double>(own);
    // Without lambda32 the points count as fitted and p.lambda32 stays null.
    p.fitted = lambda32.is_none();
    p.lambda32 = p.fitted ? nullptr : at<double>(own32);
    // Every index is checked before the native run reads through it.
    check_indices(t, p);
    // For example, with 3 selected clusters, top = 0 gives 3 columns and no ids, while top = 2
    // gives 2 columns, each with its column id.
    const auto width = static_cast<index_t>(top.value > 0 ? top.value : t.selected);
    t.metric = how.kind;
    const auto result = keep(run_native("finding the membership vectors", p.n, t.d, [&](interrupt& stop) {
        // These are declared outside the if so their storage outlives the pointers put into t and
        // p, which membership_vectors reads afterwards.
        mapped_points mapped_exemplars, mapped_points_;
        if (how.kind != metric_kind::euclidean) {
            mapped_exemplars = map_points(how.kind, t.exemplar_points, t.exemplars, t.d, "exemplar", stop);
            mapped_points_ = map_points(how.kind, p.x, p.n, t.d, "point", stop);
            t.exemplar_points = mapped_exemplars.x.data();
            p.x = mapped_points_.x.data();
            // The dimension comes from the exemplars' mapping; the points are mapped with the same
            // kind.
            t.d = mapped_exemplars.d;
        }
        vectors out;
        out.probs.resize(static_cast<std::size_t>(p.n) * static_cast<std::size_t>(width));
        // ids is sized only when top > 0; otherwise membership_vectors is given the data pointer
        // of an empty array.
        if (top.value > 0) out.ids.resize(out.probs.size());
        membership_vectors(t, p, static_cast<index_t>(top.value), threads, out.probs.data(), out.ids.data(), stop);
        return out;
    }));
    const std::vector<Py_ssize_t> shape{p.n, width};
    // ids come first to match the documented (columns or None, probabilities) result.
    if (top.value > 0) return py::make_tuple(result(result->ids, shape), result(result->probs, shape));
    return py::make_tuple(py::none(), result(result->probs, shape));
}

// The condensed tree's rows (bytes of condensed_row) in the hdbscan
// package's order.
array_out root_first(const py::buffer& rows) {
    const py::buffer_info in = rows.request();
    // Requires a 1-D byte buffer whose length is a whole number of condensed_row records.
    if (in.itemsize != 1 || in.ndim != 1 || static_cast<std::size_t>(in.shape[0]) % sizeof(condensed_row) != 0)
        throw py::value_error("rows must be the bytes of a condensed tree");
    const std::size_t count = static_cast<std::size_t>(in.shape[0]) / sizeof(condensed_row);
    raw_array<condensed_row> given(count);
    // The rows are copied so the ordering works on its own storage and not on the caller's buffer;
    // an empty input skips the copy.
    if (count > 0) std::memcpy(given.data(), in.ptr, count * sizeof(condensed_row));
    // Records the lowest and highest parent. The spread between them may not exceed the row count:
    // 4 rows with parents 10..12 pass, while parents 0 and 100 in 4 rows fail.
    int64_t low = 0, high = -1;
    for (std::size_t r = 0; r < count; ++r) {
        low = r == 0 ? given[r].parent : std::min(low, given[r].parent);
        high = r == 0 ? given[r].parent : std::max(high, given[r].parent);
    }
    if (count > 0 && (high - low < 0 || high - low > static_cast<int64_t>(count)))
        throw py::value_error("rows must be the bytes of a condensed tree");
    // The records are ordered in place inside the run and then moved out as its result, so the
    // returned bytes are that ordered copy.
    const auto out = keep(run_native("ordering the condensed tree", 0, 0, [&](interrupt& stop) {
        order_root_first(given, stop);
        return std::move(given);
    }));
    // The result is a byte array of count records, the same length as the input.
    return to_python(array_of(out.owner(), reinterpret_cast<const uint8_t*>(out->data()),
                              {static_cast<Py_ssize_t>(count * sizeof(condensed_row))}));
}

}  // namespace

void bind_fitted(py::module_& m) {
    m.def("_root_first", &root_first, py::arg("rows"),
          "The condensed tree's rows (bytes) by parent, root first, then by lambda and child (private).");
    m.def("_membership", &membership, py::arg("parent"), py::arg("birth"), py::arg("leaf_max"), py::arg("selected"),
          py::arg("exemplars"), py::arg("exemplar_of"), py::arg("points"), py::arg("cluster"), py::arg("lambda_"),
          py::arg("lambda32") = py::none(), py::arg("top") = 0, py::arg("workers") = 1, py::arg("metric") = "euclidean",
          "Membership vectors of HDBSCAN*'s soft clustering: (columns or None, probabilities) (private).");
}
