/* Test hooks of the RPC runtime: a stepped clock for the connection limits, the
 * limits themselves, and the number of connections a server transport holds. */
#ifndef RPCRT_VEK_RPC_SCRIPT_H
#define RPCRT_VEK_RPC_SCRIPT_H

#include <stddef.h>
#include <stdint.h>

#include "vek_rpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The limits' clock. install replaces the monotonic clock with one that stands
 * at start_ms until stepped (connections keep the age they had); while it is in
 * place the runtime's timer never waits for real time. step moves it forward ms
 * and, when a limit falls due, makes the timer descriptor readable at once, so
 * the loop's next pass closes what is due. restore goes back to the real clock. */
RPCRT_API void vek_rpc_script_clock_install(uint64_t start_ms);
RPCRT_API void vek_rpc_script_clock_step(uint64_t ms);
RPCRT_API void vek_rpc_script_clock_restore(void);
/* Connection cap, stall and idle limits; 0 for any of them restores its default. */
RPCRT_API void vek_rpc_script_limits(unsigned max_connections, unsigned stall_ms, unsigned idle_ms);
/* The record budget of every server (bytes); 0 restores VEK_RPC_RECORD_BUDGET. */
RPCRT_API void vek_rpc_script_record_budget(size_t bytes);
/* How long a reply may wait for room on its socket (real milliseconds); a
 * negative value restores the default of 2 s. */
RPCRT_API void vek_rpc_script_reply_wait(int ms);
/* Bytes the record buffers of the server transport listening on fd hold. */
RPCRT_API size_t vek_rpc_script_record_bytes(int listen_fd);
/* Open connections of the server transport listening on fd, or -1 for no such server. */
RPCRT_API int vek_rpc_script_connections(int listen_fd);

#ifdef __cplusplus
}
#endif

#endif
