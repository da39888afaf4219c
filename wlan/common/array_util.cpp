/*
 * Small C helpers for heap arrays of fixed-size elements, kept as a pointer plus a count, and for
 * NULL-terminated pointer arrays. Freeing and resizing call optional per-element callbacks so
 * elements can release, set up or fix up their own state. Both visit functions share one loop that
 * calls a visitor on each element.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "radiodcommon/array_util.h"

namespace {

// Byte offset arithmetic: index 3 with 8-byte elements lands 24 bytes past the start.
void *element_at(void *array, size_t index, size_t element_size) {
    return static_cast<unsigned char *>(array) + index * element_size;
}

// One walk for both array forms: next() gives the element, or NULL at the end.
template <typename Next>
int walk(Next next, array_util_visit_fn fn, void *user, int stop) {
    // With stop set, the first negative visitor result is returned at once; otherwise every
    // element is visited and any failure only turns the result into -1.
    int result = 0;
    while (void *element = next()) {
        int rc = fn(element, user);
        if (rc < 0) {
            if (stop)
                return rc;
            result = -1;
        }
    }
    return result;
}

} // namespace

extern "C" {

int array_util_free(void **array, size_t *count, size_t element_size, array_util_element_fn cleanup,
                    void *user) {
    if (!array || !count || element_size == 0)
        return -EINVAL;
    // A NULL array has nothing to release, and the count is left as it is.
    if (!*array)
        return 0;
    if (cleanup)
        for (size_t i = 0; i < *count; ++i)
            cleanup(element_at(*array, i, element_size), user);
    std::free(*array);
    *array = nullptr;
    *count = 0;
    return 0;
}

int array_util_resize(void **array, size_t *count, size_t new_count, size_t element_size,
                      array_util_element_fn init, array_util_element_fn cleanup,
                      array_util_copy_fn copy, void *user) {
    if (!array || !count || element_size == 0)
        return -EINVAL;
    if (new_count == *count)
        return 0;
    void *fresh = nullptr;
    if (new_count) {
        // The old block stays untouched until the new one exists, so -ENOMEM leaves the caller's
        // array and count intact; new_count 0 skips allocation and ends with a NULL array.
        fresh = std::calloc(new_count, element_size);
        if (!fresh)
            return -ENOMEM;
    }
    size_t old_count = *array ? *count : 0;
    // Example: growing 3 to 5 keeps 3, then init runs on slots 3 and 4; shrinking 5 to 2 keeps 2,
    // and cleanup runs on old slots 2 to 4. Kept elements are byte-copied, then copy gets (old,
    // new) to adjust the new one, and cleanup does not run for them.
    size_t kept = old_count < new_count ? old_count : new_count;
    for (size_t i = 0; i < kept; ++i) {
        void *from = element_at(*array, i, element_size);
        void *to = element_at(fresh, i, element_size);
        std::memcpy(to, from, element_size);
        if (copy)
            copy(from, to, user);
    }
    if (cleanup)
        for (size_t i = kept; i < old_count; ++i)
            cleanup(element_at(*array, i, element_size), user);
    if (init)
        for (size_t i = kept; i < new_count; ++i)
            init(element_at(fresh, i, element_size), user);
    std::free(*array);
    *array = fresh;
    *count = new_count;
    return 0;
}

int array_util_for_each(void *array, size_t count, size_t element_size, array_util_visit_fn fn,
                        void *user, int stop) {
    if (!fn || element_size == 0)
        return -EINVAL;
    if (!array)
        return 0;
    size_t i = 0;
    return walk([&]() { return i < count ? element_at(array, i++, element_size) : nullptr; }, fn,
                user, stop);
}

int array_util_null_term_for_each(void **array, array_util_visit_fn fn, void *user, int stop) {
    if (!array || !fn)
        return -EINVAL;
    size_t i = 0;
    return walk([&]() { return array[i] ? array[i++] : nullptr; }, fn, user, stop);
}

int array_util_null_term_count(void *const *array, size_t *count) {
    if (!array || !count)
        return -EINVAL;
    size_t n = 0;
    while (array[n])
        ++n;
    *count = n;
    return 0;
}

} // extern "C"
