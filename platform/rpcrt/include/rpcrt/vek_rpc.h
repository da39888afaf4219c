/* Stream transports of the RPC runtime, over libtirpc.
 *
 * vek_clnt_vc_create, vek_svc_vc_create, vek_svc_register and
 * vek_svc_getreq_common behave as the libtirpc calls of the same names. The
 * asynchronous pair is this runtime's own:
 *  - vek_clnt_vca_create makes a one-way client: each call is sent as one record
 *    and returns once the record is written, without waiting for a reply; the
 *    call's time-out (or CLSET_TIMEOUT) bounds how long a full socket may delay
 *    the write. A record cut by that bound breaks the client (RPC_CANTSEND after).
 *  - vek_svc_vca_create makes a server transport that never replies: replies and
 *    error replies on its connections are dropped.
 * Every server transport of this runtime reads its connections without blocking,
 * records bounded by VEK_RPC_MAX_RECORD (libtirpc's RPC_SVC_CONNMAXREC_SET), and
 * vek_svc_getreq_common caps its connections and closes stalled and idle ones. */
#ifndef RPCRT_VEK_RPC_H
#define RPCRT_VEK_RPC_H

#include <rpc/rpc.h>

#include "vek_xdr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest record a server connection accepts. */
#define VEK_RPC_MAX_RECORD (4u * 1024u * 1024u)
/* Connections one server transport keeps at most; a newcomer beyond it is closed
 * unless a connection idle for VEK_RPC_STALL_MS or longer can make room. */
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
