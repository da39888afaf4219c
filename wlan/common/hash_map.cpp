/*
 * Implements a separate-chaining hash map: an array of linked_map buckets, where an entry lives in
 * bucket hash(key) % bucket_count. Put, get, contains and remove choose a bucket with bucket_of
 * and delegate the work inside the bucket to the linked_map and node helpers. The map itself
 * tracks the entry count and grows the array once size / bucket_count exceeds load_factor.
 * Iterators walk the buckets in index order by wrapping one linked_map iterator and moving it to
 * the next non-empty bucket whenever it runs out. Removal through an iterator goes through
 * hash_map_remove with the last key returned.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "map_internal.h"
#include "radiodcommon/hash_map.h"
#include "radiodcommon/sysprt.h"

namespace {

// With 17 buckets and a load factor of 0.75, the 13th entry triggers growth: 13 / 17 ≈ 0.76 >
// 0.75.
constexpr uint32_t kDefaultBuckets = 17;
constexpr double kDefaultLoadFactor = 0.75;

// Returns NULL only for a missing bucket array or a zero count, which hash_map_create rules out.
linked_map *bucket_of(const hash_map *map, const void *key) {
    if (!map->buckets || map->bucket_count == 0) {
        sysprt_err(nullptr, "Must never happen!");
        return nullptr;
    }
    return &map->buckets[map->hash(key) % map->bucket_count];
}

void init_buckets(const hash_map *map, linked_map *buckets, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        linked_map_init(&buckets[i], map->key_size, map->compare, map->key_cleaner,
                        map->value_cleaner);
}

// Growth target: n = 2n + 1 until size / n is below the load factor. Capped so
// that a tiny load factor cannot run the count past 32 bits.
uint32_t grown_count(uint32_t size, uint32_t count, double load_factor) {
    uint64_t n = count;
    constexpr uint64_t kMax = 0x7fffffffu;
    // Example: size 13, count 17 and load factor 0.75 give n = 35, and 13 / 35 ≈ 0.37 ends the
    // loop on the first pass.
    do {
        n = 2 * n + 1;
    } while (static_cast<double>(size) / static_cast<double>(n) >= load_factor && n < kMax);
    // The final step can pass kMax, for example from 0x40000000 to 0x80000001, so the result is
    // clamped.
    return static_cast<uint32_t>(n > kMax ? kMax : n);
}

// Moves every node into a larger table. Nodes are relinked rather than put
// again, so growing needs no allocation beyond the new bucket array and can
// lose no entry half-way. Keeps bucket-by-bucket, first-to-last order.
bool grow(hash_map *map) {
    uint32_t n = grown_count(map->size, map->bucket_count, map->load_factor);
    auto *fresh = static_cast<linked_map *>(std::calloc(n, sizeof(linked_map)));
    if (!fresh) {
        sysprt_err(nullptr, "Insufficient memory");
        return false;
    }
    init_buckets(map, fresh, n);
    for (uint32_t i = 0; i < map->bucket_count; ++i) {
        linked_map_node *node = map->buckets[i].first;
        while (node) {
            // Saved before append_node relinks the node into its new bucket and changes its next
            // pointer.
            linked_map_node *next = node->next;
            rdc::append_node(&fresh[map->hash(node->key) % n], node);
            node = next;
        }
    }
    // Only the old head array is freed; every node now hangs off fresh.
    std::free(map->buckets);
    map->buckets = fresh;
    map->bucket_count = n;
    return true;
}

hash_map_iterator *hm_it(map_iterator *it) {
    // hash_map_init_iterator sets self to the iterator's own head, so a head whose self is NULL is
    // rejected.
    if (!it || !it->self) {
        sysprt_err(nullptr, "Invalid iterator");
        return nullptr;
    }
    return reinterpret_cast<hash_map_iterator *>(it->self);
}

int bucket_has_next(hash_map_iterator *it) {
    map_iterator *b = &it->bucket_it.head;
    // A zeroed bucket iterator has no has_next function, so it is treated as exhausted.
    return b->has_next ? b->has_next(b) : 0;
}

// Points the bucket iterator at the first non-empty bucket from index start.
void seek_bucket(hash_map_iterator *it, uint32_t start) {
    hash_map *map = it->map;
    for (uint32_t i = start; map->buckets && i < map->bucket_count; ++i) {
        if (map->buckets[i].first) {
            it->bucket = i;
            linked_map_init_iterator(&map->buckets[i], &it->bucket_it);
            return;
        }
    }
    // Nothing left: an exhausted bucket iterator answers has_next with 0.
    it->bucket_it.next_node = nullptr;
    it->bucket_it.last_returned = nullptr;
}

int hm_it_has_next(map_iterator *head) {
    hash_map_iterator *it = hm_it(head);
    return it ? bucket_has_next(it) : 0;
}

void *hm_it_next(map_iterator *head, map_pair *pair) {
    hash_map_iterator *it = hm_it(head);
    if (pair)
        *pair = map_pair{nullptr, nullptr};
    if (!it || !bucket_has_next(it))
        return nullptr;
    map_pair p{};
    void *value = it->bucket_it.head.next(&it->bucket_it.head, &p);
    // Remembered so that hm_it_remove can later delete this entry by its key.
    it->last_key = p.key;
    it->last_value = p.value;
    it->has_last = 1;
    if (pair)
        *pair = p;
    // Moving on right away keeps has_next truthful: the bucket iterator either has something left
    // or has been exhausted by seek_bucket.
    if (!bucket_has_next(it))
        seek_bucket(it, it->bucket + 1);
    return value;
}

void *hm_it_remove(map_iterator *head) {
    hash_map_iterator *it = hm_it(head);
    if (!it)
        return nullptr;
    if (!it->has_last) {
        sysprt_wrn(nullptr, "Iteration not started or already removed last element");
        return nullptr;
    }
    // hm_it_next has already moved past this entry, so removing it by key does not disturb the
    // walk. The value is returned without value_cleaner being called.
    void *value = hash_map_remove(it->map, it->last_key);
    it->last_key = it->last_value = nullptr;
    it->has_last = 0;
    // Leaves the bucket iterator with no pointer to the unlinked node.
    it->bucket_it.last_returned = nullptr;
    return value;
}

} // namespace

extern "C" {

hash_map *hash_map_create(map_hash_fn hash, uint32_t bucket_count, double load_factor,
                          uint32_t key_size, map_compare_fn compare, map_cleaner_fn key_cleaner,
                          map_cleaner_fn value_cleaner) {
    // A zero count or a load factor that is not positive would divide by zero
    // or never stop growing.
    if (!hash || bucket_count == 0 || !(load_factor > 0.0) || !std::isfinite(load_factor)) {
        sysprt_err(nullptr, "Invalid params");
        return nullptr;
    }
    // The map is zeroed and then filled in field order: hash, buckets, bucket_count, size 0,
    // load_factor, key_size, compare and the two cleaners.
    auto *map = static_cast<hash_map *>(std::calloc(1, sizeof(hash_map)));
    if (!map) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    *map = hash_map{hash,    nullptr,     bucket_count, 0, load_factor, key_size,
                    compare, key_cleaner, value_cleaner};
    map->buckets = static_cast<linked_map *>(std::calloc(bucket_count, sizeof(linked_map)));
    if (!map->buckets) {
        std::free(map);
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    init_buckets(map, map->buckets, bucket_count);
    return map;
}

hash_map *hash_map_create_key_size_fixed(map_hash_fn hash, uint32_t bucket_count,
                                         double load_factor, uint32_t key_size,
                                         map_cleaner_fn key_cleaner, map_cleaner_fn value_cleaner) {
    // Fixed-size keys with no compare function; the bucket linked_maps receive key_size.
    return hash_map_create(hash, bucket_count, load_factor, key_size, nullptr, key_cleaner,
                           value_cleaner);
}

hash_map *hash_map_create_custom_cmp(map_hash_fn hash, uint32_t bucket_count, double load_factor,
                                     map_compare_fn compare, map_cleaner_fn key_cleaner,
                                     map_cleaner_fn value_cleaner) {
    // Key size 0, with keys matched by the caller's compare function.
    return hash_map_create(hash, bucket_count, load_factor, 0, compare, key_cleaner, value_cleaner);
}

hash_map *hash_map_create_num_val(map_hash_fn hash, uint32_t bucket_count, double load_factor,
                                  map_cleaner_fn value_cleaner) {
    // No key size, no compare function and no key cleaner; only values are cleaned.
    return hash_map_create(hash, bucket_count, load_factor, 0, nullptr, nullptr, value_cleaner);
}

hash_map *hash_map_create_default_key_size_fixed(map_hash_fn hash, uint32_t key_size,
                                                 map_cleaner_fn key_cleaner,
                                                 map_cleaner_fn value_cleaner) {
    return hash_map_create_key_size_fixed(hash, kDefaultBuckets, kDefaultLoadFactor, key_size,
                                          key_cleaner, value_cleaner);
}

hash_map *hash_map_create_default_custom_cmp(map_hash_fn hash, map_compare_fn compare,
                                             map_cleaner_fn key_cleaner,
                                             map_cleaner_fn value_cleaner) {
    return hash_map_create_custom_cmp(hash, kDefaultBuckets, kDefaultLoadFactor, compare,
                                      key_cleaner, value_cleaner);
}

hash_map *hash_map_create_default_num_val(map_hash_fn hash, map_cleaner_fn value_cleaner) {
    return hash_map_create_num_val(hash, kDefaultBuckets, kDefaultLoadFactor, value_cleaner);
}

int hash_map_put(hash_map *map, void *key, void *value) {
    if (!map) {
        sysprt_err(nullptr, "Invalid params");
        return -EINVAL;
    }
    linked_map *bucket = bucket_of(map, key);
    if (!bucket)
        return -EINVAL;
    // Presence is checked before the put, so putting an existing key leaves size unchanged and
    // never triggers growth.
    bool present = rdc::find_node(bucket, key) != nullptr;
    int rc = linked_map_put(bucket, key, value);
    if (rc != 0) {
        sysprt_err(nullptr, "Error '%d' occurred", rc);
        return rc;
    }
    if (present)
        return 0;
    ++map->size;
    // Example: at 17 buckets, the 13th new entry gives 13 / 17 ≈ 0.76 > 0.75, and grow rebuilds
    // the table with 35 buckets.
    if (static_cast<double>(map->size) / static_cast<double>(map->bucket_count) >
        map->load_factor) {
        // The entry is stored either way; a table that cannot grow stays
        // correct, only slower, so the caller is told success.
        grow(map);
    }
    return 0;
}

void *hash_map_get(hash_map *map, const void *key) {
    if (!map)
        return nullptr;
    linked_map *bucket = bucket_of(map, key);
    return bucket ? linked_map_get(bucket, key) : nullptr;
}

int hash_map_contains_key(hash_map *map, const void *key) {
    if (!map)
        return 0;
    linked_map *bucket = bucket_of(map, key);
    return bucket && rdc::find_node(bucket, key) ? 1 : 0;
}

void *hash_map_remove(hash_map *map, const void *key) {
    if (!map)
        return nullptr;
    linked_map *bucket = bucket_of(map, key);
    if (!bucket)
        return nullptr;
    linked_map_node *node = rdc::find_node(bucket, key);
    if (!node)
        return nullptr;
    // Counted by entry, not by value: a stored NULL value is an entry too.
    --map->size;
    return rdc::unlink_node(bucket, node);
}

int hash_map_remove_and_free(hash_map *map, const void *key) {
    if (!map)
        return 0;
    // A missing key and a stored NULL value both give NULL here, so both report 0, although the
    // NULL-valued entry is still removed.
    void *value = hash_map_remove(map, key);
    if (!value)
        return 0;
    if (map->value_cleaner)
        map->value_cleaner(value);
    return 1;
}

uint32_t hash_map_get_size(const hash_map *map) { return map ? map->size : 0; }

void hash_map_for_each(hash_map *map, map_for_each_fn fn, void *user) {
    if (!map || !fn) {
        sysprt_err(nullptr, "Invalid params");
        return;
    }
    for (uint32_t i = 0; map->buckets && i < map->bucket_count; ++i)
        linked_map_for_each(&map->buckets[i], fn, user);
}

void hash_map_clear(hash_map *map) {
    if (!map)
        return;
    for (uint32_t i = 0; map->buckets && i < map->bucket_count; ++i)
        linked_map_clear(&map->buckets[i]);
    map->size = 0;
}

void hash_map_destroy(hash_map *map) {
    if (!map)
        return;
    // Clearing first releases the entries through their buckets before the bucket array itself is
    // freed.
    hash_map_clear(map);
    std::free(map->buckets);
    std::free(map);
}

void hash_map_init_iterator(hash_map *map, hash_map_iterator *it) {
    if (!map || !it)
        return;
    it->head.remove = hm_it_remove;
    it->head.next = hm_it_next;
    it->head.has_next = hm_it_has_next;
    it->head.self = &it->head;
    it->map = map;
    it->bucket = 0;
    it->last_key = it->last_value = nullptr;
    it->has_last = 0;
    // Gives the bucket iterator a defined state even when every bucket is empty; seek_bucket then
    // moves it to the first non-empty bucket or marks it exhausted.
    if (map->buckets && map->bucket_count > 0)
        linked_map_init_iterator(&map->buckets[0], &it->bucket_it);
    else
        it->bucket_it = linked_map_iterator{};
    seek_bucket(it, 0);
}

hash_map_iterator *hash_map_get_iterator(hash_map *map) {
    if (!map)
        return nullptr;
    auto *it = static_cast<hash_map_iterator *>(std::malloc(sizeof(hash_map_iterator)));
    if (!it) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    hash_map_init_iterator(map, it);
    return it;
}

// Frees head.self, which init points at the iterator's own head; only iterators that came from
// hash_map_get_iterator are heap-allocated.
void hash_map_destroy_iterator(hash_map_iterator *it) {
    if (it && it->head.self)
        std::free(it->head.self);
}

// Lets a hash_map be stored as a value in another map and be destroyed through that map's value
// cleaner.
void map_cleaner_hash_maps(void *map) { hash_map_destroy(static_cast<hash_map *>(map)); }

} // extern "C"
