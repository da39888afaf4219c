/* The select loop: descriptor callbacks, non-blocking stream connections with
 * buffered writes, and (through ctimer.h) timers. One loop per process, run
 * and fed from one thread; every callback comes from csock_select(). */
#ifndef VEKCSOCK_CSOCK_H
#define VEKCSOCK_CSOCK_H

#include <stddef.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

/* A registered descriptor or a stream connection. */
struct csock;

/* One pass: waits until a descriptor is ready or the next timer is due, but at
 * most timeout_ms milliseconds (0: no waiting, negative: no limit), then calls
 * the callbacks of the ready descriptors and of the due timers. Returns the
 * number of callbacks run, or a negative errno value. */
VEKCSOCK_API int csock_select(int timeout_ms);

/* Descriptors. The read callback runs whenever fd is readable (also at hang-up
 * or error); its result is not used. name is for diagnostics. A handle, or
 * NULL for a bad descriptor, a missing callback, a descriptor that is already
 * registered, or when memory runs out. The descriptor stays the caller's:
 * csock_close() on the handle takes it out of the loop, and the caller closes
 * it afterwards. */
typedef int (*csock_fd_callback)(int fd, void *context);
VEKCSOCK_API struct csock *csock_add_fd(int fd, const char *name, csock_fd_callback read_cb,
                                        void *context);

/* Stream connections. csock_connect starts a non-blocking connection to addr
 * (AF_INET, AF_INET6 or AF_UNIX) and returns at once: NULL for bad arguments or
 * when no socket or memory is left, else a handle. The outcome arrives later
 * from the loop, never from inside csock_connect: connected(), or failed()
 * when the peer cannot be reached within 30 s (refused, no such socket, time-out).
 * After failed() returns, the handle is released. A negative result of
 * connected() closes the connection as csock_close() would. */
typedef int (*csock_connected_callback)(struct csock *conn, void *cbdata);
typedef int (*csock_failed_callback)(struct csock *conn, void *cbdata);
VEKCSOCK_API struct csock *csock_connect(const struct sockaddr *addr, socklen_t addrlen,
                                         csock_connected_callback connected,
                                         csock_failed_callback failed, void *cbdata);

/* Callbacks of an established connection: dataready() when bytes are waiting
 * (read them with csock_getdata; a negative result closes the connection);
 * closed() once when the connection ends, by the peer, by an error or by
 * csock_close(). The handle is released after closed() returns. 0, or -1 for
 * a handle that is no open connection. */
typedef int (*csock_data_callback)(struct csock *conn, void *cbdata);
typedef void (*csock_close_callback)(struct csock *conn, void *cbdata);
VEKCSOCK_API int csock_connection(struct csock *conn, csock_data_callback dataready,
                                  csock_close_callback closed);

/* Up to size received bytes: the count, 0 when nothing is waiting, -1 when the
 * connection has ended (it is then closed when the callback returns). */
VEKCSOCK_API int csock_getdata(struct csock *conn, void *buf, size_t size);

/* Queues len bytes for sending and returns len; never blocks. What the peer
 * does not take at once is kept (up to 1 MiB per connection) and sent from the
 * loop. A negative errno value when nothing was queued: -ENOTCONN before the
 * connection is established or after it ended, -ENOBUFS when the queue would
 * pass its limit, -EPIPE and the like when the connection broke (closed() then
 * follows from the loop). */
VEKCSOCK_API int csock_bwrite(struct csock *conn, const void *data, size_t len);

/* Replaces the value passed to the callbacks. 0, or -1 for NULL. */
VEKCSOCK_API int csock_change_cbdata(struct csock *conn, void *cbdata);

/* Ends a handle at once: a registered descriptor leaves the loop (it is not
 * closed); a connection is closed, queued bytes that the peer does not take
 * right away are dropped, and its closed() callback runs before this returns.
 * The handle is invalid afterwards. NULL is accepted. */
VEKCSOCK_API void csock_close(struct csock *conn);

/* 0 when text is a dotted-quad IPv4 address (stored in *addr when given),
 * else -1. */
VEKCSOCK_API int csock_str2inaddr(const char *text, struct in_addr *addr);

VEKCSOCK_END_DECLS

#endif
