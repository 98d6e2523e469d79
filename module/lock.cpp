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
// that takes the lock, with pthread_exit. On glibc that unwinds the stack:
// the destructors of the Python objects a conversion holds would run without
// the lock, and a destructor or a frame that swallows the unwinding aborts
// the process. A call on such a thread therefore stops its work and then
// waits in wait_for_exit for the process to exit. (Calls made by the
// finalisation itself, from __del__ methods, run normally.)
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

// Finalisation may begin between the check and the request, and the request
// then ends the thread: its unwinding is caught here, where the thread waits
// for the exit. Nothing but that unwinding leaves PyEval_RestoreThread.
void take_lock_back(PyThreadState* state) {
    if (thread_ends_at_exit()) wait_for_exit();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        wait_for_exit();
    }
}

// True when a signal handler raised (the error stays set on this thread),
// or when the interpreter is finalising and would end this thread. Signal
// handlers run on the main thread only: from any other thread, Ctrl-C never
// stops a call.
bool signals_pending(void* context) {
    auto* state = static_cast<PyThreadState**>(context);
    if (thread_ends_at_exit()) return true;
    take_lock_back(*state);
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
    take_lock_back(PyEval_SaveThread());
    next_ = std::chrono::steady_clock::now() + period_;
}
