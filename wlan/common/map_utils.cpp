#include <cstdlib>
#include <cstring>

#include "radiodcommon/map_utils.h"

extern "C" {

uint32_t hash_int(const void *key) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

uint32_t hash_str(const void *key) {
    if (!key)
        return 0;
    const auto *s = static_cast<const unsigned char *>(key);
    const uint32_t n = static_cast<uint32_t>(std::strlen(static_cast<const char *>(key)));
    uint32_t h = 0;
    for (uint32_t i = 0; i < n; ++i)
        h += (static_cast<uint32_t>(s[i]) * 31u) ^ (n - 1u - i);
    return h;
}

// Compared at pointer width: keys that differ only above bit 31 are different.
int map_cmp_numeric_value_keys(const void *a, const void *b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int map_cmp_str_keys(const void *a, const void *b) {
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1); // NULL before any text
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

uint32_t map_get_str_key_size(const void *key) {
    return key ? static_cast<uint32_t>(std::strlen(static_cast<const char *>(key))) : 0;
}

// The width of a long on this build (4 on the 32-bit device): a byte-wise key
// compare over fewer bytes would merge keys that differ in the upper half.
uint32_t map_get_long_key_size(const void *) { return sizeof(long); }

void map_cleaner_mem_free(void *ptr) { std::free(ptr); }

} // extern "C"
