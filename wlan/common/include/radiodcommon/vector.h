#ifndef RADIODCOMMON_VECTOR_H
#define RADIODCOMMON_VECTOR_H

#include <stddef.h>

#include "export.h"
#include "hash_map.h"
#include "linked_map.h"
#include "map_iterator.h"

RDC_BEGIN_DECLS

typedef void (*vector_free_fn)(void *element);

// Growable array of element pointers; not thread-safe.
typedef struct vector {
    vector_free_fn free_fn; // run by vector_remove_all; optional
    map_compare_fn compare; // default map_cmp_numeric_value_keys
    size_t capacity;
    size_t grow_step; // slots added when an add finds the vector full
    size_t size;
    void **items; // slots at and above size are zero
} vector;

// capacity or grow step 0 means 10; NULL compare means the numeric compare.
RDC_API vector *vector_init(size_t capacity, size_t grow_step, map_compare_fn compare,
                            vector_free_fn free_fn);
RDC_API int vector_add(vector *v, void *element);
RDC_API int vector_add_at(vector *v, void *element, size_t index);
RDC_API void *vector_get_at(const vector *v, size_t index);
RDC_API void *vector_get_first(const vector *v);
RDC_API void *vector_get_last(const vector *v);
// Returns the element; the free function does not run.
RDC_API void *vector_remove_at(vector *v, size_t index);
RDC_API void vector_remove_all(vector *v);
RDC_API void vector_destroy(vector *v);
// compare(element, slot element) == 0 from start on; index may be NULL.
RDC_API int vector_contains(const vector *v, const void *element, size_t start, size_t *index);
RDC_API void *vector_remove(vector *v, const void *element, size_t start);
// As above, by pointer identity.
RDC_API int vector_contains_ref(const vector *v, const void *element, size_t start, size_t *index);
RDC_API void *vector_remove_ref(vector *v, const void *element, size_t start);
RDC_API size_t vector_get_size(const vector *v);
RDC_API size_t vector_get_capacity(const vector *v);
RDC_API int vector_ensure_capacity(vector *v, size_t n);
RDC_API int vector_trim(vector *v);
RDC_API int vector_append_linked_map(vector *v, linked_map *map);
RDC_API int vector_append_hash_map(vector *v, hash_map *map);
RDC_API int vector_append_vector(vector *v, const vector *other);
RDC_API int vector_swap(vector *v, size_t index1, size_t index2);
// With the default compare the elements are ordered by their values; a
// caller's compare receives pointers to two slots, as qsort passes them.
RDC_API int vector_sort(vector *v);

RDC_END_DECLS

#endif
