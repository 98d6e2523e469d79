// SPDX-License-Identifier: MIT
// Disjoint sets as parent links in an array the caller owns: find_root
// halves the path it walks.
#pragma once

#include "base/index.h"

inline index_t find_root(index_t* parent, index_t p) {
    while (parent[p] != p) {
        parent[p] = parent[parent[p]];
        p = parent[p];
    }
    return p;
}
