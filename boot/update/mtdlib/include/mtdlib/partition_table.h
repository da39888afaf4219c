/* On-flash layout of the chip vendor's partition-table block (MIBIB) in the
 * boot flash partition. Every word is 32-bit little-endian on flash; code that
 * reads or writes these records converts through get_le32/put_le32 rather than
 * overlaying the structs on raw bytes. */
#ifndef MTDLIB_PARTITION_TABLE_H
#define MTDLIB_PARTITION_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIBIB_MAGIC1 0xFE569FACu
#define MIBIB_MAGIC2 0xCD7F127Au
#define MIBIB_VERSION 4u

#define SYSPARTI_MAGIC1 0x55EE73AAu
#define SYSPARTI_MAGIC2 0xE35EBDDBu
#define USRPARTI_MAGIC1 0xAA7D1B9Au
#define USRPARTI_MAGIC2 0x1F7D48BCu
#define PARTI_VERSION 4u

#define CRCBLK_MAGIC1 0x9D41BEA1u
#define CRCBLK_MAGIC2 0xF1DED2EAu
#define CRCBLK_VERSION 1u

#define PARTITION_NAME_LEN 16u
#define PARTITION_TABLE_MAX_ENTRIES 32u
#define PARTITION_TABLE_SIZE 912u /* bytes read of a table page */

/* NOR parts are read in units of this size instead of pages. */
#define MIBIB_NOR_UNIT 256u

/* Record positions inside the MIBIB block: page index on NAND, unit index on NOR. */
#define MIBIB_NAND_PAGE_HEADER 0u
#define MIBIB_NAND_PAGE_SYSPARTI 1u
#define MIBIB_NAND_PAGE_USRPARTI 2u
#define MIBIB_NAND_PAGE_CRCBLK 3u
#define MIBIB_NOR_UNIT_HEADER 0u
#define MIBIB_NOR_UNIT_SYSPARTI 1u
#define MIBIB_NOR_UNIT_USRPARTI 5u
#define MIBIB_NOR_UNIT_CRCBLK 9u

/* The search for the MIBIB block looks at no more blocks than this. */
#define MIBIB_SEARCH_BLOCKS 64u

typedef struct MibibHeader {
    uint32_t magic1;
    uint32_t magic2;
    uint32_t version;
    uint32_t age; /* not read */
} MibibHeader;

typedef struct PartitionEntry {
    char name[PARTITION_NAME_LEN]; /* NUL-padded, may be full */
    uint32_t start; /* erase blocks from the start of the partition */
    uint32_t length; /* erase blocks */
    uint8_t attr[4]; /* not read */
} PartitionEntry;

/* SYSPARTI and USRPARTI share this layout. */
typedef struct PartitionTable {
    uint32_t magic1;
    uint32_t magic2;
    uint32_t version;
    uint32_t count;
    PartitionEntry entries[PARTITION_TABLE_MAX_ENTRIES];
} PartitionTable;

typedef struct CrcBlock {
    uint32_t magic1;
    uint32_t magic2;
    uint32_t version;
    uint32_t crc; /* mibib_crc32 of the records before it */
} CrcBlock;

#define PARTITION_TABLE_ENTRIES_OFFSET 16u
#define PARTITION_ENTRY_SIZE 28u
#define CRCBLK_CRC_OFFSET 12u

#ifdef __cplusplus
}

static_assert(sizeof(MibibHeader) == 16);
static_assert(sizeof(PartitionEntry) == PARTITION_ENTRY_SIZE);
static_assert(offsetof(PartitionEntry, start) == 16);
static_assert(offsetof(PartitionEntry, length) == 20);
static_assert(offsetof(PartitionEntry, attr) == 24);
static_assert(sizeof(PartitionTable) == PARTITION_TABLE_SIZE);
static_assert(offsetof(PartitionTable, count) == 12);
static_assert(offsetof(PartitionTable, entries) == PARTITION_TABLE_ENTRIES_OFFSET);
static_assert(sizeof(CrcBlock) == 16);
static_assert(offsetof(CrcBlock, crc) == CRCBLK_CRC_OFFSET);
#endif

#endif
