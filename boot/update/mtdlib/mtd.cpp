/*
 * Works with one MTD partition through its character device: it finds the partition by name in
 * /proc/mtd, reads its geometry, locates the vendor's MIBIB block and its SYSPARTI table, and
 * maps, erases, writes and reads back a copy region one erase block at a time. An mtd filled by
 * open_mtd is shared by every later call. find_mibib_block or find_partition_table supply the
 * table, and lookup_partition and partition_region turn a row into a byte range. map_region turns
 * that range into a copy_region of usable blocks, which write_region and read_region then use.
 * image_state and plan_update judge the two copies and pick the one to rewrite first.
 */
#include "mtdlib/mtd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bootrec/boot_records.h"
#include "mtdlib/signed_image.h"

namespace {

// Entry i is i placed in the top byte and then put through eight MSB-first shift-and-XOR steps
// with polynomial 0x04C11DB7. Each input byte then costs one lookup in mibib_crc32.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}
constexpr auto crc_table = make_crc_table();

// Only the two NAND types use page-sized units. Every other type, NOR included, is read in
// MIBIB_NOR_UNIT pieces.
bool is_nand(const mtd *m) { return m->type == MTD_TYPE_NAND || m->type == MTD_TYPE_MLC_NAND; }

// The caller must supply at least 12 readable bytes. The three little-endian words must all match
// for the record to count.
bool has_magic(const uint8_t *p, uint32_t m1, uint32_t m2, uint32_t version) {
    return get_le32(p) == m1 && get_le32(p + 4) == m2 && get_le32(p + 8) == version;
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

extern "C" {

int find_kestrin_mtd(void) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen("/proc/mtd", "r"));
    if (!f)
        return -1;
    // Whole lines, however long, so that the index is always the line's.
    char *line = nullptr;
    size_t cap = 0;
    // index starts at -1 because the first line of /proc/mtd is its column header, so the first
    // device line gets 0, matching /dev/mtd0. When several lines match, the last one wins.
    int index = -1, found = -1;
    while (getline(&line, &cap, f.get()) >= 0) {
        if (std::string_view(line).find("\"kestrin\"") != std::string_view::npos)
            found = index;
        ++index;
    }
    std::free(line);
    return found;
}

int open_mtd(mtd *m, int index) {
    std::snprintf(m->device_path, sizeof m->device_path, "/dev/mtd%d", index);
    m->fd = open(m->device_path, O_RDWR | O_CLOEXEC);
    if (m->fd < 0)
        return MTD_ERR_OPEN;
    mtd_info_user info{};
    // errno is saved across close so the caller sees the ioctl's failure. fd is reset to -1, so a
    // later close_mtd on this mtd does nothing.
    if (ioctl(m->fd, MEMGETINFO, &info) < 0) {
        int e = errno;
        close(m->fd);
        m->fd = -1;
        errno = e;
        return MTD_ERR_GETINFO;
    }
    // Every later loop steps by erasesize and reads pages of writesize: a
    // geometry without them would loop forever or read nothing.
    if (info.erasesize == 0 || info.writesize == 0 || info.writesize > info.erasesize) {
        close(m->fd);
        m->fd = -1;
        errno = EINVAL;
        return MTD_ERR_GETINFO;
    }
    m->type = info.type;
    m->size = info.size;
    m->erasesize = info.erasesize;
    m->writesize = info.writesize;
    return MTD_OK;
}

// Calling it again after a close does nothing, since fd is left at -1.
void close_mtd(mtd *m) {
    if (m->fd >= 0)
        close(m->fd);
    m->fd = -1;
}

// Reads exactly len bytes at offset or fails. Short reads continue, EINTR retries, and reaching
// the end of the file first gives MTD_ERR_READ with errno set to EIO.
int read_page(const mtd *m, uint32_t offset, void *buf, size_t len) {
    if (lseek(m->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return MTD_ERR_SEEK;
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(m->fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return MTD_ERR_READ;
        if (n == 0) {
            errno = EIO;
            return MTD_ERR_READ;
        }
        done += static_cast<size_t>(n);
    }
    return MTD_OK;
}

bool is_partition_table(const void *page) {
    return has_magic(static_cast<const uint8_t *>(page), SYSPARTI_MAGIC1, SYSPARTI_MAGIC2,
                     PARTI_VERSION);
}

// There is no reflection and no final XOR, so feeding a block unit by unit, each call taking the
// previous result as crc, gives the same value as one call over all of it. With len 0, crc comes
// back unchanged.
uint32_t mibib_crc32(const void *data, size_t len, uint32_t crc) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i)
        crc = crc_table[(crc >> 24) ^ p[i]] ^ (crc << 8);
    return crc;
}

// Returns the ioctl's result as it is: positive for a bad block, 0 for a good one, negative with
// errno on failure. Callers test the sign.
int is_bad_block(const mtd *m, uint64_t offset) {
    loff_t o = static_cast<loff_t>(offset);
    return ioctl(m->fd, MEMGETBADBLOCK, &o);
}

const char *mibib_record_name(int record) {
    switch (record) {
    case MIBIB_RECORD_HEADER: return "MIBIB";
    case MIBIB_RECORD_SYSPARTI: return "SYSPARTI";
    case MIBIB_RECORD_USRPARTI: return "USRPARTI";
    case MIBIB_RECORD_CRCBLK: return "CRCBLK";
    default: return "?";
    }
}

// Looks in blocks 0 to 63 for a MIBIB whose records all carry the right magics and version, and
// whose CRCBLK word equals the CRC of every unit before it. Returns that block's byte offset,
// MIBIB_ERR_EXCEEDED once a block offset reaches the partition size, or MIBIB_ERR_NOT_FOUND after
// 64 blocks. A read failure only rules out that block.
int64_t find_mibib_block(const mtd *m, const mibib_observer *obs) {
    const bool nand = is_nand(m);
    // On NAND each record is one page, so four pages are read. On NOR the records sit at 256-byte
    // units 0, 1, 5 and 9, so ten units (2560 bytes) are read.
    const uint32_t unit = nand ? m->writesize : MIBIB_NOR_UNIT;
    // Records are checked in the order they lie; a unit that is no record
    // only feeds the CRC (NOR units 2-4 and 6-8).
    struct Step {
        int record; // -1: CRC only
        uint32_t m1, m2, version;
    };
    static constexpr Step nand_steps[] = {
        {MIBIB_RECORD_HEADER, MIBIB_MAGIC1, MIBIB_MAGIC2, MIBIB_VERSION},
        {MIBIB_RECORD_SYSPARTI, SYSPARTI_MAGIC1, SYSPARTI_MAGIC2, PARTI_VERSION},
        {MIBIB_RECORD_USRPARTI, USRPARTI_MAGIC1, USRPARTI_MAGIC2, PARTI_VERSION},
        {MIBIB_RECORD_CRCBLK, CRCBLK_MAGIC1, CRCBLK_MAGIC2, CRCBLK_VERSION},
    };
    static constexpr Step nor_steps[] = {
        {MIBIB_RECORD_HEADER, MIBIB_MAGIC1, MIBIB_MAGIC2, MIBIB_VERSION},
        {MIBIB_RECORD_SYSPARTI, SYSPARTI_MAGIC1, SYSPARTI_MAGIC2, PARTI_VERSION},
        {-1, 0, 0, 0},
        {-1, 0, 0, 0},
        {-1, 0, 0, 0},
        {MIBIB_RECORD_USRPARTI, USRPARTI_MAGIC1, USRPARTI_MAGIC2, PARTI_VERSION},
        {-1, 0, 0, 0},
        {-1, 0, 0, 0},
        {-1, 0, 0, 0},
        {MIBIB_RECORD_CRCBLK, CRCBLK_MAGIC1, CRCBLK_MAGIC2, CRCBLK_VERSION},
    };
    const Step *steps = nand ? nand_steps : nor_steps;
    const size_t nsteps = nand ? std::size(nand_steps) : std::size(nor_steps);
    // At least one record's worth, so the checks never read past the buffer.
    const size_t buflen = unit < sizeof(CrcBlock) ? sizeof(CrcBlock) : unit;

    for (uint32_t block = 0; block < MIBIB_SEARCH_BLOCKS; ++block) {
        const uint64_t block_off = static_cast<uint64_t>(block) * m->erasesize;
        if (block_off >= m->size)
            return MIBIB_ERR_EXCEEDED;
        // If allocation fails, the observer is told and the block is skipped. A run short of
        // memory can therefore end as not-found or exceeded rather than as an error.
        std::unique_ptr<uint8_t[]> page(new (std::nothrow) uint8_t[buflen]);
        if (!page) {
            if (obs && obs->no_memory)
                obs->no_memory(obs->ctx);
            continue;
        }
        std::memset(page.get(), 0, buflen);
        uint32_t crc = 0;
        bool all = true;
        for (size_t i = 0; i < nsteps && all; ++i) {
            // Offsets are truncated to the 32 bits read_page takes. With 2 KiB pages and 128 KiB
            // blocks, block 4 reads 0x80000, 0x80800, 0x81000 and 0x81800.
            const uint32_t off = static_cast<uint32_t>(block_off + i * static_cast<uint64_t>(unit));
            int r = read_page(m, off, page.get(), unit);
            if (r != MTD_OK) {
                if (obs && obs->read_failed)
                    obs->read_failed(obs->ctx, r, off);
                all = false;
                break;
            }
            const Step &s = steps[i];
            bool ok = true;
            if (s.record >= 0) {
                ok = has_magic(page.get(), s.m1, s.m2, s.version);
                // The CRC covers whole units, padding included. On NAND the bytes of the SYSPARTI
                // page past its 912 table bytes still count, so changing any of them fails this
                // check.
                if (ok && s.record == MIBIB_RECORD_CRCBLK)
                    ok = get_le32(page.get() + CRCBLK_CRC_OFFSET) == crc;
                if (obs && obs->record)
                    obs->record(obs->ctx, s.record, ok, block, off);
            }
            if (!ok)
                all = false;
            else
                crc = mibib_crc32(page.get(), unit, crc);
        }
        if (all)
            return static_cast<int64_t>(block_off);
    }
    return MIBIB_ERR_NOT_FOUND;
}

// The SYSPARTI record lies one unit past the block start: 0x80000 + 0x800 on NAND with 2 KiB
// pages, and 0x80000 + 0x100 on NOR.
uint32_t sysparti_offset(const mtd *m, uint32_t block_offset) {
    return block_offset + (is_nand(m) ? m->writesize : MIBIB_NOR_UNIT);
}

// Takes the first erase block whose page at block start plus writesize holds the SYSPARTI magics
// and version 4. There is no header check, no CRC check and no 64-block limit. Returns that page's
// offset or -1, and table keeps the last bytes read either way.
int64_t find_partition_table(const mtd *m, uint8_t table[PARTITION_TABLE_SIZE]) {
    for (uint64_t off = 0; off < m->size; off += m->erasesize) {
        const uint64_t page = off + m->writesize;
        // Stops where read_page's 32-bit offset can no longer reach the page.
        if (page > UINT32_MAX)
            break;
        if (read_page(m, static_cast<uint32_t>(page), table, PARTITION_TABLE_SIZE) == MTD_OK &&
            is_partition_table(table))
            return static_cast<int64_t>(page);
    }
    return -1;
}

unsigned lookup_partition(const uint8_t table[PARTITION_TABLE_SIZE], const char *name,
                          uint32_t *start, uint32_t *length) {
    // Clamping to 32 keeps the walk inside the page: 16 + 32 × 28 = 912 bytes.
    uint32_t count = get_le32(table + offsetof(PartitionTable, count));
    if (count > PARTITION_TABLE_MAX_ENTRIES)
        count = PARTITION_TABLE_MAX_ENTRIES; // nothing beyond the page is looked at
    unsigned matches = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *row = table + PARTITION_TABLE_ENTRIES_OFFSET + i * PARTITION_ENTRY_SIZE;
        // The 17-byte copy adds its own NUL. A full 16-character name without padding then
        // compares as exactly those 16 characters: it neither runs on into start nor matches a
        // shorter name.
        char row_name[PARTITION_NAME_LEN + 1];
        std::memcpy(row_name, row, PARTITION_NAME_LEN);
        row_name[PARTITION_NAME_LEN] = '\0';
        if (std::strcmp(row_name, name) != 0)
            continue;
        // Every match overwrites start and length, so for a duplicated name the last row's values
        // come back and the return value counts the rows. With no match the outputs are left
        // untouched.
        ++matches;
        *start = get_le32(row + offsetof(PartitionEntry, start));
        *length = get_le32(row + offsetof(PartitionEntry, length));
    }
    return matches;
}

