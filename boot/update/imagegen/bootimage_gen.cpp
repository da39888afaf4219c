// bootimage_gen: writes the carried boot flash and TrustZone images, and
// device flash images whose copies differ from the carried ones.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "bootrec/boot_records.h"
#include "imagegen/bootimage.h"
#include "mtdlib/mtd.h"

namespace {

using imagegen::Bytes;

// Prints the synopsis to stderr and returns 2, which main passes straight back as the exit status.
// A malformed command line therefore exits with 2, while read, write and build failures exit with
// 1.
int usage() {
    std::fprintf(
        stderr,
        "usage: bootimage_gen flash OUT --olm FILE [options]   boot flash partition image\n"
        "         --olm FILE         the built boot loader ELF, wrapped for both copies\n"
        "         --olm-version N    its version tag says N instead, both copies\n"
        "         --olm-b-version N  its version tag says N in \"0:APPSBL_B\" only\n"
        "         --tz-version N     TrustZone version, both copies (15788)\n"
        "         --tz-b-version N   TrustZone version in \"0:QSEE_B\" only\n"
        "         --config           fill each boot loader copy's configuration area\n"
        "                            (the last 8 pages), as on a device that has run\n"
        "         --config-area FILE both copies' configuration areas hold FILE\n"
        "         --config-area-b FILE  \"0:APPSBL_B\"'s area holds FILE instead\n"
        "         --nor              NOR geometry: 64 KiB blocks, 256-byte pages\n"
        "       bootimage_gen tz OUT [--version N]    TrustZone image (15788)\n"
        "       bootimage_gen olm OUT --olm FILE [--version N]\n"
        "                                             the boot loader image a copy holds\n"
        "       bootimage_gen info IMAGE [--nor]      the partition table of a flash image, with\n"
        "                                             the version tag of each copy\n");
    return 2;
}

// Parses with base 0, so "11580", "0x2D3C" and octal "017" are all accepted. errno is cleared
// first because strtoul only sets it on failure. The call rejects an empty string, trailing
// characters ("11580x" stops at 'x'), range errors and values above UINT32_MAX. out is left
// untouched on failure.
bool number(const char *s, uint32_t &out) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    if (errno || end == s || *end || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Reads the whole file as raw bytes. It returns false only when the open fails or the stream goes
// bad, so an empty file gives true with an empty out.
bool read_file(const char *path, Bytes &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), {});
    return !f.bad();
}

