// String, id and MAC tables: counted arrays that grow one entry at a time.
#include <radioctl/radioctl_tables.h>
#include <vekcsock/slab.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log.h"

namespace radioctl {
namespace {

// Used both as the slab allocation tag and as the log tag for every table in this file.
constexpr const char *kTag = "radioctl_types_generic_table";

// Records the caller's line with every error. The function name is passed explicitly, because
// these templates are shared by all three kinds.
#define GT_LOG(function, ...) log_error(kTag, function, __LINE__, __VA_ARGS__)

// String entries are heap copies that the table owns. A null entry is allowed and stays null.
struct StringKind {
    using Table = radioctl_string_table;
    using Entry = char *;
    using Value = const char *;
    // kOwnsEntries turns on per-entry freeing in clear, deep copying in copy and add_entry, and
    // strcmp-based matching and ordering.
    static constexpr bool kOwnsEntries = true;
};
// An id is passed by pointer so that a missing value can be detected and refused.
struct IdKind {
    using Table = radioctl_id_table;
    using Entry = uint32_t;
    using Value = const uint32_t *;
    static constexpr bool kOwnsEntries = false;
};
// Each entry holds the address bytes inline. A value points to RADIOCTL_MAC_ADDR_LEN bytes that
// are copied in.
struct MacKind {
    using Table = radioctl_mac_table;
    using Entry = uint8_t[RADIOCTL_MAC_ADDR_LEN];
    using Value = const uint8_t *;
    static constexpr bool kOwnsEntries = false;
};

// A count without an array describes entries that are not there.
template <typename K>
bool is_valid(const typename K::Table *t) {
    return t && (t->count == 0 || t->entries);
}

// Logs running out of memory itself, so callers only add a copy-error line.
char *string_copy(const char *s) {
    char *copy = slab_dstrdup(s, kTag, __LINE__);
    if (!copy)
        GT_LOG("radioctl_types_generic_table_string_copy", kNoMemory);
    return copy;
}

template <typename K>
typename K::Table *clear(typename K::Table *t) {
    // Returns early when there is no array, leaving any stray count as it is. reset exists for
    // that case.
    if (!t || !t->entries)
        return t;
    // Each owned string is freed before the array that holds the pointers.
    if constexpr (K::kOwnsEntries) {
        for (uint32_t i = 0; i < t->count; ++i)
            slab_cbcontext_free(t->entries[i]);
    }
    slab_cbcontext_free(t->entries);
    t->entries = nullptr;
    t->count = 0;
    return t;
}

// Clear, and forget a count that had no array behind it.
template <typename K>
void reset(typename K::Table *t) {
    clear<K>(t);
    t->count = 0;
    t->entries = nullptr;
}

template <typename K>
int init(typename K::Table *t, uint32_t n) {
    if (!t) {
        GT_LOG("radioctl_types_generic_table_init", kInvalidPointer, "table");
        return -EINVAL;
    }
    // Frees earlier contents, so t must be zeroed or previously initialised.
    reset<K>(t);
    if (n == 0)
        return 0;
    // Zeroed memory, so new string slots are null and new ids and addresses are all zero bytes.
    void *entries = slab_dcalloc(n, sizeof(typename K::Entry), kTag, __LINE__);
    if (!entries) {
        GT_LOG("radioctl_types_generic_table_init", kNoMemory);
        return -ENOMEM;
    }
    t->entries = static_cast<decltype(t->entries)>(entries);
    t->count = n;
    return 0;
}

template <typename K>
typename K::Table *create(uint32_t n) {
    auto *t = static_cast<typename K::Table *>(
        slab_dcalloc(1, sizeof(typename K::Table), kTag, __LINE__));
    if (!t) {
        GT_LOG("radioctl_types_generic_table_create", kNoMemory);
        return nullptr;
    }
    if (init<K>(t, n) != 0) {
        GT_LOG("radioctl_types_generic_table_create", kInitError);
        slab_cbcontext_free(t);
        return nullptr;
    }
    return t;
}

template <typename K>
int copy(const typename K::Table *src, typename K::Table *dst) {
    if (!is_valid<K>(src)) {
        GT_LOG("radioctl_types_generic_table_copy", kInvalidPointer, "src");
        return -EINVAL;
    }
    if (!dst) {
        GT_LOG("radioctl_types_generic_table_copy", kInvalidPointer, "dest");
        return -EINVAL;
    }
    if (src == dst)
        return 0; // clearing first would destroy the source
    // dst is emptied before sizing, so an empty source leaves dst empty and not stale.
    reset<K>(dst);
    if (src->count == 0)
        return 0;
    if (int r = init<K>(dst, src->count); r != 0) {
        GT_LOG("radioctl_types_generic_table_copy", kInitError);
        return r;
    }
    if constexpr (K::kOwnsEntries) {
        for (uint32_t i = 0; i < src->count; ++i) {
            // A null source string stays a null slot in the copy, because init zeroed dst.
            if (!src->entries[i])
                continue;
            dst->entries[i] = string_copy(src->entries[i]);
            if (!dst->entries[i]) {
                // string_copy has said that memory ran out.
                GT_LOG("radioctl_types_generic_table_copy", kCopyError);
                // Frees the strings copied so far and the array, so a failed copy leaves dst empty
                // rather than partly filled.
                reset<K>(dst);
                return -ENOMEM;
            }
        }
    } else {
        // Ids and addresses have no pointers, so one block copy duplicates them fully.
        std::memcpy(dst->entries, src->entries, sizeof(typename K::Entry) * src->count);
    }
    return 0;
}

template <typename K>
void free_table(typename K::Table *t) {
    if (!t)
        return;
    clear<K>(t);
    slab_cbcontext_free(t);
}

template <typename K>
typename K::Table *clone(const typename K::Table *t) {
    if (!is_valid<K>(t)) {
        GT_LOG("radioctl_types_generic_table_clone", kInvalidPointer, "table");
        return nullptr;
    }
    // Starts from an empty table and lets copy do the sizing and allocation.
    typename K::Table *c = create<K>(0);
    if (!c) {
        GT_LOG("radioctl_types_generic_table_clone", kCopyError);
        return nullptr;
    }
    if (copy<K>(t, c) != 0) {
        GT_LOG("radioctl_types_generic_table_clone", kCopyError);
        // Releases whatever copy left in the clone along with its record.
        free_table<K>(c);
        return nullptr;
    }
    return c;
}

template <typename K>
int add_entry(typename K::Table *t, typename K::Value value) {
    constexpr const char *fn = "radioctl_types_generic_table_add_entry";
    if (!is_valid<K>(t)) {
        GT_LOG(fn, kInvalidPointer, "table");
        return -EINVAL;
    }
    if constexpr (!K::kOwnsEntries) {
        if (!value) {
            GT_LOG(fn, kInvalidPointer, "entry");
            return -EINVAL;
        }
    }
    // At UINT32_MAX, count + 1 would wrap to 0.
    if (t->count == UINT32_MAX) {
        GT_LOG(fn, "Maximum number of entries reached!");
        return -EINVAL;
    }
    // The size is computed in 64 bits. For example, 4-byte ids at count 1073741823 need 4294967296
    // bytes, which exceeds UINT32_MAX, so the add is refused.
    uint64_t bytes = (uint64_t{t->count} + 1) * sizeof(typename K::Entry);
    if (bytes > UINT32_MAX) {
        GT_LOG(fn, "Overflow would occur!");
        return -EINVAL;
    }
    // realloc keeps existing entries. On failure the old array is kept and the table is unchanged.
    void *grown = slab_drealloc(t->entries, static_cast<size_t>(bytes), kTag, __LINE__);
    if (!grown) {
        GT_LOG(fn, kNoMemory);
        return -ENOMEM;
    }
    t->entries = static_cast<decltype(t->entries)>(grown);
    auto &slot = t->entries[t->count];
    // Zeroing the slot means a null string value is stored as a null entry.
    std::memset(&slot, 0, sizeof slot);
    if constexpr (K::kOwnsEntries) {
        if (value) {
            slot = string_copy(value);
            // The array has already grown, but count has not. The table still describes only its
            // old entries.
            if (!slot) {
                GT_LOG(fn, kCopyError);
                return -ENOMEM;
            }
        }
    } else {
        std::memcpy(&slot, value, sizeof slot);
    }
    // count is raised last, so no failure above leaves it counting an unset slot.
    ++t->count;
    return 0;
}

template <typename K>
int contains_entry(const typename K::Table *t, typename K::Value value) {
    constexpr const char *fn = "radioctl_types_generic_table_contains_entry";
    if (!is_valid<K>(t)) {
        GT_LOG(fn, kInvalidPointer, "table");
        return 0;
    }
    if constexpr (!K::kOwnsEntries) {
        if (!value) {
            GT_LOG(fn, kInvalidPointer, "entry");
            return 0;
        }
    }
    for (uint32_t i = 0; i < t->count; ++i) {
        if constexpr (K::kOwnsEntries) {
            const char *e = t->entries[i];
            // If either side is null, the pointers are compared instead, so null matches only a
            // null entry.
            if (!e || !value ? e == value : std::strcmp(e, value) == 0)
                return 1;
        } else {
            // Compares raw entry bytes, so ids match only when every byte matches.
            if (std::memcmp(&t->entries[i], value, sizeof(typename K::Entry)) == 0)
                return 1;
        }
    }
    return 0;
}

// Absent sorts before present, and two absents are equal. For example, order(false, true) gives
// -1.
int order(bool a, bool b) { return a == b ? 0 : (a ? 1 : -1); }

template <typename K>
int compare(const typename K::Table *a, const typename K::Table *b) {
    // A table that cannot be read orders as an absent one.
    bool va = is_valid<K>(a), vb = is_valid<K>(b);
    if (!va || !vb)
        return order(va, vb);
    // A shorter table orders first, whatever its contents.
    if (a->count != b->count)
        return a->count < b->count ? -1 : 1;
    if (a->count == 0)
        return 0;
    if constexpr (K::kOwnsEntries) {
        for (uint32_t i = 0; i < a->count; ++i) {
            const char *x = a->entries[i], *y = b->entries[i];
            if (!x || !y) {
                // At the same index, a null string sorts before a non-null one. Two nulls count as
                // equal and the loop continues.
                if (int r = order(x != nullptr, y != nullptr))
                    return r;
                continue;
            }
            if (int r = std::strcmp(x, y))
                return r;
        }
        return 0;
    } else {
        // Byte-wise order, so ids are not compared as numbers.
        return std::memcmp(a->entries, b->entries, sizeof(typename K::Entry) * a->count);
    }
}

} // namespace
} // namespace radioctl

