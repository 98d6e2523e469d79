// SPDX-License-Identifier: MIT
// The pair search on several threads: identical pairs whatever the number of
// workers, and a thread ended inside it unwinds after joining them.
#include "wspd/pair_search.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "test_support.h"

namespace {

using std::size_t;

raw_array<separated_pair> search(const split_tree& tree, double s, int workers = 1) {
    interrupt never;
    return search_pairs(tree, s, workers, never);
}

TEST(pair_search, workers_give_identical_pairs) {
    for (const data_kind kind : {data_kind::uniform, data_kind::clusters, data_kind::geoline}) {
        SCOPED_TRACE(kind_name(kind));
        // Large enough that the second of two workers holds megabytes of
        // pairs, which move into the result by pages.
        const point_set set = sample(kind, 150000, 2, 11u);
        const split_tree tree = build_tree(set);
        const raw_array<separated_pair> one = search(tree, 1.0, 1);
        ASSERT_GT(one.size(), static_cast<size_t>(set.n));
        for (const int workers : {1, 2, 8}) {
            SCOPED_TRACE(workers);
            const raw_array<separated_pair> other = search(tree, 1.0, workers);
            ASSERT_EQ(other.size(), one.size());
            EXPECT_EQ(std::memcmp(other.data(), one.data(), one.size() * sizeof(separated_pair)), 0);
        }
    }
}

TEST(pair_search, workers_give_the_recursive_search_on_a_mid_sized_set) {
    // Just above the size where the search is cut into tasks.
    const point_set set = sample(data_kind::clusters, 5000, 3, 12u);
    const split_tree tree = build_tree(set, 2);
    const raw_array<separated_pair> pairs = search(tree, 2.0, 8);
    expect_valid_decomposition(set, 2.0, tree.order, pairs);
    expect_same_pairs(pairs, reference_pairs(reference_tree(set), 2.0, set.d));
}

// A thread that the runtime ends while it searches (as the interpreter
// ends a daemon thread at exit) unwinds through the search, which joins its
// workers first; an uncaught or swallowed unwind would abort the process.
bool end_thread(void*) { pthread_exit(nullptr); }

TEST(pair_search, thread_ended_inside_the_search_unwinds_after_joining_its_workers) {
    const split_tree tree = build_tree(sample(data_kind::uniform, 60000, 3, 14u));
    for (const int workers : {1, 2, 4}) {
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            interrupt stop(&end_thread, nullptr, std::chrono::milliseconds(0));
            search_pairs(tree, 2.0, workers, stop);
            returned = true;
        });
        caller.join();
        EXPECT_FALSE(returned.load());
    }
}

}  // namespace
