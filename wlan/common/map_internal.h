// Internal helpers shared by the linked map and the hash map.
#pragma once

#include <cstdint>
#include <cstring>

#include "radiodcommon/linked_map.h"

namespace rdc {

// One comparison rule for every operation of both containers. Plain key words
// are compared at pointer width: keys that differ only above bit 31 differ.
inline int key_compare(const linked_map *map, const void *stored, const void *other) {
    if (map->compare)
        return map->compare(stored, other);
    if (map->key_size > 0 && stored && other)
        return std::memcmp(stored, other, map->key_size);
    auto a = reinterpret_cast<uintptr_t>(stored), b = reinterpret_cast<uintptr_t>(other);
    return a < b ? -1 : (a > b ? 1 : 0);
}

linked_map_node *find_node(const linked_map *map, const void *key);
// Unlinks the node (running the key cleaner) and frees it; returns the value.
void *unlink_node(linked_map *map, linked_map_node *node);
// Appends an already allocated node; never fails.
void append_node(linked_map *map, linked_map_node *node);
// Appends an entry whose key cannot be in the map yet (a record just
// allocated), without the search for an equal key that makes long queues
// quadratic. 0 or -ENOMEM.
int put_new(linked_map *map, void *key, void *value);

} // namespace rdc
