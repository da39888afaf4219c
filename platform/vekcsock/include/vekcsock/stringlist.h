/* Lists of texts. A list is a pointer to its first element, NULL when empty;
 * every element and text comes from the slab allocator. */
#ifndef VEKCSOCK_STRINGLIST_H
#define VEKCSOCK_STRINGLIST_H

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

typedef struct stringlist {
    struct stringlist *next;
    char *s;
} stringlist;

/* The words of text, split at runs of any of the separator characters (blank
 * and tab for a NULL or empty set); empty words are not kept. NULL for a text
 * without words, a NULL text, or when memory runs out (nothing left allocated). */
VEKCSOCK_API stringlist *stringlist_split(const char *text, const char *separators);
/* Put a copy of s at the front / at the end of *list. 0, or -1 for NULL
 * arguments or when memory runs out (the list is unchanged). */
VEKCSOCK_API int stringlist_prepend_string(stringlist **list, const char *s);
VEKCSOCK_API int stringlist_append_string(stringlist **list, const char *s);
/* Releases every element; *list becomes NULL. */
VEKCSOCK_API void stringlist_free(stringlist **list);

VEKCSOCK_END_DECLS

#endif
