// secmon_update: brings both TrustZone copies in the boot flash partition up
// to the TrustZone image it carries, the older or unverified copy first.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include "bootrec/boot_records.h"
#include "carried_image.h"
#include "mtdlib/mtd.h"

namespace {

constexpr uint32_t carried_version = TZ_VERSION;
constexpr const char *prefix = "[secmon-update] ";
constexpr const char *copy_names[2] = {"0:QSEE", "0:QSEE_B"};
constexpr const char *verified_reports[2] = {"/proc/vek/sbl_boot_info/tz0_verified",
                                             "/proc/vek/sbl_boot_info/tz1_verified"};
constexpr const char *version_reports[2] = {"/proc/vek/sbl_boot_info/tz0_version",
                                            "/proc/vek/sbl_boot_info/tz1_version"};
constexpr const char *running_version_report = "/proc/vek/tz_version";

struct tz_copy {
    uint32_t version;
    bool present;
    uint32_t verified;
    bool needs_update;
    uint32_t size;
    uint32_t base;
};

struct Run {
    unsigned first = 0;
    bool written = false;
    tz_copy copy[2]{};
    mtd dev{};
    bool verbose = false;
    bool nand = false;
    const uint8_t *image = TrustZoneImage;
    uint32_t length = TrustZoneImageSize;
};

__attribute__((format(printf, 2, 3))) void say(FILE *f, const char *fmt, ...) {
    std::fputs(prefix, f);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
}
#define OUT(...) say(stdout, __VA_ARGS__)
#define ERR(...) say(stderr, __VA_ARGS__)
#define VERBOSE(r, ...)                                                                            \
    do {                                                                                           \
        if ((r).verbose)                                                                           \
            say(stdout, __VA_ARGS__);                                                              \
    } while (0)

void perror_prefixed(const char *what) {
    char text[160];
    std::snprintf(text, sizeof text, "%s%s", prefix, what);
    std::perror(text);
}

void report_read_failure(int result, uint32_t offset) {
    if (result == MTD_ERR_SEEK)
        ERR("ERROR: could not seek to page 0x%x.\n", offset);
    else
        ERR("ERROR: could not read page 0x%x.\n", offset);
}

// --- finding the table --------------------------------------------------

void on_record(void *ctx, int record, bool found, uint32_t block, uint32_t offset) {
    auto &r = *static_cast<Run *>(ctx);
    if (found)
        VERBOSE(r, "found %s at block %u page 0x%x.\n", mibib_record_name(record), block, offset);
    else
        VERBOSE(r, "%s not found at block %u page 0x%x.\n", mibib_record_name(record), block,
                offset);
}

void on_read_failed(void *, int result, uint32_t offset) {
    report_read_failure(result, offset);
    ERR("ERROR: could not read page %u.\n", offset);
}

void on_no_memory(void *) { ERR("ERROR: out of memory.\n"); }

int read_partition_table(Run &r, uint32_t block_offset) {
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[PARTITION_TABLE_SIZE]);
    if (!table) {
        ERR("ERROR: out of memory.\n");
        return 6;
    }
    const uint32_t at = sysparti_offset(&r.dev, block_offset);
    int rd = read_page(&r.dev, at, table.get(), PARTITION_TABLE_SIZE);
    if (rd != MTD_OK) {
        report_read_failure(rd, at);
        ERR("ERROR: could not read page %u.\n", at);
        return 4;
    }
    if (!is_partition_table(table.get())) {
        ERR("ERROR: could not read partition table.\n");
        return 4;
    }
    for (unsigned k = 0; k < 2; ++k) {
        uint32_t start = 0, length = 0;
        if (lookup_partition(table.get(), copy_names[k], &start, &length) == 0)
            continue;
        tz_copy &c = r.copy[k];
        // A row pointing outside the partition (or wrapping its 32-bit
        // offsets) would have us erase some other region.
        if (!partition_region(&r.dev, start, length, &c.base, &c.size)) {
            ERR("ERROR: could not read partition table.\n");
            return 4;
        }
        c.present = true;
        VERBOSE(r, "found tz%u. base 0x%x. size 0x%x.\n", k, c.base, c.size);
    }
    return 0;
}

int shift_bases(Run &r) {
    VERBOSE(r, "Building bad block table.\n");
    bad_block_table t{};
    if (build_bad_block_table(&r.dev, &t) != MTD_OK) {
        perror_prefixed("ioctl MEMGETBADBLOCK failed");
        ERR("ERROR: could not build bad block table.\n");
        return 5;
    }
    for (size_t i = 0; i < t.count; ++i)
        VERBOSE(r, "Bad block found @ 0x%x.\n", t.offsets[i]);
    VERBOSE(r, "Built bad block table with %zu entries.\n", t.count);
    for (unsigned k = 0; k < 2; ++k) {
        tz_copy &c = r.copy[k];
        if (!c.present)
            continue;
        size_t moved = 0;
        c.base = shift_base_past_bad_blocks(&r.dev, &t, c.base, &moved);
        if (moved > 0)
            VERBOSE(r, "%zu bad block(s) preceding tz%u -> partition base set to 0x%x\n", moved, k,
                    c.base);
    }
    return 0;
}

