// Records described by a schema: defaults, release, deep copy and comparison.
#include <vekcsock/clogmod.h>
#include <vekcsock/config.h>
#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config_internal.h"

namespace vekcsock::config {

// Zeroes the whole capacity, not only the size, since text from earlier contents may remain beyond
// it.
void wipe(Text &s) {
    explicit_bzero(s.data(), s.capacity());
    s.clear();
}

// Zeroes the used size; clear keeps the memory allocated.
void wipe(std::vector<char> &v) {
    if (!v.empty())
        explicit_bzero(v.data(), v.size());
    v.clear();
}

namespace {

// Secret texts are zeroed before the memory is freed.
void free_text(char *text, Kind k) {
    if (text && k == Kind::Secret)
        explicit_bzero(text, std::strlen(text));
    slab_cbcontext_free(text);
}

// Releases what a record owns, but not the record.
bool free_contents(const Schema *s, const config_structdef *def, void *rec) {
    bool ok = true;
    for (const config_memberdef &m : members(def)) {
        Kind k = kind_of(&m);
        if (is_text(k)) {
            free_text(get_text(rec, &m), k);
            set_ptr(field(rec, &m), nullptr);
        } else if (k == Kind::List) {
            ok = clear_list(s, &m, rec) && ok;
        }
    }
    return ok;
}

} // namespace

// Returns a zeroed record, at least one byte, with member defaults. Signed numbers are read as
// int32 and sign-extended, so a default of -1 becomes all ones in 64 bits; other numbers are read
// as uint32.
void *alloc_record(const config_structdef *def) {
    void *rec = slab_dcalloc(1, def->size ? def->size : 1, kTag, __LINE__);
    if (!rec)
        return nullptr;
    forget_times(def, rec); // of a block released without the engine
    for (const config_memberdef &m : members(def)) {
        Kind k = kind_of(&m);
        if (!m.defval || !is_value(k))
            continue;
        if (is_text(k)) {
            char *copy = slab_dstrdup(static_cast<const char *>(m.defval), kTag, __LINE__);
            if (!copy) {
                // No list is set yet, so freeing without a schema releases only the texts copied
                // so far.
                free_contents(nullptr, def, rec);
                slab_cbcontext_free(rec);
                return nullptr;
            }
            set_ptr(field(rec, &m), copy);
        } else if (is_signed(k)) {
            int32_t v;
            std::memcpy(&v, m.defval, sizeof v);
            store_bits(rec, &m, static_cast<uint64_t>(static_cast<int64_t>(v)));
        } else {
            uint32_t v;
            std::memcpy(&v, m.defval, sizeof v);
            store_bits(rec, &m, v);
        }
    }
    return rec;
}

// Without a known element record, the list is kept and false returned.
bool clear_list(const Schema *s, const config_memberdef *m, void *rec) {
    void *head = get_list(rec, m);
    if (!head)
        return true;
    const config_structdef *sub = s ? s->sub(m) : nullptr;
    if (!sub) {
        bugmsg("config: the element record %s of member %s is in no schema known; its list stays",
               m->subname ? m->subname : "?", m->name);
        return false;
    }
    if (!free_chain(s, sub, head))
        return false;
    set_ptr(field(rec, m), nullptr);
    return true;
}

// The next pointer is read before the element is freed; the walk continues past failures and
// reports whether all succeeded.
bool free_chain(const Schema *s, const config_structdef *def, void *head) {
    bool ok = true;
    while (head) {
        void *next = next_of(def, head);
        ok = free_record(s, def, head) && ok;
        head = next;
    }
    return ok;
}

// The record itself is freed only when all its contents were.
bool free_record(const Schema *s, const config_structdef *def, void *rec) {
    if (!rec)
        return true;
    bool ok = free_contents(s, def, rec);
    if (ok) {
        forget_times(def, rec);
        slab_cbcontext_free(rec);
    }
    return ok;
}

// Copies plain values with memcpy, then nulls owned pointers and the element link, so the copy
// shares nothing with rec and is not chained to rec's successor. Texts and lists are then copied
// one by one, keeping list order.
void *clone_record(const Schema &s, const config_structdef *def, const void *rec) {
    void *copy = slab_dmalloc(def->size ? def->size : 1, kTag, __LINE__);
    if (!copy)
        return nullptr;
    std::memcpy(copy, rec, def->size);
    // Owned parts start empty, so a failure half-way releases only copies.
    for (const config_memberdef &m : members(def))
        if (is_text(kind_of(&m)) || kind_of(&m) == Kind::List)
            set_ptr(field(copy, &m), nullptr);
    if (def->kind == CONFIG_KIND_ELEMENT)
        set_ptr(field(copy, def->link), nullptr);
    try {
        // copy_times may throw bad_alloc; the copy then owns nothing yet, so it is freed directly.
        copy_times(def, rec, copy);
    } catch (const std::bad_alloc &) {
        forget_times(def, copy);
        slab_cbcontext_free(copy);
        return nullptr;
    }
    for (const config_memberdef &m : members(def)) {
        Kind k = kind_of(&m);
        if (is_text(k)) {
            const char *text = get_text(rec, &m);
            if (text) {
                char *t = slab_dstrdup(text, kTag, __LINE__);
                if (!t) {
                    // Owned pointers not yet copied are null, so this frees only the copies made
                    // so far.
                    free_record(&s, def, copy);
                    return nullptr;
                }
                set_ptr(field(copy, &m), t);
            }
        } else if (k == Kind::List) {
            const config_structdef *sub = s.sub(&m);
            void *tail = nullptr;
            for (const void *e = get_list(rec, &m); e; e = next_of(sub, e)) {
                void *c = clone_record(s, sub, e);
                if (!c) {
                    free_record(&s, def, copy);
                    return nullptr;
                }
                if (tail)
                    set_ptr(field(tail, sub->link), c);
                else
                    set_ptr(field(copy, &m), c);
                tail = c;
            }
        }
    }
    return copy;
}

// Link and Unknown members always compare equal. Booleans compare by truth, so 1 and 2 are equal.
// Lists are equal when they have the same length and equal elements in order; without a known
// element record, only the same pointer counts as equal.
bool member_equal(const Schema *s, const config_memberdef *m, const void *a, const void *b) {
    Kind k = kind_of(m);
    switch (k) {
    case Kind::Link:
    case Kind::Unknown: return true;
    case Kind::Text:
    case Kind::Secret: return strcmp_safe(get_text(a, m), get_text(b, m)) == 0;
    case Kind::Bool: return (load_bits(a, m) != 0) == (load_bits(b, m) != 0);
    case Kind::Time: return time_value(a, m) == time_value(b, m);
    case Kind::List: {
        const void *x = get_list(a, m);
        const void *y = get_list(b, m);
        if (!x || !y)
            return x == y;
        const config_structdef *sub = s ? s->sub(m) : nullptr;
        if (!sub)
            return x == y;
        for (; x && y; x = next_of(sub, x), y = next_of(sub, y))
            if (!record_equal(s, sub, x, y))
                return false;
        return x == nullptr && y == nullptr;
    }
    default: return load_bits(a, m) == load_bits(b, m);
    }
}

bool record_equal(const Schema *s, const config_structdef *def, const void *a, const void *b) {
    for (const config_memberdef &m : members(def))
        if (!member_equal(s, &m, a, b))
            return false;
    return true;
}

// Only root-record slots are freed and nulled.
void free_root(const Schema &s, void *root) {
    for (const config_structdef *d = s.begin; d != s.end; ++d) {
        if (d->kind != CONFIG_KIND_ROOT)
            continue;
        free_record(&s, d, slot(root, d));
        set_slot(root, d, nullptr);
    }
}

} // namespace vekcsock::config

