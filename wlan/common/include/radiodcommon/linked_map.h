/*
 * Declares a doubly linked key/value map in insertion order, where each map chooses how keys
 * match: memcmp over a fixed key size, or a caller's compare function. Put rewrites a matching
 * entry in place and appends a new one at the end, while insert_sorted places a new entry by a
 * compare. Plain removal returns the value and cleans only the key; remove_and_free and clear also
 * run the value cleaner. During a walk, drop entries only through the iterator's remove, because
 * the iterator already holds the next node.
 */
#ifndef RADIODCOMMON_LINKED_MAP_H
#define RADIODCOMMON_LINKED_MAP_H

#include <stdint.h>

#include "export.h"
#include "map_iterator.h"

RDC_BEGIN_DECLS

typedef struct linked_map_node {
    void *key;
    void *value;
    struct linked_map_node *next;
    struct linked_map_node *prev;
} linked_map_node;

// Ordered list of key/value entries. Keys and values are stored as given;
// the map releases them only through the cleaners.
typedef struct linked_map {
    uint32_t key_size; // >0: keys compared with memcmp over this many bytes
    map_compare_fn compare; // when set, decides equality and order
    map_cleaner_fn key_cleaner;
    map_cleaner_fn value_cleaner;
    linked_map_node *first;
    linked_map_node *last;
} linked_map;

typedef struct linked_map_iterator {
    map_iterator head;
    linked_map *map;
    // last_returned is the node from the latest next and is cleared by remove, so a second remove
    // is refused; next_node is what the following next returns.
    linked_map_node *last_returned;
    linked_map_node *next_node;
} linked_map_iterator;

RDC_API linked_map *linked_map_init(linked_map *map, uint32_t key_size, map_compare_fn compare,
                                    map_cleaner_fn key_cleaner, map_cleaner_fn value_cleaner);
RDC_API linked_map *linked_map_init_key_size_fixed(linked_map *map, uint32_t key_size,
                                                   map_cleaner_fn key_cleaner,
                                                   map_cleaner_fn value_cleaner);
RDC_API linked_map *linked_map_init_custom_cmp(linked_map *map, map_compare_fn compare,
                                               map_cleaner_fn key_cleaner,
                                               map_cleaner_fn value_cleaner);
// Key size 0, no compare and no key cleaner: the map never releases its keys.
RDC_API linked_map *linked_map_init_num_val(linked_map *map, map_cleaner_fn value_cleaner);

RDC_API int linked_map_put(linked_map *map, void *key, void *value);
// Gives NULL both when the key is missing and when its value is NULL; contains_key tells the two
// cases apart.
RDC_API void *linked_map_get(linked_map *map, const void *key);
RDC_API const void *linked_map_get_const(const linked_map *map, const void *key);
RDC_API int linked_map_contains_key(const linked_map *map, const void *key);
RDC_API void *linked_map_remove(linked_map *map, const void *key);
// Returns 1 only when a non-NULL value was removed (and handed to the value cleaner, if any).
RDC_API int linked_map_remove_and_free(linked_map *map, const void *key);
RDC_API void *linked_map_remove_first(linked_map *map);
// Counts by walking the whole list.
RDC_API uint32_t linked_map_get_size(const linked_map *map);
RDC_API void *linked_map_get_first(const linked_map *map);
RDC_API void *linked_map_get_last(const linked_map *map);
RDC_API void linked_map_for_each(linked_map *map, map_for_each_fn fn, void *user);
RDC_API void linked_map_for_each_prev(linked_map *map, map_for_each_prev_fn fn, void *user);
RDC_API int linked_map_put_all(linked_map *target, linked_map *source);
// order 0: descending, non-zero: ascending (by compare(stored key, new key)).
RDC_API int linked_map_insert_sorted(linked_map *map, void *key, void *value,
                                     map_compare_fn compare, int order);
RDC_API void linked_map_clear(linked_map *map);
RDC_API void linked_map_clear_without_cleanup(linked_map *map);

RDC_API linked_map_iterator *linked_map_get_iterator(linked_map *map);
RDC_API void linked_map_init_iterator(linked_map *map, linked_map_iterator *it);
RDC_API void linked_map_destroy_iterator(linked_map_iterator *it);

// Cleaner for values that are allocated linked maps: clear, then free.
RDC_API void map_cleaner_linked_maps(void *map);

RDC_END_DECLS

#endif
