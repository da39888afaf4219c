// Test helper: fails a chosen malloc or calloc call. The test program links
// the static archive with -Wl,--wrap=malloc -Wl,--wrap=calloc; include this
// header in exactly one source of it. The wrappers are visible: a shared
// library the program also links may name malloc or calloc, which the linker
// then checks against them (the library itself keeps the real ones).
#pragma once

#include <cstddef>

namespace rdc_test {
inline int g_fail_malloc_at = 0; // 0: off; n: the n-th malloc from now fails
inline int g_fail_calloc_at = 0;
} // namespace rdc_test

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
__attribute__((visibility("default"))) void *__wrap_malloc(size_t n) {
    if (rdc_test::g_fail_malloc_at > 0 && --rdc_test::g_fail_malloc_at == 0)
        return nullptr;
    return __real_malloc(n);
}
__attribute__((visibility("default"))) void *__wrap_calloc(size_t n, size_t s) {
    if (rdc_test::g_fail_calloc_at > 0 && --rdc_test::g_fail_calloc_at == 0)
        return nullptr;
    return __real_calloc(n, s);
}
}
