/* What other stand-ins and tests take from the libveksoac stand-in besides
 * the library's own calls. */
#ifndef VEKSOAC_PLATFORM_H
#define VEKSOAC_PLATFORM_H

#include <veksoac/veksoac.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection's output beyond which a thread other than the loop's waits
 * for room, and beyond which it is not read from. */
#define SOAC_SEND_ROOM (256u * 1024u)
/* Output beyond which a send from the loop's thread gives the connection up. */
#define SOAC_SEND_LIMIT (4u * 1024u * 1024u)
#define SOAC_SEND_TIMEOUT_DEFAULT_MS 10000u

/* Serves a descriptor of another library (say its connection to a server)
 * from the select pass of every list, with these callbacks. */
VEKSOAC_API int soac_Watch(int sock, soac_ReceiveCallback receive, soac_CloseCallback closed,
                           void *context);
/* Bytes of output the connection holds that its peer has not taken yet. */
VEKSOAC_API size_t soac_Queued(int sock);

#ifdef __cplusplus
}
#endif

#endif
