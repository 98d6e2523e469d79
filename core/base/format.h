// SPDX-License-Identifier: MIT
// Numbers as messages print them: digits with a comma every three.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Into at[0 .. room), cut short if it does not fit; allocates nothing, so
// that messages about exhausted memory can use it.
inline void put_thousands(char* at, std::size_t room, std::size_t value) {
    if (room == 0) return;
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%zu", value);
    std::size_t j = 0;
    for (int i = 0; i < length && j + 2 < room; ++i) {
        if (i > 0 && (length - i) % 3 == 0) at[j++] = ',';
        at[j++] = digits[i];
    }
    at[j] = '\0';
}

inline std::string thousands(std::size_t value) {
    char text[32];
    put_thousands(text, sizeof text, value);
    return text;
}
