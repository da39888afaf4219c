#ifndef RADIODCOMMON_RING_BUFFER_H
#define RADIODCOMMON_RING_BUFFER_H

#include <stddef.h>

#include "export.h"

RDC_BEGIN_DECLS

typedef void *(*ring_buffer_get_fn)(void *context, size_t slot);
typedef void (*ring_buffer_set_fn)(void *context, void *element, size_t slot);
typedef void (*ring_buffer_clear_fn)(void *context, size_t slot);
typedef void (*ring_buffer_destroy_fn)(void *context);
typedef void (*ring_buffer_element_destroy_fn)(void *element);

// Storage of a ring buffer: get and set are required, clear and destroy optional.
typedef struct ring_buffer_ops {
    void *context;
    ring_buffer_get_fn get;
    ring_buffer_set_fn set;
    ring_buffer_clear_fn clear;
    ring_buffer_destroy_fn destroy;
} ring_buffer_ops;

// Fixed capacity; a put into a full buffer overwrites the oldest element.
// Not thread-safe.
typedef struct ring_buffer {
    size_t capacity;
    size_t size;
    size_t write_index;
    size_t read_index;
    ring_buffer_ops ops;
} ring_buffer;

// Default storage: an array of slots; a slot's element is destroyed when the
// slot is overwritten or cleared.
RDC_API ring_buffer *ring_buffer_create(size_t capacity, ring_buffer_element_destroy_fn destroy);
RDC_API ring_buffer *ring_buffer_create_custom_storage(size_t capacity, const ring_buffer_ops *ops);
RDC_API void ring_buffer_put(ring_buffer *buffer, void *element);
RDC_API void *ring_buffer_get(const ring_buffer *buffer);
// The element stays in its slot: with a destroy function the buffer still
// destroys it later, so the caller must not free it.
RDC_API void *ring_buffer_remove(ring_buffer *buffer);
// Age 0 is the oldest; the age is not checked against the size.
RDC_API void *ring_buffer_get_by_age(const ring_buffer *buffer, size_t age);
RDC_API size_t ring_buffer_size(const ring_buffer *buffer);
RDC_API size_t ring_buffer_capacity(const ring_buffer *buffer);
RDC_API void ring_buffer_clear(ring_buffer *buffer);
RDC_API void ring_buffer_destroy(ring_buffer *buffer);

RDC_END_DECLS

#endif
