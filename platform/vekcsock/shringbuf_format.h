// Layout of a shared ring buffer in shared memory ("/dev/shm/vekringbuf.<name>").
//
// The memory never leaves the machine, so fields are in the host's byte order.
// Writers hold an exclusive flock() on the object while they change it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekcsock {

struct ShringbufHeader {
    uint32_t magic; // kShringbufMagic
    uint16_t version; // kShringbufVersion
    uint16_t header_size; // sizeof(ShringbufHeader)
    uint32_t data_size; // bytes of text room after the header
    uint32_t flags; // kShringbufOldestWhole or 0
    uint64_t written; // bytes ever written; the next byte goes to written % data_size
};

inline constexpr uint32_t kShringbufMagic = 0x42524853; // "SHRB" read as little-endian
inline constexpr uint16_t kShringbufVersion = 1;
inline constexpr uint32_t kShringbufMinSize = 64;
// Once the text has wrapped: the oldest byte held begins a message, so a reader
// keeps it. Without it the oldest message was cut and is skipped to its line
// end (objects written before the flag existed read that way too).
inline constexpr uint32_t kShringbufOldestWhole = 1;
inline constexpr uint32_t kShringbufMaxSize = 16u << 20;

static_assert(sizeof(ShringbufHeader) == 24);
static_assert(offsetof(ShringbufHeader, magic) == 0);
static_assert(offsetof(ShringbufHeader, version) == 4);
static_assert(offsetof(ShringbufHeader, header_size) == 6);
static_assert(offsetof(ShringbufHeader, data_size) == 8);
static_assert(offsetof(ShringbufHeader, flags) == 12);
static_assert(offsetof(ShringbufHeader, written) == 16);

} // namespace vekcsock
