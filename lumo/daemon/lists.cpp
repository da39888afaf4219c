// List helpers shared by lumod and its plug-ins.
#include <lumo/plugin.h>

#include <cstdlib>

namespace {
// Every element handed to these helpers must begin with its LumoListNode, as the client records do
// with their links field; the cast relies on that layout.
LumoListNode *node_of(void *p) { return static_cast<LumoListNode *>(p); }
} // namespace

extern "C" {

// An empty list is the two sentinels linked to each other. The head's prev and the tail's next
// stay NULL for the list's whole life, and the walkers use those NULLs to find the ends.
void init_list(LumoListHead *list) {
    list->head.next = &list->tail;
    list->head.prev = nullptr;
    list->tail.next = nullptr;
    list->tail.prev = &list->head;
}

void list_add_head(LumoListHead *list, void *p) {
    LumoListNode *n = node_of(p);
    LumoListNode *first = list->head.next;
    n->prev = &list->head;
    n->next = first;
    first->prev = n;
    list->head.next = n;
}

void list_add_tail(LumoListHead *list, void *p) {
    LumoListNode *n = node_of(p);
    LumoListNode *last = list->tail.prev;
    n->next = &list->tail;
    n->prev = last;
    last->next = n;
    list->tail.prev = n;
}

void list_remove_element(void *p) {
    LumoListNode *n = node_of(p);
    // Both links are NULL after a removal, so removing a node that is already off its list changes
    // nothing.
    if (n->next)
        n->next->prev = n->prev;
    if (n->prev)
        n->prev->next = n->next;
    n->next = nullptr;
    n->prev = nullptr;
}

// Each element goes to free(), so the elements must have come from malloc. The list is empty and
// usable again afterwards.
void list_remove_and_free_all(LumoListHead *list) {
    LumoListNode *n = list->head.next;
    while (n && n != &list->tail) {
        LumoListNode *next = n->next;
        std::free(n);
        n = next;
    }
    init_list(list);
}

// The sentinels are told apart by their NULL word: the tail's next, the head's prev.
void *list_next_element(void *p) {
    LumoListNode *next = node_of(p)->next;
    // For the last element, next is the tail sentinel, whose next is NULL, so the walk ends with
    // NULL rather than yielding the sentinel.
    return (next && next->next) ? next : nullptr;
}

void *list_prev_element(void *p) {
    LumoListNode *prev = node_of(p)->prev;
    return (prev && prev->prev) ? prev : nullptr;
}

void *list_first_element(LumoListHead *list) {
    // Without this check, an empty list would hand back the tail sentinel as if it were an
    // element.
    return list_empty(list) ? nullptr : list->head.next;
}

void *list_last_element(LumoListHead *list) { return list_empty(list) ? nullptr : list->tail.prev; }

int list_empty(LumoListHead *list) { return list->head.next == &list->tail; }

} // extern "C"
