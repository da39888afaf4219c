// The text the foreign-client tests send as support data and the test daemon
// checks: each byte depends on its position, so a lost, doubled or reordered
// piece of any fragment shows.
#pragma once

#include <cstddef>
#include <string>

inline char support_text_char(std::size_t i) {
    return static_cast<char>('a' + (i * 7 + i / 4093) % 26);
}

inline std::string support_text(std::size_t size) {
    std::string t(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        t[i] = support_text_char(i);
    return t;
}

inline bool is_support_text(const char *t, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (t[i] != support_text_char(i))
            return false;
    return true;
}
