/* Shared ring buffers: named text logs in shared memory that several processes
 * append to; the oldest messages make room for new ones. Each message is kept
 * as one line (a line end is added when it has none). */
#ifndef VEKCSOCK_SHRINGBUF_H
#define VEKCSOCK_SHRINGBUF_H

#include <stdarg.h>
#include <stddef.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

struct shringbuf;

/* Opens the ring buffer of that name, creating it with size bytes of room when
 * it does not exist yet (an existing one keeps its size). The name is letters,
 * digits, '_', '-' and '.' (not first). A handle, or 0 on failure. */
VEKCSOCK_API struct shringbuf *shringbuf_init(const char *name, size_t size);
/* Appends one formatted message. 0, or a negative errno value. */
VEKCSOCK_API int vshringbuf_add(struct shringbuf *rb, const char *format, va_list args)
    VEKCSOCK_PRINTF(2, 0);
/* Closes the handle; the buffer and its content stay for other processes. */
VEKCSOCK_API void shringbuf_deinit(struct shringbuf *rb);

VEKCSOCK_END_DECLS

#endif
