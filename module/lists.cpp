// SPDX-License-Identifier: MIT
#include "lists.h"

#include <algorithm>
#include <vector>

#include "lock.h"

namespace py = pybind11;

namespace {

// Rows of the result made between two looks for signals.
constexpr unsigned result_rows_between_polls = 1 << 12;

}  // namespace

// One int object per point, shared by every list holding it. The lists and
// tuples hold only ints and are made untracked by the cyclic collector,
// which would otherwise scan millions of them at every full collection
// while the result lives.
py::list result_list(const pair_list& result, std::size_t first, std::size_t count) {
    const collector_pause pause;
    lock_sharing sharing;
    count = std::min(count, result.pairs.size() - first);
    std::vector<py::object> ints(count == 0 ? 0 : result.order.size());
    for (std::size_t i = 0; i < ints.size(); ++i) {
        sharing.step();
        ints[i] = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(static_cast<Py_ssize_t>(i)));
        if (!ints[i]) throw py::error_already_set();
    }
    auto index_list = [&](const index_run& run) {
        py::list out(static_cast<std::size_t>(run.count));
        const index_t* index = result.order.data() + run.start;
        for (index_t j = 0; j < run.count; ++j)
            PyList_SET_ITEM(out.ptr(), j, ints[static_cast<std::size_t>(index[j])].inc_ref().ptr());
        PyObject_GC_UnTrack(out.ptr());
        return out;
    };
    py::list out(count);
    PyObject_GC_UnTrack(out.ptr());
    signal_polls polls(result_rows_between_polls);
    for (std::size_t k = 0; k < count; ++k) {
        polls.step();
        sharing.step();
        py::tuple item(2);
        PyTuple_SET_ITEM(item.ptr(), 0, index_list(result.pairs[first + k].first).release().ptr());
        PyTuple_SET_ITEM(item.ptr(), 1, index_list(result.pairs[first + k].second).release().ptr());
        PyObject_GC_UnTrack(item.ptr());
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), item.release().ptr());
    }
    return out;
}
