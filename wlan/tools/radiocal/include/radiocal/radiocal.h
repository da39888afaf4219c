/* libradiocal: WLAN calibration data in a self-checking container.
 *
 * A container holds five 32-bit header values and two data blocks behind a
 * magic, a version and a CRC-16/ARC. The library keeps no state, allocates
 * nothing and logs nothing; every buffer is the caller's. */
#ifndef RADIOCAL_RADIOCAL_H
#define RADIOCAL_RADIOCAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RADIOCAL_BEGIN_DECLS extern "C" {
#define RADIOCAL_END_DECLS }
#define RADIOCAL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define RADIOCAL_BEGIN_DECLS
#define RADIOCAL_END_DECLS
#define RADIOCAL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define RADIOCAL_API __attribute__((visibility("default")))

RADIOCAL_BEGIN_DECLS

/* Container version 1. Every number is big-endian; the record gives offsets
 * and sizes only and is never overlaid on a buffer (which may be unaligned).
 * The data area follows the header: block 1, then block 2. Block offsets count
 * from the start of the data area. The CRC covers everything from h1 to the
 * end of the data area and is stored high byte first. */
#define RADIOCAL_MAGIC "ZCAL"
#define RADIOCAL_VERSION 1u

typedef struct radiocal_header_v1 {
    uint8_t magic[4]; /* "ZCAL" */
    uint16_t version; /* 1 */
    uint16_t crc; /* CRC-16/ARC over h1 .. end of the data area */
    uint32_t h1;
    uint32_t h2;
    uint32_t h3;
    uint32_t h4;
    uint32_t offset1; /* block 1, from the start of the data area */
    uint32_t len1;
    uint32_t h5;
    uint32_t offset2; /* block 2, from the start of the data area */
    uint32_t len2;
} radiocal_header_v1;

#define RADIOCAL_HEADER_SIZE 44u
#define RADIOCAL_CRC_START 8u

RADIOCAL_STATIC_ASSERT(sizeof(radiocal_header_v1) == RADIOCAL_HEADER_SIZE, "header size");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, version) == 4, "version offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, crc) == 6, "crc offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, h1) == RADIOCAL_CRC_START, "h1 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, h2) == 12, "h2 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, h3) == 16, "h3 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, h4) == 20, "h4 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, offset1) == 24, "offset1 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, len1) == 28, "len1 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, h5) == 32, "h5 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, offset2) == 36, "offset2 offset");
RADIOCAL_STATIC_ASSERT(offsetof(radiocal_header_v1, len2) == 40, "len2 offset");

/* Stores 44 + len1 + len2 into *size (when size is given). 0, or -5 when that
 * size does not fit in 32 bits (nothing stored). */
RADIOCAL_API int radiocal_get_pack_size_v1(uint32_t len1, uint32_t len2, uint32_t *size);

/* Packs h1 .. h5 and the two blocks into out. *out_size gives the room in out
 * and receives the needed size 44 + len1 + len2. An absent block is not
 * written (its offset and length stay 0) although len1/len2 still count in the
 * needed size, which is zeroed in full.
 * 0, or: h1 == 0 -1; h2 == 0 -2; out_size absent -3; out absent -4 (in this
 * order); room smaller than the needed size -5 (only *out_size written); a
 * needed size beyond 32 bits -5 (nothing written). */
RADIOCAL_API int radiocal_pack_data_from_buffer_v1(uint32_t h1, uint32_t h2, uint32_t h3,
                                                   uint32_t h4, uint32_t h5, const void *data1,
                                                   uint32_t len1, const void *data2, uint32_t len2,
                                                   void *out, uint32_t *out_size);

/* Verification of a container of length bytes, shared by the two calls below:
 * container absent -1; magic or version wrong -3; length smaller than the
 * header or than 44 + the two stored lengths -2; CRC wrong -3; a stored offset
 * that puts a block outside the data area -3 (in this order). */

/* Verifies the container, then stores each header value whose pointer is
 * given. For each block whose size pointer is given: a size smaller than the
 * block's length makes the result -4, otherwise the block is copied into its
 * buffer (when given); the size receives the block's length either way.
 * 0, -4, or the verification's failure (then nothing is written). */
RADIOCAL_API int radiocal_unpack_data_from_buffer_v1(const void *container, uint32_t length,
                                                     uint32_t *h1, uint32_t *h2, uint32_t *h3,
                                                     uint32_t *h4, uint32_t *h5, void *data1,
                                                     uint32_t *size1, void *data2, uint32_t *size2);

/* Verifies the container and stores the two block lengths (each when its
 * pointer is given). The verification's result. */
RADIOCAL_API int radiocal_get_unpack_sizes_v1(const void *container, uint32_t length,
                                              uint32_t *len1, uint32_t *len2);

RADIOCAL_END_DECLS

#endif
