/* Access to the boot flash partition through the Linux MTD character device,
 * shared by both boot-flash updaters. The routines report what happened
 * through their results (and, where a caller wants progress lines, through an
 * observer); every message text belongs to the calling program. errno is left
 * as the failing system call set it, so callers can perror. */
#ifndef MTDLIB_MTD_H
#define MTDLIB_MTD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mtdlib/partition_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MTD_TYPE_NOR 3u
#define MTD_TYPE_NAND 4u
#define MTD_TYPE_MLC_NAND 8u

#define MTD_DEVICE_PATH_LEN 256u

/* The open boot flash device. */
typedef struct mtd {
    char device_path[MTD_DEVICE_PATH_LEN];
    int fd;
    uint8_t type;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
} mtd;

/* Results. */
#define MTD_OK 0
#define MTD_ERR_OPEN (-1) /* open of the device failed */
#define MTD_ERR_GETINFO (-2) /* MEMGETINFO failed or gave an unusable geometry */
#define MTD_ERR_SEEK (-3)
#define MTD_ERR_READ (-4) /* failed or short read */
#define MTD_ERR_BADBLOCK (-5) /* MEMGETBADBLOCK failed */
#define MTD_ERR_ERASE (-6) /* MEMERASE failed */
#define MTD_ERR_NOMEM (-7)
#define MTD_ERR_WRITE (-8) /* failed write */
#define MTD_ERR_NOROOM (-9) /* the region's good blocks cannot hold the copy */
#define MTD_ERR_VERIFY (-10) /* the copy does not read back as written */
#define MTD_ERR_MARKBAD (-11) /* MEMSETBADBLOCK failed */

/* Index of the line of "/proc/mtd" that names the partition "kestrin" (the
 * header line is -1), the last such line winning; -1 when none or unreadable. */
int find_kestrin_mtd(void);

/* Opens "/dev/mtd<index>" read-write and reads its geometry. MTD_OK,
 * MTD_ERR_OPEN or MTD_ERR_GETINFO (the descriptor is then closed). */
int open_mtd(mtd *m, int index);
void close_mtd(mtd *m);

/* Reads len bytes at offset. MTD_OK, MTD_ERR_SEEK or MTD_ERR_READ. */
int read_page(const mtd *m, uint32_t offset, void *buf, size_t len);

/* True when the first three words are the SYSPARTI magics and version 4.
 * page must hold at least 12 bytes. */
bool is_partition_table(const void *page);

/* CRC-32 of the MIBIB block, continued from crc (start with 0). */
uint32_t mibib_crc32(const void *data, size_t len, uint32_t crc);

/* MEMGETBADBLOCK: negative on failure, positive when bad, 0 when good. */
int is_bad_block(const mtd *m, uint64_t offset);

/* Progress of an erase over a region. */
#define ERASE_EVENT_SKIP_BAD 1 /* a bad block is skipped */
#define ERASE_EVENT_ERASE 2 /* a block is about to be erased */
typedef void (*erase_observer)(void *ctx, int event, uint64_t offset, uint32_t size);

/* The MIBIB block, strict search: header, SYSPARTI, USRPARTI and a CRCBLK
 * whose CRC matches, in the first 64 blocks. */
#define MIBIB_RECORD_HEADER 0
#define MIBIB_RECORD_SYSPARTI 1
#define MIBIB_RECORD_USRPARTI 2
#define MIBIB_RECORD_CRCBLK 3
const char *mibib_record_name(int record); /* "MIBIB", "SYSPARTI", "USRPARTI", "CRCBLK" */

typedef struct mibib_observer {
    void (*record)(void *ctx, int record, bool found, uint32_t block, uint32_t offset);
    void (*read_failed)(void *ctx, int result, uint32_t offset); /* MTD_ERR_SEEK or _READ */
    void (*no_memory)(void *ctx);
    void *ctx;
} mibib_observer;

#define MIBIB_ERR_EXCEEDED (-1) /* a block offset reached the partition size */
#define MIBIB_ERR_NOT_FOUND (-2) /* 64 blocks without a match */

/* Offset of the MIBIB block, or MIBIB_ERR_EXCEEDED / MIBIB_ERR_NOT_FOUND.
 * The observer (and each of its members) may be NULL. */
int64_t find_mibib_block(const mtd *m, const mibib_observer *observer);

/* Where the SYSPARTI of the MIBIB block at block_offset starts. */
uint32_t sysparti_offset(const mtd *m, uint32_t block_offset);

/* Short search: the first erase block whose page at block offset + writesize
 * passes is_partition_table; its PARTITION_TABLE_SIZE bytes are left in
 * table. Offset of that page, or -1 when no block has one. */
int64_t find_partition_table(const mtd *m, uint8_t table[PARTITION_TABLE_SIZE]);

/* Walks the rows of a table page (at most 32, whatever the count says) for a
 * name, compared byte for byte over the full 16-byte field. Returns the
 * number of rows that match; start and length are those of the last match. */
unsigned lookup_partition(const uint8_t table[PARTITION_TABLE_SIZE], const char *name,
                          uint32_t *start, uint32_t *length);

/* start and length (in erase blocks) as a byte region that lies inside the
 * partition; false when it does not (also when it would overflow 32 bits). */
bool partition_region(const mtd *m, uint32_t start, uint32_t length, uint32_t *base,
                      uint32_t *size);

/* Bad blocks of the partition, ascending, at most 32. */
#define BAD_BLOCK_TABLE_MAX 32u
typedef struct bad_block_table {
    size_t count;
    uint32_t offsets[BAD_BLOCK_TABLE_MAX];
} bad_block_table;

