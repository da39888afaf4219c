/*
 * Computes the reflected CRC-32 from four tables built at compile time: crc32_update takes single
 * bytes until the pointer is word-aligned, four bytes per step after that, and single bytes for
 * the tail.
 */
#include "core/crc32.h"

namespace olm {
namespace {

struct Crc32Tables {
    uint32_t t[4][256];
};

// Four tables: one step takes a whole word, which keeps the checksummed copy
// of kernel records close to the speed of a plain copy.
constexpr Crc32Tables make_tables() {
    Crc32Tables tables{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables.t[0][i] = c;
    }
    // t[k][i] is t[0][i] pushed through k more zero bytes, so the four lookups of one word step
    // equal four byte steps.
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 1; k < 4; k++)
            tables.t[k][i] = (tables.t[k - 1][i] >> 8) ^ tables.t[0][tables.t[k - 1][i] & 0xFF];
    return tables;
}

constexpr Crc32Tables tables = make_tables();
static_assert(tables.t[0][1] == 0x77073096u);

} // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n) {
    // Inverting on entry and exit lets a result be passed back in: two calls over [a,b) and then
    // [b,c) give the same CRC as one call over [a,c).
    uint32_t c = ~crc;
    for (; n && (reinterpret_cast<uintptr_t>(p) & 3); n--)
        c = tables.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    for (; n >= 4; n -= 4, p += 4) {
        c ^= uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        c = tables.t[3][c & 0xFF] ^ tables.t[2][(c >> 8) & 0xFF] ^ tables.t[1][(c >> 16) & 0xFF] ^
            tables.t[0][c >> 24];
    }
    while (n--)
        c = tables.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t crc32_range(const void *start, const void *end) {
    const uint8_t *s = static_cast<const uint8_t *>(start);
    const uint8_t *e = static_cast<const uint8_t *>(end);
    return e > s ? crc32_update(0, s, size_t(e - s)) : 0;
}

} // namespace olm
