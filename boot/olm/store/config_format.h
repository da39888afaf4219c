// The configuration area of a boot loader copy: its last MAX_KESTRIN_CONFIGS
// pages, each beginning a typed record, the configuration block, or nothing.
// The block's words are little-endian, as the loader's own; its pointers are
// 32-bit flash addresses, never host pointers.
#ifndef OLM_STORE_CONFIG_FORMAT_H
#define OLM_STORE_CONFIG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block's words are read in place");

constexpr uint32_t MAX_KESTRIN_CONFIGS = 8; // pages of the area
constexpr uint32_t CONFIG_TYPE_MAX = 20; // record types 0 to 20
constexpr uint32_t CONFIG_TYPE_BLOCK = 12; // the block's type in the record table
constexpr uint32_t CONFIG_BLOCK_VERSION = 3;
constexpr uint32_t CONFIG_BLOCK_LENGTH = 0x400; // its length in the record table
constexpr uint32_t CONFIG_PICTURE_OFFSET = 0x400; // the built-in block's picture
constexpr uint32_t CONFIG_PICTURE_SIZE = 6206;
constexpr uint32_t CONFIG_NO_RECORDS = 0x2400; // what RETR CONFIG sends without records

// Kinds of a page's first byte.
enum : uint8_t {
    CONFIG_KIND_RECORD = 1,
    CONFIG_KIND_RECORD2 = 2,
    CONFIG_KIND_BLOCK = 3, // the block's version word, read as a header
};

// A record's header; `length` data bytes follow. A record starts on a page
// and takes whole pages.
struct config_record {
    uint8_t kind;
    uint8_t type;
    uint8_t length_be[2];

    constexpr uint32_t length() const { return uint32_t(length_be[0]) << 8 | length_be[1]; }
};
static_assert(sizeof(config_record) == 4);

struct ConfigRow {
    uint32_t start;
    uint32_t size;
};

// Version 3. list: NUL-terminated name, NUL-terminated value, repeated,
// ended where a name would start with 0xFF. pairs: {value, name} pointers,
// ended by a name pointer of 0.
struct ConfigBlock {
    uint32_t version;
    uint32_t ram_size;
    uint32_t nor_size;
    ConfigRow rows[6];
    uint8_t reserved[80];
    uint32_t flags;
    uint32_t word; // printed at start, not otherwise used
    uint32_t list;
    uint32_t pairs;
};
static_assert(offsetof(ConfigBlock, ram_size) == 0x04);
static_assert(offsetof(ConfigBlock, nor_size) == 0x08);
static_assert(offsetof(ConfigBlock, rows) == 0x0C);
static_assert(offsetof(ConfigBlock, reserved) == 0x3C);
static_assert(offsetof(ConfigBlock, flags) == 0x8C);
static_assert(offsetof(ConfigBlock, word) == 0x90);
static_assert(offsetof(ConfigBlock, list) == 0x94);
static_assert(offsetof(ConfigBlock, pairs) == 0x98);
static_assert(sizeof(ConfigBlock) == 0x9C);

// List pointers that mean "no list".
constexpr bool config_no_list(uint32_t pointer) {
    return pointer == 0 || pointer == 0xFFFFFFFEu || pointer == 0xFFFFFFFFu;
}

// One row of the record table: a record found in the area.
struct ConfigRecordRow {
    uint8_t type;
    uint16_t length; // header included
    uint32_t address; // flash address
};
static_assert(sizeof(ConfigRecordRow) == 8);
static_assert(offsetof(ConfigRecordRow, length) == 2);
static_assert(offsetof(ConfigRecordRow, address) == 4);

} // namespace olm

#endif
