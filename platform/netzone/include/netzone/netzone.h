/* Stand-in for the device's network system calls that peerzone uses: DSL
 * status access, the netlink client and the location of a TCP peer. */
#ifndef NETZONE_NETZONE_H
#define NETZONE_NETZONE_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETZONE_API __attribute__((visibility("default")))

/* Opens the DSL status access: 0, or non-zero when it is not available. */
NETZONE_API int dsldstat_init(void);

/* The netlink client. netlink_exit starts its shutdown, which finishes from
 * the utility library's loop (csock_select); netlink_is_exit_complete tells
 * when it has. */
NETZONE_API int netlink_init(int flags);
NETZONE_API void netlink_exit(void);
NETZONE_API int netlink_is_exit_complete(void);

/* Where the peer of a TCP connection lies (ports in host order): 0 in the home
 * network, 1 in the internet, negative when netlink is not initialised. */
NETZONE_API int is_tcpconn_peer_within_internet(struct in_addr own, uint16_t own_port,
                                                struct in_addr peer, uint16_t peer_port);

#ifdef __cplusplus
}
#endif

#endif
