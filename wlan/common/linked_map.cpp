/*
 * Implements the linked map as a doubly linked list of malloc'ed nodes, each holding the caller's
 * key and value pointers. Lookups walk from first to last through key_compare, so put, get and
 * remove each cost one pass. Put either rewrites a matching node in place or appends a new one;
 * insert_sorted links the new node before the first node that its order rule picks. Unlinking runs
 * the key cleaner but hands the value back, while remove_and_free and clear also run the value
 * cleaner. Iterators hold the next node and the last returned one, and their remove unlinks that
 * exact node.
 */
#include <cerrno>
#include <cstdlib>

#include "map_internal.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/sysprt.h"

namespace rdc {

// Scans in list order and returns the first match, so when put_new or a loose compare has let in a
// duplicate, the earliest node wins.
linked_map_node *find_node(const linked_map *map, const void *key) {
    for (linked_map_node *n = map->first; n; n = n->next)
        if (key_compare(map, n->key, key) == 0)
            return n;
    return nullptr;
}

// Joins the neighbours past node and moves first or last when node is an end; then it runs the key
// cleaner and frees node. The value is returned uncleaned, so the caller decides what happens to
// it.
void *unlink_node(linked_map *map, linked_map_node *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        map->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        map->last = node->prev;
    void *value = node->value;
    if (map->key_cleaner)
        map->key_cleaner(node->key);
    std::free(node);
    return value;
}

void append_node(linked_map *map, linked_map_node *node) {
    node->next = nullptr;
    node->prev = map->last;
    if (map->last)
        map->last->next = node;
    else
        map->first = node;
    map->last = node;
}

} // namespace rdc

namespace {

// Allocates a detached node; gives NULL on failure and logs nothing here.
linked_map_node *new_node(void *key, void *value) {
    auto *n = static_cast<linked_map_node *>(std::malloc(sizeof(linked_map_node)));
    if (!n)
        return nullptr;
    *n = linked_map_node{key, value, nullptr, nullptr};
    return n;
}

} // namespace

// Appends without looking for a match, so the caller must know the key is absent or accept a
// duplicate that find_node never reaches.
int rdc::put_new(linked_map *map, void *key, void *value) {
    linked_map_node *n = new_node(key, value);
    if (!n)
        return -ENOMEM;
    append_node(map, n);
    return 0;
}

namespace {

// Replacement in place: cleaners run only on what is actually replaced.
void replace_entry(linked_map *map, linked_map_node *n, void *key, void *value) {
    // Example: put(k2, v2) where k2 matches the stored k1 but is another pointer: k1 goes to the
    // key cleaner, the old value goes to the value cleaner if it is not v2, and the node keeps its
    // place. Putting the same two pointers again cleans nothing.
    if (n->key != key && map->key_cleaner)
        map->key_cleaner(n->key);
    if (n->value != value && map->value_cleaner)
        map->value_cleaner(n->value);
    n->key = key;
    n->value = value;
}

void insert_before(linked_map *map, linked_map_node *pos, linked_map_node *n) {
    n->next = pos;
    n->prev = pos->prev;
    if (pos->prev)
        pos->prev->next = n;
    else
        map->first = n;
    pos->prev = n;
}

// self points at the head, which is the first member of linked_map_iterator, so it converts back
// to the whole iterator; a missing iterator or self is logged and gives NULL.
linked_map_iterator *lm_it(map_iterator *it) {
    if (!it || !it->self) {
        sysprt_err(nullptr, "Invalid iterator");
        return nullptr;
    }
    return reinterpret_cast<linked_map_iterator *>(it->self);
}

int lm_it_has_next(map_iterator *head) {
    linked_map_iterator *it = lm_it(head);
    return it && it->next_node ? 1 : 0;
}

// pair is cleared before the end check, so at the end the caller sees a NULL key and value along
// with the NULL result.
void *lm_it_next(map_iterator *head, map_pair *pair) {
    linked_map_iterator *it = lm_it(head);
    if (pair)
        *pair = map_pair{nullptr, nullptr};
    if (!it || !it->next_node)
        return nullptr;
    linked_map_node *n = it->next_node;
    if (pair)
        *pair = map_pair{n->key, n->value};
    // next_node moves on before the return, so removing the returned node through the iterator
    // leaves the walk on course.
    it->last_returned = n;
    it->next_node = n->next;
    return n->value;
}

void *lm_it_remove(map_iterator *head) {
    linked_map_iterator *it = lm_it(head);
    if (!it)
        return nullptr;
    // last_returned is cleared after each removal, so two removes without a next between them give
    // a warning and NULL.
    if (!it->last_returned) {
        sysprt_wrn(nullptr, "Iteration not started or already removed last element");
        return nullptr;
    }
    // The node itself is unlinked, so an entry whose key a foreign compare
    // function let in twice is still the one that was returned.
    void *value = rdc::unlink_node(it->map, it->last_returned);
    it->last_returned = nullptr;
    return value;
}

} // namespace

