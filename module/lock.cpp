// SPDX-License-Identifier: MIT
#include "lock.h"

#include <thread>

namespace py = pybind11;

namespace {

unsigned long main_thread = 0;

}  // namespace

void remember_main_thread() {
    main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

// While the interpreter finalises, it ends any thread other than its own
// that takes the lock, with pthread_exit, whose unwinding aborts the process
// when it starts in a destructor or meets a frame that swallows it. A call on
// such a thread therefore stops its work and then waits in wait_for_exit for
// the process to exit, without ever asking for the lock again. (Calls made
// by the finalisation itself, from __del__ methods, run normally.)
bool thread_ends_at_exit() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    return finalizing && PyThread_get_thread_ident() != main_thread;
}

void wait_for_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// True when a signal handler raised (the error stays set on this thread),
// or when the interpreter is finalising and would end this thread. Signal
// handlers run on the main thread only: from any other thread, Ctrl-C never
// stops a call.
bool signals_pending(void* context) {
    auto* state = static_cast<PyThreadState**>(context);
    if (thread_ends_at_exit()) return true;
    // Taking the lock may still end the thread if finalisation began just
    // now; that unwinding passes through here and the core to without_lock.
    PyEval_RestoreThread(*state);
    const bool raised = PyErr_CheckSignals() != 0;
    *state = PyEval_SaveThread();
    return raised;
}

void poll_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

lock_sharing::lock_sharing() {
    const double interval = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
    period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval) + std::chrono::milliseconds(1));
    next_ = std::chrono::steady_clock::now() + period_;
}

// The lock is released and taken back; a thread that has waited for it
// meanwhile (it asks after the switch interval) takes it first. A thread
// that the interpreter would end at exit keeps it.
void lock_sharing::share() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_ || thread_ends_at_exit()) return;
    PyThreadState* state = PyEval_SaveThread();
    if (thread_ends_at_exit()) wait_for_exit();
    PyEval_RestoreThread(state);
    next_ = std::chrono::steady_clock::now() + period_;
}
