// SPDX-License-Identifier: MIT
// The one policy for exceptions on the core's thread paths: every C++
// exception is caught and held, to be thrown again on the calling thread;
// glibc's forced unwind, which ends a thread (pthread_exit, as CPython does
// to a thread that takes the interpreter lock at exit), is let through at
// once. std::current_exception() cannot hold it, and it must not be
// swallowed; naming it in a handler (catch (abi::__forced_unwind&)) binds
// a null reference, which UndefinedBehaviorSanitizer reports.
#pragma once

#include <exception>
#include <utility>

// Runs f(); returns what it threw, or null when it returned. On a forced
// unwind, calls unwinding() before letting it through.
template <typename F, typename Unwinding>
std::exception_ptr exception_of(F&& f, Unwinding&& unwinding) {
    try {
        f();
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (!error) {
            unwinding();
            throw;
        }
        return error;
    }
    return nullptr;
}

template <typename F>
std::exception_ptr exception_of(F&& f) {
    return exception_of(std::forward<F>(f), [] {});
}
