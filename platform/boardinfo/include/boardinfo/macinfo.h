/* libboardinfo (stand-in): the device's MAC addresses by name. */
#ifndef BOARDINFO_MACINFO_H
#define BOARDINFO_MACINFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARDINFO_API __attribute__((visibility("default")))

/* The address of name: stores at most size of its bytes into addr and
 * returns the address's full length (which may exceed size), or a negative
 * errno value (-ENOENT for an unknown name). */
BOARDINFO_API int macinfo_addr_get(const char *name, uint8_t *addr, size_t size);

/* The text form of len address bytes ("00:1A:2B:..."), 3 x len bytes with its
 * terminating NUL: 0, or a negative errno value (-ENOSPC when size is smaller). */
BOARDINFO_API int macinfo_addr_to_str(const uint8_t *addr, size_t len, char *text, size_t size);

/* Walks the names of all addresses. _next gives the next name (valid until
 * the following call) or NULL at the end; after NULL, _is_error tells whether
 * the walk ended by an error rather than after the last name. */
struct macinfo_addr_name_iter;
BOARDINFO_API struct macinfo_addr_name_iter *macinfo_addr_name_iter_create(void);
BOARDINFO_API const char *macinfo_addr_name_iter_next(struct macinfo_addr_name_iter *iter);
BOARDINFO_API int macinfo_addr_name_iter_is_error(const struct macinfo_addr_name_iter *iter);
BOARDINFO_API void macinfo_addr_name_iter_destroy(struct macinfo_addr_name_iter *iter);

#ifdef __cplusplus
}
#endif

#endif