// --- versions -----------------------------------------------------------

void read_fallback(Run &r, tz_copy &c) {
    c.verified = 1;
    int32_t v = 0;
    int got = read_report_number(running_version_report, &v);
    if (got == 1) {
        c.version = static_cast<uint32_t>(v);
        VERBOSE(r, "trustzone version: %u\n", c.version);
    } else if (got == 0) {
        VERBOSE(r, "no trustzone version found.\n");
    }
}

void read_copy_reports(Run &r, unsigned k) {
    tz_copy &c = r.copy[k];
    int32_t v = 0;
    int got = read_report_number(verified_reports[k], &v);
    if (got < 0) {
        read_fallback(r, c);
        return;
    }
    if (got == 1)
        c.verified = static_cast<uint32_t>(v);
    if (read_report_number(version_reports[k], &v) == 1)
        c.version = static_cast<uint32_t>(v);
}

// --- writing a copy -----------------------------------------------------

void on_erase(void *ctx, int event, uint64_t offset, uint32_t size) {
    auto &r = *static_cast<Run *>(ctx);
    if (event == ERASE_EVENT_SKIP_BAD)
        VERBOSE(r, "  bad block starting at %#x. skipping\n", static_cast<unsigned>(offset));
    else
        VERBOSE(r, "erase block starting at 0x%x. size 0x%x.\n", static_cast<unsigned>(offset),
                size);
}

