// SPDX-License-Identifier: MIT
// How a caller stops a long computation of the core. The core calls poll()
// every few thousand steps of work, on every thread it runs on. On the
// thread that made the interrupt, poll() asks the caller's check at most
// once per period; once the check has answered yes, poll() throws
// `interrupted` there and on every other thread of the computation, whose
// owners then release what they hold as for any other exception.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <thread>

struct interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

class interrupt {
public:
    // Returns true when the computation is to stop. Runs on the thread that
    // made the interrupt.
    using check_fn = bool (*)(void* context);

    // Never stops.
    interrupt() = default;
    interrupt(check_fn check, void* context, std::chrono::milliseconds period = std::chrono::milliseconds(50))
        : check_(check), context_(context), owner_(std::this_thread::get_id()), period_(period),
          next_(std::chrono::steady_clock::now() + period) {}
    interrupt(const interrupt&) = delete;
    interrupt& operator=(const interrupt&) = delete;

    void poll() {
        if (stopped_.load(std::memory_order_relaxed)) throw interrupted();
        if (check_ == nullptr || std::this_thread::get_id() != owner_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + period_;
        if (check_(context_)) {
            stopped_.store(true, std::memory_order_relaxed);
            throw interrupted();
        }
    }

private:
    check_fn check_ = nullptr;
    void* context_ = nullptr;
    std::thread::id owner_;
    std::chrono::steady_clock::duration period_{};
    std::chrono::steady_clock::time_point next_{};
    std::atomic<bool> stopped_{false};
};

// Steps of work (points, pairs or values visited) between two polls, on
// any thread: well under a millisecond of the cheapest loops.
constexpr int64_t poll_interval = int64_t{1} << 16;

// Thrown where the work of a call has exceeded its budget.
struct over_budget : std::exception {
    const char* what() const noexcept override { return "over budget"; }
};

// The work a call may do (in whatever steps its counters count), and what
// it has done; shared by the threads of the call, which add to it every
// poll_interval steps.
struct work_budget {
    std::atomic<int64_t> spent{0};
    int64_t limit = std::numeric_limits<int64_t>::max();

    void spend(int64_t work) {
        if (spent.fetch_add(work, std::memory_order_relaxed) + work > limit) throw over_budget();
    }
};

// One thread's steps since it last polled: every poll_interval of them, it
// polls `stop` and, with a budget, spends them from it (over_budget when it
// runs out). What is left when it goes is spent without a check.
struct poll_counter {
    int64_t steps = 0;
    work_budget* budget = nullptr;

    poll_counter() = default;
    explicit poll_counter(work_budget* charged) : budget(charged) {}
    poll_counter(poll_counter&& other) noexcept : steps(other.steps), budget(other.budget) { other.steps = 0; }
    poll_counter& operator=(const poll_counter&) = delete;
    ~poll_counter() {
        if (budget != nullptr) budget->spent.fetch_add(steps, std::memory_order_relaxed);
    }

    void add(interrupt& stop, int64_t work = 1) {
        steps += work;
        if (steps >= poll_interval) poll(stop);
    }

private:
    // Out of the loops' way: they inline add() alone.
    [[gnu::noinline]] void poll(interrupt& stop) {
        const int64_t done = steps;
        steps = 0;
        stop.poll();
        if (budget != nullptr) budget->spend(done);
    }
};
