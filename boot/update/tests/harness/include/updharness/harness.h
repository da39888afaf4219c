// The updaters' process harness, shared by their tests and their campaign:
// a device (flash image, geometry, faults, the kernel's reports) run through
// an updater in a chroot on the simulated MTD device, and the device's next
// start through the first stage (sim/firststage), which reads each copy over
// the good blocks of its region, checks it and publishes its record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootrec/boot_records.h"
#include "imagegen/bootimage.h"
#include "mtdharness/harness.h"

namespace updtest {

using imagegen::Bytes;
using imagegen::Geometry;

// The file's bytes; throws std::runtime_error when it cannot be read.
Bytes read_file(const std::string &path);

Bytes slice(const Bytes &b, uint32_t from, uint32_t len);

struct Region {
    uint32_t from, to;
};

// The first byte outside the given regions that differs (or the size when
// the sizes differ); nullopt when every byte outside them is as before.
std::optional<size_t> first_change_outside(const Bytes &before, const Bytes &after,
                                           std::vector<Region> allowed);

// A device: its geometry and image, the kernel's reports, faults.
struct Device {
    Geometry geo;
    mtdharness::MtdType type = mtdharness::MtdType::Nand;
    Bytes image;
    mtdharness::Faults faults;
    std::map<std::string, std::string> files; // paths inside the root -> content
    int mtd_index = 0; // the line of /proc/mtd that names the partition
    std::optional<int> serve_index; // where the device is served, when not at mtd_index
    bool proc_mtd = true;
    std::optional<uint64_t> data_limit; // the program's RLIMIT_DATA
};

inline mtdharness::MtdType type_of(const Geometry &geo) {
    return geo.nor ? mtdharness::MtdType::Nor : mtdharness::MtdType::Nand;
}

// Runs program on the device (in reuse when given, whose root keeps the
// files of earlier runs and the blocks they marked bad).
mtdharness::Result run_on(const Device &d, const std::string &program,
                          const std::vector<std::string> &argv,
                          mtdharness::Chroot *reuse = nullptr);

// The bytes of [offset, offset + size) without its bad blocks, as the first
// stage reads a copy.
Bytes read_skipping_bad(const Bytes &flash, const std::vector<uint32_t> &bad, uint32_t es,
                        uint32_t offset, uint32_t size);

struct Start {
    bool started = false; // a TrustZone copy and a boot loader copy verified
    uint32_t olm = 0; // the boot loader copy started
    Bytes olm_copy; // its bytes as the first stage read them
    BootInfoRecord record{}; // what it published
};

// A start after power-on (the record's RAM holds zeros). Without a verified
// copy of a kind the first stage would halt: started stays false.
Start start_device(const Bytes &flash, const std::vector<uint32_t> &bad, uint32_t es);

// The kernel's reports of a published record.
std::map<std::string, std::string> olm_reports(const BootInfoRecord &r);
std::map<std::string, std::string> tz_reports(const BootInfoRecord &r);

// How many of the 8 pages of the started copy's configuration area are those
// of area a, page for page.
unsigned area_pages_of(const Start &s, const Bytes &a, uint32_t writesize);
// The started copy's configuration area is one of the areas, whole.
bool area_whole(const Start &s, const std::vector<Bytes> &areas, uint32_t writesize);

} // namespace updtest
