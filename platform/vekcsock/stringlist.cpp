// Lists of texts.
#include <vekcsock/stringlist.h>
#include <vekcsock/slab.h>

#include <cstring>

namespace {

// Every block of this file is entered under this one tag, so slab_test_live_count("stringlist")
// counts node records and their texts together.
constexpr const char *kTag = "stringlist";

// Copies at most len bytes of s, stopping earlier at a NUL, into a text of its own. If that copy
// fails the node block is released again, so a null return leaves nothing entered with the
// allocator.
stringlist *make_node(const char *s, size_t len) {
    auto *node = static_cast<stringlist *>(slab_dmalloc(sizeof(stringlist), kTag, __LINE__));
    if (!node)
        return nullptr;
    node->next = nullptr;
    node->s = slab_dstrndup(s, len, kTag, __LINE__);
    if (!node->s) {
        slab_cbcontext_free(node);
        return nullptr;
    }
    return node;
}

} // namespace

extern "C" {

stringlist *stringlist_split(const char *text, const char *separators) {
    if (!text)
        return nullptr;
    if (!separators || !*separators)
        separators = " \t";
    stringlist *head = nullptr;
    stringlist **tail = &head;
    const char *p = text;
    while (*p) {
        // Separators are skipped, then the word is measured; a zero length means only separators
        // were left. With separators "," the text ",a,,b," gives "a" then "b".
        p += std::strspn(p, separators);
        size_t len = std::strcspn(p, separators);
        if (!len)
            break;
        stringlist *node = make_node(p, len);
        if (!node) {
            // The words made so far are freed, so the caller owns nothing; an empty or
            // all-separator text also returns null.
            stringlist_free(&head);
            return nullptr;
        }
        *tail = node;
        tail = &node->next;
        p += len;
    }
    return head;
}

int stringlist_prepend_string(stringlist **list, const char *s) {
    if (!list || !s)
        return -1;
    stringlist *node = make_node(s, std::strlen(s));
    if (!node)
        return -1;
    node->next = *list;
    *list = node;
    return 0;
}

int stringlist_append_string(stringlist **list, const char *s) {
    if (!list || !s)
        return -1;
    stringlist *node = make_node(s, std::strlen(s));
    if (!node)
        return -1;
    stringlist **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return 0;
}

void stringlist_free(stringlist **list) {
    if (!list)
        return;
    stringlist *node = *list;
    while (node) {
        stringlist *next = node->next;
        // The text goes before its node, since node->s is read from the node itself.
        slab_cbcontext_free(node->s);
        slab_cbcontext_free(node);
        node = next;
    }
    *list = nullptr;
}

} // extern "C"
