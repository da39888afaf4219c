/* RPC transport of the control interface: the three service descriptors, the
 * Unix-socket transport table, server and client creation and clean-up, listener
 * addresses, the daemon's lock file and the ranking of status words. */
#ifndef RADIOCTL_PRIV_RPC_H
#define RADIOCTL_PRIV_RPC_H

#include <stdint.h>
#include <sys/socket.h>

#include <rpcrt/vek_rpc.h>
#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_rpc.h>
#include <radioctl/radioctl_rpc_procs.h>
#include <radioctl/radioctl_types.h>

RADIOCTL_BEGIN_DECLS

#define RADIOCTL_SYNC_SOCKET_PATH "/var/tmp/radioctl_sync.socket"
#define RADIOCTL_ASYNC_SOCKET_PATH "/var/tmp/radioctl_async.socket"
#define RADIOCTL_LISTENER_PATH_PREFIX "/var/tmp/radioctl_listener_"
#define RADIOCTL_LISTENER_PATH_SUFFIX ".socket"
#define RADIOCTL_LOCK_FILE_PATH "/var/tmp/radiod_lock_file"
/* Unix socket addresses are always handed on with this length; paths hold at most 107 bytes. */
#define RADIOCTL_UNIX_ADDR_LEN 110u
#define RADIOCTL_UNIX_PATH_MAX 107u

typedef void (*radioctl_rpc_dispatch)(struct svc_req *request, SVCXPRT *transport);
typedef CLIENT *(*radioctl_rpc_clnt_create)(int fd, const struct netbuf *raddr, rpcprog_t prog,
                                            rpcvers_t vers, u_int sendsz, u_int recvsz);
typedef SVCXPRT *(*radioctl_rpc_svc_create)(int fd, u_int sendsz, u_int recvsz);
/* A newly allocated socket address and its length, or NULL. */
typedef struct sockaddr *(*radioctl_rpc_addr_fn)(socklen_t *out_len);

typedef struct radioctl_transport_ops radioctl_transport_ops;

typedef struct radioctl_service_info {
    uint32_t program;
    uint32_t version;
    radioctl_rpc_clnt_create client_create;
    radioctl_rpc_svc_create server_create;
    radioctl_rpc_addr_fn server_address;
    radioctl_rpc_addr_fn client_address;
    const radioctl_transport_ops *transport;
    uintptr_t reserved;
} radioctl_service_info;

/* A listening server: descriptor (-1 when closed, or once the transport owns it),
 * the runtime's transport, the bound address, and one further owned pointer. */
typedef struct radioctl_rpc_server {
    int fd;
    SVCXPRT *transport;
    struct sockaddr *address;
    void *extra;
} radioctl_rpc_server;

/* A client: its socket descriptor, owned by the record, and the runtime's handle. */
typedef struct radioctl_rpc_client {
    int fd;
    CLIENT *handle;
} radioctl_rpc_client;

/* A caller's record whose first member is an already open socket. */
typedef struct radioctl_client_connection {
    int fd;
} radioctl_client_connection;

struct radioctl_transport_ops {
    radioctl_rpc_server *(*create_server)(const radioctl_service_info *service,
                                          radioctl_rpc_dispatch dispatch);
    radioctl_rpc_server *(*create_callback_server)(const radioctl_service_info *service,
                                                   radioctl_rpc_dispatch dispatch);
    radioctl_rpc_client *(*create_client)(const radioctl_service_info *service,
                                          radioctl_client_connection *connection);
    radioctl_rpc_client *(*create_callback_client)(const radioctl_service_info *service,
                                                   const radioctl_arg_register_listener *request);
    char *(*server_name)(const struct sockaddr *address);
    int (*server_port)(const struct sockaddr *address);
    void (*cleanup_server)(radioctl_rpc_server *server);
    void (*cleanup_client)(radioctl_rpc_client *client);
};

RADIOCTL_API extern const radioctl_service_info *sync_service;
RADIOCTL_API extern const radioctl_service_info *async_service;
RADIOCTL_API extern const radioctl_service_info *async_callback_service;

RADIOCTL_API radioctl_rpc_server *
create_gen_rpc_server_by_addr(const radioctl_service_info *service, radioctl_rpc_dispatch dispatch,
                              const struct sockaddr *address, socklen_t address_len);
/* Descriptors: with a connection, this takes its descriptor. On success the
 * client record owns it (the clean-up-client operation closes it); on failure it
 * has been closed, except when memory for the record itself ran out ("Insufficient
 * memory for creating radioctl context"), which leaves it open. Without a
 * connection the socket is the call's own and closed on failure. The transport
 * table's create_unix_rpc_client hands its connection on to this call, and leaves
 * it open only when the service is invalid or no address can be made. A server
 * record owns its listening socket, which its clean-up closes; the runtime's
 * clients never close a descriptor themselves. */
RADIOCTL_API radioctl_rpc_client *
create_gen_rpc_client_by_addr(const radioctl_service_info *service,
                              radioctl_client_connection *connection,
                              const struct sockaddr *address, socklen_t address_len);
RADIOCTL_API void cleanup_gen_rpc_server(radioctl_rpc_server *server);
RADIOCTL_API void cleanup_gen_rpc_client(radioctl_rpc_client *client);
RADIOCTL_API struct sockaddr *prepare_unix_server_addr(socklen_t *out_len, const char *path);

RADIOCTL_API radioctl_rpc_server *create_unix_rpc_server(const radioctl_service_info *service,
                                                         radioctl_rpc_dispatch dispatch);
RADIOCTL_API radioctl_rpc_server *
create_unix_rpc_callback_server(const radioctl_service_info *service,
                                radioctl_rpc_dispatch dispatch);
RADIOCTL_API radioctl_rpc_client *create_unix_rpc_client(const radioctl_service_info *service,
                                                         radioctl_client_connection *connection);
RADIOCTL_API radioctl_rpc_client *
create_unix_rpc_callback_client(const radioctl_service_info *service,
                                const radioctl_arg_register_listener *request);
RADIOCTL_API char *get_unix_rpc_server_name(const struct sockaddr *address);
RADIOCTL_API int get_unix_rpc_server_port(const struct sockaddr *address);
RADIOCTL_API void cleanup_unix_rpc_server(radioctl_rpc_server *server);

RADIOCTL_API void radioctl_create_radiod_lock_file(void);
RADIOCTL_API int radioctl_remove_radiod_lock_file(void);
RADIOCTL_API int radioctl_is_radiod_locked(void);

RADIOCTL_API radioctl_status_t radioctl_get_worse_status(radioctl_status_t a, radioctl_status_t b);

RADIOCTL_END_DECLS

#endif
