#ifndef RADIODCOMMON_FD_MGR_H
#define RADIODCOMMON_FD_MGR_H

#include "export.h"

RDC_BEGIN_DECLS

// Descriptor callbacks of the host's loop; the result is not used.
typedef int (*fd_mgr_callback)(int fd, void *user);

// The host's loop functions. add: watch fd (any callback may be NULL); the
// close callback runs when the host drops a broken descriptor. Non-NULL on
// success. remove: stop watching fd, without its close callback.
// request_write: one write-ready call of the write callback in a later pass.
typedef void *(*fd_mgr_add_fn)(int fd, const char *name, fd_mgr_callback read_cb,
                               fd_mgr_callback write_cb, fd_mgr_callback close_cb, void *user);
typedef void (*fd_mgr_remove_fn)(int fd);
typedef int (*fd_mgr_request_write_fn)(int fd);

RDC_API void fd_mgr_init(fd_mgr_add_fn add, fd_mgr_remove_fn remove,
                         fd_mgr_request_write_fn request_write);
RDC_API void fd_mgr_deinit(void);
RDC_API void *fd_mgr_add(int fd, const char *name, fd_mgr_callback read_cb,
                         fd_mgr_callback write_cb, fd_mgr_callback close_cb, void *user);
RDC_API void fd_mgr_remove(int fd);
RDC_API int fd_mgr_request_write(int fd);

RDC_END_DECLS

#endif
