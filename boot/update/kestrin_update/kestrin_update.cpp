// kestrin_update: brings both boot loader copies in the boot flash partition
// up to the boot loader it carries, keeping each copy's configuration area.
#include <algorithm>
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
#include "toolcommon/toolcommon.h"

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
    uint32_t region_size; // the table's length: the copy never leaves [base, base + region_size)
    bool reported; // its version report says a plain number
    int32_t version; // reported, else from its bytes
    bool starts; // its bytes hold an image that starts
    bool room; // the copy fits its region's good blocks
    bool broken; // does not start, or reported 0 (not verified)
};

struct Run {
    const char *prog = "";
    bool verbose = false;
    mtd dev{};
    kestrin_copy copy[2]{};
    bool nand = false;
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
            // A row outside the partition (or wrapping its 32-bit offsets)
            // names no copy this program may write.
            ok = ok &&
                 partition_region(&r.dev, start, length, &r.copy[k].base, &r.copy[k].region_size);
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

bool erased(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

void on_erase(void *ctx, int event, uint64_t offset, uint32_t) {
    auto &r = *static_cast<Run *>(ctx);
    if (event == ERASE_EVENT_SKIP_BAD && r.verbose)
        std::printf("[%s] BAD-Block detected 0x%llx\n", "write_kestrin",
                    static_cast<unsigned long long>(offset));
}

void on_write(void *ctx, int event, uint32_t offset, uint32_t, uint32_t) {
    auto &r = *static_cast<Run *>(ctx);
    if (event == COPY_EVENT_GROWN_BAD)
        std::printf("[%s] block 0x%x failed and is marked bad\n", r.prog, offset);
}

// The good blocks of copy k's region. false after the message of a failed
// bad-block request.
bool map_copy(Run &r, int k, copy_region &region) {
    const kestrin_copy &c = r.copy[k];
    if (map_region(&r.dev, c.base, c.region_size, r.nand, &region, on_erase, &r) != MTD_OK) {
        std::perror("Error ioctl MEMGETBADBLOCK failed ");
        std::printf("[%s] ERROR: unable to erase kestrin %s\n", r.prog, r.dev.device_path);
        return false;
    }
    return true;
}

// Reads copy k as it lies over its region's good blocks; 0 or the status.
int read_copy(Run &r, int k, const copy_region &region, uint8_t *buf) {
    int rd = read_region(&r.dev, &region, buf, r.copy[k].size);
    if (rd == MTD_ERR_NOROOM) {
        std::printf("[%s] ERROR: %s holds 0x%x bytes in good blocks, not 0x%x: left as it was\n",
                    r.prog, copy_names[k], static_cast<unsigned>(region_room(&r.dev, &region)),
                    r.copy[k].size);
        return 8;
    }
    if (rd != MTD_OK) {
        std::perror(rd == MTD_ERR_SEEK ? "ERROR: seek to olm kestrin failed " : "ERROR: read file");
        std::printf("{%s} ERROR: read file\n", r.prog);
        return 4;
    }
    return 0;
}

// Each copy is judged from its bytes as the first stage reads them, whatever
// the reports say: they describe the copies as they were at the start, not
// the flash now. A copy that does not start needs the update before the
// other is touched; without a report the tag gives the version of one that
// starts.
void judge_from_flash(Run &r, int k, uint8_t *buf) {
    kestrin_copy &c = r.copy[k];
    copy_region region{};
    int state = IMAGE_BROKEN;
    uint32_t version = 0;
    if (map_region(&r.dev, c.base, c.region_size, r.nand, &region, nullptr, nullptr) == MTD_OK) {
        c.room = region_room(&r.dev, &region) >= c.size;
        const size_t len = std::min<uint64_t>(region_room(&r.dev, &region), c.size);
        if (read_region(&r.dev, &region, buf, len) == MTD_OK)
            state = image_state(buf, len, BootFlashImage + r.copy[0].base, r.copy[0].basesize,
                                VERSION_TAG_OFFSET_OLM, &version);
    }
    if (r.verbose)
        std::printf("olm %d in flash: %s\n", k,
                    state == IMAGE_BROKEN    ? "broken"
                    : state == IMAGE_CARRIED ? "up to date"
                                             : "another version");
    c.starts = state != IMAGE_BROKEN;
    if (!c.reported)
        c.version = state == IMAGE_CARRIED ? carried_version : static_cast<int32_t>(version);
    c.broken = !c.starts || (c.reported && c.version == 0);
    c.needs_update = c.broken || c.version < carried_version;
}

// Fills copy k's configuration area from the other copy's where it lacks
// pages that one holds. A page is programmed whole or not at all, and a
// copy's area is written in page order before the blocks in front of it, so
// a write cut inside the area leaves its first pages and erased ones behind
// them. When every page the area holds is the other's too, it is a part of
// that area and takes the pages it lacks. When the two differ, a copy that
// does not verify (whose area a cut may have left short) takes the other's
// whole area: a retry never keeps an area less whole than the good copy's,
// nor one made of pages of both. A copy that verifies keeps its own.
void complete_area(Run &r, int k, uint8_t *config, const uint8_t *theirs) {
    const uint32_t page = r.dev.writesize;
    const uint32_t pages = r.copy[k].configsize / page;
    uint32_t missing = 0;
    bool differ = false;
    for (uint32_t i = 0; i < pages; ++i) {
        const uint8_t *mine = config + i * page, *want = theirs + i * page;
        if (erased(want, page) || std::memcmp(mine, want, page) == 0)
            continue;
        if (erased(mine, page))
            ++missing;
        else
            differ = true;
    }
    const int o = k ^ 1;
    if (missing == 0 || (differ && !(r.copy[k].broken && !r.copy[o].broken)))
        return;
    if (differ) {
        std::memcpy(config, theirs, r.copy[k].configsize);
        if (r.verbose)
            std::printf("configuration area of %s taken from %s\n", copy_names[k], copy_names[o]);
        return;
    }
    for (uint32_t i = 0; i < pages; ++i)
        if (erased(config + i * page, page))
            std::memcpy(config + i * page, theirs + i * page, page);
    if (r.verbose)
        std::printf("%u pages of the configuration area of %s taken from %s\n",
                    static_cast<unsigned>(missing), copy_names[k], copy_names[o]);
}

// Rewrites copy k: 0 or the status.
int update_copy(Run &r, int k, uint8_t *buf, uint8_t *config) {
    kestrin_copy &c = r.copy[k];
    const kestrin_copy &c0 = r.copy[0];
    copy_region region{};
    if (!map_copy(r, k, region))
        return 5;
    if (int s = read_copy(r, k, region, buf))
        return s;
    std::memcpy(config, buf + c.configbase, c.configsize);
    const int o = k ^ 1;
    copy_region other{};
    // An other copy that cannot be read has no area to give.
    if (map_region(&r.dev, r.copy[o].base, r.copy[o].region_size, r.nand, &other, nullptr,
                   nullptr) == MTD_OK &&
        read_region(&r.dev, &other, buf, r.copy[o].size) == MTD_OK)
        complete_area(r, k, config, buf + r.copy[o].configbase);
    if (r.verbose)
        std::printf("Merging Kestrin: Offset in image 0x%x\n", c0.base);
    std::memcpy(buf, BootFlashImage + c0.base, c.basesize);
    std::memcpy(buf + c.configbase, config, c.configsize);

    const copy_observer obs{on_erase, on_write, &r};
    copy_write res{};
    const int w = write_region(&r.dev, &region, r.nand, buf, c.size, &obs, &res);
    if (w == MTD_OK) {
        std::printf("[%s] new Version %d\n", r.prog, carried_version);
        return 0;
    }
    int status = 8;
    if (w == MTD_ERR_ERASE) {
        perror_keep("Error ioctl ERASE failed ");
        std::printf("[%s] ERROR: unable to erase kestrin %s\n", r.prog, r.dev.device_path);
        status = 5;
    } else if (w == MTD_ERR_VERIFY || w == MTD_ERR_READ) {
        std::printf("[%s] ERROR: %s does not read back as written\n", r.prog, copy_names[k]);
    } else {
        if (w == MTD_ERR_SEEK)
            perror_keep("ERROR: seek failed ");
        else if (w == MTD_ERR_WRITE)
            perror_keep("Error write kestrin failed ");
        std::perror("Error write failed ");
        std::printf("[%s] ERROR: write failed 0x%x\n", r.prog, static_cast<unsigned>(-1));
    }
    std::printf("[%s] ERROR: %s is left %s%s\n", r.prog, copy_names[k], copy_state_name(res.state),
                res.grown_bad ? ": no room left in its good blocks" : "");
    return status;
}

int run(Run &r) {
    if (r.verbose) {
        std::printf("{mtd_info} type 0x%x\n", r.dev.type);
        std::printf("{mtd_info} size 0x%x\n", r.dev.size);
        std::printf("{mtd_info} erasesize 0x%x\n", r.dev.erasesize);
        std::printf("{mtd_info} writesize 0x%x\n", r.dev.writesize);
    }
    r.nand = r.dev.type != MTD_TYPE_NOR;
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

    copy_verdict v[2]{};
    for (int k = 0; k < 2; ++k) {
        judge_from_flash(r, k, buf.get());
        const kestrin_copy &c = r.copy[k];
        v[k] = {true, c.starts, c.needs_update, c.reported && c.version == 0, c.version, c.room};
    }

    // Never erase the only copy that starts: one that does not start goes
    // first, then the unverified, then the older; the second only once the
    // first reads back as written.
    unsigned first = 0;
    const int plan = plan_update(v, &first);
    const int other = static_cast<int>(first ^ 1);
    if (plan == PLAN_NOTHING)
        return 0;
    if (plan == PLAN_ONLY_COPY) {
        std::printf("[%s] ERROR: %s is the only copy that starts: left as it was\n", r.prog,
                    copy_names[first]);
        return 8;
    }
    if (plan == PLAN_NO_ROOM_SECOND) {
        std::printf("[%s] ERROR: %s has no room for the copy in its good blocks: %s and %s are "
                    "left as they were\n",
                    r.prog, copy_names[other], copy_names[first], copy_names[other]);
        return 8;
    }
    for (int k : {static_cast<int>(first), other}) {
        if (!r.copy[k].needs_update)
            continue;
        if (int s = update_copy(r, k, buf.get(), config.get()))
            return s;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // A closed standard output would otherwise be the flash device.
    if (!toolcommon::keep_standard_descriptors())
        return 1;
    Run r;
    r.prog = argc > 0 ? argv[0] : "kestrin_update";
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            continue;
        switch (argv[i][1]) {
        case 'h':
            std::printf("\n%s Version 1.%d", r.prog, carried_version);
            return toolcommon::finish_output(0);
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
        // The first stage records 0 for a copy that did not verify: it needs
        // the update most.
        kestrin_copy &c = r.copy[k];
        c.reported = true;
        c.version = v;
    }
    // Both reported unverified cannot be: the running copy verified. Such
    // reports say nothing, as missing ones do.
    if (r.copy[0].reported && r.copy[1].reported && r.copy[0].version == 0 &&
        r.copy[1].version == 0)
        r.copy[0] = r.copy[1] = kestrin_copy{};
    // Only reports that both say a copy at the carried version or newer let
    // the flash alone; any other is checked against the copies' bytes.
    bool current = true;
    for (const kestrin_copy &c : r.copy)
        current = current && c.reported && c.version >= carried_version;
    if (current)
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
