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

// Joins the components of a and b; the smaller root becomes the root, so a
// root is always the least index of its component.
inline void join_to_least(index_t* parent, index_t a, index_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a < b) parent[b] = a;
    else if (b < a) parent[a] = b;
}
