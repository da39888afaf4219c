// Configuration records: one member table per kind, from which compare, clear,
// copy, free and clone follow.
//
// A member table lists every field of a record in order with what it is (a
// number, a fixed array, an owned string, a list, a nested record ...). The table
// is checked at compile time to follow the record's layout: each member where
// natural alignment puts it after the one before, the last ending where the
// record ends. (A small field left out where padding could hide it is caught by
// the tests, which compare copies byte for byte.)
#include <radioctl/radioctl_cfg.h>
#include <vekcsock/slab.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "log.h"

namespace radioctl::cfg {
namespace {

// Tag passed with __LINE__ to every slab_d* allocation and to every log call made from this file.
constexpr const char *kTag = "radioctl_types_cfg";

// Selects how compare_member, clear_member and copy_member treat a member. Only the owned kinds
// (Str, StrList, Servers, NestedPtr, RoleConfig) and the embedded tables and nested records need
// work in clear; the plain kinds are wiped by clear's memset.
enum class M : uint8_t {
    U8,
    U16,
    U32,
    U64,
    I16,
    I32, // numbers: -1 or 1
    Bytes, // fixed byte array: memcmp result
    Ssid,
    Key,
    Text, // fixed texts: their own compares
    Name, // interface name: strncmp 17, copy keeps 16 characters
    Str, // owned string, strncmp up to limit, none before a string
    StrList, // owned string list; its count is the member at aux
    Servers, // owned RADIUS server array; its count is the member at aux
    Count, // count of the list before it (handled by the list)
    IdTable,
    MacTable, // embedded generic tables
    Nested, // nested record by value
    NestedPtr, // owned nested record by pointer, cloned by copy
    Rule, // rule value chosen by the u32 type at aux
    RoleConfig, // owned configuration chosen by the u8 operating mode at aux
};

// Bits combined in Member::flags; a member may carry more than one.
enum Flags : uint8_t {
    kNone = 0,
    kDeferItems = 1, // list items compared after every other member
    kNoCompare = 2, // copied but takes no part in the order
    kLogCloneFailure = 4, // a failed clone of this member is logged as no memory
};

// Declared ahead because a Member can point at the Kind of a nested record.
struct Kind;

// One row of a member table, built by FIELD from offsetof, sizeof and alignof, so covers_layout
// can check it against the real record. aux is used only by StrList, Servers (offset of a u32
// count), Rule (offset of a u32 type) and RoleConfig (offset of a u8 mode). limit is read only by
// Str and StrList. nested is read only by Nested and NestedPtr.
struct Member {
    M kind;
    uint16_t offset;
    uint16_t size;
    uint16_t align;
    uint16_t aux = 0; // offset of the count or the selector
    uint16_t limit = 0; // characters compared
    const Kind *nested = nullptr;
    uint8_t flags = kNone;
};

// Describes one record type. size is what clone allocates and clear wipes. packed makes
// covers_layout treat every member and the record as 1-aligned. clone_name is what clone's
// invalid-pointer message reports.
struct Kind {
    const char *name; // "radioctl_cfg_<kind>", for the log
    const char *clone_name; // names the missing source of a clone
    size_t size;
    size_t align;
    bool packed;
    const Member *members;
    size_t count;
};

// Rounds v up to a multiple of a, which must be nonzero. align_up(5, 4) = (5 + 3) / 4 * 4 = 8;
// align_up(8, 4) stays 8.
constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Every field in order, each starting where natural alignment puts it after the
// previous one, and the last one ending where the record does.
constexpr bool covers_layout(const Kind &k) {
    // Example: a record {uint8_t a; uint32_t b;} of size 8. a at 0 ends at 1; b needs align_up(1,
    // 4) = 4 and is at 4, ending at 8; align_up(8, 4) = 8 equals the size, so the table passes. A
    // table listing b alone would fail, since b's offset 4 is not align_up(0, 4) = 0.
    size_t end = 0;
    for (size_t i = 0; i < k.count; ++i) {
        const Member &m = k.members[i];
        size_t a = k.packed ? 1 : m.align;
        if (m.offset != align_up(end, a))
            return false;
        end = m.offset + m.size;
    }
    // A packed record must end exactly at the last member's end; otherwise the tail is rounded up
    // to the record's alignment.
    return align_up(end, k.packed ? 1 : k.align) == k.size;
}

// ---- helpers ----------------------------------------------------------------

template <typename T>
T load(const void *rec, size_t off) {
    // Reads through memcpy, so off need not be aligned for T; the packed radius_server record
    // depends on this.
    T v;
    std::memcpy(&v, static_cast<const char *>(rec) + off, sizeof v);
    return v;
}

template <typename T>
void store(void *rec, size_t off, T v) {
    std::memcpy(static_cast<char *>(rec) + off, &v, sizeof v);
}

// Address of an in-place member (array, text, table or nested record), as opposed to load, which
// reads a pointer stored there.
const char *at(const void *rec, size_t off) { return static_cast<const char *>(rec) + off; }
char *at(void *rec, size_t off) { return static_cast<char *>(rec) + off; }

template <typename T>
int order(T a, T b) {
    // Three-way result: order(3u, 7u) is -1, order(7u, 3u) is 1, and equal values give 0.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// An absent pointer orders before a present one: order_present(nullptr, p) = order(false, true) =
// -1. Two absent pointers give 0.
int order_present(const void *a, const void *b) { return order(a != nullptr, b != nullptr); }

__attribute__((format(printf, 4, 5))) void log_kind(const Kind &k, const char *op, int line,
                                                    const char *format, ...) {
    // Builds the reported function name as "<kind name>_<op>", for example
    // "radioctl_cfg_radio_copy"; snprintf cuts anything past 95 characters.
    char function[96];
    std::snprintf(function, sizeof function, "%s_%s", k.name, op);
    va_list args;
    va_start(args, format);
    log_errorv(kTag, function, line, format, args);
    va_end(args);
}

// Records the line of the KLOG call itself, not the line inside log_kind.
#define KLOG(kind, op, ...) log_kind(kind, op, __LINE__, __VA_ARGS__)

// Declared ahead because member handling recurses into nested, pointed-to and selected records.
int compare(const Kind &k, const void *a, const void *b);
void clear(const Kind &k, void *r);
int copy(const Kind &k, const void *src, void *dst);
void *clone(const Kind &k, const void *src);
void free_record(const Kind &k, void *r);

// Defined after the member tables, whose kinds they return; compare, clear and copy use them
// before that point.
const Kind *rule_value_kind(uint32_t type);
const Kind *role_config_kind(uint8_t opmode);

// Strings compared up to limit characters; an absent one orders first.
int compare_strings(const char *a, const char *b, size_t limit) {
    // Both absent gives 0 through order_present; one absent orders first; otherwise at most limit
    // characters decide.
    if (!a || !b)
        return order_present(a, b);
    return std::strncmp(a, b, limit);
}

// The count is read from a only. Callers call this only after both counts were found equal: the
// StrList case checks them first, and compare's deferred pass runs only after its first pass
// returned 0. A null list reads as n absent strings. Example: a = {"x", "y"}, b = {"x", "z"}: item
// 0 is equal, item 1 gives strncmp("y", "z") < 0.
int compare_list_items(const Member &m, const void *a, const void *b) {
    uint32_t n = load<uint32_t>(a, m.aux);
    auto *la = load<char **>(a, m.offset);
    auto *lb = load<char **>(b, m.offset);
    for (uint32_t i = 0; i < n; ++i) {
        if (int r = compare_strings(la ? la[i] : nullptr, lb ? lb[i] : nullptr, m.limit))
            return r;
    }
    return 0;
}

// Defined after the tables; compare_servers needs the radius_server kind before its table exists.
const Kind &radius_kind();

// Orders by server count first. Then two empty arrays are equal, an absent array orders first, and
// the servers are compared in turn with the radius_server table, whose index member takes no part.
int compare_servers(const Member &m, const void *a, const void *b) {
    uint32_t na = load<uint32_t>(a, m.aux), nb = load<uint32_t>(b, m.aux);
    if (na != nb)
        return order(na, nb);
    auto *sa = load<const radioctl_cfg_radius_server *>(a, m.offset);
    auto *sb = load<const radioctl_cfg_radius_server *>(b, m.offset);
    // Placed after the count test, so when both counts are zero the pointers are never examined,
    // even if only one of them is set.
    if (na == 0)
        return 0;
    if (!sa || !sb)
        return order_present(sa, sb);
    for (uint32_t i = 0; i < na; ++i) {
        if (int r = compare(radius_kind(), &sa[i], &sb[i]))
            return r;
    }
    return 0;
}

// A nonzero result ends the whole record comparison in compare; 0 moves on to the next member.
int compare_member(const Member &m, const void *a, const void *b) {
    switch (m.kind) {
    case M::U8: return order(load<uint8_t>(a, m.offset), load<uint8_t>(b, m.offset));
    case M::U16: return order(load<uint16_t>(a, m.offset), load<uint16_t>(b, m.offset));
    case M::U32: return order(load<uint32_t>(a, m.offset), load<uint32_t>(b, m.offset));
    case M::U64: return order(load<uint64_t>(a, m.offset), load<uint64_t>(b, m.offset));
    case M::I16: return order(load<int16_t>(a, m.offset), load<int16_t>(b, m.offset));
    case M::I32: return order(load<int32_t>(a, m.offset), load<int32_t>(b, m.offset));
    // Compares the whole fixed array bytewise, including bytes after any terminator.
    case M::Bytes: return std::memcmp(at(a, m.offset), at(b, m.offset), m.size);
    case M::Ssid:
        return radioctl_types_ssid_compare(
            reinterpret_cast<const radioctl_ssid *>(at(a, m.offset)),
            reinterpret_cast<const radioctl_ssid *>(at(b, m.offset)));
    case M::Key:
        return radioctl_types_key_compare(reinterpret_cast<const radioctl_key *>(at(a, m.offset)),
                                          reinterpret_cast<const radioctl_key *>(at(b, m.offset)));
    case M::Text:
        return radioctl_types_string_compare(
            reinterpret_cast<const radioctl_string *>(at(a, m.offset)),
            reinterpret_cast<const radioctl_string *>(at(b, m.offset)));
    // Stops at the first NUL or after the field's full size, whichever comes first.
    case M::Name: return std::strncmp(at(a, m.offset), at(b, m.offset), m.size);
    case M::Str:
        return compare_strings(load<const char *>(a, m.offset), load<const char *>(b, m.offset),
                               m.limit);
    // Different counts decide at once. With kDeferItems, equal counts give 0 here, and the strings
    // are compared later in compare's second pass.
    case M::StrList: {
        if (int r = order(load<uint32_t>(a, m.aux), load<uint32_t>(b, m.aux)))
            return r;
        return (m.flags & kDeferItems) ? 0 : compare_list_items(m, a, b);
    }
    case M::Servers: return compare_servers(m, a, b);
    // The count's value takes part only through its list member, which reads it via aux.
    case M::Count: return 0;
    case M::IdTable:
        return radioctl_types_id_table_compare(
            reinterpret_cast<const radioctl_id_table *>(at(a, m.offset)),
            reinterpret_cast<const radioctl_id_table *>(at(b, m.offset)));
    case M::MacTable:
        return radioctl_types_mac_table_compare(
            reinterpret_cast<const radioctl_mac_table *>(at(a, m.offset)),
            reinterpret_cast<const radioctl_mac_table *>(at(b, m.offset)));
    // Nested compares the record in place. NestedPtr compares through the stored pointers, so an
    // absent record orders before a present one.
    case M::Nested: return compare(*m.nested, at(a, m.offset), at(b, m.offset));
    case M::NestedPtr:
        return compare(*m.nested, load<const void *>(a, m.offset), load<const void *>(b, m.offset));
    // The selector member comes earlier in its table, so differing types would already have ended
    // the comparison. A type with no value kind compares equal.
    case M::Rule: {
        // The types are equal here: they were compared first.
        const Kind *k = rule_value_kind(load<uint32_t>(a, m.aux));
        return k ? compare(*k, at(a, m.offset), at(b, m.offset)) : 0;
    }
    // In the role table opmode precedes config, so both records share a mode here. An unknown mode
    // makes the configurations compare equal.
    case M::RoleConfig: {
        const Kind *k = role_config_kind(load<uint8_t>(a, m.aux));
        return k ? compare(*k, load<const void *>(a, m.offset), load<const void *>(b, m.offset))
                 : 0;
    }
    }
    return 0;
}

// Two passes: every comparable member in table order, then the items of deferred lists. Example
// with access_control_settings: if a's sources are {"b"} with 1 target and b's sources are {"a"}
// with 2 targets, the target counts decide (-1) in the first pass, before the source strings are
// ever looked at.
int compare(const Kind &k, const void *a, const void *b) {
    if (!a || !b)
        return order_present(a, b);
    for (size_t i = 0; i < k.count; ++i) {
        const Member &m = k.members[i];
        // kNoCompare members are still copied and cleared; here radius servers that differ only in
        // index compare equal.
        if (m.flags & kNoCompare)
            continue;
        if (int r = compare_member(m, a, b))
            return r;
    }
    for (size_t i = 0; i < k.count; ++i) {
        const Member &m = k.members[i];
        if (!(m.flags & kDeferItems))
            continue;
        if (int r = compare_list_items(m, a, b))
            return r;
    }
    return 0;
}

// ---- clear --------------------------------------------------------------------

void free_string_list(char **list, uint32_t n) {
    // Frees the first n entries, then the array itself. A null list does nothing.
    if (!list)
        return;
    for (uint32_t i = 0; i < n; ++i)
        slab_cbcontext_free(list[i]);
    slab_cbcontext_free(list);
}

// Releases only what the member owns; clear's memset then zeroes every member, the plain numbers
// included.
void clear_member(const Kind &k, const Member &m, void *r) {
    switch (m.kind) {
    case M::Str: slab_cbcontext_free(load<char *>(r, m.offset)); break;
    case M::StrList: free_string_list(load<char **>(r, m.offset), load<uint32_t>(r, m.aux)); break;
    // The server array is one block of flat records, so a single free releases it.
    case M::Servers: slab_cbcontext_free(load<void *>(r, m.offset)); break;
    case M::IdTable:
        radioctl_types_id_table_clear(reinterpret_cast<radioctl_id_table *>(at(r, m.offset)));
        break;
    case M::MacTable:
        radioctl_types_mac_table_clear(reinterpret_cast<radioctl_mac_table *>(at(r, m.offset)));
        break;
    case M::Nested: clear(*m.nested, at(r, m.offset)); break;
    // free_record clears the pointed-to record before freeing its block; a null pointer is
    // skipped.
    case M::NestedPtr: free_record(*m.nested, load<void *>(r, m.offset)); break;
    case M::Rule: {
        // A type with no value kind leaves the value bytes to clear's memset. Type 0 passes
        // silently; any other unknown type is logged.
        uint32_t type = load<uint32_t>(r, m.aux);
        if (const Kind *v = rule_value_kind(type)) {
            clear(*v, at(r, m.offset));
        } else if (type != 0) {
            KLOG(k, "clear", "Invalid update rule type '%d'", static_cast<int>(type));
        }
        break;
    }
    case M::RoleConfig: {
        // Pointer and mode are read now, before clear's memset wipes them.
        uint8_t opmode = load<uint8_t>(r, m.aux);
        void *config = load<void *>(r, m.offset);
        if (const Kind *c = role_config_kind(opmode)) {
            free_record(*c, config);
        } else {
            if (opmode != 0)
                KLOG(k, "clear", "Invalid opmode: '%d'", opmode);
            // The mode no longer tells what the configuration was; its block
            // is still ours and is released.
            slab_cbcontext_free(config);
        }
        break;
    }
    default: break;
    }
}

// Members are released first because they read the pointers, counts and selectors that the memset
// then zeroes. Afterwards the record owns nothing and can be copied into or cleared again. A null
// record is ignored.
void clear(const Kind &k, void *r) {
    if (!r)
        return;
    for (size_t i = 0; i < k.count; ++i)
        clear_member(k, k.members[i], r);
    std::memset(r, 0, k.size);
}

// Releases everything the record owns, then the record's own block; null is ignored.
void free_record(const Kind &k, void *r) {
    if (!r)
        return;
    clear(k, r);
    slab_cbcontext_free(r);
}

// ---- copy ---------------------------------------------------------------------

// n strings in order into a new array; on failure nothing is kept.
int copy_string_list(char *const *src, uint32_t n, char ***dst, uint32_t *dst_n) {
    *dst = nullptr;
    *dst_n = 0;
    // A null source or zero count leaves *dst null and *dst_n 0 and counts as success.
    if (!src || n == 0)
        return 0;
    // The array starts zeroed, so entries skipped below stay null and a partial list can be freed.
    auto **list = static_cast<char **>(slab_dcalloc(n, sizeof(char *), kTag, __LINE__));
    if (!list) {
        log_error(kTag, "radioctl_cfg_string_list_copy", __LINE__, kNoMemory);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // A null source entry stays null in the copy; the copy's count is still n.
        if (!src[i])
            continue;
        list[i] = slab_dstrdup(src[i], kTag, __LINE__);
        if (!list[i]) {
            log_error(kTag, "radioctl_cfg_string_list_copy", __LINE__, kNoMemory);
            // Only entries 0 to i-1 were filled, so exactly those are freed together with the
            // array.
            free_string_list(list, i);
            return -ENOMEM;
        }
    }
    *dst = list;
    *dst_n = n;
    return 0;
}

// Runs on a destination already cleared by copy, so any member it leaves alone stays zero, null or
// empty.
int copy_member(const Kind &k, const Member &m, const void *src, void *dst) {
    switch (m.kind) {
    case M::U8:
    case M::U16:
    case M::U32:
    case M::U64:
    case M::I16:
    case M::I32:
    case M::Bytes:
    case M::Ssid:
    case M::Key:
    // Fixed-size members, texts and keys included, are duplicated bytewise over their full size.
    case M::Text: std::memcpy(at(dst, m.offset), at(src, m.offset), m.size); return 0;
    case M::Name: {
        const char *name = at(src, m.offset);
        // Copies at most size - 1 characters, so a 17-byte field keeps up to 16. The terminating
        // NUL comes from the destination having been zeroed by clear.
        std::memcpy(at(dst, m.offset), name, strnlen(name, m.size - 1u));
        return 0;
    }
    case M::Count: return 0; // written by its list
    case M::Str: {
        const char *s = load<const char *>(src, m.offset);
        if (!s)
            return 0;
        // The duplicate is owned by the destination and released by its Str case in clear.
        char *c = slab_dstrdup(s, kTag, __LINE__);
        if (!c) {
            KLOG(k, "copy", kNoMemory);
            return -ENOMEM;
        }
        store(dst, m.offset, c);
        return 0;
    }
    case M::StrList: {
        char **list;
        uint32_t n;
        int r = copy_string_list(load<char *const *>(src, m.offset), load<uint32_t>(src, m.aux),
                                 &list, &n);
        // Stored even on failure, where copy_string_list left null and 0, so the clear that copy
        // runs afterwards finds a consistent empty list.
        store(dst, m.offset, list);
        store(dst, m.aux, n);
        return r;
    }
    case M::Servers: {
        auto *s = load<const radioctl_cfg_radius_server *>(src, m.offset);
        uint32_t n = load<uint32_t>(src, m.aux);
        // An absent or empty server array leaves the destination's pointer null and its count 0,
        // as clear left them.
        if (!s || n == 0)
            return 0;
        void *c = slab_dcalloc(n, sizeof(radioctl_cfg_radius_server), kTag, __LINE__);
        if (!c) {
            KLOG(k, "copy", kNoMemory);
            return -ENOMEM;
        }
        // The servers hold no pointers to follow, so one memcpy of n records duplicates them all.
        std::memcpy(c, s, sizeof(radioctl_cfg_radius_server) * n);
        store(dst, m.offset, c);
        store(dst, m.aux, n);
        return 0;
    }
    case M::IdTable:
    case M::MacTable: {
        // The table's own copy routine does the work; a nonzero result is logged here and aborts
        // the record copy.
        int r = m.kind == M::IdTable
                    ? radioctl_types_id_table_copy(
                          reinterpret_cast<const radioctl_id_table *>(at(src, m.offset)),
                          reinterpret_cast<radioctl_id_table *>(at(dst, m.offset)))
                    : radioctl_types_mac_table_copy(
                          reinterpret_cast<const radioctl_mac_table *>(at(src, m.offset)),
                          reinterpret_cast<radioctl_mac_table *>(at(dst, m.offset)));
        if (r != 0)
            KLOG(k, "copy", kCopyError);
        return r;
    }
    case M::Nested: {
        int r = copy(*m.nested, at(src, m.offset), at(dst, m.offset));
        if (r != 0)
            KLOG(k, "copy", kCopyError);
        return r;
    }
    case M::NestedPtr: {
        // An absent nested record stays absent in the copy, and this counts as success.
        const void *s = load<const void *>(src, m.offset);
        if (!s)
            return 0;
        void *c = clone(*m.nested, s);
        if (!c) {
            // clone has already logged its own failure; a second no-memory message for this record
            // is written only for members flagged with kLogCloneFailure.
            if (m.flags & kLogCloneFailure)
                KLOG(k, "copy", kNoMemory);
            return -ENOMEM;
        }
        store(dst, m.offset, c);
        return 0;
    }
    case M::Rule: {
        // Any type without a value kind, 0 included, fails the copy with -EINVAL.
        uint32_t type = load<uint32_t>(src, m.aux);
        const Kind *v = rule_value_kind(type);
        if (!v) {
            KLOG(k, "copy", "Invalid update rule type '%d'", static_cast<int>(type));
            return -EINVAL;
        }
        int r = copy(*v, at(src, m.offset), at(dst, m.offset));
        if (r != 0)
            KLOG(k, "copy", kCopyError);
        return r;
    }
    case M::RoleConfig: {
        // An unknown mode fails with -EINVAL. A known mode deep-copies the configuration through
        // clone, using that mode's table.
        uint8_t opmode = load<uint8_t>(src, m.aux);
        const Kind *c = role_config_kind(opmode);
        if (!c) {
            KLOG(k, "copy", "Invalid opmode: '%d'", opmode);
            return -EINVAL;
        }
        const void *s = load<const void *>(src, m.offset);
        void *made = s ? clone(*c, s) : nullptr;
        if (!made) {
            KLOG(k, "copy", kCopyError);
            return -ENOMEM;
        }
        store(dst, m.offset, made);
        return 0;
    }
    }
    return 0;
}

// dst must already be a valid record, zeroed or filled, because clear frees the pointers it finds
// there. On any member failure dst is cleared again, so the caller never gets a half-owned copy.
int copy(const Kind &k, const void *src, void *dst) {
    if (!src) {
        KLOG(k, "copy", kInvalidPointer, "src");
        // clear ignores null, so this is harmless when dst is null too.
        clear(k, dst);
        return -EINVAL;
    }
    if (!dst) {
        KLOG(k, "copy", kInvalidPointer, "dest");
        return -EINVAL;
    }
    if (src == dst)
        return 0; // clearing first would destroy the source
    clear(k, dst);
    for (size_t i = 0; i < k.count; ++i) {
        if (int r = copy_member(k, k.members[i], src, dst)) {
            clear(k, dst);
            return r;
        }
    }
    return 0;
}

void *clone(const Kind &k, const void *src) {
    if (!src) {
        KLOG(k, "clone", kInvalidPointer, k.clone_name);
        return nullptr;
    }
    // The block starts zeroed, so the clear at the start of copy finds nothing to free.
    void *c = slab_dcalloc(1, k.size, kTag, __LINE__);
    if (!c) {
        KLOG(k, "clone", kNoMemory);
        return nullptr;
    }
    if (copy(k, src, c) != 0) {
        KLOG(k, "clone", kCopyError);
        slab_cbcontext_free(c); // the failed copy left it owning nothing
        return nullptr;
    }
    return c;
}

// ---- member tables -------------------------------------------------------------

#define FIELD(k, f, ...)                                                                           \
    Member { M::k, offsetof(R, f), sizeof(R::f), alignof(decltype(R::f)), __VA_ARGS__ }
// A plain member: no aux, no limit, no nested kind, no flags.
#define F(k, f) FIELD(k, f, 0, 0, nullptr, kNone)
#define STR(f, limit) FIELD(Str, f, 0, limit, nullptr, kNone)
#define LIST(f, n, limit, flags)                                                                   \
    FIELD(StrList, f, offsetof(R, n), limit, nullptr, flags), F(Count, n)
#define SERVERS(f, n) FIELD(Servers, f, offsetof(R, n), 0, nullptr, kNone), F(Count, n)
// Refers to the nested kind's table, which must be defined earlier in the file.
#define NEST(f, kind) FIELD(Nested, f, 0, 0, &kind##_def::kind_, kNone)
#define NESTP(f, kind, flags) FIELD(NestedPtr, f, 0, 0, &kind##_def::kind_, flags)
// For Rule and RoleConfig, aux holds the offset of the selector member.
#define SELECT(k, f, selector) FIELD(k, f, offsetof(R, selector), 0, nullptr, kNone)
#define NOCMP(k, f) FIELD(k, f, 0, 0, nullptr, kNoCompare)

// Each kind gets its own namespace holding R, its member table and its Kind. The static_assert
// rejects at compile time any table whose members do not run in order to the end of the record.
#define CFG_KIND_AS(kind, type, clone_name, packed, ...)                                           \
    namespace kind##_def {                                                                         \
        using R = type;                                                                            \
        constexpr Member members[] = {__VA_ARGS__};                                                \
        constexpr Kind kind_{                                                                      \
            "radioctl_cfg_" #kind, clone_name, sizeof(R), alignof(R), packed, members,             \
            std::size(members)};                                                                   \
        static_assert(covers_layout(kind_),                                                        \
                      "member table of " #kind " does not cover its record");                      \
    }
// Names the record radioctl_cfg_<kind> and lays it out naturally aligned, not packed.
#define CFG_KIND(kind, clone_name, ...)                                                            \
    CFG_KIND_AS(kind, radioctl_cfg_##kind, clone_name, false, __VA_ARGS__)

CFG_KIND(feature, "feature", F(U64, features), F(U32, value1), F(U32, value2),
         LIST(strings, string_count, 256, kNone))
CFG_KIND(debug_settings, "dbg_settings", F(U32, trace_state), STR(string, 256))
CFG_KIND(meshd_settings, "meshd_settings", F(U8, value))
CFG_KIND(time_control, "time_control", F(U8, value))
CFG_KIND(repeating, "repeating", F(U8, value))
CFG_KIND(access_control_settings, "acl_settings", F(U8, enabled),
         LIST(sources, source_count, 32, kDeferItems), LIST(targets, target_count, 32, kDeferItems))
CFG_KIND(global_settings, "global_settings", F(U8, value1), F(U8, value2), F(U8, value3),
         F(U8, value4), F(U8, value5), F(U32, value6), F(U8, value7),
         NEST(debug_settings, debug_settings), NEST(meshd_settings, meshd_settings),
         NEST(time_control, time_control), NEST(repeating, repeating),
         NEST(access_control, access_control_settings))
CFG_KIND(auto_update_role_opmode, "auto_update_role", F(U8, opmode))
CFG_KIND(auto_update_feature, "auto_update_feature", F(U64, features))
CFG_KIND(auto_update_rule, "update_rule", F(U8, value), F(U32, type), SELECT(Rule, rule, type))
CFG_KIND(hw, "hw", F(I32, value1), F(U8, value2), F(U8, value3), F(I32, value4))
CFG_KIND(radio, "radio", F(I32, id), F(Name, ifname), F(U8, value), F(I32, hw_id),
         F(I32, mac_addr_index), F(U8, band), F(U8, sub_band), F(U8, auto_channel),
         F(U32, frequency))
CFG_KIND(radio_dynamic, "radio_dynamic", F(I32, value1), F(U8, value2), F(U8, value3))
CFG_KIND(wlan_wps, "wps", F(U8, value), F(Bytes, uuid))
CFG_KIND_AS(radius_server, radioctl_cfg_radius_server, "radius_server", true, NOCMP(U32, index),
            F(Bytes, ip), F(U16, port), F(Bytes, secret))
CFG_KIND(wlan_security, "security", F(U8, security_mode), F(U8, pmf_mode), F(Key, key),
         NEST(wps, wlan_wps), SERVERS(auth_servers, auth_server_count),
         SERVERS(acct_servers, acct_server_count))
CFG_KIND(role_access_control, "role_access_control", F(U8, mac_filter_enabled), F(U8, filter_type),
         F(MacTable, macs), F(U8, limits_enabled), F(U32, max_clients), F(I16, min_client_rssi))
CFG_KIND(role_ap_time_control, "ap_time_control", F(U8, timeout_enabled), F(U32, timeout_minutes),
         F(U8, value))
CFG_KIND(wlan_hs20_extended, "hs20_cfg", F(U8, value1), F(Bytes, hessid), F(Text, home_realm),
         F(U8, value2), F(Text, operator_friendly_name), F(Text, wan_metrics),
         F(Text, connection_capability), F(U8, venue_type), F(U8, venue_group),
         F(U8, access_network_type), F(U8, value3), F(U8, value4), F(U8, value5), F(U8, value6),
         F(Text, venue_name), F(Text, network_authentication_type), F(Text, roaming_consortium),
         F(Text, roaming_consortium_list), F(U8, ipaddr_type_availability), F(Text, nai_realm_list),
         F(Text, cellular_network_list), F(Text, domain_name_list))
CFG_KIND(role_config_ap, "config_ap", F(Ssid, ssid), F(U8, value), F(U64, features),
         F(U32, acs_control), NEST(access_control, role_access_control),
         NEST(time_control, role_ap_time_control))
// The guest configuration is the AP configuration under its own name.
namespace role_config_guest_def {
// Reuses the AP member offsets for the guest record. No covers_layout check runs here, while
// sizeof of the guest record sets what clone allocates and clear wipes.
constexpr Kind kind_{
    "radioctl_cfg_role_config_guest",        "config_guest", sizeof(radioctl_cfg_role_config_guest),
    alignof(radioctl_cfg_role_config_guest), false,          role_config_ap_def::members,
    std::size(role_config_ap_def::members)};
}
// A failed clone of hs20 is also logged as no memory under the hotspot kind.
CFG_KIND(role_config_hotspot, "config_hotspot", NEST(ap, role_config_ap),
         NESTP(hs20, wlan_hs20_extended, kLogCloneFailure))
CFG_KIND(role_config_sta_uplink, "config_sta_uplink", F(Ssid, ssid), F(Bytes, bssid))
CFG_KIND(role_config_sta, "config_sta", F(U8, value), F(U8, uplink_configured),
         NEST(uplink, role_config_sta_uplink), F(U64, features))
CFG_KIND(role_config_mld_ap, "config_mld_ap", F(Ssid, ssid), F(IdTable, affiliated_roles))
CFG_KIND(role_config_mld_sta, "config_mld_sta", F(IdTable, roles))
CFG_KIND(role, "role", F(I32, role_id), F(I32, radio_id), F(U8, value), F(I32, mac_addr_index),
         F(Name, ifname), F(U8, opmode), F(U8, power_level), F(U32, wlan_mode),
         F(U16, channel_width), NEST(security, wlan_security), SELECT(RoleConfig, config, opmode))
CFG_KIND(owe_transition, "owe_transition", F(I32, value1), F(I32, value2), F(U8, value3),
         F(Ssid, ssid), F(Bytes, bssid))
CFG_KIND(role_dynamic, "role_dynamic", F(I32, value1), F(U8, value2), F(Bytes, mac), F(U16, value3),
         F(U8, value4), F(I32, value5), F(I32, value6), F(Bytes, bytes),
         NESTP(owe_transition, owe_transition, kNone), F(IdTable, ids), F(I32, value7),
         F(U32, value8))

const Kind &radius_kind() { return radius_server_def::kind_; }

// Only these two rule types have a value kind; every other type gets null.
const Kind *rule_value_kind(uint32_t type) {
    switch (type) {
    case RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE: return &auto_update_role_opmode_def::kind_;
    case RADIOCTL_AUTO_UPDATE_RULE_FEATURE: return &auto_update_feature_def::kind_;
    default: return nullptr;
    }
}

// Several modes share one configuration kind. A null result makes compare treat configurations as
// equal, makes clear free the block without clearing it, and makes copy fail with -EINVAL.
const Kind *role_config_kind(uint8_t opmode) {
    switch (opmode) {
    case RADIOCTL_ROLE_OPMODE_AP_HOME:
    case RADIOCTL_ROLE_OPMODE_AP_HOME_OWE: return &role_config_ap_def::kind_;
    case RADIOCTL_ROLE_OPMODE_AP_GUEST:
    case RADIOCTL_ROLE_OPMODE_AP_GUEST_OWE: return &role_config_guest_def::kind_;
    case RADIOCTL_ROLE_OPMODE_ATACLIENT:
    case RADIOCTL_ROLE_OPMODE_REPEATER: return &role_config_sta_def::kind_;
    case RADIOCTL_ROLE_OPMODE_AP_HOTSPOT:
    case RADIOCTL_ROLE_OPMODE_AP_HOTSPOT_OWE: return &role_config_hotspot_def::kind_;
    case RADIOCTL_ROLE_OPMODE_AP_HOME_MLD:
    case RADIOCTL_ROLE_OPMODE_AP_GUEST_MLD: return &role_config_mld_ap_def::kind_;
    case RADIOCTL_ROLE_OPMODE_REPEATER_MLD: return &role_config_mld_sta_def::kind_;
    default: return nullptr;
    }
}

} // namespace
} // namespace radioctl::cfg

// ---- exported operations ------------------------------------------------------------

// clang-format off
#define RADIOCTL_CFG_KINDS(X) \
    X(feature) \
    X(debug_settings) \
    X(meshd_settings) \
    X(time_control) \
    X(repeating) \
    X(access_control_settings) \
    X(global_settings) \
    X(auto_update_role_opmode) \
    X(auto_update_feature) \
    X(auto_update_rule) \
    X(hw) \
    X(radio) \
    X(radio_dynamic) \
    X(wlan_wps) \
    X(radius_server) \
    X(wlan_security) \
    X(role_access_control) \
    X(role_ap_time_control) \
    X(wlan_hs20_extended) \
    X(role_config_ap) \
    X(role_config_guest) \
    X(role_config_hotspot) \
    X(role_config_sta_uplink) \
    X(role_config_sta) \
    X(role_config_mld_ap) \
    X(role_config_mld_sta) \
    X(role) \
    X(owe_transition) \
    X(role_dynamic)
// clang-format on

#define RADIOCTL_CFG_EXPORT(kind)                                                                  \
    int radioctl_cfg_##kind##_compare(const radioctl_cfg_##kind *a,                                \
                                      const radioctl_cfg_##kind *b) {                              \
        return radioctl::cfg::compare(radioctl::cfg::kind##_def::kind_, a, b);                     \
    }                                                                                              \
    radioctl_cfg_##kind *radioctl_cfg_##kind##_clear(radioctl_cfg_##kind *r) {                     \
        radioctl::cfg::clear(radioctl::cfg::kind##_def::kind_, r);                                 \
        return r;                                                                                  \
    }                                                                                              \
    int radioctl_cfg_##kind##_copy(const radioctl_cfg_##kind *src, radioctl_cfg_##kind *dst) {     \
        return radioctl::cfg::copy(radioctl::cfg::kind##_def::kind_, src, dst);                    \
    }                                                                                              \
    void radioctl_cfg_##kind##_free(radioctl_cfg_##kind *r) {                                      \
        radioctl::cfg::free_record(radioctl::cfg::kind##_def::kind_, r);                           \
    }                                                                                              \
    radioctl_cfg_##kind *radioctl_cfg_##kind##_clone(const radioctl_cfg_##kind *src) {             \
        return static_cast<radioctl_cfg_##kind *>(                                                 \
            radioctl::cfg::clone(radioctl::cfg::kind##_def::kind_, src));                          \
    }

extern "C" {

// Expands to five C functions per listed kind: compare, clear (which returns its argument), copy,
// free and clone.
RADIOCTL_CFG_KINDS(RADIOCTL_CFG_EXPORT)

int radioctl_cfg_auto_update_rule_map_key_compare(const radioctl_cfg_auto_update_rule *a,
                                                  const radioctl_cfg_auto_update_rule *b) {
    using namespace radioctl::cfg;
    // Key order is presence, then type, then the rule value read through the type's kind; the
    // value member plays no part in it.
    if (!a || !b)
        return order_present(a, b);
    if (int r = order(a->type, b->type))
        return r;
    const Kind *k = rule_value_kind(a->type);
    // A type with no value kind makes two rules of that type equal keys.
    return k ? compare(*k, &a->rule, &b->rule) : 0;
}

} // extern "C"