bool partition_region(const mtd *m, uint32_t start, uint32_t length, uint32_t *base,
                      uint32_t *size) {
    // The products are taken in 64 bits. Start 0x8000 with 0x20000-byte blocks gives 0x1000000000
    // and is refused, while a region ending exactly at the partition size is accepted.
    const uint64_t b = static_cast<uint64_t>(start) * m->erasesize;
    const uint64_t s = static_cast<uint64_t>(length) * m->erasesize;
    if (b + s > m->size)
        return false;
    *base = static_cast<uint32_t>(b);
    *size = static_cast<uint32_t>(s);
    return true;
}

int build_bad_block_table(const mtd *m, bad_block_table *t) {
    t->count = 0;
    // Stops without error at BAD_BLOCK_TABLE_MAX entries. A failed query returns an error, and the
    // table keeps the blocks found so far.
    for (uint64_t off = 0; off < m->size && t->count < BAD_BLOCK_TABLE_MAX; off += m->erasesize) {
        int r = is_bad_block(m, off);
        if (r < 0)
            return MTD_ERR_BADBLOCK;
        if (r > 0)
            t->offsets[t->count++] = static_cast<uint32_t>(off);
    }
    return MTD_OK;
}

int mark_bad_block(const mtd *m, uint64_t offset) {
    loff_t o = static_cast<loff_t>(offset);
    return ioctl(m->fd, MEMSETBADBLOCK, &o) < 0 ? MTD_ERR_MARKBAD : MTD_OK;
}

