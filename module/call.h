// SPDX-License-Identifier: MIT
// The boundary between Python and the core, written once. A call reads its
// worker count and its points (with the interpreter lock), runs the core
// with the lock released (Ctrl-C stops it), says a memory error as the step
// that ran out, and hands the result to Python as read-only arrays that
// share one owner, without a copy. Every binder is a few lines over it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "array.h"
#include "base/index.h"
#include "base/interrupt.h"
#include "errors.h"
#include "input.h"
#include "kernels/checks.h"
#include "lock.h"

// work(stop) with the lock released, its memory errors said as `step` for
// n points in d dimensions. Equal rows, where a call needs distinct ones,
// get the remedy added to their message.
template <typename Work>
auto run_native(const char* step, int32_t n, int32_t d, Work&& work) {
    return without_lock([&](interrupt& stop) {
        return described(step, n, d, [&] {
            try {
                return work(stop);
            } catch (const equal_rows& e) {
                throw std::invalid_argument(std::string(e.what()) +
                                            "; rows must be distinct here: np.unique(points, axis=0, "
                                            "return_inverse=True) gives the distinct rows and, for each row, its "
                                            "index among them");
            }
        });
    });
}

// The points of a call and its worker count.
struct native_call {
    coordinates points;
    int workers = 1;

    const double* x() const { return points.x.data(); }
    index_t n() const { return points.n; }
    int32_t d() const { return points.d; }

    template <typename Work>
    auto run(const char* step, Work&& work) const {
        return run_native(step, points.n, points.d, std::forward<Work>(work));
    }
};

// The worker count, then the points: ValueError or TypeError as
// worker_count and read_points say. Needs the lock.
native_call read_call(const pybind11::handle& points, const workers_arg& workers);

// A result moved into a shared owner; each array taken from it keeps it
// alive.
template <typename R>
class kept {
public:
    explicit kept(R&& result) : record_(std::make_shared<const R>(std::move(result))) {}

    const R* operator->() const { return record_.get(); }
    const R& operator*() const { return *record_; }
    const std::shared_ptr<const R>& owner() const { return record_; }

    // The values of `field` (a member of the result) as an array of `shape`.
    template <typename Field>
    array_out operator()(const Field& field, std::vector<Py_ssize_t> shape) const {
        return to_python(array_of(record_, field.data(), std::move(shape)));
    }

    // Bytes of 0 and 1 as an array of bools.
    array_out flags(const raw_array<uint8_t>& field, std::vector<Py_ssize_t> shape) const {
        return to_python(result_array{record_, field.data(), "?", 1, std::move(shape)});
    }

private:
    std::shared_ptr<const R> record_;
};

template <typename R>
kept<R> keep(R&& result) {
    return kept<R>(std::forward<R>(result));
}
