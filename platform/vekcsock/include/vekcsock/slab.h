/* Allocator that records a source tag and line with every block.
 *
 * Every block keeps the tag and line of the call that made it (a realloc moves
 * them to the new call), so debug_free_handles() and the test hooks can tell who
 * still holds memory. All calls are thread-safe. */
#ifndef VEKCSOCK_SLAB_H
#define VEKCSOCK_SLAB_H

#include <stddef.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

/* size bytes (uninitialised) or NULL. A size of 0 gives a unique minimal block. */
VEKCSOCK_API void *slab_dmalloc(size_t size, const char *tag, int line);
/* n * size zeroed bytes or NULL (also when n * size overflows). */
VEKCSOCK_API void *slab_dcalloc(size_t n, size_t size, const char *tag, int line);
/* Resizes a block of this allocator; NULL ptr allocates. On failure NULL is
 * returned and the old block is left as it was. */
VEKCSOCK_API void *slab_drealloc(void *ptr, size_t size, const char *tag, int line);
/* Copies of a text (NULL for a NULL text); strndup copies at most n bytes. */
VEKCSOCK_API char *slab_dstrdup(const char *s, const char *tag, int line);
VEKCSOCK_API char *slab_dstrndup(const char *s, size_t n, const char *tag, int line);
/* Releases a block of this allocator; NULL is accepted. A pointer that is not a
 * live block (double release, foreign memory) is reported and left alone. */
VEKCSOCK_API void slab_cbcontext_free(void *ptr);

/* Writes one error-log line per source tag and line that still holds blocks
 * ("slab: <n> bytes in <m> blocks still allocated by <tag>:<line>") and
 * returns the number of those blocks; programs call it just before they end.
 * Blocks made before the program named itself (setpgmname), by the
 * constructors of the libraries it links, live as long as those libraries and
 * are left out. */
VEKCSOCK_API int debug_free_handles(void);

VEKCSOCK_END_DECLS

#endif
