// Big-endian fields of flash records, wire frames and blobs, read and written
// byte by byte, so that they may lie at any alignment.
#ifndef OLM_CORE_BYTE_ORDER_H
#define OLM_CORE_BYTE_ORDER_H

#include <stdint.h>

namespace olm {

inline uint16_t get_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint64_t get_be64(const uint8_t *p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }

inline void put_be64(uint8_t *p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}

} // namespace olm

#endif
