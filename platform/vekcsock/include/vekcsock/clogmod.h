/* Error log modules.
 *
 * A module is a named log channel; lines go to standard error (see ctrlerrmsg)
 * and into an in-memory buffer that tests read (vekcsock_test.h). */
#ifndef VEKCSOCK_CLOGMOD_H
#define VEKCSOCK_CLOGMOD_H

#include <stdarg.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

struct clogmod;

/* The module of that name, created on first use; the same handle for the same
 * name. context must be 0 (there is one set of modules); line is the caller's source
 * line, kept for the module's first registration. 0 for a NULL or empty name
 * or a nonzero context. Handles live until the process ends. */
VEKCSOCK_API struct clogmod *clogmod_get_or_alloc_main(void *context, const char *module, int line);

/* One error line: "[<program>: ]<module>: ERR <tag>:<function>:<line>: <text>\n" (tag and
 * function left out when NULL). A NULL module logs under "unknown". */
VEKCSOCK_API void clogmod__verr(struct clogmod *mod, const char *tag, const char *function,
                                int line, const char *format, va_list args) VEKCSOCK_PRINTF(5, 0);

/* A line that reports a programming fault: "BUG: <text>\n". */
VEKCSOCK_API void bugmsg(const char *format, ...) VEKCSOCK_PRINTF(1, 2);

VEKCSOCK_END_DECLS

#endif
