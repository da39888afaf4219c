// Verifying and unpacking a container from outside: any bytes and length.
// The input is tried as it is, and again with its magic, version and CRC
// made right where its lengths fit, so that the checks behind the CRC are
// reached too; a container that unpacks is packed again and must unpack the
// same.
#include <radiocal/radiocal.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "crc16_arc.h"

namespace {

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Unpacked {
    uint32_t h[5];
    std::vector<uint8_t> b1, b2;
};

// Checks what the calls say of c; true (with its contents) when it unpacks.
bool check(const std::vector<uint8_t> &c, Unpacked &u) {
    const size_t size = c.size();
    auto length = static_cast<uint32_t>(size);
    uint32_t len1 = 0, len2 = 0;
    int rc = radiocal_get_unpack_sizes_v1(c.data(), length, &len1, &len2);

    uint32_t h[5];
    uint8_t small1[4], small2[4];
    uint32_t s1 = sizeof small1, s2 = sizeof small2;
    int rc_small = radiocal_unpack_data_from_buffer_v1(c.data(), length, &h[0], &h[1], &h[2], &h[3],
                                                       &h[4], small1, &s1, small2, &s2);
    if (rc != 0) {
        if (rc_small != rc)
            __builtin_trap();
        return false;
    }
    if (rc_small != 0 && rc_small != -4)
        __builtin_trap();
    if (len1 > size || len2 > size)
        __builtin_trap();

    u.b1.assign(len1, 0);
    u.b2.assign(len2, 0);
    s1 = len1;
    s2 = len2;
    if (radiocal_unpack_data_from_buffer_v1(c.data(), length, &u.h[0], &u.h[1], &u.h[2], &u.h[3],
                                            &u.h[4], u.b1.data(), &s1, u.b2.data(), &s2) != 0 ||
        s1 != len1 || s2 != len2)
        __builtin_trap();
    return true;
}

// The input with magic, version and CRC made right; false when its lengths
// do not fit in it.
bool repaired(const uint8_t *data, size_t size, std::vector<uint8_t> &c) {
    if (size < RADIOCAL_HEADER_SIZE || size > UINT32_MAX)
        return false;
    const uint64_t end = uint64_t{RADIOCAL_HEADER_SIZE} +
                         be32(data + offsetof(radiocal_header_v1, len1)) +
                         be32(data + offsetof(radiocal_header_v1, len2));
    if (end > size)
        return false;
    c.assign(data, data + size);
    std::memcpy(c.data(), RADIOCAL_MAGIC, 4);
    c[4] = 0;
    c[5] = RADIOCAL_VERSION;
    uint16_t crc = radiocal::crc16_arc(std::span<const uint8_t>(
        c.data() + RADIOCAL_CRC_START, static_cast<size_t>(end - RADIOCAL_CRC_START)));
    c[6] = static_cast<uint8_t>(crc >> 8);
    c[7] = static_cast<uint8_t>(crc);
    return true;
}

// Packs what was unpacked from c and unpacks it again: the same values and
// blocks. A container whose blocks follow the header without a gap, as the
// packing lays them out, comes back byte for byte.
void round_trip(const std::vector<uint8_t> &c, const Unpacked &u) {
    static const uint8_t kNone = 0; // a block of no bytes still counts as given
    const uint8_t *d1 = u.b1.empty() ? &kNone : u.b1.data();
    const uint8_t *d2 = u.b2.empty() ? &kNone : u.b2.data();
    const auto len1 = static_cast<uint32_t>(u.b1.size()), len2 = static_cast<uint32_t>(u.b2.size());
    uint32_t needed = 0;
    if (radiocal_get_pack_size_v1(len1, len2, &needed) != 0)
        __builtin_trap(); // it came from a container of that size
    std::vector<uint8_t> packed(needed);
    uint32_t room = needed;
    int rc = radiocal_pack_data_from_buffer_v1(u.h[0], u.h[1], u.h[2], u.h[3], u.h[4], d1, len1, d2,
                                               len2, packed.data(), &room);
    if (u.h[0] == 0 || u.h[1] == 0) {
        if (rc != (u.h[0] == 0 ? -1 : -2))
            __builtin_trap();
        return;
    }
    if (rc != 0 || room != needed)
        __builtin_trap();
    Unpacked again;
    if (!check(packed, again) || std::memcmp(again.h, u.h, sizeof u.h) != 0 || again.b1 != u.b1 ||
        again.b2 != u.b2)
        __builtin_trap();
    if (be32(c.data() + offsetof(radiocal_header_v1, offset1)) == 0 &&
        be32(c.data() + offsetof(radiocal_header_v1, offset2)) == len1 &&
        std::memcmp(packed.data(), c.data(), needed) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input, so that reading past it is caught.
    std::vector<uint8_t> c(data, data + size);
    Unpacked u;
    if (check(c, u))
        round_trip(c, u);
    std::vector<uint8_t> fixed;
    if (repaired(data, size, fixed) && check(fixed, u))
        round_trip(fixed, u);
    return 0;
}
