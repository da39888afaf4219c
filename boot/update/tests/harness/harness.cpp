/*
 * Gives the updater tests byte helpers, a process runner and a simulated next start. run_on builds
 * a chroot that holds the device's /proc/mtd listing and files, serves the image as an MTD device
 * and runs the program there. start_device reads each boot copy from a flash image as the first
 * stage does, skipping bad blocks, and checks it. When copies of both kinds verify, it boots the
 * first stage and keeps the started boot loader copy and the record it published. The report
 * helpers turn that record into the kernel's text files, and area_pages_of and area_whole compare
 * the started copy's configuration area with expected areas page by page.
 */
#include "updharness/harness.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "firststage/first_stage.h"

namespace updtest {

// The stream is opened in binary mode, and a failed open throws before anything is read.
Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    // istreambuf_iterator takes every byte unformatted, so whitespace and zero bytes are kept. The
    // default-constructed end iterator reads to end of file.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Clamps rather than throws. A start past the end gives an empty result, and a length past the end
// is cut. For example, with 10 bytes, from 8 and len 5, end = min(10, 13) = 10, so 2 bytes are
// returned. from == size passes the check and also gives an empty result.
Bytes slice(const Bytes &b, uint32_t from, uint32_t len) {
    if (from > b.size())
        return {};
    // The sum is taken in size_t so that a large len cannot wrap around in 32 bits.
    const size_t end = std::min<size_t>(b.size(), size_t{from} + len);
    return Bytes(b.begin() + from, b.begin() + static_cast<std::ptrdiff_t>(end));
}

// Walks the gaps between the allowed regions in order of their start and compares only those gaps.
// allowed is taken by value, so sorting it leaves the caller's list as it was.
std::optional<size_t> first_change_outside(const Bytes &before, const Bytes &after,
                                           std::vector<Region> allowed) {
    // Images of different sizes differ at the first index the shorter one lacks.
    if (before.size() != after.size())
        return std::min(before.size(), after.size());
    std::sort(allowed.begin(), allowed.end(),
              [](const Region &a, const Region &b) { return a.from < b.from; });
    // An empty sentinel region at the end makes the loop also check the gap after the last allowed
    // region.
    allowed.push_back({static_cast<uint32_t>(before.size()), static_cast<uint32_t>(before.size())});
    size_t pos = 0;
    for (const auto &r : allowed) {
        // A region that starts past the image is clipped, so the memcmp never reads beyond either
        // buffer.
        const size_t gap_end = std::min<size_t>(r.from, before.size());
        if (pos < gap_end &&
            std::memcmp(before.data() + pos, after.data() + pos, gap_end - pos) != 0) {
            // memcmp has already found a difference inside [pos, gap_end), so this scan stops
            // inside the gap.
            size_t i = pos;
            while (before[i] == after[i])
                ++i;
            return i;
        }
        // max keeps pos from moving back when regions overlap or nest. With {0,10} then {5,8}, pos
        // stays at 10, and the second gap (pos 10, gap_end 5) is skipped.
        pos = std::max<size_t>(pos, r.to);
    }
    return std::nullopt;
}

// The chroot either comes from the caller or is made here and dropped on return. With reuse, the
// files and bad-block marks of earlier runs stay.
mtdharness::Result run_on(const Device &d, const std::string &program,
                          const std::vector<std::string> &argv, mtdharness::Chroot *reuse) {
    std::optional<mtdharness::Chroot> own;
    // own is emplaced only when reuse is null, so only one chroot is ever built.
    mtdharness::Chroot &c = reuse ? *reuse : own.emplace();
    // The partition's line number is mtd_index. mtd_index filler lines of 0x100000 bytes come
    // first, named other0, other1 and so on. With mtd_index 2, the partition is the third line.
    if (d.proc_mtd) {
        std::vector<std::pair<uint32_t, std::string>> parts;
        for (int i = 0; i < d.mtd_index; ++i)
            parts.push_back({0x100000, "other" + std::to_string(i)});
        parts.push_back({static_cast<uint32_t>(d.image.size()), "kestrin"});
        c.put_file("/proc/mtd", mtdharness::proc_mtd_text(parts, d.geo.erasesize));
    }
    // The device's files are put after the generated listing.
    for (const auto &[path, content] : d.files)
        c.put_file(path, content);
    mtdharness::Flash f;
    f.type = d.type;
    f.erasesize = d.geo.erasesize;
    f.writesize = d.geo.writesize;
    f.image = d.image;
    f.faults = d.faults;
    // Served at serve_index when one is set. Tests use this to make the listing name a device
    // number that is not served.
    c.add_mtd(d.serve_index.value_or(d.mtd_index), f);
    c.set_data_limit(d.data_limit);
    return c.run(program, argv);
}

// Takes whole erase blocks from offset / es up to but not including (offset + size) / es. Bad
// blocks are dropped, not replaced, so the result shrinks by es for each one. A partial block at
// either end, and any block reaching past the image, is left out. For example, with es 0x20000,
// offset 0x240000, size 0x40000 and block 19 bad, only block 18 remains: 0x20000 bytes.
Bytes read_skipping_bad(const Bytes &flash, const std::vector<uint32_t> &bad, uint32_t es,
                        uint32_t offset, uint32_t size) {
    Bytes out;
    for (uint32_t b = offset / es; b < (offset + size) / es && size_t{b + 1} * es <= flash.size();
         ++b) {
        if (std::find(bad.begin(), bad.end(), b) != bad.end())
            continue;
        out.insert(out.end(), flash.begin() + std::ptrdiff_t{b} * es,
                   flash.begin() + std::ptrdiff_t{b + 1} * es);
    }
    return out;
}

Start start_device(const Bytes &flash, const std::vector<uint32_t> &bad, uint32_t es) {
    Start s;
    // Both the checks below and firststage::boot read through this lambda, so they see the same
    // bad-block view of the flash.
    auto read = [&](uint32_t offset, uint32_t size) {
        return read_skipping_bad(flash, bad, es, offset, size);
    };
    // The digests are the slow part under the sanitizers: a copy's check is
    // looked up by its bytes before it is made again.
    static std::map<std::pair<uint32_t, size_t>, bool> checked;
    bool tz = false, olm = false;
    // The copy's kind picks the version tag offset for the check. One verified copy of a kind is
    // enough to set that kind's flag.
    for (const auto &f : firststage::flash_copies) {
        const Bytes b = read(f.offset, f.size);
        const auto key =
            std::make_pair(f.offset, std::hash<std::string_view>{}(std::string_view(
                                         reinterpret_cast<const char *>(b.data()), b.size())));
        auto it = checked.find(key);
        if (it == checked.end())
            it = checked
                     .emplace(key, firststage::check_image(b.data(), b.size(),
                                                           f.kind == BOOT_COPY_TZ
                                                               ? VERSION_TAG_OFFSET_TZ
                                                               : VERSION_TAG_OFFSET_OLM)
                                       .verified)
                     .first;
        (f.kind == BOOT_COPY_TZ ? tz : olm) |= it->second;
    }
    // The first stage needs a verified copy of both kinds, so otherwise started stays false and
    // the rest of s keeps its defaults.
    if (!tz || !olm)
        return s;
    // The record starts zeroed, as RAM does after power-on.
    BootInfoRecord ram{};
    const firststage::BootResult r = firststage::boot(read, &ram);
    // Reset to null once the boot returns. ram is local to this call and is copied into s below.
    sbl_boot_info_published = nullptr;
    s.started = true;
    s.olm = r.olm;
    // Entries 2 and 3 of flash_copies are indexed here by the started boot loader copy, r.olm. Its
    // bytes are read as the first stage read them, without bad blocks.
    s.olm_copy = read(firststage::flash_copies[2 + r.olm].offset, OLM_COPY_SIZE);
    s.record = ram;
    return s;
}

// Each version is written in decimal with a trailing newline, the same form the tests put into
// these files.
std::map<std::string, std::string> olm_reports(const BootInfoRecord &r) {
    return {{"/proc/vek/sbl_boot_info/olm0_version", std::to_string(r.olm_copy_version[0]) + "\n"},
            {"/proc/vek/sbl_boot_info/olm1_version", std::to_string(r.olm_copy_version[1]) + "\n"}};
}

// Writes the verified flag and the version of both copies, four files in all.
std::map<std::string, std::string> tz_reports(const BootInfoRecord &r) {
    std::map<std::string, std::string> m;
    for (int k = 0; k < 2; ++k) {
        const std::string p = "/proc/vek/sbl_boot_info/tz" + std::to_string(k);
        m[p + "_verified"] = std::to_string(r.tz_copy_verified[k]) + "\n";
        m[p + "_version"] = std::to_string(r.tz_copy_version[k]) + "\n";
    }
    return m;
}

// The configuration area is taken as the last 8 pages of the started copy. With writesize 0x800,
// that is 0x4000 bytes starting at OLM_COPY_SIZE - 0x4000. If bad blocks left olm_copy short,
// slice yields short or empty pages, which match only where a is equally short.
unsigned area_pages_of(const Start &s, const Bytes &a, uint32_t writesize) {
    const uint32_t size = 8 * writesize;
    const Bytes area = slice(s.olm_copy, OLM_COPY_SIZE - size, size);
    unsigned n = 0;
    for (uint32_t p = 0; p < size; p += writesize)
        n += slice(area, p, writesize) == slice(a, p, writesize);
    return n;
}

// True when any one area matches all 8 pages. An empty list gives false.
bool area_whole(const Start &s, const std::vector<Bytes> &areas, uint32_t writesize) {
    for (const Bytes &a : areas)
        if (area_pages_of(s, a, writesize) == 8)
            return true;
    return false;
}

} // namespace updtest
