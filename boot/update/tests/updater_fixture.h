// Shared pieces of the updaters' process tests: device images, the chroot
// run, and checks of which bytes of the flash a run changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "imagegen/bootimage.h"
#include "mtdharness/harness.h"

namespace updtest {

using imagegen::Bytes;
using imagegen::Geometry;

// Building images (ELF stand-ins with their hashes, whole flash images) is
// the slow part of a case under the sanitizers: each call site builds its
// value once per geometry and hands out copies.
template <class T, class Build>
T built_once(const Geometry &geo, Build build) {
    static std::map<std::tuple<uint32_t, uint32_t, bool>, T> cache;
    const auto key = std::make_tuple(geo.erasesize, geo.writesize, geo.nor);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, build()).first;
    return it->second;
}

inline Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << "cannot read " << path;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The boot loader image a copy holds, made from the built ELF with its tag
// naming version.
inline Bytes olm_at(uint32_t version) {
    static const Bytes elf = read_file(OLM_ELF);
    return imagegen::olm_image(elf, version);
}

inline Bytes slice(const Bytes &b, uint32_t from, uint32_t len) {
    if (from > b.size())
        return {};
    const size_t end = std::min<size_t>(b.size(), size_t{from} + len);
    return Bytes(b.begin() + from, b.begin() + static_cast<std::ptrdiff_t>(end));
}

// The carried partition table without the row of that name.
inline std::vector<imagegen::Row> rows_without(const std::string &name) {
    auto rows = imagegen::carried_rows();
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](auto &r) { return r.name == name; }),
               rows.end());
    return rows;
}

struct Region {
    uint32_t from, to;
};

// Every byte outside the given regions is as before.
inline testing::AssertionResult unchanged_outside(const Bytes &before, const Bytes &after,
                                                  std::vector<Region> allowed) {
    if (before.size() != after.size())
        return testing::AssertionFailure() << "image size changed";
    std::sort(allowed.begin(), allowed.end(),
              [](const Region &a, const Region &b) { return a.from < b.from; });
    allowed.push_back({static_cast<uint32_t>(before.size()), static_cast<uint32_t>(before.size())});
    size_t pos = 0;
    for (const auto &r : allowed) {
        const size_t gap_end = std::min<size_t>(r.from, before.size());
        if (pos < gap_end &&
            std::memcmp(before.data() + pos, after.data() + pos, gap_end - pos) != 0) {
            size_t i = pos;
            while (before[i] == after[i])
                ++i;
            return testing::AssertionFailure()
                   << "byte 0x" << std::hex << i << " outside the allowed regions changed";
        }
        pos = std::max<size_t>(pos, r.to);
    }
    return testing::AssertionSuccess();
}

inline bool any_changed(const Bytes &before, const Bytes &after, Region r) {
    for (uint32_t i = r.from; i < r.to; ++i)
        if (before[i] != after[i])
            return true;
    return false;
}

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

inline mtdharness::Result run_on(const Device &d, const std::string &program,
                                 const std::vector<std::string> &argv,
                                 mtdharness::Chroot *reuse = nullptr) {
    std::optional<mtdharness::Chroot> own;
    mtdharness::Chroot &c = reuse ? *reuse : own.emplace();
    if (d.proc_mtd) {
        std::vector<std::pair<uint32_t, std::string>> parts;
        for (int i = 0; i < d.mtd_index; ++i)
            parts.push_back({0x100000, "other" + std::to_string(i)});
        parts.push_back({static_cast<uint32_t>(d.image.size()), "kestrin"});
        c.put_file("/proc/mtd", mtdharness::proc_mtd_text(parts, d.geo.erasesize));
    }
    for (const auto &[path, content] : d.files)
        c.put_file(path, content);
    mtdharness::Flash f;
    f.type = d.type;
    f.erasesize = d.geo.erasesize;
    f.writesize = d.geo.writesize;
    f.image = d.image;
    f.faults = d.faults;
    c.add_mtd(d.serve_index.value_or(d.mtd_index), f);
    c.set_data_limit(d.data_limit);
    return c.run(program, argv);
}

} // namespace updtest
