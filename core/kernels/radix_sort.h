// SPDX-License-Identifier: MIT
// The core's one sort of many records by a 64-bit key: a stable LSD radix
// sort on 16-bit digits that skips the digits all keys share (a pass
// costs two reads and a scattered write of every record). The caller owns
// both arrays; nothing else is allocated but the digit counts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/raw_array.h"

// Ascending order of doubles as unsigned integers (-0.0 just below 0.0).
inline uint64_t double_order_key(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Sorts `items` by key(item), stable; `spare` is resized to match and its
// contents are lost (the two may trade their blocks). Small inputs go to
// std::stable_sort. Polls `stop` between passes.
template <typename T, typename Key>
void radix_sort(raw_array<T>& items, raw_array<T>& spare, const Key& key, interrupt& stop) {
    const std::size_t count = items.size();
    if (count < 1024) {
        std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
        return;
    }
    spare.resize(count);
    std::vector<std::size_t> start(std::size_t{1} << 16);
    for (int shift = 0; shift < 64; shift += 16) {
        stop.poll();
        std::fill(start.begin(), start.end(), 0);
        for (std::size_t i = 0; i < count; ++i) ++start[(key(items[i]) >> shift) & 0xffff];
        // Every key has the same digit here: nothing moves.
        if (start[(key(items[0]) >> shift) & 0xffff] == count) continue;
        std::size_t sum = 0;
        for (std::size_t& c : start) sum += std::exchange(c, sum);
        for (std::size_t i = 0; i < count; ++i) spare[start[(key(items[i]) >> shift) & 0xffff]++] = items[i];
        std::swap(items, spare);
    }
}