/* MTD_OK or MTD_ERR_BADBLOCK. */
int build_bad_block_table(const mtd *m, bad_block_table *table);

/* MEMSETBADBLOCK: MTD_OK or MTD_ERR_MARKBAD. */
int mark_bad_block(const mtd *m, uint64_t offset);

/* A copy's region as the partition table gives it and its good blocks in
 * order. A copy is laid over the good blocks only: a bad block is skipped,
 * never made up for by a block past the region's end, which belongs to the
 * next partition. */
#define REGION_MAX_BLOCKS 256u
typedef struct copy_region {
    uint32_t base;
    uint32_t size;
    size_t count; /* good blocks */
    uint32_t good[REGION_MAX_BLOCKS]; /* their offsets, ascending */
} copy_region;

/* The good blocks of [base, base + size) (bad ones asked about when
 * ask_bad); blocks past REGION_MAX_BLOCKS are not used. The observer (may be
 * NULL) sees ERASE_EVENT_SKIP_BAD for each bad block. MTD_OK or
 * MTD_ERR_BADBLOCK. */
int map_region(const mtd *m, uint32_t base, uint32_t size, bool ask_bad, copy_region *r,
               erase_observer observer, void *ctx);

/* Bytes the region's good blocks hold. */
uint64_t region_room(const mtd *m, const copy_region *r);

/* Reads the first len bytes of the copy laid over the good blocks. MTD_OK,
 * MTD_ERR_NOROOM, MTD_ERR_SEEK or MTD_ERR_READ. */
int read_region(const mtd *m, const copy_region *r, uint8_t *buf, size_t len);

/* What a write leaves of the copy. */
#define COPY_STATE_UNTOUCHED 0
#define COPY_STATE_ERASED 1
#define COPY_STATE_PARTLY_WRITTEN 2
#define COPY_STATE_WRITTEN 3
const char *copy_state_name(int state); /* "as it was", "erased", "partly written", "written" */

#define COPY_EVENT_WRITE 3 /* the write begins (offset: base, count: length) */
#define COPY_EVENT_WROTE 4 /* count bytes went to the block at offset; total so far */
#define COPY_EVENT_GROWN_BAD 5 /* the block at offset failed and is marked bad */
typedef struct copy_observer {
    erase_observer erase; /* ERASE_EVENT_*; may be NULL */
    void (*write)(void *ctx, int event, uint32_t offset, uint32_t count, uint32_t total);
    void *ctx;
} copy_observer;

typedef struct copy_write {
    int state; /* COPY_STATE_* */
    uint32_t at; /* the block (or region) where it failed */
    uint32_t count; /* bytes of the write that failed */
    bool grown_bad; /* the failing block was marked bad and the rest had no room */
} copy_write;

/* Rewrites a copy: refuses with MTD_ERR_NOROOM before any erase when len
 * bytes do not fit the region's good blocks; erases them all, writes the
 * data over them last block first (the first block, where the check of a
 * copy begins, goes last, so an interrupted write never leaves a copy that
 * verifies with its tail missing) and reads it back. A block whose erase or
 * program fails is marked bad and the copy starts again over the good blocks
 * left, while it fits. MTD_OK, MTD_ERR_NOROOM, MTD_ERR_ERASE, MTD_ERR_WRITE,
 * MTD_ERR_SEEK, MTD_ERR_READ or MTD_ERR_VERIFY; errno is that of the failing
 * call. r loses the blocks marked bad. */
int write_region(const mtd *m, copy_region *r, bool ask_bad, const uint8_t *data, uint32_t len,
                 const copy_observer *observer, copy_write *result);

/* What a copy in flash holds, judged from its bytes alone as the first stage
 * judges them (signed_image_check: layout, tag and digests). */
#define IMAGE_BROKEN 0 /* does not start */
#define IMAGE_CARRIED 1 /* starts, and begins with the carried image */
#define IMAGE_OTHER 2 /* starts, another image; *version from its tag (0 without) */
int image_state(const uint8_t *copy, size_t len, const uint8_t *carried, size_t carried_len,
                uint32_t tag_offset, uint32_t *version);

/* Reads the number on the first line of a report file: a plain decimal
 * number (an optional '-', at most 10 digits, in 32 bits), then the line's
 * end. Returns -1 when the file cannot be opened, 0 when it says nothing (no
 * first line, or one that is no such number: empty, " 1", "0x1", "abc"), 1
 * when *value was set. */
int read_report_number(const char *path, int32_t *value);

/* Which copy an updater writes first, from what the flash and the reports
 * say of each. A copy that does not start from its bytes goes first; the
 * reports order only copies that start. The only copy that starts is never
 * erased first, and the copy written second must fit its good blocks before
 * a copy that starts is erased for it. */
typedef struct copy_verdict {
    bool present; /* the partition table lists it */
    bool starts; /* its bytes hold an image that starts */
    bool needs_update;
    bool unverified; /* a report says the first stage did not verify it */
    int64_t version; /* what the order goes by: the older first */
    bool room; /* the image the updater carries fits its good blocks */
} copy_verdict;

#define PLAN_OK 0 /* *first is the copy to write first */
#define PLAN_NOTHING 1 /* no copy needs an update */
#define PLAN_ONLY_COPY (-1) /* *first needs it, but is the only copy that starts */
#define PLAN_NO_ROOM (-2) /* *first cannot hold the image: nothing is erased */
#define PLAN_NO_ROOM_SECOND (-3) /* the copy after *first (which starts) cannot hold it */
int plan_update(const copy_verdict copies[2], unsigned *first);

/* Little-endian words on flash. */
static inline uint32_t get_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

#ifdef __cplusplus
}
#endif

#endif
