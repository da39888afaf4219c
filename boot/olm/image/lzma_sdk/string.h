/* Stands in for the C library's <string.h> while the LZMA SDK's decoder is
 * compiled into the loader, which has no C library: the decoder's one call,
 * memcpy, goes to the loader's own. */
#ifndef OLM_LZMA_SDK_STRING_H
#define OLM_LZMA_SDK_STRING_H

#include <stddef.h>

void *olm_sdk_memcpy(void *dst, const void *src, size_t n);
#define memcpy olm_sdk_memcpy

#endif
