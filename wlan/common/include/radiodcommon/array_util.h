#ifndef RADIODCOMMON_ARRAY_UTIL_H
#define RADIODCOMMON_ARRAY_UTIL_H

#include <stddef.h>

#include "export.h"

RDC_BEGIN_DECLS

// Helpers over caller-owned arrays; element sizes in bytes.
typedef void (*array_util_element_fn)(void *element, void *user);
typedef void (*array_util_copy_fn)(const void *old_element, void *new_element, void *user);
typedef int (*array_util_visit_fn)(void *element, void *user);

RDC_API int array_util_free(void **array, size_t *count, size_t element_size,
                            array_util_element_fn cleanup, void *user);
RDC_API int array_util_resize(void **array, size_t *count, size_t new_count, size_t element_size,
                              array_util_element_fn init, array_util_element_fn cleanup,
                              array_util_copy_fn copy, void *user);
// A negative result ends the walk with it when stop is set; otherwise the
// walk goes on and the result is -1.
RDC_API int array_util_for_each(void *array, size_t count, size_t element_size,
                                array_util_visit_fn fn, void *user, int stop);
RDC_API int array_util_null_term_for_each(void **array, array_util_visit_fn fn, void *user,
                                          int stop);
RDC_API int array_util_null_term_count(void *const *array, size_t *count);

RDC_END_DECLS

#endif