// Lists each whole erase block inside [base, base+size), up to REGION_MAX_BLOCKS; a trailing
// partial block is left out. With ask_bad false no block is queried and every one counts as good.
int map_region(const mtd *m, uint32_t base, uint32_t size, bool ask_bad, copy_region *r,
               erase_observer observer, void *ctx) {
    r->base = base;
    r->size = size;
    r->count = 0;
    const uint64_t end = static_cast<uint64_t>(base) + size;
    for (uint64_t off = base; off + m->erasesize <= end && r->count < REGION_MAX_BLOCKS;
         off += m->erasesize) {
        if (ask_bad) {
            int b = is_bad_block(m, off);
            if (b < 0)
                return MTD_ERR_BADBLOCK;
            if (b > 0) {
                if (observer)
                    observer(ctx, ERASE_EVENT_SKIP_BAD, off, m->erasesize);
                continue;
            }
        }
        r->good[r->count++] = static_cast<uint32_t>(off);
    }
    return MTD_OK;
}

// Usable bytes in the map, which shrinks as write_region retires blocks.
uint64_t region_room(const mtd *m, const copy_region *r) {
    return static_cast<uint64_t>(r->count) * m->erasesize;
}

int read_region(const mtd *m, const copy_region *r, uint8_t *buf, size_t len) {
    if (len > region_room(m, r))
        return MTD_ERR_NOROOM;
    // Mapped blocks are read back to back, wherever they lie. For example, len 0x30000 with
    // 0x20000-byte blocks reads all of good[0], then the first 0x10000 bytes of good[1].
    for (size_t i = 0, done = 0; done < len; ++i) {
        const size_t n = std::min<size_t>(len - done, m->erasesize);
        if (int e = read_page(m, r->good[i], buf + done, n); e != MTD_OK)
            return e;
        done += n;
    }
    return MTD_OK;
}

