/* Messages to named receivers: each endpoint is a Unix datagram socket named
 * after its receiver in "/var/run/vekipc"; messages arrive from the select loop. */
#ifndef VEKCSOCK_VEKIPC_H
#define VEKCSOCK_VEKIPC_H

#include <stddef.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

#define VEKIPC_DIR "/var/run/vekipc"
/* Longest message, in bytes. */
#define VEKIPC_MAX_MESSAGE 65536

struct vekipc;

/* The endpoint of a receiver name (letters, digits, '_', '-', '.' not first;
 * at most 64 characters). 0 when the name is bad or held by a running
 * endpoint, or when no socket or memory is left. A socket left behind by an
 * ended process is taken over. */
VEKCSOCK_API struct vekipc *vekipc_create(const char *name);

/* Called from the loop for every message: msg holds size bytes (0 for an
 * empty datagram) and, beyond them, one NUL; the buffer is the callee's to change until it returns.
 * sender is the sending endpoint's name, or NULL for a sender without one. */
typedef void (*vekipc_msg_callback)(struct vekipc *ipc, void *context, char *msg, int size,
                                    const char *sender);

/* Installs the message handler: 0, -EINVAL for NULL arguments, -EEXIST when one
 * is installed. Messages that arrive without a handler are dropped. */
VEKCSOCK_API int vekipc_msg_register(struct vekipc *ipc, vekipc_msg_callback callback,
                                     void *context);
VEKCSOCK_API int vekipc_msg_unregister(struct vekipc *ipc);

/* Sends one message to the named receiver, from the endpoint ipc (its name is
 * the sender's) or, with ipc NULL, from no endpoint. Never blocks. 0, or
 * -ENOENT (no such receiver), -EAGAIN (its queue is full), -EMSGSIZE,
 * -EINVAL. */
VEKCSOCK_API int vekipc_msg_send(struct vekipc *ipc, const char *receiver, const void *msg,
                                 size_t size);

/* Removes the endpoint and its socket. NULL is accepted. */
VEKCSOCK_API void vekipc_destroy(struct vekipc *ipc);

VEKCSOCK_END_DECLS

#endif
