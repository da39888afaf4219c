/* Receive descriptor over a caller's buffer, filled by the receive helpers of
 * the socket library. */
#ifndef VEKCSOCK_DATASTRUCT_H
#define VEKCSOCK_DATASTRUCT_H

#include <stddef.h>

#include <vekcsock/api.h>

VEKCSOCK_BEGIN_DECLS

typedef struct DataStruct {
    unsigned char *data; /* the caller's buffer */
    size_t size; /* its size */
    size_t len; /* bytes received so far */
    size_t wanted; /* bytes the current receive waits for */
} DataStruct;

/* Points d at buffer (size bytes) with nothing received and nothing wanted. */
VEKCSOCK_API void DataStructInitPointer(DataStruct *d, void *buffer, size_t size);

VEKCSOCK_END_DECLS

#endif