// Any value other than the first three reads as "written".
const char *copy_state_name(int state) {
    switch (state) {
    case COPY_STATE_UNTOUCHED: return "as it was";
    case COPY_STATE_ERASED: return "erased";
    case COPY_STATE_PARTLY_WRITTEN: return "partly written";
    default: return "written";
    }
}

namespace {

// Same loop as read_page, for writing: a write that returns 0 is treated as EIO.
bool write_all(int fd, const uint8_t *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A block that failed is marked bad and leaves the region's map; false when
// it cannot be marked (errno then is the failure's, not the mark's).
bool retire_block(const mtd *m, copy_region *r, size_t i, const copy_observer *obs) {
    // errno is saved so the failed erase or write stays the error the caller sees, whether or not
    // marking succeeds.
    const int e = errno;
    const uint32_t at = r->good[i];
    if (mark_bad_block(m, at) != MTD_OK) {
        errno = e;
        return false;
    }
    // Later entries shift down by one, keeping the map in offset order. The erase walk in
    // write_region relies on that order to match good[i] against each offset.
    std::memmove(r->good + i, r->good + i + 1, (r->count - i - 1) * sizeof r->good[0]);
    --r->count;
    if (obs && obs->write)
        obs->write(obs->ctx, COPY_EVENT_GROWN_BAD, at, m->erasesize, 0);
    errno = e;
    return true;
}

} // namespace

// Erases every mapped block of the region, writes data over the first ceil(len/erasesize) of them,
// then reads everything back. res tracks progress: the state, the block at fault and the length of
// the last piece tried. With ask_bad, a block that fails to erase or write is marked bad, removed
// from r, and the whole pass starts again; otherwise, or if marking fails, the failure is
// returned.
int write_region(const mtd *m, copy_region *r, bool ask_bad, const uint8_t *data, uint32_t len,
                 const copy_observer *obs, copy_write *res) {
    res->state = COPY_STATE_UNTOUCHED;
    res->at = r->base;
    res->count = 0;
    res->grown_bad = false;
    const uint32_t es = m->erasesize;
    // One block-sized buffer for the read-back comparison.
    std::unique_ptr<uint8_t[]> back(new (std::nothrow) uint8_t[es]);
    if (!back)
        return MTD_ERR_NOMEM;
    int grown = MTD_OK; // the failure that took a block from the map
    // Each pass that fails takes one block from the map, so this ends.
    for (;;) {
        // Once a block has been retired, running out of room reports the erase or write failure
        // with grown_bad set rather than MTD_ERR_NOROOM.
        if (len > region_room(m, r)) {
            if (grown != MTD_OK) {
                res->grown_bad = true;
                return grown;
            }
            errno = ENOSPC;
            return MTD_ERR_NOROOM;
        }
        bool again = false;
        // Erase: the region's blocks in order, the bad ones passed over.
        size_t i = 0;
        const uint64_t end = static_cast<uint64_t>(r->base) + r->size;
        for (uint64_t off = r->base; off + es <= end && !again; off += es) {
            // Walks physical offsets, with i pointing at the next mapped block. An offset that is
            // not good[i] was left out of the map as bad or retired, and is only reported.
            if (i >= r->count || r->good[i] != off) {
                if (obs && obs->erase)
                    obs->erase(obs->ctx, ERASE_EVENT_SKIP_BAD, off, es);
                continue;
            }
            if (obs && obs->erase)
                obs->erase(obs->ctx, ERASE_EVENT_ERASE, off, es);
            // state becomes ERASED at the first erase tried and never goes back to UNTOUCHED, even
            // when a pass restarts.
            if (res->state == COPY_STATE_UNTOUCHED)
                res->state = COPY_STATE_ERASED;
            erase_info_user e{static_cast<uint32_t>(off), es};
            if (ioctl(m->fd, MEMERASE, &e) < 0) {
                res->at = static_cast<uint32_t>(off);
                // good[i] is now gone from the map, and the next pass erases again from the
                // region's start.
                if (!ask_bad || !retire_block(m, r, i, obs))
                    return MTD_ERR_ERASE;
                grown = MTD_ERR_ERASE;
                again = true;
            }
            ++i;
        }
        if (again)
            continue;
        // Write: last block first.
        const size_t n = (static_cast<size_t>(len) + es - 1) / es;
        if (obs && obs->write)
            obs->write(obs->ctx, COPY_EVENT_WRITE, r->base, len, 0);
        uint32_t total = 0;
        for (size_t k = n; k-- > 0;) {
            const uint32_t from = static_cast<uint32_t>(k * es);
            const uint32_t count = std::min(len - from, es);
            // at and count are set before the seek and write, so any failure returns them pointing
            // at this block.
            res->at = r->good[k];
            res->count = count;
            if (lseek(m->fd, static_cast<off_t>(r->good[k]), SEEK_SET) < 0)
                return MTD_ERR_SEEK;
            res->state = COPY_STATE_PARTLY_WRITTEN;
            if (!write_all(m->fd, data + from, count)) {
                // Removing good[k] shifts every later block down one place in the map, so the next
                // pass erases and lays out the whole region again.
                if (!ask_bad || !retire_block(m, r, k, obs))
                    return MTD_ERR_WRITE;
                grown = MTD_ERR_WRITE;
                again = true;
                break;
            }
            total += count;
            if (obs && obs->write)
                obs->write(obs->ctx, COPY_EVENT_WROTE, r->good[k], count, total);
        }
        if (again)
            continue;
        // Read back: the copy is done only when it holds what was written.
        for (size_t k = 0; k < n; ++k) {
            const uint32_t from = static_cast<uint32_t>(k * es);
            const uint32_t count = std::min(len - from, es);
            res->at = r->good[k];
            if (int e = read_page(m, r->good[k], back.get(), count); e != MTD_OK)
                return e;
            if (std::memcmp(back.get(), data + from, count) != 0) {
                errno = EIO;
                return MTD_ERR_VERIFY;
            }
        }
        res->state = COPY_STATE_WRITTEN;
        return MTD_OK;
    }
}

// Returns BROKEN when the bytes fail the first stage's check. Otherwise returns CARRIED when copy
// begins with all carried_len bytes of the carried image (anything after them is not compared),
// and OTHER in every other case. version is filled by signed_image_check.
int image_state(const uint8_t *copy, size_t len, const uint8_t *carried, size_t carried_len,
                uint32_t tag_offset, uint32_t *version) {
    if (!signed_image_check(copy, len, tag_offset, version))
        return IMAGE_BROKEN;
    if (carried_len <= len && std::memcmp(copy, carried, carried_len) == 0)
        return IMAGE_CARRIED;
    return IMAGE_OTHER;
}

// Returns -1 when the file cannot be opened, 0 when its first line is not a plain decimal int32,
// and 1 with *value set otherwise. A file that ends without a newline is read the same way.
int read_report_number(const char *path, int32_t *value) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "r"));
    if (!f)
        return -1;
    // A plain decimal number and the line's end, nothing else: a report the
    // kernel did not write whole (empty, cut, padded, another base) says
    // nothing rather than a number strtoll would make of it.
    char line[12];
    // line holds 11 characters plus the NUL, and "-2147483648", the longest int32, is 11
    // characters.
    size_t n = 0;
    for (int ch; (ch = std::fgetc(f.get())) != EOF && ch != '\n';) {
        if (n == sizeof line - 1)
            return 0; // longer than any such number
        line[n++] = static_cast<char>(ch);
    }
    line[n] = '\0';
    const size_t digits_from = n > 0 && line[0] == '-' ? 1 : 0;
    if (n == digits_from)
        return 0;
    for (size_t i = digits_from; i < n; ++i)
        if (line[i] < '0' || line[i] > '9')
            return 0;
    const long long v = std::strtoll(line, nullptr, 10);
    // After the digit check strtoll has only digits to read, but ten digits can still exceed
    // int32, e.g. 9999999999.
    if (v > INT32_MAX || v < INT32_MIN)
        return 0;
    *value = static_cast<int32_t>(v);
    return 1;
}

} // extern "C"

