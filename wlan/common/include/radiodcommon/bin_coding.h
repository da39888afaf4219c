/*
 * Declares Base64 encoding into a caller buffer or onto a stream, and decoding of text onto a
 * stream. Each function returns an int status and reports the length it produced through a pointer
 * argument.
 */
#ifndef RADIODCOMMON_BIN_CODING_H
#define RADIODCOMMON_BIN_CODING_H

#include <stddef.h>
#include <stdio.h>

#include "export.h"

RDC_BEGIN_DECLS

// Base64 (standard alphabet, "=" padding). size: capacity in, characters out.
RDC_API int bin_coding_b64_encode_buffer(const void *data, size_t length, char *output,
                                         size_t *size);
RDC_API int bin_coding_b64_encode_file(const void *data, size_t length, size_t *count,
                                       FILE *stream);
RDC_API int bin_coding_b64_decode(const char *text, size_t length, size_t *decoded_length,
                                  FILE *stream);

RDC_END_DECLS

#endif