using namespace vekcsock::config;

extern "C" {

void *config_allocstruct(const config_structdef *def) {
    if (!valid_record(def))
        return nullptr;
    return alloc_record(def);
}

// For an element record, arg is the address of a list head: the whole chain is freed and the head
// set to null. For other records, arg is the record itself.
int config_freestruct(const config_structdef *def, void *arg) {
    if (!def || !valid_record(def))
        return -1;
    if (!arg)
        return 0;
    const Schema *s = schema_of(def);
    if (def->kind == CONFIG_KIND_ELEMENT) {
        void *head = get_ptr(arg);
        if (!free_chain(s, def, head))
            return -1;
        set_ptr(arg, nullptr);
        return 0;
    }
    return free_record(s, def, arg) ? 0 : -1;
}

// A null argument gives 0, as if unequal.
int config_memberequal(const config_memberdef *m, const void *a, const void *b) {
    if (!m || !a || !b)
        return 0;
    return member_equal(schema_of_member(m), m, a, b) ? 1 : 0;
}

int config_varfree(const config_structdef *schema, void *root) {
    const Schema *s = learn(schema);
    if (!s || !root)
        return -1;
    free_root(*s, root);
    forget_loads(root);
    return 0;
}

// Each root slot gets a record with defaults; if an allocation fails, everything made is freed and
// CONFIG_NOMEM returned.
int config_varinit(const config_structdef *schema, void *root) {
    const Schema *s = learn(schema);
    if (!s || !root)
        return -1;
    free_root(*s, root);
    forget_loads(root); // a root made anew was loaded from nothing
    for (const config_structdef *d = s->begin; d != s->end; ++d) {
        if (d->kind != CONFIG_KIND_ROOT)
            continue;
        void *rec = alloc_record(d);
        if (!rec) {
            free_root(*s, root);
            return CONFIG_NOMEM;
        }
        set_slot(root, d, rec);
    }
    return 0;
}

} // extern "C"
