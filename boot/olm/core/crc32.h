// The loader's one CRC-32: IEEE 802.3, reflected, polynomial 0xEDB88320,
// start value and final inversion 0xFFFFFFFF (what zlib's crc32 computes).
// Kernel images, the squashfs trailer, flash window checks and update images
// all use it.
#ifndef OLM_CORE_CRC32_H
#define OLM_CORE_CRC32_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

// The CRC-32 of the bytes [start, end); 0 for an empty or reversed range.
uint32_t crc32_range(const void *start, const void *end);

// Continues a CRC-32 over more bytes: crc is a previous result (0 to begin).
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t length);

} // namespace olm

#endif
