/*
 * Declares a hash map that keeps its entries in linked maps, one per bucket, with the same
 * key-matching and cleaner options that a linked map has. Its iterator starts with the common
 * iterator head, so a consumer that knows only the head can walk every bucket. The create variants
 * follow the linked map's init variants. The default variants take no bucket count or load factor.
 */
#ifndef RADIODCOMMON_HASH_MAP_H
#define RADIODCOMMON_HASH_MAP_H

#include <stdint.h>

#include "export.h"
#include "linked_map.h"
#include "map_iterator.h"

RDC_BEGIN_DECLS

typedef struct hash_map {
    // Keys that compare equal must give the same hash, or a lookup can miss an entry that is
    // stored.
    map_hash_fn hash;
    // Array of bucket_count linked maps.
    linked_map *buckets;
    uint32_t bucket_count;
    uint32_t size;
    double load_factor;
    // key_size, compare and the two cleaners mean the same here as in a linked map.
    uint32_t key_size;
    map_compare_fn compare;
    map_cleaner_fn key_cleaner;
    map_cleaner_fn value_cleaner;
} hash_map;

typedef struct hash_map_iterator {
    map_iterator head;
    hash_map *map;
    // The bucket being walked, and the position within it.
    uint32_t bucket;
    linked_map_iterator bucket_it;
    // last_key and last_value hold the pair most recently returned by next.
    void *last_key;
    void *last_value;
    int has_last; // a key may be 0, so "returned" is kept apart from the key
} hash_map_iterator;

RDC_API hash_map *hash_map_create(map_hash_fn hash, uint32_t bucket_count, double load_factor,
                                  uint32_t key_size, map_compare_fn compare,
                                  map_cleaner_fn key_cleaner, map_cleaner_fn value_cleaner);
// These three take the same key options as the linked map's variants: a fixed key size with no
// compare, a compare with no key size, or neither with only a value cleaner.
RDC_API hash_map *hash_map_create_key_size_fixed(map_hash_fn hash, uint32_t bucket_count,
                                                 double load_factor, uint32_t key_size,
                                                 map_cleaner_fn key_cleaner,
                                                 map_cleaner_fn value_cleaner);
RDC_API hash_map *hash_map_create_custom_cmp(map_hash_fn hash, uint32_t bucket_count,
                                             double load_factor, map_compare_fn compare,
                                             map_cleaner_fn key_cleaner,
                                             map_cleaner_fn value_cleaner);
RDC_API hash_map *hash_map_create_num_val(map_hash_fn hash, uint32_t bucket_count,
                                          double load_factor, map_cleaner_fn value_cleaner);
RDC_API hash_map *hash_map_create_default_key_size_fixed(map_hash_fn hash, uint32_t key_size,
                                                         map_cleaner_fn key_cleaner,
                                                         map_cleaner_fn value_cleaner);
RDC_API hash_map *hash_map_create_default_custom_cmp(map_hash_fn hash, map_compare_fn compare,
                                                     map_cleaner_fn key_cleaner,
                                                     map_cleaner_fn value_cleaner);
RDC_API hash_map *hash_map_create_default_num_val(map_hash_fn hash, map_cleaner_fn value_cleaner);

RDC_API int hash_map_put(hash_map *map, void *key, void *value);
RDC_API void *hash_map_get(hash_map *map, const void *key);
RDC_API int hash_map_contains_key(hash_map *map, const void *key);
RDC_API void *hash_map_remove(hash_map *map, const void *key);
RDC_API int hash_map_remove_and_free(hash_map *map, const void *key);
RDC_API uint32_t hash_map_get_size(const hash_map *map);
RDC_API void hash_map_for_each(hash_map *map, map_for_each_fn fn, void *user);
RDC_API void hash_map_clear(hash_map *map);
RDC_API void hash_map_destroy(hash_map *map);

RDC_API hash_map_iterator *hash_map_get_iterator(hash_map *map);
RDC_API void hash_map_init_iterator(hash_map *map, hash_map_iterator *it);
RDC_API void hash_map_destroy_iterator(hash_map_iterator *it);

// Cleaner for values that are hash maps: destroy.
RDC_API void map_cleaner_hash_maps(void *map);

RDC_END_DECLS

#endif
