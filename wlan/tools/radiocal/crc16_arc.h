// CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR).
// Eight bytes per step through eight constexpr tables; the first table alone
// is the classic byte-wise form, used for the tail.
#ifndef RADIOCAL_CRC16_ARC_H
#define RADIOCAL_CRC16_ARC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace radiocal {

using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Crc16Tables make_crc16_arc_tables() {
    Crc16Tables t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t c = static_cast<uint16_t>(b);
        for (int i = 0; i < 8; ++i)
            c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
        t[0][b] = c;
    }
    // t[k][b]: the effect of byte b followed by k zero bytes.
    for (size_t k = 1; k < t.size(); ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    return t;
}

inline constexpr Crc16Tables kCrc16ArcTables = make_crc16_arc_tables();

constexpr uint16_t crc16_arc_update(uint16_t crc, std::span<const uint8_t> data) {
    const auto &t = kCrc16ArcTables;
    const uint8_t *p = data.data();
    size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        crc = static_cast<uint16_t>(crc ^ (p[0] | (p[1] << 8)));
        crc = static_cast<uint16_t>(t[7][crc & 0xFF] ^ t[6][crc >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                    t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n, ++p)
        crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
    return crc;
}

constexpr uint16_t crc16_arc(std::span<const uint8_t> data) { return crc16_arc_update(0, data); }

} // namespace radiocal

#endif
