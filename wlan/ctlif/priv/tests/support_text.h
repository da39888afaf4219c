// The text the foreign-client tests send as support data: each byte depends
// on its position, so a lost, doubled or reordered piece of any fragment
// changes what the daemon logs of it.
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
