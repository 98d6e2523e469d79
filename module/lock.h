// SPDX-License-Identifier: MIT
// How a call shares the interpreter lock: long native work runs with it
// released and stops on Ctrl-C; long conversions that need it hand it to
// other threads every few milliseconds; a thread that the interpreter ends
// at exit never takes it again. Nothing here owns memory.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>

#include "base/interrupt.h"

// Remembers the thread the interpreter finalises on; called at import.
void remember_main_thread();

// Whether the interpreter is finalising and would end this thread, with
// pthread_exit, as soon as it takes the lock.
bool thread_ends_at_exit();

// Waits for the process to exit, never taking the lock again.
[[noreturn]] void wait_for_exit();

// Takes the lock back after PyEval_SaveThread. A thread that the interpreter
// ends at exit waits for the process to exit here instead: it never returns
// to frames that hold Python objects without the lock.
void take_lock_back(PyThreadState* state);

// The interrupt's check while the lock is released; `context` is the
// PyThreadState* saved by without_lock.
bool signals_pending(void* context);

// Runs the Python signal handlers; throws their exception.
void poll_signals();

// A long conversion's look for signals (it holds the lock, so Ctrl-C
// waits for it): poll_signals every `every` steps.
class signal_polls {
public:
    explicit signal_polls(unsigned every) : every_(every) {}
    void step() {
        if (++steps_ % every_ == 0) poll_signals();
    }

private:
    unsigned every_;
    unsigned steps_ = 0;
};

// Runs `work(stop)` with the interpreter lock released; a signal handler
// that raises (Ctrl-C) stops it, and its exception is raised here. The lock
// is taken back in plain code, never in a destructor.
template <typename Work>
auto without_lock(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    interrupt stop(&signals_pending, &state);
    try {
        auto result = work(stop);
        take_lock_back(state);
        return result;
    } catch (const interrupted&) {
        take_lock_back(state);
        if (PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
        throw;
    } catch (...) {
        take_lock_back(state);
        throw;
    }
}

// Lets other Python threads run every few milliseconds during a long
// conversion that needs the lock throughout: step() once per item.
class lock_sharing {
public:
    lock_sharing();

    void step() {
        if (++steps_ % 256 == 0) share();
    }

private:
    void share();

    // How long a conversion keeps the lock before handing it on: a little
    // longer than the interpreter's switch interval (sys.getswitchinterval(),
    // 5 ms by default), after which a waiting thread asks for the lock.
    // Handing it on sooner would wake that thread before it asks, and the
    // conversion would take the lock back first every time.
    std::chrono::steady_clock::duration period_;
    unsigned steps_ = 0;
    std::chrono::steady_clock::time_point next_;
};

// Pauses the cyclic collector while a result of many containers is made.
struct collector_pause {
    bool was_on = PyGC_Disable() != 0;
    collector_pause() = default;
    collector_pause(const collector_pause&) = delete;
    collector_pause& operator=(const collector_pause&) = delete;
    ~collector_pause() {
        if (was_on) PyGC_Enable();
    }
};
