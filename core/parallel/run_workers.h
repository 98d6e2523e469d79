// SPDX-License-Identifier: MIT
// One body run on several threads for the length of a call: the calling
// thread and up to workers - 1 threads started for it. The threads belong
// to the call and are joined before it returns or throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "parallel/thread_errors.h"

// Joins the threads it holds when it goes out of scope, telling them to
// stop first unless the work finished.
struct thread_guard {
    std::vector<std::thread> threads;
    std::atomic<bool>& failed;
    bool finished = false;
    thread_guard(const thread_guard&) = delete;
    thread_guard& operator=(const thread_guard&) = delete;
    ~thread_guard() {
        if (!finished) failed = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

// Runs body(w, failed) once for every w in 0 .. workers - 1: w = 0 on the
// calling thread, the others on threads of their own, or, where a thread
// cannot be started, on the calling thread after w = 0. `failed` turns true
// when one has thrown; the first exception is thrown again here once all
// have returned. A forced unwind of the calling thread passes through
// (thread_errors.h), and the guard joins the others on its way.
template <typename Body>
void run_workers(int workers, const Body& body) {
    std::exception_ptr error;
    std::mutex error_mutex;
    std::atomic<bool> failed{false};
    auto work = [&](int w) {
        std::exception_ptr thrown = exception_of([&] { body(w, static_cast<const std::atomic<bool>&>(failed)); });
        if (!thrown) return;
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::move(thrown);
        failed = true;
    };
    thread_guard guard{{}, failed};
    guard.threads.reserve(static_cast<std::size_t>(workers > 1 ? workers - 1 : 0));
    int started = 1;
    // A thread that cannot be started (no thread, or no memory for its
    // start) leaves its share to the calling thread.
    for (; started < workers; ++started)
        if (exception_of([&] { guard.threads.emplace_back(work, started); })) break;
    work(0);
    for (int w = started; w < workers; ++w) work(w);
    guard.finished = true;
    for (auto& t : guard.threads) t.join();
    if (error) std::rethrow_exception(error);
}
