// SPDX-License-Identifier: MIT
// The records of a decomposition's pairs, and the simple sinks a pair
// search writes them into: one that stores them, one that counts them.
// Sets are runs of the tree's leaf order; the records own nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/index.h"
#include "base/raw_array.h"

// The points under one node: `count` consecutive entries of the leaf order,
// from `start`.
struct index_run {
    index_t start;
    index_t count;
};

struct separated_pair {
    index_run first;
    index_run second;
};

// What a search would store, counted: the pairs, and the points in both
// sets of all pairs.
struct pair_count {
    uint64_t pairs = 0;
    uint64_t points = 0;
};

// Stores the pairs in an array.
struct array_sink {
    raw_array<separated_pair>& out;
    void add(const separated_pair& pair) { out.push_back(pair); }
    std::size_t pairs() const { return out.size(); }
};

// Counts the pairs and their points.
struct counting_sink {
    pair_count count;
    void add(const separated_pair& pair) {
        ++count.pairs;
        count.points += static_cast<uint64_t>(pair.first.count) + static_cast<uint64_t>(pair.second.count);
    }
};
