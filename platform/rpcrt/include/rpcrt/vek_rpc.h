/* Stream transports of the RPC runtime, over libtirpc.
 *
 * vek_svc_register is svc_register and vek_svc_getreq_common is
 * svc_getreq_common. The transports are this runtime's own, driven by
 * libtirpc's request handling as its own transports are:
 *  - vek_clnt_vc_create makes a synchronous client with one deadline for the
 *    whole call (the call's time-out or CLSET_TIMEOUT): the write and every read
 *    of the reply, replies of other calls skipped, end by it (RPC_TIMEDOUT).
 *  - vek_svc_vc_create makes a listening transport on a bound, listening stream
 *    socket (the sizes are not used). Its connections read without blocking and
 *    reassemble records of any number of fragments up to VEK_RPC_MAX_RECORD; a
 *    longer record closes that connection with a line on standard error, and so
 *    does the largest record in progress when the server's records pass
 *    VEK_RPC_RECORD_BUDGET. A reply is never waited for: what the socket does
 *    not take is written when it has room, that connection is not read
 *    meanwhile, and it is closed when the reply is not out within 2 s.
 *  - vek_svc_vca_create makes the same transport that never replies: replies and
 *    error replies on its connections are dropped.
 *  - Connections are capped, and stalled and idle ones closed, by one timer
 *    descriptor that the runtime registers among the loop's descriptors
 *    (svc_pollfd, svc_fdset) while a server or connection exists: a loop that
 *    serves every readable descriptor there also serves the limits.
 *  - vek_clnt_vca_create makes a one-way client: each call is sent as one record
 *    and returns once the record is written, without waiting for a reply; the
 *    call's time-out (or CLSET_TIMEOUT) bounds how long a full socket may delay
 *    the write. A record cut by that bound breaks the client (RPC_CANTSEND after).
 *
 * Descriptors: a server transport owns its descriptor once made (svc_destroy
 * closes it, with the connections it accepted living on until they end); when
 * making it fails the descriptor stays the caller's, open. The clients never
 * take their descriptor: clnt_destroy leaves it open unless CLSET_FD_CLOSE was
 * set, and a failed creation leaves it open. */
#ifndef RPCRT_VEK_RPC_H
#define RPCRT_VEK_RPC_H

#include <rpc/rpc.h>

#include "vek_xdr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest record a server connection accepts, all its fragments together. */
#define VEK_RPC_MAX_RECORD (4u * 1024u * 1024u)
/* Memory the record buffers of one server's connections hold together at
 * most: past it the connection with the largest record in progress is closed. */
#define VEK_RPC_RECORD_BUDGET (8u * 1024u * 1024u)
/* Connections one server transport keeps open at most. A newcomer beyond it
 * first frees the places of peers that have hung up, then of the connection
 * quiet longest if that has been quiet VEK_RPC_STALL_MS; else it is closed. */
#define VEK_RPC_MAX_CONNECTIONS 32u
/* A connection whose record stays incomplete this long is closed. */
#define VEK_RPC_STALL_MS 10000u
/* A connection that sends no request this long is closed. */
#define VEK_RPC_IDLE_MS 600000u

RPCRT_API CLIENT *vek_clnt_vc_create(int fd, const struct netbuf *raddr, rpcprog_t prog,
                                     rpcvers_t vers, u_int sendsz, u_int recvsz);
RPCRT_API CLIENT *vek_clnt_vca_create(int fd, const struct netbuf *raddr, rpcprog_t prog,
                                      rpcvers_t vers, u_int sendsz, u_int recvsz);
RPCRT_API SVCXPRT *vek_svc_vc_create(int fd, u_int sendsz, u_int recvsz);
RPCRT_API SVCXPRT *vek_svc_vca_create(int fd, u_int sendsz, u_int recvsz);
RPCRT_API bool_t vek_svc_register(SVCXPRT *xprt, rpcprog_t prog, rpcvers_t vers,
                                  void (*dispatch)(struct svc_req *, SVCXPRT *), int protocol);
RPCRT_API void vek_svc_getreq_common(int fd);

#ifdef __cplusplus
}
#endif

#endif
