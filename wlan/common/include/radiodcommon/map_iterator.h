#ifndef RADIODCOMMON_MAP_ITERATOR_H
#define RADIODCOMMON_MAP_ITERATOR_H

#include <stdint.h>

#include "export.h"

RDC_BEGIN_DECLS

typedef struct map_pair {
    void *key;
    void *value;
} map_pair;

typedef struct map_iterator map_iterator;

// Common head of every iterator: a consumer that knows only the head can walk
// any container. The functions reach the iterator's own state through self.
struct map_iterator {
    void *(*remove)(map_iterator *it);
    void *(*next)(map_iterator *it, map_pair *pair);
    int (*has_next)(map_iterator *it);
    map_iterator *self;
};

// Plug-in function types of the containers.
typedef int (*map_compare_fn)(const void *stored_key, const void *other_key);
typedef void (*map_cleaner_fn)(void *ptr);
typedef uint32_t (*map_hash_fn)(const void *key);
typedef int (*map_for_each_fn)(void *key, void *value, void *user);
typedef int (*map_for_each_prev_fn)(void *prev_key, void *prev_value, void *key, void *value,
                                    void *user);

RDC_END_DECLS

#endif
