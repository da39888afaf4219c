/* Test hooks of the RPC runtime: a replaceable clock for the connection limits,
 * the limits themselves, and the number of connections a server transport holds. */
#ifndef RPCRT_VEK_RPC_SCRIPT_H
#define RPCRT_VEK_RPC_SCRIPT_H

#include <stdint.h>

#include "vek_rpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds of the clock the limits use; NULL restores the monotonic clock. */
RPCRT_API void vek_rpc_script_clock(uint64_t (*now_ms)(void));
/* Connection cap, stall and idle limits; 0 for any of them restores its default. */
RPCRT_API void vek_rpc_script_limits(unsigned max_connections, unsigned stall_ms, unsigned idle_ms);
/* Connections the server transport listening on fd holds, or -1 for no such server. */
RPCRT_API int vek_rpc_script_connections(int listen_fd);

#ifdef __cplusplus
}
#endif

#endif
