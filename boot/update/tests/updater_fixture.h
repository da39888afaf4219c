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
#include "updharness/harness.h"

namespace updtest {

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

// The boot loader image a copy holds, made from the built ELF with its tag
// naming version.
inline Bytes olm_at(uint32_t version) {
    static const Bytes elf = read_file(OLM_ELF);
    return imagegen::olm_image(elf, version);
}

// The carried partition table without the row of that name.
inline std::vector<imagegen::Row> rows_without(const std::string &name) {
    auto rows = imagegen::carried_rows();
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](auto &r) { return r.name == name; }),
               rows.end());
    return rows;
}

// Every byte outside the given regions is as before.
inline testing::AssertionResult unchanged_outside(const Bytes &before, const Bytes &after,
                                                  std::vector<Region> allowed) {
    if (before.size() != after.size())
        return testing::AssertionFailure() << "image size changed";
    if (auto at = first_change_outside(before, after, std::move(allowed)))
        return testing::AssertionFailure()
               << "byte 0x" << std::hex << *at << " outside the allowed regions changed";
    return testing::AssertionSuccess();
}

inline bool any_changed(const Bytes &before, const Bytes &after, Region r) {
    for (uint32_t i = r.from; i < r.to; ++i)
        if (before[i] != after[i])
            return true;
    return false;
}

} // namespace updtest
