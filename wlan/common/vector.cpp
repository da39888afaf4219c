/*
 * A growable array of element pointers, with a capacity, a grow step, a compare function and an
 * optional free function. Exported functions validate the vector first and reach the slots through
 * shared helpers; change_capacity is the only place the slot array is reallocated, and it never
 * goes below the size. Removing an element hands it back to the caller unfreed; only
 * vector_remove_all, also used by vector_destroy, passes elements to free_fn. Slots at index size
 * and beyond are kept null. Errors are logged under the exported function's name and line.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "radiodcommon/map_utils.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/vector.h"

namespace {

// Used both for capacity and for the grow step when either is given as 0.
constexpr size_t kDefaultSlots = 10;

// The helpers log for the exported function that called them: its name and
// the line of the call (fn, line).
bool valid(const vector *v, const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    if (v)
        return true;
    sysprt_err_at(fn, line, nullptr, "Invalid NULL pointer");
    return false;
}

// The one place that changes the capacity; the vector is unchanged on failure.
int change_capacity(vector *v, size_t request, const char *fn = __builtin_FUNCTION(),
                    int line = __builtin_LINE()) {
    // A request below the size is raised to the size. For example, capacity 20, size 5 and request
    // 3 reallocate to 5 slots; on an empty vector a smaller request leaves the array as it is.
    if (request == v->capacity)
        return 0;
    if (request < v->capacity) {
        if (v->size == 0)
            return 0;
        request = v->size;
        if (request == v->capacity)
            return 0;
    }
    // calloc leaves every slot past the copied ones null.
    auto *items = static_cast<void **>(std::calloc(request, sizeof(void *)));
    if (!items) {
        sysprt_err_at(fn, line, nullptr,
                      "Suggested capacity of %zu bytes (%zu entries) could not be allocated.",
                      request * sizeof(void *), request);
        return -ENOMEM;
    }
    if (v->size)
        std::memcpy(items, v->items, v->size * sizeof(void *));
    std::free(v->items);
    v->items = items;
    v->capacity = request;
    return 0;
}

// Grows by grow_step only when every slot is in use, e.g. capacity 10 with step 10 becomes 20.
int grow_if_full(vector *v, const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    if (v->size < v->capacity)
        return 0;
    return change_capacity(v, v->capacity + v->grow_step, fn, line);
}

bool in_bounds(const vector *v, size_t index, const char *fn = __builtin_FUNCTION(),
               int line = __builtin_LINE()) {
    if (index < v->size)
        return true;
    sysprt_err_at(fn, line, nullptr, "Index '%zu' out of bounds. (size is %zu.)", index, v->size);
    return false;
}

// Exported callers pass __func__ and __LINE__ explicitly, since the default arguments would name
// get_at's own caller.
void *get_at(const vector *v, size_t index, const char *fn, int line) {
    if (!valid(v, fn, line) || !in_bounds(v, index, fn, line))
        return nullptr;
    return v->items[index];
}

// The caller has already checked that index < size. The tail shifts left by one and the vacated
// last slot is nulled: with size 4 and index 1, slots 2 and 3 move to 1 and 2, and slot 3 is
// cleared.
void *take_at(vector *v, size_t index) {
    void *element = v->items[index];
    std::memmove(&v->items[index], &v->items[index + 1], (v->size - index - 1) * sizeof(void *));
    v->items[--v->size] = nullptr;
    return element;
}

// Linear scan from start; a start at or past the size finds nothing. index is written only on a
// match.
template <typename Match>
int find_from(const vector *v, size_t start, size_t *index, Match match, const char *fn, int line) {
    if (!valid(v, fn, line))
        return 0;
    for (size_t i = start; i < v->size; ++i) {
        if (match(v->items[i])) {
            if (index)
                *index = i;
            return 1;
        }
    }
    return 0;
}

// compare receives the searched element first and the stored slot value second.
int contains(const vector *v, const void *element, size_t start, size_t *index, const char *fn,
             int line) {
    return find_from(
        v, start, index, [&](const void *slot) { return v->compare(element, slot) == 0; }, fn,
        line);
}

// Matches by pointer identity alone, without calling compare.
int contains_ref(const vector *v, const void *element, size_t start, size_t *index, const char *fn,
                 int line) {
    return find_from(
        v, start, index, [&](const void *slot) { return slot == element; }, fn, line);
}

// Room for the combined size; the appends never shrink.
int ensure_for_append(vector *v, size_t more, const char *fn = __builtin_FUNCTION(),
                      int line = __builtin_LINE()) {
    size_t want = v->size + more;
    // Passing the larger of want and the capacity keeps change_capacity out of its shrink path.
    int rc = change_capacity(v, want > v->capacity ? want : v->capacity, fn, line);
    if (rc != 0)
        sysprt_err_at(fn, line, nullptr, "Failed to ensure capacity of '%zu'.", want);
    return rc;
}

// Values are added one at a time; if an add fails, the values already added stay in the vector.
int append_from(vector *v, map_iterator *it) {
    while (it->has_next(it)) {
        void *value = it->next(it, nullptr);
        int rc = vector_add(v, value);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The default compare orders plain values, so the slots are read first.
int compare_slot_values(const void *a, const void *b) {
    return map_cmp_numeric_value_keys(*static_cast<void *const *>(a),
                                      *static_cast<void *const *>(b));
}

using qsort_compare = int (*)(const void *, const void *);

} // namespace

extern "C" {

// A null compare becomes map_cmp_numeric_value_keys, which vector_sort treats specially. free_fn
// may be null, in which case removed elements are never freed.
vector *vector_init(size_t capacity, size_t grow_step, map_compare_fn compare,
                    vector_free_fn free_fn) {
    auto *v = static_cast<vector *>(std::calloc(1, sizeof(vector)));
    if (!v) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    v->capacity = capacity ? capacity : kDefaultSlots;
    v->grow_step = grow_step ? grow_step : kDefaultSlots;
    v->compare = compare ? compare : map_cmp_numeric_value_keys;
    v->free_fn = free_fn;
    v->items = static_cast<void **>(std::calloc(v->capacity, sizeof(void *)));
    if (!v->items) {
        std::free(v);
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    return v;
}

int vector_add(vector *v, void *element) {
    if (!valid(v))
        return -EINVAL;
    int rc = grow_if_full(v);
    if (rc != 0) {
        sysprt_err(nullptr, "Could not append element");
        return rc;
    }
    v->items[v->size++] = element;
    return 0;
}

int vector_add_at(vector *v, void *element, size_t index) {
    if (!valid(v))
        return -EINVAL;
    // index equal to the size appends at the end.
    if (index > v->size) {
        sysprt_err(nullptr, "Index '%zu' out of bounds. (size is %zu.)", index, v->size);
        return -ERANGE;
    }
    int rc = grow_if_full(v);
    if (rc != 0) {
        sysprt_err(nullptr, "Could not add element");
        return rc;
    }
    // Shifts slots from index up by one; grow_if_full has made room for the last one.
    std::memmove(&v->items[index + 1], &v->items[index], (v->size - index) * sizeof(void *));
    v->items[index] = element;
    ++v->size;
    return 0;
}

void *vector_get_at(const vector *v, size_t index) { return get_at(v, index, __func__, __LINE__); }

// On an empty vector this logs index 0 as out of bounds.
void *vector_get_first(const vector *v) { return get_at(v, 0, __func__, __LINE__); }

void *vector_get_last(const vector *v) {
    if (!valid(v))
        return nullptr;
    if (v->size == 0) {
        sysprt_err(nullptr, "Vector is empty.");
        return nullptr;
    }
    return v->items[v->size - 1];
}

// Returns the element unfreed; a null result also comes from a stored null element.
void *vector_remove_at(vector *v, size_t index) {
    if (!valid(v) || !in_bounds(v, index))
        return nullptr;
    return take_at(v, index);
}

// The capacity is kept; only the size returns to 0.
void vector_remove_all(vector *v) {
    if (!valid(v))
        return;
    for (size_t i = 0; i < v->size; ++i) {
        if (v->free_fn)
            v->free_fn(v->items[i]);
        v->items[i] = nullptr;
    }
    v->size = 0;
}

void vector_destroy(vector *v) {
    if (!valid(v))
        return;
    vector_remove_all(v);
    std::free(v->items);
    std::free(v);
}

int vector_contains(const vector *v, const void *element, size_t start, size_t *index) {
    return contains(v, element, start, index, __func__, __LINE__);
}

// Removes only the first match at or after start, and returns it unfreed.
void *vector_remove(vector *v, const void *element, size_t start) {
    size_t i = 0;
    return contains(v, element, start, &i, __func__, __LINE__) ? take_at(v, i) : nullptr;
}

int vector_contains_ref(const vector *v, const void *element, size_t start, size_t *index) {
    return contains_ref(v, element, start, index, __func__, __LINE__);
}

void *vector_remove_ref(vector *v, const void *element, size_t start) {
    size_t i = 0;
    return contains_ref(v, element, start, &i, __func__, __LINE__) ? take_at(v, i) : nullptr;
}

size_t vector_get_size(const vector *v) { return valid(v) ? v->size : 0; }

size_t vector_get_capacity(const vector *v) { return valid(v) ? v->capacity : 0; }

// Only grows; a smaller n leaves the capacity as it is.
int vector_ensure_capacity(vector *v, size_t n) {
    if (!valid(v))
        return -EINVAL;
    return n > v->capacity ? change_capacity(v, n) : 0;
}

int vector_trim(vector *v) {
    if (!valid(v))
        return -EINVAL;
    // An empty vector keeps its capacity, since change_capacity does not shrink at size 0.
    return change_capacity(v, v->size);
}

int vector_append_linked_map(vector *v, linked_map *map) {
    if (!valid(v) || !map)
        return -EINVAL;
    // Room for the whole map is made before iterating, so the adds that follow do not reallocate
    // while the map's values are copied.
    int rc = ensure_for_append(v, linked_map_get_size(map));
    if (rc != 0)
        return rc;
    linked_map_iterator it;
    linked_map_init_iterator(map, &it);
    return append_from(v, &it.head);
}

int vector_append_hash_map(vector *v, hash_map *map) {
    if (!valid(v) || !map)
        return -EINVAL;
    int rc = ensure_for_append(v, hash_map_get_size(map));
    if (rc != 0)
        return rc;
    hash_map_iterator it;
    hash_map_init_iterator(map, &it);
    return append_from(v, &it.head);
}

int vector_append_vector(vector *v, const vector *other) {
    if (!valid(v) || !other)
        return -EINVAL;
    if (other->size == 0)
        return 0;
    size_t n = other->size; // other may be v itself
    // With v appended to itself, the copy reads from the new array after any reallocation: size 3
    // becomes 6, with slots 0 to 2 repeated.
    int rc = ensure_for_append(v, n);
    if (rc != 0)
        return rc;
    std::memmove(&v->items[v->size], other->items, n * sizeof(void *));
    v->size += n;
    return 0;
}

int vector_swap(vector *v, size_t index1, size_t index2) {
    if (!valid(v))
        return -EINVAL;
    if (index1 >= v->size) {
        sysprt_err(nullptr, "Index1 '%zu' out of bounds, (size is %zu).", index1, v->size);
        return -ERANGE;
    }
    if (index2 >= v->size) {
        sysprt_err(nullptr, "Index2 '%zu' out of bounds, (size is %zu).", index2, v->size);
        return -ERANGE;
    }
    void *t = v->items[index1];
    v->items[index1] = v->items[index2];
    v->items[index2] = t;
    return 0;
}

int vector_sort(vector *v) {
    if (!valid(v))
        return -EINVAL;
    // The default compare takes plain values, while qsort passes pointers to the slots, so it is
    // swapped for compare_slot_values. Any other compare receives the slot pointers as they are.
    qsort_compare cmp = v->compare == map_cmp_numeric_value_keys ? compare_slot_values : v->compare;
    if (v->size > 1)
        std::qsort(v->items, v->size, sizeof(void *), cmp);
    return 0;
}

} // extern "C"