// Each expansion exports the full C interface for one kind, forwarding to the templates above.
#define RADIOCTL_DEFINE_GENERIC_TABLE(kind, K)                                                     \
    extern "C" {                                                                                   \
    K::Table *radioctl_types_##kind##_create(uint32_t n) { return radioctl::create<K>(n); }        \
    int radioctl_types_##kind##_init(K::Table *t, uint32_t n) { return radioctl::init<K>(t, n); }  \
    K::Table *radioctl_types_##kind##_clone(const K::Table *t) { return radioctl::clone<K>(t); }   \
    int radioctl_types_##kind##_copy(const K::Table *s, K::Table *d) {                             \
        return radioctl::copy<K>(s, d);                                                            \
    }                                                                                              \
    K::Table *radioctl_types_##kind##_clear(K::Table *t) { return radioctl::clear<K>(t); }         \
    void radioctl_types_##kind##_free(K::Table *t) { radioctl::free_table<K>(t); }                 \
    int radioctl_types_##kind##_add_entry(K::Table *t, K::Value v) {                               \
        return radioctl::add_entry<K>(t, v);                                                       \
    }                                                                                              \
    int radioctl_types_##kind##_contains_entry(const K::Table *t, K::Value v) {                    \
        return radioctl::contains_entry<K>(t, v);                                                  \
    }                                                                                              \
    int radioctl_types_##kind##_compare(const K::Table *a, const K::Table *b) {                    \
        return radioctl::compare<K>(a, b);                                                         \
    }                                                                                              \
    }

// Three instantiations, one for each kind of entry.
RADIOCTL_DEFINE_GENERIC_TABLE(string_table, radioctl::StringKind)
RADIOCTL_DEFINE_GENERIC_TABLE(id_table, radioctl::IdKind)
RADIOCTL_DEFINE_GENERIC_TABLE(mac_table, radioctl::MacKind)
