// kestrin_update: brings both boot loader copies in the boot flash partition
// up to the boot loader it carries, keeping each copy's configuration area.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include "bootrec/boot_records.h"
#include "carried_image.h"
#include "mtdlib/mtd.h"

namespace {

constexpr int carried_version = OLM_VERSION;
constexpr uint32_t copy_size = 0x40000;
constexpr uint32_t MAX_KESTRIN_CONFIGS = 8;

constexpr const char *version_reports[2] = {
    "/proc/vek/sbl_boot_info/olm0_version",
    "/proc/vek/sbl_boot_info/olm1_version",
};
constexpr const char *copy_names[2] = {"0:APPSBL", "0:APPSBL_B"};

struct kestrin_copy {
    uint32_t size;
    uint32_t base;
    uint32_t basesize;
    uint32_t configbase;
    uint32_t configsize;
    bool needs_update;
};

struct Run {
    const char *prog = "";
    bool verbose = false;
    mtd dev{};
    kestrin_copy copy[2]{};
};

void set_kestrin_parameter(Run &r) {
    if (!r.verbose)
        return;
    std::printf("MAX_KESTRIN_CONFIGS         0x%x\n", MAX_KESTRIN_CONFIGS);
    std::printf("{%s} kestrinsize 0x%x\n", "set_kestrin_parameter", copy_size);
    std::printf("{%s} erasesize 0x%x writesize 0x%x\n", "set_kestrin_parameter", r.dev.erasesize,
                r.dev.writesize);
}

// Finds both copies in the device's own table; true when each name is
// listed exactly once at a region inside the partition.
bool set_kestrin_base(Run &r) {
    uint8_t table[PARTITION_TABLE_SIZE];
    int64_t at = find_partition_table(&r.dev, table);
    bool ok = at >= 0;
    if (ok) {
        if (r.verbose)
            std::printf("Found partition table at 0x%x\n", static_cast<unsigned>(at));
        for (int k = 0; k < 2 && ok; ++k) {
            uint32_t start = 0, length = 0;
            ok = lookup_partition(table, copy_names[k], &start, &length) == 1;
            // A start whose offset does not fit the partition's 32-bit offsets
            // would wrap onto some other region.
            const uint64_t base = static_cast<uint64_t>(start) * r.dev.erasesize;
            ok = ok && base <= UINT32_MAX;
            r.copy[k].base = static_cast<uint32_t>(base);
        }
    }
    if (!ok)
        std::printf("Couldn't set one or more kestrin base addresses in %s!\n", "set_kestrin_base");
    return ok;
}

void set_copy_sizes(Run &r) {
    for (auto &c : r.copy) {
        c.size = copy_size;
        // Pages too large for a configuration area inside the copy leave no
        // room for the image; run() refuses such a geometry.
        c.configsize = r.dev.writesize < copy_size / MAX_KESTRIN_CONFIGS
                           ? MAX_KESTRIN_CONFIGS * r.dev.writesize
                           : copy_size;
        c.basesize = c.configbase = c.size - c.configsize;
    }
    if (r.verbose) {
        const kestrin_copy &c = r.copy[0];
        std::printf("kestrin[%d] size       0x%x\n", 0, c.size);
        std::printf("           base       0x%x\n", c.base);
        std::printf("           basesize   0x%x\n", c.basesize);
        std::printf("           configbase 0x%x\n", c.configbase);
        std::printf("           configsize 0x%x\n", c.configsize);
    }
}

// perror that leaves errno as it found it, for the summary perror after it.
void perror_keep(const char *what) {
    const int e = errno;
    std::perror(what);
    errno = e;
}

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

// Writes the copy block by block, skipping bad blocks; each bad block drops
// one erase block from the end of the copy, so the write never leaves
// [start, start + length). Negative on failure.
int write_kestrin(Run &r, const uint8_t *buf, uint32_t length, uint32_t start) {
    const mtd &m = r.dev;
    if (lseek(m.fd, start, SEEK_SET) < 0) {
        perror_keep("ERROR: seek failed ");
        return -1;
    }
    if (m.type == MTD_TYPE_NOR)
        return write_all(m.fd, buf, length) ? static_cast<int>(length) : -1;

    uint64_t len = length;
    uint64_t pos = 0;
    uint64_t dev = start;
    while (pos < len) {
        int bad = is_bad_block(&m, dev);
        if (bad < 0) {
            perror_keep("Error write ioctl MEMGETBADBLOCK failed ");
            return -1;
        }
        if (bad > 0) {
            if (r.verbose)
                std::printf("[%s] BAD-Block detected 0x%llx\n", "write_kestrin",
                            static_cast<unsigned long long>(dev));
            if (lseek(m.fd, m.erasesize, SEEK_CUR) < 0) {
                perror_keep("Error seek failed\n");
                return -1;
            }
            dev += m.erasesize;
            len = len > m.erasesize ? len - m.erasesize : 0;
            continue; // the next block is asked about as well
        }
        const uint64_t n = len - pos < m.erasesize ? len - pos : m.erasesize;
        if (!write_all(m.fd, buf + pos, n)) {
            perror_keep("Error write kestrin failed ");
            return -1;
        }
        pos += m.erasesize;
        dev += m.erasesize;
    }
    return static_cast<int>(length);
}

int run(Run &r) {
    if (r.verbose) {
        std::printf("{mtd_info} type 0x%x\n", r.dev.type);
        std::printf("{mtd_info} size 0x%x\n", r.dev.size);
        std::printf("{mtd_info} erasesize 0x%x\n", r.dev.erasesize);
        std::printf("{mtd_info} writesize 0x%x\n", r.dev.writesize);
    }
    set_kestrin_parameter(r);
    if (set_kestrin_base(r))
        set_copy_sizes(r);

    // The copy's configuration area must leave room for the image.
    const uint32_t size = r.copy[0].size;
    if (size == 0 || r.copy[0].configsize >= size) {
        std::printf("ERROR: unable to alloc buffer\n");
        return 6;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
    std::unique_ptr<uint8_t[]> config(new (std::nothrow) uint8_t[r.copy[0].configsize]);
    if (!buf || !config)
        return 6;
    // The device's table says where the image lies in the carried image too;
    // a table that points outside it must not make us read beyond it.
    const kestrin_copy &c0 = r.copy[0];
    if (static_cast<uint64_t>(c0.base) + c0.basesize > BootFlashImageSize) {
        std::printf("[%s] ERROR: offset 0x%x outside the carried image\n", r.prog, c0.base);
        return 6;
    }

    for (int k = 0; k < 2; ++k) {
        kestrin_copy &c = r.copy[k];
        if (!c.needs_update)
            continue;
        int rd = read_page(&r.dev, c.base, buf.get(), c.size);
        if (rd != MTD_OK) {
            std::perror(rd == MTD_ERR_SEEK ? "ERROR: seek to olm kestrin failed "
                                           : "ERROR: read file");
            std::printf("{%s} ERROR: read file\n", r.prog);
            return 4;
        }
        std::memcpy(config.get(), buf.get() + c.configbase, c.configsize);
        if (r.verbose)
            std::printf("Merging Kestrin: Offset in image 0x%x\n", c0.base);
        std::memcpy(buf.get(), BootFlashImage + c0.base, c.basesize);
        std::memcpy(buf.get() + c.configbase, config.get(), c.configsize);

        int e = erase_mtd(&r.dev, c.base, c.size, r.dev.type == MTD_TYPE_NAND, nullptr, nullptr);
        if (e != MTD_OK) {
            std::perror(e == MTD_ERR_BADBLOCK ? "Error ioctl MEMGETBADBLOCK failed "
                                              : "Error ioctl ERASE failed ");
            std::printf("[%s] ERROR: unable to erase kestrin %s\n", r.prog, r.dev.device_path);
            return 5;
        }
        int w = write_kestrin(r, buf.get(), c.size, c.base);
        if (w < 0) {
            std::perror("Error write failed ");
            std::printf("[%s] ERROR: write failed 0x%x\n", r.prog, static_cast<unsigned>(w));
            return 8;
        }
        std::printf("[%s] new Version %d\n", r.prog, carried_version);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Run r;
    r.prog = argc > 0 ? argv[0] : "kestrin_update";
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            continue;
        switch (argv[i][1]) {
        case 'h': std::printf("\n%s Version 1.%d", r.prog, carried_version); return 0;
        case 'l': r.verbose = true; break;
        default: break;
        }
    }

    for (int k = 0; k < 2; ++k) {
        int32_t v = 0;
        if (read_report_number(version_reports[k], &v) != 1)
            continue;
        if (r.verbose)
            std::printf("olm %d version %d\n", k, v);
        r.copy[k].needs_update = v != 0 && v < carried_version;
    }
    if (!r.copy[0].needs_update && !r.copy[1].needs_update)
        return 0;

    int index = find_kestrin_mtd();
    if (index < 0) {
        std::printf("[%s] ERROR: no mtd found\n", r.prog);
        return 7;
    }
    r.dev.fd = -1;
    std::snprintf(r.dev.device_path, sizeof r.dev.device_path, "/dev/mtd%d", index);
    if (r.verbose)
        std::printf("update %s\n", r.dev.device_path);
    int o = open_mtd(&r.dev, index);
    if (o != MTD_OK) {
        std::perror(o == MTD_ERR_OPEN ? "ERROR: open inputfile" : "ERROR: ioctl GETINFO failed ");
        std::printf("[%s] ERROR: can not open file %s\n", r.prog, r.dev.device_path);
        return 2;
    }
    int status = run(r);
    close_mtd(&r.dev);
    return status;
}
