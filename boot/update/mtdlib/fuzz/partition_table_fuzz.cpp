// The partition-table readers on flash contents from outside: the strict
// MIBIB search (record magics, CRC block), the short search for a SYSPARTI
// page, the row walk with its count and names, and the row-to-region check.
//
// Input: one geometry byte, then the partition's contents, served through a
// memory file as the device, so the readers run their real reads.
//   bit 0     NOR (else NAND; bit 5 then picks MLC NAND)
//   bits 1-2  writesize 0x200, 0x800, 0x100, 0x1000
//   bits 3-4  pages per erase block 4, 8, 16, 2
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "mtdlib/mtd.h"

namespace {

constexpr uint32_t kWritesize[4] = {0x200, 0x800, 0x100, 0x1000};
constexpr uint32_t kPagesPerBlock[4] = {4, 8, 16, 2};
constexpr const char *kNames[] = {"0:APPSBL", "0:APPSBL_B",       "0:QSEE",
                                  "0:QSEE_B", "0:APPSBL_B_____X", ""};

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            __builtin_trap();                                                                      \
    } while (0)

// Every row the table gives is either refused or a region inside the partition.
void walk_rows(const mtd &m, const uint8_t table[PARTITION_TABLE_SIZE]) {
    for (const char *name : kNames) {
        uint32_t start = 0, length = 0;
        const unsigned matches = lookup_partition(table, name, &start, &length);
        CHECK(matches <= PARTITION_TABLE_MAX_ENTRIES);
        if (matches == 0)
            continue;
        uint32_t base = 0, size = 0;
        if (partition_region(&m, start, length, &base, &size)) {
            CHECK(uint64_t{base} + size <= m.size);
            CHECK(base % m.erasesize == 0 && size % m.erasesize == 0);
        }
    }
}

void on_record(void *ctx, int record, bool, uint32_t, uint32_t offset) {
    const auto &m = *static_cast<const mtd *>(ctx);
    CHECK(record >= MIBIB_RECORD_HEADER && record <= MIBIB_RECORD_CRCBLK);
    CHECK(offset < m.size);
}

void on_read_failed(void *, int result, uint32_t) {
    CHECK(result == MTD_ERR_SEEK || result == MTD_ERR_READ);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t g = data[0];
    mtd m{};
    std::strcpy(m.device_path, "/dev/mtd0");
    m.type = (g & 1) ? MTD_TYPE_NOR : (g & 0x20) ? MTD_TYPE_MLC_NAND : MTD_TYPE_NAND;
    m.writesize = kWritesize[(g >> 1) & 3];
    m.erasesize = m.writesize * kPagesPerBlock[(g >> 3) & 3];
    m.size = static_cast<uint32_t>(size - 1);

    // The table page straight from the input, as a reader gets it from flash.
    uint8_t table[PARTITION_TABLE_SIZE];
    std::memset(table, 0xFF, sizeof table);
    std::memcpy(table, data + 1, size - 1 < sizeof table ? size - 1 : sizeof table);
    (void)is_partition_table(table);
    walk_rows(m, table);
    (void)mibib_crc32(data + 1, size - 1, 0);

    m.fd = memfd_create("flash", MFD_CLOEXEC);
    if (m.fd < 0)
        return 0;
    if (size > 1 && write(m.fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(m.fd);
        return 0;
    }

    // The strict search, then its SYSPARTI.
    mibib_observer obs{on_record, on_read_failed, nullptr, &m};
    const int64_t block = find_mibib_block(&m, &obs);
    CHECK(block == MIBIB_ERR_EXCEEDED || block == MIBIB_ERR_NOT_FOUND || block >= 0);
    if (block >= 0) {
        CHECK(static_cast<uint64_t>(block) < m.size && block % m.erasesize == 0);
        const uint32_t at = sysparti_offset(&m, static_cast<uint32_t>(block));
        if (read_page(&m, at, table, sizeof table) == MTD_OK && is_partition_table(table))
            walk_rows(m, table);
    }

    // The short search for a SYSPARTI page.
    const int64_t page = find_partition_table(&m, table);
    if (page >= 0) {
        CHECK(static_cast<uint64_t>(page) + PARTITION_TABLE_SIZE <= m.size);
        CHECK(is_partition_table(table));
        walk_rows(m, table);
    }
    close(m.fd);
    return 0;
}
