/* The WLAN daemon's host loop (stand-in): descriptor callbacks for
 * libradiodcommon on libvekcsock's loop. One thread; every callback comes from
 * radiod_host_pass(). */
#ifndef RADIOD_HOST_H
#define RADIOD_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*radiod_fd_callback)(int fd, void *user);

/* Watches fd; any callback may be NULL. A handle, or NULL for a negative or
 * already watched descriptor (or no memory). */
void *radiod_host_fd_add(int fd, const char *name, radiod_fd_callback read_cb,
                         radiod_fd_callback write_cb, radiod_fd_callback close_cb, void *user);
/* Stops watching fd, without calling its close callback. */
void radiod_host_fd_remove(int fd);
/* The write callback runs once in a later pass when fd is writable.
 * 0, or -ENOENT when fd is not watched. */
int radiod_host_fd_request_write(int fd);

/* One pass: write callbacks and dropped descriptors (close callbacks), then
 * one csock_select(timeout_ms) for read callbacks and timers; it does not wait
 * when write requests are pending. The number of callbacks run, or a negative
 * errno value (-EDEADLK when called from one of its own callbacks). */
int radiod_host_pass(int timeout_ms);

/* Test hooks. */
size_t radiod_host_watch_count(void);
int radiod_host_is_watched(int fd);
int radiod_host_write_pending(int fd);
/* The lowest watched descriptor added under name, or -1. */
int radiod_host_fd_by_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif
