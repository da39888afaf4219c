// secmon_update: brings both TrustZone copies in the boot flash partition up
// to the TrustZone image it carries, the older or unverified copy first.
#include <algorithm>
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
#include "toolcommon/toolcommon.h"

namespace {

// Every copy whose version is below this number needs the update; -h and the success message print
// it too.
constexpr uint32_t carried_version = TZ_VERSION;
constexpr const char *prefix = "[secmon-update] ";
// Index k means the same copy in copy_names, verified_reports, version_reports and Run::copy.
// Index 0 is the primary, whose absence run treats as fatal.
constexpr const char *copy_names[2] = {"0:QSEE", "0:QSEE_B"};
constexpr const char *verified_reports[2] = {"/proc/vek/sbl_boot_info/tz0_verified",
                                             "/proc/vek/sbl_boot_info/tz1_verified"};
constexpr const char *version_reports[2] = {"/proc/vek/sbl_boot_info/tz0_version",
                                            "/proc/vek/sbl_boot_info/tz1_version"};
constexpr const char *running_version_report = "/proc/vek/tz_version";

// Filled in stages. read_partition_table sets present, base and size. read_copy_reports or
// read_fallback set the reported fields. judge_from_flash sets starts, room and an unreported
// version. run then sets any unreported verified value and needs_update.
struct tz_copy {
    uint32_t version;
    bool present;
    uint32_t verified;
    bool needs_update;
    uint32_t size;
    uint32_t base;
    bool verified_reported; // verified is the report's, not the bytes'
    bool version_reported;
    bool starts; // its bytes hold an image that starts
    bool room; // the image fits its good blocks
};

// State shared by every step. plan_update sets first, the copy index written first. written turns
// true only when update_copy rewrites a copy. image and length start as the carried image, and on
// NAND run points them at the padded work buffer.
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
// The do/while(0) lets VERBOSE stand as a single statement under an unbraced if/else, as on_record
// uses it.
#define VERBOSE(r, ...)                                                                            \
    do {                                                                                           \
        if ((r).verbose)                                                                           \
            say(stdout, __VA_ARGS__);                                                              \
    } while (0)

// The message is cut to 160 bytes including the prefix, and perror adds the errno text after it.
void perror_prefixed(const char *what) {
    char text[160];
    std::snprintf(text, sizeof text, "%s%s", prefix, what);
    std::perror(text);
}

// Any result other than MTD_ERR_SEEK is reported as a read failure.
void report_read_failure(int result, uint32_t offset) {
    if (result == MTD_ERR_SEEK)
        ERR("ERROR: could not seek to page 0x%x.\n", offset);
    else
        ERR("ERROR: could not read page 0x%x.\n", offset);
}

// --- finding the table --------------------------------------------------

void on_record(void *ctx, int record, bool found, uint32_t block, uint32_t offset) {
    // ctx is the Run that run placed in the mibib_observer it passes to find_mibib_block.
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

// Returns 0, 6 when the buffer cannot be allocated, or 4 when the read fails or the table or one
// of its rows is rejected. A name missing from the table leaves that copy's present false; only a
// missing copy 0 ends the run later.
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
        // A zero result skips this copy.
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

// The table is only looked at: each copy is laid over the good blocks of
// its own region (update_copy), never moved past them into the next
// partition.
int list_bad_blocks(Run &r) {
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
    return 0;
}

// --- versions -----------------------------------------------------------

// The running TrustZone's version: with one copy in the table, that copy's.
void read_fallback(Run &r, tz_copy &c) {
    int32_t v = 0;
    int got = read_report_number(running_version_report, &v);
    if (got == 1) {
        c.version = static_cast<uint32_t>(v);
        c.version_reported = true;
        VERBOSE(r, "trustzone version: %u\n", c.version);
    } else if (got == 0) {
        VERBOSE(r, "no trustzone version found.\n");
    }
}

// Each copy is judged from its bytes, whatever the reports say: the reports
// describe the copies as they were at the start, not the flash now. An
// image that does not start needs the update before the other copy is
// touched; the tag gives the version of one that does when no report does.
void judge_from_flash(Run &r, unsigned k, uint8_t *buf) {
    // buf must hold min(good-block room, c.size) bytes; run sizes its work buffer to the largest
    // copy size or r.length.
    tz_copy &c = r.copy[k];
    int state = IMAGE_BROKEN;
    uint32_t version = 0;
    copy_region region{};
    if (map_region(&r.dev, c.base, c.size, r.nand, &region, nullptr, nullptr) == MTD_OK) {
        // r.length is already padded to whole pages on NAND here, so room compares the region's
        // good blocks against the bytes that will actually be written.
        c.room = region_room(&r.dev, &region) >= r.length;
        const size_t len = std::min<uint64_t>(region_room(&r.dev, &region), c.size);
        if (read_region(&r.dev, &region, buf, len) == MTD_OK)
            state = image_state(buf, len, TrustZoneImage, TrustZoneImageSize, VERSION_TAG_OFFSET_TZ,
                                &version);
    }
    // A failed map or read leaves state at IMAGE_BROKEN, so such a copy counts as not starting.
    c.starts = state != IMAGE_BROKEN;
    // A broken copy with no version report gets 0, which is below carried_version and so forces
    // its update.
    if (!c.version_reported)
        c.version = c.starts ? version : 0;
    VERBOSE(r, "tz%u in flash: %s\n", k,
            state == IMAGE_BROKEN    ? "broken"
            : state == IMAGE_CARRIED ? "up to date"
                                     : "another version");
}

// A report that cannot be read or says no plain number in range says
// nothing: the copy's bytes decide.
void read_copy_reports(Run &r, unsigned k) {
    // v is reused for both reports. A verified report of, say, 2 is ignored, and run then derives
    // verified from starts; the version report takes any number read_report_number accepts.
    tz_copy &c = r.copy[k];
    int32_t v = 0;
    if (read_report_number(verified_reports[k], &v) == 1 && (v == 0 || v == 1)) {
        c.verified = static_cast<uint32_t>(v);
        c.verified_reported = true;
    }
    if (read_report_number(version_reports[k], &v) == 1) {
        c.version = static_cast<uint32_t>(v);
        c.version_reported = true;
    }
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

// Carries the copy index for the write messages. on_write_erase strips it to hand on_erase the Run
// it expects.
struct WriteCtx {
    Run &r;
    unsigned k;
};

void on_write(void *ctx, int event, uint32_t offset, uint32_t count, uint32_t total) {
    auto &w = *static_cast<WriteCtx *>(ctx);
    // A grown bad block is printed even without -v.
    if (event == COPY_EVENT_WRITE)
        VERBOSE(w.r, "flash tz%u. write %u (0x%x) bytes at 0x%x.\n", w.k, count, count, offset);
    else if (event == COPY_EVENT_WROTE)
        VERBOSE(w.r, "Wrote %u (%#x) to block at (%#x) (Total:  %u (%#x))\n", count, count, offset,
                total, total);
    else if (event == COPY_EVENT_GROWN_BAD)
        OUT("block at %#x failed and is marked bad.\n", offset);
}

void on_write_erase(void *ctx, int event, uint64_t offset, uint32_t size) {
    on_erase(&static_cast<WriteCtx *>(ctx)->r, event, offset, size);
}

// Returns 0 when the copy is already current or written. Otherwise it returns 5 when mapping or
// erasing fails, 4 on a seek failure, and 8 when there is no room, a write fails or the read-back
// differs. Only success sets r.written.
int update_copy(Run &r, unsigned k) {
    tz_copy &c = r.copy[k];
    if (!c.needs_update) {
        OUT("tz%u already up to date. version: %u\n", k, c.version);
        return 0;
    }
    copy_region region{};
    if (map_region(&r.dev, c.base, c.size, r.nand, &region, nullptr, nullptr) != MTD_OK) {
        perror_prefixed("ioctl MEMGETBADBLOCK failed");
        ERR("ERROR: could not erase tz%u.\n", k);
        return 5;
    }
    // An image that does not fit the region's good blocks leaves the copy
    // as it is rather than erase it for nothing.
    if (r.length > region_room(&r.dev, &region)) {
        ERR("ERROR: no room left in tz%u at %#x.\n", k, c.base);
        ERR("ERROR: could not write trustzone: %u\n", k);
        ERR("ERROR: tz%u is left as it was.\n", k);
        return 8;
    }
    VERBOSE(r, "erase tz%u.\n", k);
    WriteCtx ctx{r, k};
    const copy_observer obs{on_write_erase, on_write, &ctx};
    copy_write res{};
    // Progress arrives through obs; on failure res holds the offset, byte count, the state the
    // copy is left in and whether a grown bad block ate its room.
    const int w = write_region(&r.dev, &region, r.nand, r.image, r.length, &obs, &res);
    if (w == MTD_OK) {
        OUT("tz%u updated successfully. %u -> %u\n", k, c.version, carried_version);
        r.written = true;
        return 0;
    }
    // Write failures and read-back mismatches keep this default.
    int status = 8;
    if (w == MTD_ERR_ERASE) {
        perror_prefixed("could not erase block");
        ERR("ERROR: could not erase tz%u.\n", k);
        status = 5;
    } else if (w == MTD_ERR_SEEK) {
        ERR("ERROR: could not seek to 0x%x.\n", res.at);
        status = 4;
    } else if (w == MTD_ERR_WRITE) {
        ERR("ERROR: could not write %u (%#x) bytes to block at: %#x\n", res.count, res.count,
            res.at);
        ERR("ERROR: could not write trustzone: %u\n", k);
    } else {
        ERR("ERROR: tz%u does not read back as written.\n", k);
    }
    ERR("ERROR: tz%u is left %s%s.\n", k, copy_state_name(res.state),
        res.grown_bad ? ": no room left in its good blocks" : "");
    return status;
}

// Order matters. Device type comes first. The table is found, then bad blocks are listed on NAND.
// The length is padded before the buffer is sized and the copies are judged. The plan is made, the
// NAND image is staged in the buffer once no more reads need it, and then the first copy is
// written before the other.
int run(Run &r) {
    VERBOSE(r, "mtd.device_path '%s'\n", r.dev.device_path);
    VERBOSE(r, "mtd.type 0x%x\n", r.dev.type);
    VERBOSE(r, "mtd.size 0x%x\n", r.dev.size);
    VERBOSE(r, "mtd.erasesize 0x%x\n", r.dev.erasesize);
    VERBOSE(r, "mtd.writesize 0x%x\n", r.dev.writesize);

    // Both NAND kinds set nand and NOR is taken as it is; any other type returns 9 before flash is
    // read.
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
    // Other negative results return 4 without a message here.
    if (block < 0)
        return 4;
    OUT("bound mibib block at page %u.\n", static_cast<unsigned>(block));

    if (int s = read_partition_table(r, static_cast<uint32_t>(block)))
        return s;
    if (r.nand)
        if (int s = list_bad_blocks(r))
            return s;
    if (!r.copy[0].present) {
        ERR("ERROR: no primary trustzone found.\n");
        return 1;
    }

    // NAND is written in whole pages: the image padded with erased bytes.
    if (r.nand)
        r.length = static_cast<uint32_t>((uint64_t{TrustZoneImageSize} + r.dev.writesize - 1) /
                                         r.dev.writesize * r.dev.writesize);
    tz_copy &c0 = r.copy[0];
    tz_copy &c1 = r.copy[1];
    // One buffer: each copy's region as the first stage reads it, then the
    // image as written.
    const uint32_t work_size = std::max({c0.size, c1.size, r.length});
    // An absent copy has size 0, so it does not enlarge the buffer.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[work_size]);
    if (!work) {
        ERR("ERROR: out of memory.\n");
        return 6;
    }
    // With both copies present the kernel's per-copy reports are used; with only copy 0, the
    // running TrustZone's version stands in for it.
    if (c1.present) {
        read_copy_reports(r, 0);
        read_copy_reports(r, 1);
    } else {
        read_fallback(r, c0);
    }
    copy_verdict v[2]{};
    for (unsigned k = 0; k < 2; ++k) {
        tz_copy &c = r.copy[k];
        if (!c.present)
            continue;
        // The same buffer is overwritten for each copy.
        judge_from_flash(r, k, work.get());
        // Without a usable report, a copy counts as verified exactly when its image starts.
        if (!c.verified_reported)
            c.verified = c.starts ? 1 : 0;
        // For example, a copy that starts and is verified at carried_version − 1 needs the update;
        // the same copy at carried_version does not.
        c.needs_update = !c.starts || c.verified == 0 || c.version < carried_version;
        v[k] = {true, c.starts, c.needs_update, c.verified == 0, c.version, c.room};
    }
    if (c1.present) {
        VERBOSE(r, "tz0 verified=%u, version=%u\n", c0.verified, c0.version);
        VERBOSE(r, "tz1 verified=%u, version=%u\n", c1.verified, c1.version);
    }
    // Both refusal plans below return 8 before any block is erased.
    const int plan = plan_update(v, &r.first);
    const unsigned present = c1.present ? 2 : 1;
    OUT("%u trustzone%s found. update index %u first.\n", present, present == 2 ? "s" : "",
        r.first);
    // XOR with 1 maps 0 to 1 and 1 to 0.
    const unsigned other = r.first ^ 1;
    if (plan == PLAN_ONLY_COPY) {
        ERR("ERROR: tz%u is the only copy that starts: not erased.\n", r.first);
        ERR("ERROR: tz%u is left as it was.\n", r.first);
        return 8;
    }
    if (plan == PLAN_NO_ROOM_SECOND) {
        ERR("ERROR: no room left in tz%u at %#x.\n", other, r.copy[other].base);
        ERR("ERROR: tz%u and tz%u are left as they were.\n", r.first, other);
        return 8;
    }
    // The bytes past the image stay 0xFF. For example, a 0x4010-byte image with 0x800-byte pages
    // gives a length of 0x4800, with its last 0x7F0 bytes erased. NOR writes TrustZoneImage
    // directly at its own size.
    if (r.nand) {
        std::memset(work.get(), 0xFF, r.length);
        std::memcpy(work.get(), TrustZoneImage, TrustZoneImageSize);
        r.image = work.get();
    }

    // The second copy is touched only after the first succeeds, so a failure leaves it as it was.
    int s = update_copy(r, r.first);
    if (s == 0)
        s = update_copy(r, r.first ^ 1);
    if (s != 0)
        return s;
    // Nothing written means both copies were already current, which still returns 1.
    return r.written ? 0 : 1;
}

} // namespace

// Only the letter after '-' is looked at, so "-verbose" acts as -v. Other arguments are ignored,
// and -h prints the carried version and exits before the flash is opened.
int main(int argc, char **argv) {
    // A closed standard output would otherwise be the flash device.
    if (!toolcommon::keep_standard_descriptors())
        return 1;
    Run r;
    // argc may be 0, and then the fixed name is used.
    const char *prog = argc > 0 ? argv[0] : "secmon_update";
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            continue;
        switch (argv[i][1]) {
        case 'h':
            std::printf("%s - Included Trustzone Version %d\n", prog,
                        static_cast<int>(carried_version));
            return toolcommon::finish_output(0);
        case 'v': r.verbose = true; break;
        default: break;
        }
    }

    // Device failures exit with 7 when the device is not found, 2 when open fails and 3 for any
    // other open_mtd error.
    int index = find_kestrin_mtd();
    if (index < 0) {
        ERR("ERROR: could not find kestrin mtd.\n");
        return 7;
    }
    // fd is -1 until open_mtd succeeds.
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
    // The device is closed whatever status run returns.
    close_mtd(&r.dev);
    return status;
}
