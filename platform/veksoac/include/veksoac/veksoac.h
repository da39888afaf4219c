/* Stand-in for libveksoac: TCP and local stream servers, a socket list served
 * by a select loop with receive, accept and close callbacks, and the receive
 * and send helpers.
 *
 * A socket is its descriptor. Callbacks run on the thread that calls
 * soac_Select; soac_Send and its relatives may be called from any thread and
 * put each message on the wire whole, in the order of the calls. A thread that
 * runs select passes never waits for a peer in a send; other threads wait for
 * room while the connection's output is full. A connection whose peer takes
 * nothing for the list's send time-out is closed by the loop. */
#ifndef VEKSOAC_H
#define VEKSOAC_H

#include <stddef.h>
#include <stdint.h>

#include <vekcsock/datastruct.h>

#if defined(__GNUC__)
#define VEKSOAC_API __attribute__((visibility("default")))
#else
#define VEKSOAC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct soac_SocketList soac_SocketList;

/* A new connection on server: 0 keeps it (the callback sets its callbacks with
 * soac_ChangeAll), anything else refuses it and the connection is closed. */
typedef int (*soac_AcceptCallback)(int server, int sock, void *context);
/* Data (or end of stream) is waiting on sock. */
typedef int (*soac_ReceiveCallback)(int sock, void *context);
/* sock is being closed; called once for every closed socket, before its
 * descriptor is given back, also when the owner closes it. */
typedef void (*soac_CloseCallback)(int sock, void *context);

VEKSOAC_API soac_SocketList *soac_SocketList_Alloc(void);
/* Puts a server or connection into the list; its accepted connections join it.
 * A descriptor of the caller's own becomes a connection of the list. */
VEKSOAC_API int soac_SocketList_Add(soac_SocketList *list, int sock);
/* Longest wait of one select pass in milliseconds; 0 waits without limit. */
VEKSOAC_API void soac_SocketList_SetTimeout(soac_SocketList *list, unsigned int milliseconds);
/* How long a connection of the list may hold output that its peer takes
 * nothing of before the loop closes it; 0 never. */
VEKSOAC_API void soac_SocketList_SetSendTimeout(soac_SocketList *list, unsigned int milliseconds);
/* The loop closes the connection (soac_Close, with its close callback) once
 * milliseconds have passed from now, unless this is called again; 0 clears
 * it. 0, or -1 for an unknown connection. */
VEKSOAC_API int soac_SetCloseTimeout(int sock, unsigned int milliseconds);
/* One pass: waits for ready sockets (or the time-out, or soac_Stop_Select)
 * and runs their callbacks. Count of callbacks run, or -1. */
VEKSOAC_API int soac_Select(soac_SocketList *list);
/* Ends the current (or the next) select pass at once; any thread. */
VEKSOAC_API void soac_Stop_Select(void);

/* Listening servers: the descriptor, or -1. */
VEKSOAC_API int soac_ServerTCP(const char *address, unsigned short port, soac_AcceptCallback accept,
                               soac_CloseCallback closed, void *context);
VEKSOAC_API int soac_ServerLocal(const char *path, soac_AcceptCallback accept,
                                 soac_CloseCallback closed, void *context);

/* Replaces the receive and close callbacks and the context of a socket. A
 * connection without a receive callback is not read until it has one again. */
VEKSOAC_API int soac_ChangeAll(int sock, soac_ReceiveCallback receive, soac_CloseCallback closed,
                               void *context);
/* Peer IPv4 address in network byte order; 0 or -1. */
VEKSOAC_API int soac_GetPeerAddr(int sock, uint32_t *address);
VEKSOAC_API int soac_SetOpt(int sock, int level, int option, int value);

/* Reads what is there, at most size bytes, without waiting: the count, 0 when
 * nothing is waiting, -1 on error or when the peer has closed. */
VEKSOAC_API int soac_RecvEx(int sock, void *buffer, size_t size);

/* Receive into a descriptor (DataStructInitPointer) without waiting.
 * soac_RecvFull: until d->len reaches d->wanted; soac_RecvBlock: one block
 * whose first 2 bytes (little-endian) hold its whole length, at most d->size.
 * 2 when complete, 1 while more is to come, -1 on error, end of stream or a
 * block that cannot fit. The caller restarts the descriptor after a block. */
#define SOAC_RECV_COMPLETE 2
#define SOAC_RECV_PARTIAL 1
VEKSOAC_API int soac_RecvFull(int sock, DataStruct *d);
VEKSOAC_API int soac_RecvBlock(int sock, DataStruct *d);

/* Whole-message sends: 0, or -1 when the message could not go out (the
 * connection is failing or being closed). */
VEKSOAC_API int soac_Send(int sock, const void *data, size_t size);
/* Header and data as one message of total bytes (head_size + data_size). */
VEKSOAC_API int soac_SendAtOne(int sock, size_t total, const void *head, size_t head_size,
                               const void *data, size_t data_size);
/* A send buffer of size bytes or NULL; soac_SendData sends it and always
 * releases it. */
VEKSOAC_API void *soac_AllocData(size_t size);
VEKSOAC_API int soac_SendData(int sock, void *buffer, size_t size);

/* Removes the socket from its list, runs its close callback, closes it. */
VEKSOAC_API int soac_Close(int sock);

#ifdef __cplusplus
}
#endif

#endif
