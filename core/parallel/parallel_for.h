// SPDX-License-Identifier: MIT
// The one way the core shares a loop over [0, count) among workers. The
// calling thread takes `grain` items at a time from the front; every other
// worker takes a run from the back, a share of what is left, and goes
// through it in order, `grain` items at a time. So each worker meets long
// stretches of consecutive items (what it writes stays in few pieces), and
// the shares shrink as the range runs out, which keeps the workers' ends
// close together. Every item is visited once, on a worker that depends on
// timing: bodies must not depend on which.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "base/interrupt.h"
#include "parallel/run_workers.h"

// Runs body(worker, begin, end) over pieces of at most `grain` items
// covering [0, count), on up to `workers` workers (no more than there are
// pieces), polling `stop` before each piece. The first exception stops the
// others between pieces and is rethrown here, as run_workers does.
template <typename Body>
void parallel_for(std::size_t count, int workers, std::size_t grain, interrupt& stop, const Body& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = (count + grain - 1) / grain;
    const int used = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), pieces));
    std::mutex claim;
    std::size_t front = 0;
    std::size_t back = count;
    const std::size_t share = 4 * static_cast<std::size_t>(used);
    run_workers(used, [&](int w, const std::atomic<bool>& failed) {
        for (;;) {
            std::size_t first = 0;
            std::size_t end = 0;
            {
                std::lock_guard<std::mutex> lock(claim);
                if (front == back) return;
                if (w == 0) {
                    first = front;
                    front = std::min(back, front + grain);
                    end = front;
                } else {
                    end = back;
                    back -= std::min(back - front, std::max(grain, (back - front) / share));
                    first = back;
                }
            }
            for (std::size_t begin = first; begin < end; begin += grain) {
                if (failed.load(std::memory_order_relaxed)) return;
                stop.poll();
                body(w, begin, std::min(end, begin + grain));
            }
        }
    });
}