extern "C" {

// Only fills the caller's struct, allocating nothing; first and last are overwritten, so pass a
// struct that holds no nodes.
linked_map *linked_map_init(linked_map *map, uint32_t key_size, map_compare_fn compare,
                            map_cleaner_fn key_cleaner, map_cleaner_fn value_cleaner) {
    if (!map)
        return nullptr;
    *map = linked_map{key_size, compare, key_cleaner, value_cleaner, nullptr, nullptr};
    return map;
}

linked_map *linked_map_init_key_size_fixed(linked_map *map, uint32_t key_size,
                                           map_cleaner_fn key_cleaner,
                                           map_cleaner_fn value_cleaner) {
    return linked_map_init(map, key_size, nullptr, key_cleaner, value_cleaner);
}

linked_map *linked_map_init_custom_cmp(linked_map *map, map_compare_fn compare,
                                       map_cleaner_fn key_cleaner, map_cleaner_fn value_cleaner) {
    return linked_map_init(map, 0, compare, key_cleaner, value_cleaner);
}

linked_map *linked_map_init_num_val(linked_map *map, map_cleaner_fn value_cleaner) {
    return linked_map_init(map, 0, nullptr, nullptr, value_cleaner);
}

// Example: with keys A, B stored, put(A, x) rewrites A's node in place, and the order stays A, B.
int linked_map_put(linked_map *map, void *key, void *value) {
    if (!map)
        return -EINVAL;
    if (linked_map_node *n = rdc::find_node(map, key)) {
        replace_entry(map, n, key, value);
        return 0;
    }
    linked_map_node *n = new_node(key, value);
    if (!n) {
        sysprt_err(nullptr, "Insufficient memory.");
        return -ENOMEM;
    }
    rdc::append_node(map, n);
    return 0;
}

void *linked_map_get(linked_map *map, const void *key) {
    if (!map)
        return nullptr;
    linked_map_node *n = rdc::find_node(map, key);
    return n ? n->value : nullptr;
}

const void *linked_map_get_const(const linked_map *map, const void *key) {
    if (!map)
        return nullptr;
    linked_map_node *n = rdc::find_node(map, key);
    return n ? n->value : nullptr;
}

int linked_map_contains_key(const linked_map *map, const void *key) {
    return map && rdc::find_node(map, key) ? 1 : 0;
}

void *linked_map_remove(linked_map *map, const void *key) {
    if (!map)
        return nullptr;
    linked_map_node *n = rdc::find_node(map, key);
    return n ? rdc::unlink_node(map, n) : nullptr;
}

int linked_map_remove_and_free(linked_map *map, const void *key) {
    if (!map)
        return 0;
    // An entry found with a NULL value is still removed, but the result is then 0 and no value
    // cleaner runs.
    void *value = linked_map_remove(map, key);
    if (!value)
        return 0;
    if (map->value_cleaner)
        map->value_cleaner(value);
    return 1;
}

// The key cleaner runs; the value goes back to the caller, and the result is NULL when the map is
// empty.
void *linked_map_remove_first(linked_map *map) {
    if (!map || !map->first)
        return nullptr;
    return rdc::unlink_node(map, map->first);
}

uint32_t linked_map_get_size(const linked_map *map) {
    uint32_t count = 0;
    if (map)
        for (linked_map_node *n = map->first; n; n = n->next)
            ++count;
    return count;
}

void *linked_map_get_first(const linked_map *map) {
    return map && map->first ? map->first->value : nullptr;
}

void *linked_map_get_last(const linked_map *map) {
    return map && map->last ? map->last->value : nullptr;
}

void linked_map_for_each(linked_map *map, map_for_each_fn fn, void *user) {
    if (!map || !fn)
        return;
    for (linked_map_node *n = map->first; n; n = n->next)
        fn(n->key, n->value, user);
}

// Along with each entry, passes its predecessor; the first entry gets a NULL key and value for it.
void linked_map_for_each_prev(linked_map *map, map_for_each_prev_fn fn, void *user) {
    if (!map || !fn)
        return;
    for (linked_map_node *n = map->first; n; n = n->next) {
        linked_map_node *p = n->prev;
        fn(p ? p->key : nullptr, p ? p->value : nullptr, n->key, n->value, user);
    }
}

// Copies pointers, not data: afterwards both maps hold the same keys and values, so only one of
// them may clean them. A failure stops the copy, with the earlier entries already put.
int linked_map_put_all(linked_map *target, linked_map *source) {
    if (!target || !source)
        return -EINVAL;
    for (linked_map_node *n = source->first; n; n = n->next) {
        int rc = linked_map_put(target, n->key, n->value);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int linked_map_insert_sorted(linked_map *map, void *key, void *value, map_compare_fn compare,
                             int order) {
    if (!map) {
        sysprt_err(nullptr, "Invalid queue");
        return -EINVAL;
    }
    // An empty map takes the entry through put, which appends it.
    if (!map->first)
        return linked_map_put(map, key, value);
    for (linked_map_node *n = map->first; n; n = n->next) {
        // A compare passed in replaces the map's own matching, also when looking for an equal
        // entry to replace.
        int c = compare ? compare(n->key, key) : rdc::key_compare(map, n->key, key);
        if (c == 0) {
            replace_entry(map, n, key, value);
            return 0;
        }
        // Example, ascending, stored keys 1 and 3, new key 2: at 1 compare gives <0 and the walk
        // goes on; at 3 it gives >0, so 2 goes before 3. Descending inserts before the first
        // stored key that compares below the new one.
        if ((order == 0 && c < 0) || (order != 0 && c > 0)) {
            linked_map_node *nn = new_node(key, value);
            if (!nn) {
                sysprt_err(nullptr, "Insufficient memory.");
                return -ENOMEM;
            }
            insert_before(map, n, nn);
            return 0;
        }
    }
    if (!map->last) {
        sysprt_err(nullptr, "Invalid entry or queue.");
        return -EINVAL;
    }
    // No stored key came after the new one in the chosen order, so it goes last.
    linked_map_node *nn = new_node(key, value);
    if (!nn) {
        sysprt_err(nullptr, "Insufficient memory.");
        return -ENOMEM;
    }
    rdc::append_node(map, nn);
    return 0;
}

// Cleans the key and value of each node, then frees it; the map struct itself stays and can be
// reused.
void linked_map_clear(linked_map *map) {
    if (!map)
        return;
    linked_map_node *n = map->first;
    // Detach first so a cleaner that looks at the map sees it empty.
    map->first = map->last = nullptr;
    while (n) {
        linked_map_node *next = n->next;
        if (map->key_cleaner)
            map->key_cleaner(n->key);
        if (map->value_cleaner)
            map->value_cleaner(n->value);
        std::free(n);
        n = next;
    }
}

// Frees only the nodes; keys and values stay with whoever else holds them.
void linked_map_clear_without_cleanup(linked_map *map) {
    if (!map)
        return;
    linked_map_node *n = map->first;
    map->first = map->last = nullptr;
    while (n) {
        linked_map_node *next = n->next;
        std::free(n);
        n = next;
    }
}

void linked_map_init_iterator(linked_map *map, linked_map_iterator *it) {
    if (!map || !it)
        return;
    it->head.remove = lm_it_remove;
    it->head.next = lm_it_next;
    it->head.has_next = lm_it_has_next;
    // self is the head's own address, which lm_it and linked_map_destroy_iterator rely on.
    it->head.self = &it->head;
    it->map = map;
    it->last_returned = nullptr;
    it->next_node = map->first;
}

linked_map_iterator *linked_map_get_iterator(linked_map *map) {
    if (!map)
        return nullptr;
    auto *it = static_cast<linked_map_iterator *>(std::malloc(sizeof(linked_map_iterator)));
    if (!it) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    linked_map_init_iterator(map, it);
    return it;
}

// Frees through self, which equals the iterator's address, so only iterators from
// linked_map_get_iterator may come here, not ones set up in caller storage.
void linked_map_destroy_iterator(linked_map_iterator *it) {
    if (it && it->head.self)
        std::free(it->head.self);
}

// For maps allocated with malloc: the map's own cleaners run during the clear, then the struct is
// freed.
void map_cleaner_linked_maps(void *map) {
    if (!map)
        return;
    linked_map_clear(static_cast<linked_map *>(map));
    std::free(map);
}

} // extern "C"
