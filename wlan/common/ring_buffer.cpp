/*
 * Fixed-capacity ring of element pointers that overwrites its oldest element when full. Every slot
 * access goes through a table of storage callbacks with a context. The default storage keeps one
 * slot array and runs the element destroy function whenever a slot is overwritten or cleared.
 * Custom storage supplies its own get and set, and optionally clear and destroy. The buffer itself
 * tracks only read_index, write_index and size, and the slot numbers it hands to the callbacks
 * stay below capacity.
 */
#include <cstdlib>

#include "radiodcommon/ring_buffer.h"
#include "radiodcommon/sysprt.h"

namespace {

// The default storage: one array of slots and the elements' destroy function.
struct DefaultStorage {
    // Owned by the storage; calloc leaves every slot NULL, which the destroy checks treat as
    // empty.
    void **slots;
    ring_buffer_element_destroy_fn destroy;
    size_t capacity;
};

void *default_get(void *context, size_t slot) {
    return static_cast<DefaultStorage *>(context)->slots[slot];
}

void default_set(void *context, void *element, size_t slot) {
    auto *s = static_cast<DefaultStorage *>(context);
    // Replacing a slot's element destroys the old one, so an overwrite by ring_buffer_put frees
    // the element it displaces.
    if (s->destroy && s->slots[slot])
        s->destroy(s->slots[slot]);
    s->slots[slot] = element;
}

void default_clear(void *context, size_t slot) { default_set(context, nullptr, slot); }

// Destroys any element still held, then frees the slot array and the storage itself.
void default_destroy(void *context) {
    auto *s = static_cast<DefaultStorage *>(context);
    for (size_t i = 0; i < s->capacity; ++i)
        if (s->destroy && s->slots[i])
            s->destroy(s->slots[i]);
    std::free(s->slots);
    std::free(s);
}

ring_buffer *new_buffer(size_t capacity, const ring_buffer_ops &ops) {
    auto *b = static_cast<ring_buffer *>(std::calloc(1, sizeof(ring_buffer)));
    if (!b)
        return nullptr;
    b->capacity = capacity;
    // The ops table is copied by value, so the caller's struct need not outlive the buffer.
    b->ops = ops;
    return b;
}

} // namespace

extern "C" {

ring_buffer *ring_buffer_create(size_t capacity, ring_buffer_element_destroy_fn destroy) {
    if (capacity == 0)
        return nullptr;
    auto *s = static_cast<DefaultStorage *>(std::calloc(1, sizeof(DefaultStorage)));
    void **slots = s ? static_cast<void **>(std::calloc(capacity, sizeof(void *))) : nullptr;
    ring_buffer *b = nullptr;
    if (slots) {
        *s = DefaultStorage{slots, destroy, capacity};
        b = new_buffer(
            capacity, ring_buffer_ops{s, default_get, default_set, default_clear, default_destroy});
    }
    // Any failed allocation leaves b NULL; both frees accept NULL, so whatever was allocated is
    // released here.
    if (!b) {
        std::free(slots);
        std::free(s);
        sysprt_err(nullptr, "Insufficient memory");
    }
    return b;
}

ring_buffer *ring_buffer_create_custom_storage(size_t capacity, const ring_buffer_ops *ops) {
    if (capacity == 0)
        return nullptr;
    if (!ops) {
        sysprt_err(nullptr, "No custom storage specified.");
        return nullptr;
    }
    // clear and destroy may be NULL: ring_buffer_clear and ring_buffer_destroy then skip them.
    if (!ops->get || !ops->set) {
        sysprt_err(nullptr, "At least get (%p) and set (%p) must be specified.",
                   reinterpret_cast<void *>(ops->get), reinterpret_cast<void *>(ops->set));
        return nullptr;
    }
    ring_buffer *b = new_buffer(capacity, *ops);
    if (!b)
        sysprt_err(nullptr, "Insufficient memory");
    return b;
}

void ring_buffer_put(ring_buffer *buffer, void *element) {
    if (!buffer)
        return;
    buffer->ops.set(buffer->ops.context, element, buffer->write_index);
    buffer->write_index = (buffer->write_index + 1) % buffer->capacity;
    // Example with capacity 3: after three puts, size is 3 and write_index is 0. The fourth put
    // replaces slot 0, write_index becomes 1 and read_index follows it, so slot 1 now holds the
    // oldest element.
    if (buffer->size == buffer->capacity)
        buffer->read_index = buffer->write_index; // the oldest was overwritten
    else
        ++buffer->size;
}

void *ring_buffer_get(const ring_buffer *buffer) {
    if (!buffer || buffer->size == 0)
        return nullptr;
    return buffer->ops.get(buffer->ops.context, buffer->read_index);
}

void *ring_buffer_remove(ring_buffer *buffer) {
    if (!buffer || buffer->size == 0)
        return nullptr;
    void *element = buffer->ops.get(buffer->ops.context, buffer->read_index);
    buffer->read_index = (buffer->read_index + 1) % buffer->capacity;
    --buffer->size;
    return element;
}

// Age 0 is the oldest element; with read_index 1 and capacity 3, age 2 maps to slot 0.
void *ring_buffer_get_by_age(const ring_buffer *buffer, size_t age) {
    if (!buffer)
        return nullptr;
    return buffer->ops.get(buffer->ops.context, (buffer->read_index + age) % buffer->capacity);
}

size_t ring_buffer_size(const ring_buffer *buffer) { return buffer ? buffer->size : 0; }

size_t ring_buffer_capacity(const ring_buffer *buffer) { return buffer ? buffer->capacity : 0; }

void ring_buffer_clear(ring_buffer *buffer) {
    if (!buffer)
        return;
    // Every slot is cleared, not only the occupied ones, and the indices reset so the next put
    // goes to slot 0.
    if (buffer->ops.clear)
        for (size_t i = 0; i < buffer->capacity; ++i)
            buffer->ops.clear(buffer->ops.context, i);
    buffer->size = buffer->read_index = buffer->write_index = 0;
}

void ring_buffer_destroy(ring_buffer *buffer) {
    if (!buffer)
        return;
    // Clearing first lets the storage release its elements before its context is destroyed.
    ring_buffer_clear(buffer);
    if (buffer->ops.destroy)
        buffer->ops.destroy(buffer->ops.context);
    std::free(buffer);
}

} // extern "C"
