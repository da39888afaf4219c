// Selector parsing and lookup.
#include "selector.h"

#include <vekcsock/slab.h>

#include <cstring>

namespace portconfctl {

namespace {

// Turns a selector line into a linked list of Element nodes (a name, an optional bracketed key and
// whether a dot follows), allocated from the slab allocator and released by free. lookup walks
// that list. The first element names a root record, which is read from root at its rootslot. Each
// later element names a member of the current record. A plain member goes to the Output callback.
// A list member moves the walk to the list's first element or, with a key, to the element that
// find_keyed finds. The configuration is only read.
constexpr const char *kTag = "portconfctl";

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The pointer is read through memcpy, so rec + offset need not be aligned for a pointer.
void *pointer_at(const void *rec, uintptr_t offset) {
    void *p;
    std::memcpy(&p, static_cast<const char *>(rec) + offset, sizeof p);
    return p;
}

void free_record(const config_structdef *def, void *rec) {
    if (def->kind == CONFIG_KIND_ROOT)
        config_freestruct(def, rec);
    else
        config_freestruct(def, &rec);
}

// The element of the list at head whose key member equals key, through out:
// 0, 1 when there is none, or the lookup's negative result.
int find_keyed(const config_structdef *sub, void *head, const char *key, void **out) {
    const config_memberdef *km = sub->key;
    if (!km)
        return -5;
    if (!find_type(km->type))
        return -6;
    // The key text is parsed with the key member's own type into a scratch record, so the
    // comparison follows that type: with a numeric key, "0x7" matches an id of 7.
    void *want = config_allocstruct(sub);
    parsefile *pf = want ? open_parsemem(key, std::strlen(key)) : nullptr;
    int rc = pf ? config_parse_type(pf, km, want) : -1;
    close_parsefile(pf);
    // An allocation failure and a key that does not parse (an empty key included) both give -7.
    if (rc != 0) {
        if (want)
            free_record(sub, want);
        return -7;
    }
    int found = 1;
    for (void *e = head; e; e = pointer_at(e, sub->link->offset)) {
        if (config_memberequal(km, want, e)) {
            *out = e;
            found = 0;
            break;
        }
    }
    free_record(sub, want);
    return found;
}

} // namespace

void free(Element *list) {
    while (list) {
        Element *next = list->next;
        slab_cbcontext_free(list->name);
        slab_cbcontext_free(list->key);
        slab_cbcontext_free(list);
        list = next;
    }
}

int parse(std::string_view line, Element **out) {
    *out = nullptr;
    Element *head = nullptr;
    // Each node is linked in before its strings are allocated, so fail also frees an element that
    // is only partly built.
    Element **tail = &head;
    auto fail = [&](int code) {
        free(head);
        return code;
    };
    size_t i = 0;
    while (i < line.size()) {
        size_t start = i;
        while (i < line.size() && name_char(line[i]))
            ++i;
        // An empty name makes a leading ".", "..", a stray "]" or a line starting with "[" a
        // syntax error.
        if (i == start)
            return fail(kSyntaxBadChar);
        auto *e = static_cast<Element *>(slab_dcalloc(1, sizeof(Element), kTag, __LINE__));
        if (!e)
            return fail(kSyntaxNoMemory);
        *tail = e;
        tail = &e->next;
        e->name = slab_dstrndup(line.data() + start, i - start, kTag, __LINE__);
        if (!e->name)
            return fail(kSyntaxNoMemory);
        // The key is everything up to the first "]", spaces and "[" included. For example,
        // "a[[x]].b" keeps "[x" and then fails on the second "]".
        if (i < line.size() && line[i] == '[') {
            size_t close = line.find(']', i + 1);
            if (close == std::string_view::npos)
                return fail(kSyntaxOpenBracket);
            e->key = slab_dstrndup(line.data() + i + 1, close - i - 1, kTag, __LINE__);
            if (!e->key)
                return fail(kSyntaxNoMemory);
            i = close + 1;
        }
        if (i == line.size())
            break;
        if (line[i] != '.')
            return fail(kSyntaxBadChar);
        // A trailing dot still parses: "a." gives one element with dot set, for which lookup later
        // answers -8.
        e->dot = true;
        ++i;
    }
    *out = head;
    return 0;
}

int lookup(const Element *el, const config_structdef *schema, void *root, Output out,
           void *context) {
    if (!el)
        return -8;
    const config_structdef *def = find_struct(schema, el->name);
    if (!def || def->kind != CONFIG_KIND_ROOT)
        return -1;
    if (el->key)
        return -3;
    // A missing root record answers 1 before any member name is checked.
    void *rec = pointer_at(root, def->rootslot);
    if (!rec)
        return 1;
    for (el = el->next; el; el = el->next) {
        const config_memberdef *m = find_member(def, el->name);
        if (!m)
            return -2;
        bool list = m->type == CONFIG_TYPE_LIST;
        // Without a key or a dot the element is the last one, and only a member that is neither a
        // list nor a link can be handed out.
        if (!el->key && !el->dot) {
            if (list || m->type == CONFIG_TYPE_LINK)
                return -8;
            out(context, m, def, rec);
            return 0;
        }
        if (!list)
            return -3;
        const config_structdef *sub = find_struct(schema, m->subname);
        if (!sub)
            return -3;
        if (el->key && !(m->storage & CONFIG_STORE_POINTER))
            return -4;
        void *head = pointer_at(rec, m->offset);
        if (el->key) {
            if (int rc = find_keyed(sub, head, el->key, &rec))
                return rc;
        } else {
            if (!head)
                return 1;
            rec = head;
        }
        def = sub;
    }
    // Reached when the selector ends on a list step, as in "top.items[9]".
    return -8;
}

} // namespace portconfctl
