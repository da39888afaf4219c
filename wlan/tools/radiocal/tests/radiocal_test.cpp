// libradiocal against containers and CRCs made independently by Python's
// struct and crcmod, and its error handling on bad containers.
#include <radiocal/radiocal.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "crc16_arc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Evaluated at compile time, so the constexpr tables and update run in the compiler. The nine
// bytes take one eight-byte step and one tail byte.
static_assert(radiocal::crc16_arc(std::to_array<uint8_t>({'1', '2', '3', '4', '5', '6', '7', '8',
                                                          '9'})) == 0xBB3D);

// RADIOCAL_REFERENCE_DIR comes from the build. A missing file reads as empty, which the size
// checks in the tests then report.
Bytes read_reference(const char *name) {
    std::ifstream in(std::string(RADIOCAL_REFERENCE_DIR) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The reference example's blocks: 44 + 3 + 2 gives its 49-byte container.
const Bytes kBlock1 = {0x11, 0x22, 0x33};
const Bytes kBlock2 = {0x44, 0x55};

// The room is exactly the needed 49 bytes. EXPECT is used because gtest's ASSERT macros only work
// in functions returning void.
Bytes pack_example() {
    Bytes out(49);
    uint32_t size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(radiocal_pack_data_from_buffer_v1(1, 2, 3, 4, 5, kBlock1.data(), 3, kBlock2.data(), 2,
                                                out.data(), &size),
              0);
    EXPECT_EQ(size, 49u);
    return out;
}

// Big-endian, as the container stores every number.
void put_be32(Bytes &c, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        c[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Rewrites the CRC so that only the changed fields are wrong.
void reseal(Bytes &c, size_t covered_end) {
    // Coverage starts at byte 8, and the CRC goes high byte first into bytes 6 and 7.
    uint16_t crc = radiocal::crc16_arc(std::span(c.data() + 8, covered_end - 8));
    c[6] = static_cast<uint8_t>(crc >> 8);
    c[7] = static_cast<uint8_t>(crc);
}

// Runs both verifying calls on a container; each must give the same result,
// and a failing unpack must leave every output as it was.
int verify_both(const Bytes &c, uint32_t length) {
    // The 0xEE fill marks every output, so any write by a failing call shows up as a changed
    // value.
    uint32_t l1 = 0xEEEEEEEE, l2 = 0xEEEEEEEE;
    // An empty Bytes passes null, which reaches the -1 check.
    int rc = radiocal_get_unpack_sizes_v1(c.empty() ? nullptr : c.data(), length, &l1, &l2);
    std::array<uint32_t, 5> h;
    h.fill(0xEEEEEEEE);
    // The 64-byte buffers hold either example block, so the good example unpacks with 0 rather
    // than -4 and both calls agree.
    Bytes d1(64, 0xEE), d2(64, 0xEE);
    uint32_t s1 = 64, s2 = 64;
    int rc2 =
        radiocal_unpack_data_from_buffer_v1(c.empty() ? nullptr : c.data(), length, &h[0], &h[1],
                                            &h[2], &h[3], &h[4], d1.data(), &s1, d2.data(), &s2);
    // Both calls go through the same verification, so their results must match on every input.
    EXPECT_EQ(rc, rc2);
    if (rc != 0) {
        EXPECT_EQ(l1, 0xEEEEEEEE);
        EXPECT_EQ(l2, 0xEEEEEEEE);
        for (uint32_t v : h)
            EXPECT_EQ(v, 0xEEEEEEEE);
        EXPECT_EQ(s1, 64u);
        EXPECT_EQ(s2, 64u);
        EXPECT_EQ(d1, Bytes(64, 0xEE));
        EXPECT_EQ(d2, Bytes(64, 0xEE));
    }
    return rc;
}

TEST(RadiocalReference, PackedExampleEqualsPythonContainerByteForByteAndUnpacksToItsValues) {
    Bytes expected = read_reference("example.bin");
    ASSERT_EQ(expected.size(), 49u);
    Bytes packed = pack_example();
    // Byte equality with the Python-made file checks layout, byte order and CRC at once.
    EXPECT_EQ(packed, expected);

    std::array<uint32_t, 5> h{};
    Bytes d1(3), d2(2);
    uint32_t s1 = 3, s2 = 2;
    ASSERT_EQ(radiocal_unpack_data_from_buffer_v1(expected.data(), 49, &h[0], &h[1], &h[2], &h[3],
                                                  &h[4], d1.data(), &s1, d2.data(), &s2),
              0);
    EXPECT_EQ(h, (std::array<uint32_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(d1, kBlock1);
    EXPECT_EQ(d2, kBlock2);
    EXPECT_EQ(s1, 3u);
    EXPECT_EQ(s2, 2u);
    uint32_t l1 = 0, l2 = 0;
    EXPECT_EQ(radiocal_get_unpack_sizes_v1(expected.data(), 49, &l1, &l2), 0);
    EXPECT_EQ(l1, 3u);
    EXPECT_EQ(l2, 2u);
}

TEST(RadiocalReference, CrcEqualsCrcmodOnRandomBuffersOfLengthsZeroTo4096) {
    Bytes cases = read_reference("crc_cases.bin");
    ASSERT_FALSE(cases.empty());
    size_t at = 0, count = 0;
    uint32_t longest = 0;
    while (at < cases.size()) {
        ASSERT_LE(at + 6, cases.size());
        uint32_t n;
        uint16_t crc;
        // Each record is a 4-byte length and a 2-byte CRC, copied in host byte order, followed by
        // n data bytes. The ASSERT_LE checks stop a malformed file from reading past its end.
        std::memcpy(&n, &cases[at], 4);
        std::memcpy(&crc, &cases[at + 4], 2);
        at += 6;
        ASSERT_LE(at + n, cases.size());
        EXPECT_EQ(radiocal::crc16_arc(std::span(cases.data() + at, n)), crc) << "length " << n;
        // Split anywhere, the running form gives the same value.
        uint16_t part = radiocal::crc16_arc(std::span(cases.data() + at, n / 3));
        // The split is at n / 3; for example, n = 10 gives 3 then 7 bytes, so the eight-byte loop
        // and the tail both run around the seam.
        EXPECT_EQ(radiocal::crc16_arc_update(part, std::span(cases.data() + at + n / 3, n - n / 3)),
                  crc);
        at += n;
        ++count;
        longest = std::max(longest, n);
    }
    // A short or regenerated file would test little, so at least 301 records and one of the full
    // 4096 bytes are required.
    EXPECT_GT(count, 300u);
    EXPECT_EQ(longest, 4096u);
}

TEST(RadiocalPack, NeededSizeIsStoredAndLargerThan32BitsFails) {
    uint32_t size = 0;
    EXPECT_EQ(radiocal_get_pack_size_v1(3, 2, &size), 0);
    EXPECT_EQ(size, 49u);
    EXPECT_EQ(radiocal_get_pack_size_v1(0, 0, nullptr), 0);
    // UINT32_MAX - 44 plus 44 is exactly UINT32_MAX and still fits. One more byte overflows, and
    // size keeps 7.
    EXPECT_EQ(radiocal_get_pack_size_v1(UINT32_MAX - 44, 0, &size), 0);
    EXPECT_EQ(size, UINT32_MAX);
    size = 7;
    EXPECT_EQ(radiocal_get_pack_size_v1(UINT32_MAX - 44, 1, &size), -5);
    EXPECT_EQ(radiocal_get_pack_size_v1(UINT32_MAX, UINT32_MAX, &size), -5);
    EXPECT_EQ(size, 7u);
}

// The checks of packing and verifying, each in its order: the first failing
// check gives the result, and a failure writes nothing but what is listed.
TEST(RadiocalErrors, PackingAndVerifyingFailInTheirOrder) {
    const Bytes good = read_reference("example.bin");
    // A copy of the reference container with one byte replaced.
    auto with = [&](size_t at, uint8_t v) {
        Bytes c = good;
        c[at] = v;
        return c;
    };
    Bytes out(64, 0xEE);
    uint32_t size = 0;
    // Each run refills out with 0xEE and sets size to room, so a case sees only its own writes.
    auto pack = [&](uint32_t h1, uint32_t h2, uint32_t len1, uint32_t len2, bool has_out,
                    bool has_size, uint32_t room) {
        out.assign(64, 0xEE);
        size = room;
        return radiocal_pack_data_from_buffer_v1(
            h1, h2, 3, 4, 5, kBlock1.data(), len1, kBlock2.data(), len2,
            has_out ? out.data() : nullptr, has_size ? &size : nullptr);
    };
    struct Case {
        const char *name;
        std::function<int()> run;
        int expected;
        uint32_t size_after; // packing only: *out_size afterwards
    };
    const uint32_t big = UINT32_MAX;
    // Some cases pin the order. Byte 3 changed with length 20 gives -3, because the magic is
    // checked before the header length. Byte 4 set to 1 makes the version 0x0101. Byte 48 changed
    // with length 48 gives -2, because length comes before the CRC. big - 43 + 44 is one past
    // UINT32_MAX, so nothing is written and size keeps big.
    const Case cases[] = {
        {"pack: h1 0, all else valid", [&] { return pack(0, 2, 3, 2, true, true, 64); }, -1, 64},
        {"pack: h1 0 before h2 0", [&] { return pack(0, 0, 3, 2, false, false, 0); }, -1, 0},
        {"pack: h2 0", [&] { return pack(1, 0, 3, 2, true, true, 64); }, -2, 64},
        {"pack: h2 0 before out size absent", [&] { return pack(1, 0, 3, 2, false, false, 0); }, -2,
         0},
        {"pack: out size absent before out absent",
         [&] { return pack(1, 2, 3, 2, false, false, 0); }, -3, 0},
        {"pack: out absent", [&] { return pack(1, 2, 3, 2, false, true, 64); }, -4, 64},
        {"pack: out absent before a size beyond 32 bits",
         [&] { return pack(1, 2, big, big, false, true, 64); }, -4, 64},
        {"pack: 43 bytes for two empty blocks stores 44",
         [&] { return pack(1, 2, 0, 0, true, true, 43); }, -5, 44},
        {"pack: one byte short stores the needed size",
         [&] { return pack(1, 2, 3, 2, true, true, 48); }, -5, 49},
        {"pack: needed size beyond 32 bits writes nothing",
         [&] { return pack(1, 2, big - 43, 0, true, true, big); }, -5, big},
        {"pack: exact room", [&] { return pack(1, 2, 3, 2, true, true, 49); }, 0, 49},
        {"verify: container absent", [&] { return verify_both({}, 49); }, -1, 0},
        {"verify: shorter than magic and version", [&] { return verify_both(good, 5); }, -2, 0},
        {"verify: magic wrong", [&] { return verify_both(with(0, 'z'), 49); }, -3, 0},
        {"verify: version 2", [&] { return verify_both(with(5, 2), 49); }, -3, 0},
        {"verify: version 0x0101", [&] { return verify_both(with(4, 1), 49); }, -3, 0},
        {"verify: magic before length", [&] { return verify_both(with(3, 'l'), 20); }, -3, 0},
        {"verify: shorter than the header", [&] { return verify_both(good, 43); }, -2, 0},
        {"verify: one byte short", [&] { return verify_both(good, 48); }, -2, 0},
        {"verify: length before CRC", [&] { return verify_both(with(48, 0), 48); }, -2, 0},
        {"verify: CRC wrong", [&] { return verify_both(with(6, good[6] ^ 1), 49); }, -3, 0},
        {"verify: good", [&] { return verify_both(good, 49); }, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
        // Only packing cases track size and out; the verify cases check their outputs inside
        // verify_both.
        if (std::string_view(c.name).starts_with("pack:")) {
            EXPECT_EQ(size, c.size_after);
            if (c.expected != 0) {
                EXPECT_EQ(out, Bytes(64, 0xEE)) << "nothing written on failure";
            }
        }
    }
}

TEST(RadiocalErrors, EverySingleByteChangeFromOffset8FailsVerification) {
    const Bytes good = read_reference("example.bin");
    auto be32 = [](const Bytes &c, size_t at) {
        return uint32_t{c[at]} << 24 | uint32_t{c[at + 1]} << 16 | uint32_t{c[at + 2]} << 8 |
               c[at + 3];
    };
    // Every covered byte gets every nonzero xor. A CRC-16 catches any change within one byte, so
    // the result is -3 unless the change grows the stored lengths past 49. For example, len1's low
    // byte (offset 31) xor 1 gives len1 2 and size 48, so -3; xor 4 gives len1 7 and size 53, so
    // -2.
    for (size_t at = 8; at < good.size(); ++at) {
        for (unsigned x = 1; x < 256; ++x) {
            Bytes c = good;
            c[at] ^= static_cast<uint8_t>(x);
            // The stored lengths are read from the changed copy and summed in 64 bits, as the
            // library does.
            uint64_t size = 44 + uint64_t{be32(c, 28)} + be32(c, 40);
            int expected = size > c.size() ? -2 : -3;
            ASSERT_EQ(verify_both(c, 49), expected) << "offset " << at << " xor " << x;
        }
    }
}

TEST(RadiocalErrors, LengthsThatWrap32BitsWithMatchingCrcGiveMinus2) {
    // 44 + 0xFFFFFFF0 + 0x20 wraps to 60 in 32 bits.
    Bytes c(60, 0);
    std::memcpy(c.data(), "ZCAL", 4);
    c[5] = 1;
    put_be32(c, 8, 1);
    put_be32(c, 12, 2);
    put_be32(c, 28, 0xFFFFFFF0);
    put_be32(c, 36, 0xFFFFFFF0);
    put_be32(c, 40, 0x20);
    // The CRC matches, so only the 64-bit size check can reject the container.
    reseal(c, c.size());
    EXPECT_EQ(verify_both(c, 60), -2);
    // A length claiming far more than the 60 real bytes still gives -2, since the 64-bit size
    // exceeds any 32-bit length; this happens before the CRC reads anything.
    EXPECT_EQ(verify_both(c, UINT32_MAX), -2);
}

TEST(RadiocalErrors, OffsetsOutsideTheDataAreaWithMatchingCrcGiveMinus3BeforeCopying) {
    const Bytes good = read_reference("example.bin");
    struct Case {
        const char *name;
        uint32_t offset1, offset2;
        int expected;
    };
    // The example's area is 5 bytes (3 + 2). offset1 2 ends at 5, offset1 3 ends at 6 and offset2
    // 4 ends at 6. Block 2 at 0 overlaps block 1, which is allowed. The large offsets would wrap
    // in 32 bits.
    const Case cases[] = {
        {"both at their places", 0, 3, 0},
        {"block 1 at the end of the area", 2, 3, 0},
        {"block 2 over block 1", 0, 0, 0},
        {"block 1 one past the area", 3, 3, -3},
        {"block 2 one past the area", 0, 4, -3},
        {"block 1 offset wraps 32 bits", 0xFFFFFFFE, 3, -3},
        {"block 2 offset wraps 32 bits", 0, 0xFFFFFFFF, -3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bytes c = good;
        put_be32(c, 24, k.offset1);
        put_be32(c, 36, k.offset2);
        // reseal makes the CRC match, so the offset check decides the result.
        reseal(c, c.size());
        EXPECT_EQ(verify_both(c, 49), k.expected);
    }
}

TEST(RadiocalUnpack, TooSmallBlockBufferGivesMinus4AndTheOtherBlockIsStillCopied) {
    const Bytes c = read_reference("example.bin");
    std::array<uint32_t, 5> h{};
    Bytes d1(3, 0xEE), d2(2, 0xEE);
    // s1 of 2 is one short of block 1's 3 bytes.
    uint32_t s1 = 2, s2 = 2;
    EXPECT_EQ(radiocal_unpack_data_from_buffer_v1(c.data(), 49, &h[0], &h[1], &h[2], &h[3], &h[4],
                                                  d1.data(), &s1, d2.data(), &s2),
              -4);
    // The size receives the real length and d1 is untouched, while block 2 and all header values
    // are still written.
    EXPECT_EQ(s1, 3u);
    EXPECT_EQ(d1, Bytes(3, 0xEE));
    EXPECT_EQ(d2, kBlock2);
    EXPECT_EQ(h, (std::array<uint32_t, 5>{1, 2, 3, 4, 5}));

    // Now block 2 is the short one: block 1 is copied and d2 stays as it was.
    s1 = 3;
    s2 = 1;
    d2.assign(2, 0xEE);
    EXPECT_EQ(radiocal_unpack_data_from_buffer_v1(c.data(), 49, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, d1.data(), &s1, d2.data(), &s2),
              -4);
    EXPECT_EQ(d1, kBlock1);
    EXPECT_EQ(s2, 2u);
    EXPECT_EQ(d2, Bytes(2, 0xEE));
}

TEST(RadiocalUnpack, AbsentSizeOrBufferSkipsTheBlockButReportsItsLength) {
    const Bytes c = read_reference("example.bin");
    // s1 with no buffer only reports block 1's length; d2 is far larger than block 2.
    uint32_t h5 = 0, s1 = 100, s2 = 100;
    Bytes d2(100, 0xEE);
    EXPECT_EQ(radiocal_unpack_data_from_buffer_v1(c.data(), 49, nullptr, nullptr, nullptr, nullptr,
                                                  &h5, nullptr, &s1, d2.data(), &s2),
              0);
    EXPECT_EQ(h5, 5u);
    EXPECT_EQ(s1, 3u);
    EXPECT_EQ(s2, 2u);
    EXPECT_TRUE(std::equal(kBlock2.begin(), kBlock2.end(), d2.begin()));
    // Only block 2's two bytes are written.
    EXPECT_EQ(d2[2], 0xEE);
    // With every output null, the call only verifies.
    EXPECT_EQ(radiocal_unpack_data_from_buffer_v1(c.data(), 49, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
}

TEST(RadiocalPack, AbsentBlock1KeepsItsLengthInTheSizeButLeavesItsBytesOutsideTheCrc) {
    Bytes out(49, 0xEE);
    uint32_t size = 49;
    // Block 1 is absent, but len1 3 still counts, so 49 bytes are needed.
    ASSERT_EQ(radiocal_pack_data_from_buffer_v1(1, 2, 3, 4, 5, nullptr, 3, kBlock2.data(), 2,
                                                out.data(), &size),
              0);
    EXPECT_EQ(size, 49u);
    // Byte 31 is the low byte of len1.
    EXPECT_EQ(out[31], 0) << "block 1's length stays 0";
    EXPECT_EQ(out[44], 0x44);
    EXPECT_EQ(out[45], 0x55);
    EXPECT_EQ(Bytes(out.begin() + 46, out.end()), Bytes(3, 0)) << "zeroed";
    // The stored lengths sum to 2, so 46 bytes are enough.
    EXPECT_EQ(verify_both(out, 46), 0);
    out[48] = 0x99; // outside the CRC
    uint32_t l1 = 9, l2 = 9;
    // The container still verifies with the full 49, since byte 48 lies past 44 + 0 + 2.
    EXPECT_EQ(radiocal_get_unpack_sizes_v1(out.data(), 49, &l1, &l2), 0);
    EXPECT_EQ(l1, 0u);
    EXPECT_EQ(l2, 2u);
}

TEST(RadiocalPack, RoundTripsBlocksOfManySizes) {
    // The sizes cover 0, the eight-byte CRC step (7, 8, 9) and larger blocks.
    const uint32_t sizes[] = {0, 1, 7, 8, 9, 255, 4096};
    for (uint32_t n1 : sizes) {
        for (uint32_t n2 : sizes) {
            Bytes a(n1), b(n2);
            for (uint32_t i = 0; i < n1; ++i)
                a[i] = static_cast<uint8_t>(i * 7 + 1);
            for (uint32_t i = 0; i < n2; ++i)
                b[i] = static_cast<uint8_t>(i * 13 + 5);
            uint32_t need = 0;
            ASSERT_EQ(radiocal_get_pack_size_v1(n1, n2, &need), 0);
            // Three spare bytes filled with 0xEE catch any write beyond the container.
            Bytes c(need + 3, 0xEE);
            uint32_t size = static_cast<uint32_t>(c.size());
            // h3 and h4 are 0, which packing accepts; only h1 and h2 must be nonzero.
            ASSERT_EQ(radiocal_pack_data_from_buffer_v1(0xA1, 0xA2, 0, 0, 0xA5, a.data(), n1,
                                                        b.data(), n2, c.data(), &size),
                      0);
            ASSERT_EQ(size, need);
            EXPECT_EQ(c[need], 0xEE) << "nothing beyond the container is written";
            Bytes ra(n1), rb(n2);
            uint32_t s1 = n1, s2 = n2, h1 = 0, h5 = 0;
            ASSERT_EQ(radiocal_unpack_data_from_buffer_v1(c.data(), need, &h1, nullptr, nullptr,
                                                          nullptr, &h5, ra.data(), &s1, rb.data(),
                                                          &s2),
                      0);
            EXPECT_EQ(h1, 0xA1u);
            EXPECT_EQ(h5, 0xA5u);
            EXPECT_EQ(ra, a);
            EXPECT_EQ(rb, b);
        }
    }
}

} // namespace
