// On-flash records of the Vrex store. Every multi-byte field is big-endian;
// the records are byte arrays read and written through the helpers below.
#ifndef OLM_STORE_VREX_FORMAT_H
#define OLM_STORE_VREX_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "core/byte_order.h"

namespace olm::vrex {

using olm::get_be32;
using olm::get_be64;
using olm::put_be32;
using olm::put_be64;

constexpr uint8_t BLOCK_MAGIC[8] = {'V', 'E', 'K', '_', 'V', 'R', 'E', 'X'};
constexpr uint8_t BLOCK_FORMAT_WORDS[8] = {0, 3, 0, 0, 0, 0, 0, 2};
constexpr uint32_t MAX_BAD_PAGES = 4;

// At the start of the first good page of every formatted block; the rest of
// that page is 0xFF.
struct VrexBlockHeader {
    uint8_t magic[8];
    uint8_t format[8];
    uint8_t sequence[4];
    uint8_t erase_count[4];
    uint8_t sectors_per_page[4];
    uint8_t bad_page_count[4];
    uint8_t bad_pages[MAX_BAD_PAGES][8]; // page offsets in the block, ascending, unused 0xFF
};
static_assert(sizeof(VrexBlockHeader) == 64);
static_assert(offsetof(VrexBlockHeader, sequence) == 16);
static_assert(offsetof(VrexBlockHeader, erase_count) == 20);
static_assert(offsetof(VrexBlockHeader, sectors_per_page) == 24);
static_assert(offsetof(VrexBlockHeader, bad_page_count) == 28);
static_assert(offsetof(VrexBlockHeader, bad_pages) == 32);

// At the start of an entry's first page, followed by the data.
struct VrexEntryHeader {
    uint8_t id[4];
    uint8_t len[4];
    uint8_t reserved[4];
    uint8_t revision[4];
    uint8_t segment[4];
    uint8_t next[4];
};
static_assert(sizeof(VrexEntryHeader) == 24);
static_assert(offsetof(VrexEntryHeader, revision) == 12);
static_assert(offsetof(VrexEntryHeader, segment) == 16);
static_assert(offsetof(VrexEntryHeader, next) == 20);

// In the free spare bytes of every written page: the entry's ID, Len and
// revision on its last page, three zero words on its other pages.
struct VrexOobRecord {
    uint8_t id[4];
    uint8_t len[4];
    uint8_t revision[4];
};
static_assert(sizeof(VrexOobRecord) == 12);
static_assert(offsetof(VrexOobRecord, revision) == 8);

constexpr uint32_t ID_UNWRITTEN = 0xFFFFFFFFu;
constexpr uint32_t SEGMENT_DELETE = 0xFFFFFFFFu;
constexpr uint32_t ENTRY_HEADER_SIZE = sizeof(VrexEntryHeader);
constexpr uint32_t OOB_RECORD_SIZE = sizeof(VrexOobRecord);

} // namespace olm::vrex

#endif
