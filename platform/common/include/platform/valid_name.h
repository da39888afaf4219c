// A name that may stand as a file name in a stand-in's folders: letters,
// digits, '_', '-' and '.', not starting with '.', shorter than max_len.
#pragma once

#include <cstddef>

namespace platform {

inline bool valid_name(const char *name, size_t max_len) {
    if (!name || !*name || *name == '.')
        return false;
    size_t n = 0;
    for (const char *p = name; *p; ++p, ++n) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok || n >= max_len)
            return false;
    }
    return true;
}

} // namespace platform
