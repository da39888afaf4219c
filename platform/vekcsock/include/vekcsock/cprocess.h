/* Processes started without a shell; their ends are reported from the select
 * loop (a SIGCHLD handler wakes the loop through a pipe). */
#ifndef VEKCSOCK_CPROCESS_H
#define VEKCSOCK_CPROCESS_H

#include <sys/types.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

/* Called once per process, from csock_select(), with the status of waitpid():
 * 0 only for a normal end with exit status 0; non-zero means the run failed
 * (-1 when the status was taken by someone else). */
typedef void (*cprocess_exit_callback)(pid_t pid, int status, void *context);

/* Runs in the new process before the program is started. */
typedef void (*cprocess_child_setup)(void *arg);

/* Closes every descriptor above standard error; for use as child setup. arg,
 * when not NULL, points to one descriptor that is kept instead and inherited
 * by the program (its close-on-exec flag cleared). */
VEKCSOCK_API void cprocess_closefds(void *arg);

/* Starts program (a path, or a name looked up in PATH) with argv (NULL-ended;
 * NULL gives just the program) through fork and exec. timeout_s > 0 ends a
 * process that runs longer than that many seconds of the loop's clock
 * (SIGTERM, and SIGKILL 5 s later); 0 lets it run. The process id, or 0 when
 * the program cannot be found or started (errno tells why; no callback then). */
VEKCSOCK_API pid_t cprocess_spawnprocess(const char *program, char *const argv[], int timeout_s,
                                         cprocess_exit_callback exit_cb, void *context,
                                         cprocess_child_setup setup, void *setup_arg);

VEKCSOCK_END_DECLS

#endif