bool write_all(int fd, const uint8_t *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// 0 when written; the write may use only the good blocks of [base, base + size).
bool write_nand(Run &r, const tz_copy &c, unsigned k) {
    const mtd &m = r.dev;
    const uint64_t end = static_cast<uint64_t>(c.base) + c.size;
    uint32_t written = 0;
    uint64_t pos = c.base;
    while (written < r.length) {
        if (pos >= end) {
            ERR("ERROR: no room left in tz%u at %#x.\n", k, static_cast<unsigned>(pos));
            return false;
        }
        int bad = is_bad_block(&m, pos);
        if (bad < 0) {
            perror_prefixed("ioctl MEMGETBADBLOCK failed");
            return false;
        }
        if (bad > 0) {
            VERBOSE(r, "bad block starting at %#x. skipping\n", static_cast<unsigned>(pos));
            if (lseek(m.fd, m.erasesize, SEEK_CUR) < 0) {
                ERR("ERROR: could not seek to %#x\n", static_cast<unsigned>(pos + m.erasesize));
                return false;
            }
        } else {
            const uint32_t count =
                r.length - written < m.erasesize ? r.length - written : m.erasesize;
            if (pos + count > end) {
                ERR("ERROR: no room left in tz%u at %#x.\n", k, static_cast<unsigned>(pos));
                return false;
            }
            if (!write_all(m.fd, r.image + written, count)) {
                ERR("ERROR: could not write %u (%#x) bytes to block at: %#x\n", count, count,
                    static_cast<unsigned>(pos));
                return false;
            }
            written += count;
            VERBOSE(r, "Wrote %u (%#x) to block at (%#x) (Total:  %u (%#x))\n", count, count,
                    static_cast<unsigned>(pos), written, written);
        }
        pos += m.erasesize;
    }
    return true;
}

int update_copy(Run &r, unsigned k) {
    tz_copy &c = r.copy[k];
    if (!c.needs_update) {
        OUT("tz%u already up to date. version: %u\n", k, c.version);
        return 0;
    }
    // An image larger than the copy's region cannot be written: leave the
    // copy as it is rather than erase it for nothing.
    if (r.length > c.size) {
        ERR("ERROR: no room left in tz%u at %#x.\n", k, c.base);
        ERR("ERROR: could not write trustzone: %u\n", k);
        return 8;
    }
    VERBOSE(r, "erase tz%u.\n", k);
    int e = erase_mtd(&r.dev, c.base, c.size, r.nand, on_erase, &r);
    if (e != MTD_OK) {
        perror_prefixed(e == MTD_ERR_BADBLOCK ? "ioctl MEMGETBADBLOCK failed"
                                              : "could not erase block");
        ERR("ERROR: could not erase tz%u.\n", k);
        return 5;
    }
    VERBOSE(r, "flash tz%u. write %u (0x%x) bytes at 0x%x.\n", k, r.length, r.length, c.base);
    if (lseek(r.dev.fd, c.base, SEEK_SET) < 0) {
        ERR("ERROR: could not seek to 0x%x.\n", c.base);
        return 4;
    }
    bool ok = r.nand ? write_nand(r, c, k) : write_all(r.dev.fd, r.image, r.length);
    if (!ok) {
        ERR("ERROR: could not write trustzone: %u\n", k);
        return 8;
    }
    OUT("tz%u updated successfully. %u -> %u\n", k, c.version, carried_version);
    r.written = true;
    return 0;
}

int run(Run &r) {
    VERBOSE(r, "mtd.device_path '%s'\n", r.dev.device_path);
    VERBOSE(r, "mtd.type 0x%x\n", r.dev.type);
    VERBOSE(r, "mtd.size 0x%x\n", r.dev.size);
    VERBOSE(r, "mtd.erasesize 0x%x\n", r.dev.erasesize);
    VERBOSE(r, "mtd.writesize 0x%x\n", r.dev.writesize);

    if (r.dev.type == MTD_TYPE_NAND || r.dev.type == MTD_TYPE_MLC_NAND) {
        r.nand = true;
    } else if (r.dev.type != MTD_TYPE_NOR) {
        ERR("ERROR: unknown mtd type %d.\n", r.dev.type);
        return 9;
    }

    mibib_observer obs{on_record, on_read_failed, on_no_memory, &r};
    int64_t block = find_mibib_block(&r.dev, &obs);
    if (block == MIBIB_ERR_EXCEEDED) {
        ERR("ERROR: no mibib found. exceeded mtd.\n");
        return 4;
    }
    if (block < 0)
        return 4;
    OUT("bound mibib block at page %u.\n", static_cast<unsigned>(block));

    if (int s = read_partition_table(r, static_cast<uint32_t>(block)))
        return s;
    if (r.nand)
        if (int s = shift_bases(r))
            return s;
    if (!r.copy[0].present) {
        ERR("ERROR: no primary trustzone found.\n");
        return 1;
    }

    tz_copy &c0 = r.copy[0];
    tz_copy &c1 = r.copy[1];
    if (c1.present) {
        read_copy_reports(r, 0);
        read_copy_reports(r, 1);
        VERBOSE(r, "tz0 verified=%u, version=%u\n", c0.verified, c0.version);
        VERBOSE(r, "tz1 verified=%u, version=%u\n", c1.verified, c1.version);
    } else {
        read_fallback(r, c0);
    }

    c0.needs_update = c0.version < carried_version || c0.verified == 0;
    if (c1.present)
        c1.needs_update = c1.version < carried_version || c1.verified == 0;
    r.first =
        c1.present && (c1.verified == 0 || (c1.needs_update && c0.version > c1.version)) ? 1 : 0;
    const unsigned present = c1.present ? 2 : 1;
    OUT("%u trustzone%s found. update index %u first.\n", present, present == 2 ? "s" : "",
        r.first);

    // NAND is written in whole pages: pad the image with erased bytes.
    std::unique_ptr<uint8_t[]> padded;
    if (r.nand) {
        const uint64_t len = (static_cast<uint64_t>(TrustZoneImageSize) + r.dev.writesize - 1) /
                             r.dev.writesize * r.dev.writesize;
        padded.reset(new (std::nothrow) uint8_t[len]);
        if (!padded) {
            ERR("ERROR: out of memory.\n");
            return 6;
        }
        std::memset(padded.get(), 0xFF, len);
        std::memcpy(padded.get(), TrustZoneImage, TrustZoneImageSize);
        r.image = padded.get();
        r.length = static_cast<uint32_t>(len);
    }

    int s = update_copy(r, r.first);
    if (s == 0)
        s = update_copy(r, r.first ^ 1);
    if (s != 0)
        return s;
    return r.written ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Run r;
    const char *prog = argc > 0 ? argv[0] : "secmon_update";
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            continue;
        switch (argv[i][1]) {
        case 'h':
            std::printf("%s - Included Trustzone Version %d\n", prog,
                        static_cast<int>(carried_version));
            return 0;
        case 'v': r.verbose = true; break;
        default: break;
        }
    }

    int index = find_kestrin_mtd();
    if (index < 0) {
        ERR("ERROR: could not find kestrin mtd.\n");
        return 7;
    }
    r.dev.fd = -1;
    int o = open_mtd(&r.dev, index);
    if (o == MTD_ERR_OPEN) {
        perror_prefixed("ERROR: could not open file");
        return 2;
    }
    if (o != MTD_OK) {
        perror_prefixed("ERROR: could not get memory info");
        return 3;
    }
    int status = run(r);
    close_mtd(&r.dev);
    return status;
}