// Writes to path + ".tmp" and then renames it over path. A failed write therefore never leaves a
// partial image under the requested name, although the .tmp file may remain.
bool write_file(const std::string &path, const Bytes &data) {
    const std::string tmp = path + ".tmp";
    {
        // The inner scope closes, and so flushes, the stream before the rename. trunc overwrites
        // any .tmp left by an earlier run.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f.write(reinterpret_cast<const char *>(data.data()),
                     static_cast<std::streamsize>(data.size())))
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Lists the rows of the image's partition table; for the boot loader and
// TrustZone copies also the version their tag names and, for boot loader
// copies, a checksum of the configuration area.
int info(const std::string &path, bool nor) {
    Bytes img;
    if (!read_file(path.c_str(), img)) {
        std::fprintf(stderr, "bootimage_gen: cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Uses the same NOR geometry main builds for --nor (64 KiB erase blocks, 256-byte pages), or
    // the default 128 KiB blocks with 2 KiB pages.
    const imagegen::Geometry geo =
        nor ? imagegen::Geometry{0x10000, 0x100, true} : imagegen::Geometry{};
    // The table sits one unit into its MIBIB block: on NAND one page after the header page, on NOR
    // at MIBIB_NOR_UNIT.
    const uint32_t table_in_block = nor ? MIBIB_NOR_UNIT : geo.writesize;
    const uint8_t *table = nullptr;
    // Scans erase block by erase block from offset 0 and stops at the first valid table, so the
    // first MIBIB copy wins. In the carried NAND image that copy is at 0x80000, so 0x80800 is
    // printed. The bound keeps the whole table inside the image.
    for (size_t blk = 0; blk + table_in_block + PARTITION_TABLE_SIZE <= img.size();
         blk += geo.erasesize)
        if (is_partition_table(img.data() + blk + table_in_block)) {
            table = img.data() + blk + table_in_block;
            std::printf("partition table at 0x%zx\n", blk + table_in_block);
            break;
        }
    if (!table) {
        std::fprintf(stderr, "bootimage_gen: %s holds no partition table\n", path.c_str());
        return 1;
    }
    // The row count at byte 12 is capped, so a damaged count cannot walk rows past the table.
    uint32_t count = get_le32(table + 12);
    if (count > PARTITION_TABLE_MAX_ENTRIES)
        count = PARTITION_TABLE_MAX_ENTRIES;
    for (uint32_t i = 0; i < count; ++i) {
        // Each row holds a 16-byte name, followed by start and length in erase blocks as
        // little-endian words at offsets 16 and 20.
        const uint8_t *row = table + PARTITION_TABLE_ENTRIES_OFFSET + i * PARTITION_ENTRY_SIZE;
        // strnlen stops at 16 because a 16-character name fills the field without a NUL.
        const std::string name(reinterpret_cast<const char *>(row),
                               strnlen(reinterpret_cast<const char *>(row), 16));
        // The product is taken in 64 bits so a large block count cannot wrap. For example,
        // "0:APPSBL" with start 20 and length 2 gives 20 * 0x20000 = 0x280000 and +0x40000.
        const uint64_t base = uint64_t{get_le32(row + 16)} * geo.erasesize;
        const uint64_t size = uint64_t{get_le32(row + 20)} * geo.erasesize;
        std::printf("%-16s 0x%06llx +0x%06llx", name.c_str(), static_cast<unsigned long long>(base),
                    static_cast<unsigned long long>(size));
        // Prefix matching catches both the A copy and the _B copy of each image.
        const bool olm = name.starts_with("0:APPSBL"), tz = name.starts_with("0:QSEE");
        // A copy whose range runs past the end of the image gets only its name, base and size
        // printed.
        if ((olm || tz) && base + size <= img.size()) {
            const Bytes copy(img.begin() + static_cast<std::ptrdiff_t>(base),
                             img.begin() + static_cast<std::ptrdiff_t>(base + size));
            const uint32_t at = imagegen::elf_tag_file_offset(copy, olm ? VERSION_TAG_OFFSET_OLM
                                                                        : VERSION_TAG_OFFSET_TZ);
            // An offset of 0 means the copy is not ELF32. The tag counts only if its 12 bytes fit
            // in the copy and start with the marker; the version is the word that follows.
            if (at && at + 12 <= copy.size() && get_le32(copy.data() + at) == VERSION_TAG_MARKER)
                std::printf("  %s %u", olm ? "boot loader" : "TrustZone",
                            get_le32(copy.data() + at + 4));
            else
                std::printf("  %s without version tag", olm ? "boot loader" : "TrustZone");
            // Only copies at least kOlmCopySize long get a CRC. It covers config_offset(0, geo) up
            // to kOlmCopySize, which is 0x3C000 to 0x40000 on NAND (0x4000 bytes) or 0x3F800 to
            // 0x40000 on NOR.
            if (olm && size >= imagegen::kOlmCopySize) {
                const uint32_t cfg = imagegen::config_offset(0, geo);
                std::printf(", configuration area crc 0x%08x",
                            mibib_crc32(copy.data() + cfg, imagegen::kOlmCopySize - cfg, 0));
            }
        }
        std::printf("\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    const std::string_view what = argv[1];
    const std::string out = argv[2];
    // info reads only an optional "--nor" in argv[3]; any further arguments are ignored.
    if (what == "info")
        return info(out, argc > 3 && std::string_view(argv[3]) == "--nor");

    // version applies only to the "tz" and "olm" modes. The others default to the carried
    // versions.
    uint32_t olm_version = OLM_VERSION, tz_version = TZ_VERSION, version = 0;
    bool olm_set = false, olm_b_set = false, tz_b_set = false, config = false, nor = false,
         version_set = false;
    uint32_t olm_b_version = 0, tz_b_version = 0;
    const char *olm_file = nullptr, *config_file = nullptr, *config_b_file = nullptr;
    for (int i = 3; i < argc; ++i) {
        const std::string_view a = argv[i];
        // The index advances onto the value before it is parsed, so a bad number is reported by
        // its own text rather than by the option name.
        auto value = [&](uint32_t &v) { return i + 1 < argc && number(argv[++i], v); };
        bool ok = true;
        // A path option given as the last argument falls through to the final else and is
        // rejected. Options that do not belong to the chosen mode are parsed and then ignored.
        if (a == "--olm" && i + 1 < argc)
            olm_file = argv[++i];
        else if (a == "--olm-version")
            ok = olm_set = value(olm_version);
        else if (a == "--olm-b-version")
            ok = olm_b_set = value(olm_b_version);
        else if (a == "--tz-version")
            ok = value(tz_version);
        else if (a == "--tz-b-version")
            ok = tz_b_set = value(tz_b_version);
        else if (a == "--version")
            ok = version_set = value(version);
        else if (a == "--config")
            config = true;
        else if (a == "--config-area" && i + 1 < argc)
            config_file = argv[++i];
        else if (a == "--config-area-b" && i + 1 < argc)
            config_b_file = argv[++i];
        else if (a == "--nor")
            nor = true;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "bootimage_gen: bad argument %s\n", argv[i]);
            return usage();
        }
    }

    auto read_or_complain = [](const char *path, Bytes &into) {
        if (read_file(path, into))
            return true;
        std::fprintf(stderr, "bootimage_gen: cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    };
    // olm_image and build_flash throw std::runtime_error, for example when the image is too large
    // for a copy. The handler turns this into the message and exit status 1.
    try {
        Bytes image, elf;
        // The check runs before any file is read. "info" has already returned, so only "flash" and
        // "olm" need --olm.
        if ((what == "flash" || what == "olm") && !olm_file) {
            std::fprintf(stderr, "bootimage_gen: %s needs --olm FILE, the built boot loader ELF\n",
                         argv[1]);
            return usage();
        }
        if (olm_file && !read_or_complain(olm_file, elf))
            return 1;
        if (what == "flash") {
            imagegen::Geometry geo;
            if (nor)
                geo = {0x10000, 0x100, true};
            imagegen::FlashSpec spec;
            spec.geo = geo;
            // Without --olm-version, nullopt keeps the tag the ELF already carries.
            // --olm-b-version builds the B copy from the ELF alone, so it does not inherit
            // --olm-version. Without it, B holds the same bytes as A.
            spec.olm =
                imagegen::olm_image(elf, olm_set ? std::optional(olm_version) : std::nullopt);
            spec.olm_b = olm_b_set ? imagegen::olm_image(elf, olm_b_version) : spec.olm;
            spec.tz = imagegen::tz_image(tz_version);
            spec.tz_b = tz_b_set ? imagegen::tz_image(tz_b_version) : spec.tz;
            spec.config_areas = config;
            if ((config_file && !read_or_complain(config_file, spec.config_area_data)) ||
                (config_b_file && !read_or_complain(config_b_file, spec.config_area_b_data)))
                return 1;
            image = imagegen::build_flash(spec);
        } else if (what == "tz") {
            image = imagegen::tz_image(version_set ? version : TZ_VERSION);
        } else if (what == "olm") {
            image = imagegen::olm_image(elf, version_set ? std::optional(version) : std::nullopt);
        } else {
            // An unknown mode exits with usage status 2, even though the --olm file has already
            // been read.
            return usage();
        }
        if (!write_file(out, image)) {
            std::fprintf(stderr, "bootimage_gen: cannot write %s: %s\n", out.c_str(),
                         std::strerror(errno));
            return 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bootimage_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