// Only present copies that need an update count. The first copy is the only one that needs an
// update if just one does; otherwise the one that does not start, then the unverified one, then
// the lower version, with copy 0 winning a tie. Example: two starting, verified copies at versions
// 100 and 50 give first = 1.
extern "C" int plan_update(const copy_verdict copies[2], unsigned *first) {
    const bool need[2] = {copies[0].present && copies[0].needs_update,
                          copies[1].present && copies[1].needs_update};
    *first = 0;
    if (!need[0] && !need[1])
        return PLAN_NOTHING;
    const copy_verdict &c0 = copies[0], &c1 = copies[1];
    unsigned f = 0;
    if (need[0] != need[1])
        f = need[1] ? 1 : 0;
    else if (c0.starts != c1.starts)
        f = c0.starts ? 1 : 0; // the copy that does not start
    else if (c0.unverified != c1.unverified)
        f = c1.unverified ? 1 : 0;
    else
        f = c1.version < c0.version ? 1 : 0;
    *first = f;
    const copy_verdict &a = copies[f], &b = copies[f ^ 1];
    if (!a.room)
        return PLAN_NO_ROOM;
    // Refuses when the first copy is the only present copy that starts, since rewriting it would
    // erase the one image that starts.
    if (a.starts && !(b.present && b.starts))
        return PLAN_ONLY_COPY;
    // Erasing a copy that starts for a run that cannot end: refuse now. A
    // first copy that does not start is written all the same, a gain.
    if (need[f ^ 1] && !b.room && a.starts)
        return PLAN_NO_ROOM_SECOND;
    return PLAN_OK;
}
