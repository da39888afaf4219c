// The device's next start on what an updater left, and power cuts through an
// update that is retried: the first stage (sim/firststage) reads each
// copy over the good blocks of its region, checks it and publishes its
// record; the kernel's reports for the retry are played from that record, as
// a real restart gives them (never the ones from before the cut).
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bootrec/boot_records.h"
#include "firststage/first_stage.h"
#include "updater_fixture.h"

namespace updtest {

// The bytes of [offset, offset + size) without its bad blocks, as the first
// stage reads a copy.
inline Bytes read_skipping_bad(const Bytes &flash, const std::vector<uint32_t> &bad, uint32_t es,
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

struct Start {
    bool started = false; // a TrustZone copy and a boot loader copy verified
    uint32_t olm = 0; // the boot loader copy started
    Bytes olm_copy; // its bytes as the first stage read them
    BootInfoRecord record{}; // what it published
};

// A start after power-on (the record's RAM holds zeros). Without a verified
// copy of a kind the first stage would halt: started stays false.
inline Start start_device(const Bytes &flash, const std::vector<uint32_t> &bad, uint32_t es) {
    Start s;
    auto read = [&](uint32_t offset, uint32_t size) {
        return read_skipping_bad(flash, bad, es, offset, size);
    };
    // The digests are the slow part under the sanitizers: a copy's check is
    // looked up by its bytes before it is made again.
    static std::map<std::pair<uint32_t, size_t>, bool> checked;
    bool tz = false, olm = false;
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
    if (!tz || !olm)
        return s;
    BootInfoRecord ram{};
    const firststage::BootResult r = firststage::boot(read, &ram);
    sbl_boot_info_published = nullptr;
    s.started = true;
    s.olm = r.olm;
    s.olm_copy = read(firststage::flash_copies[2 + r.olm].offset, OLM_COPY_SIZE);
    s.record = ram;
    return s;
}

// The kernel's reports of a published record.
inline std::map<std::string, std::string> olm_reports(const BootInfoRecord &r) {
    return {{"/proc/vek/sbl_boot_info/olm0_version", std::to_string(r.olm_copy_version[0]) + "\n"},
            {"/proc/vek/sbl_boot_info/olm1_version", std::to_string(r.olm_copy_version[1]) + "\n"}};
}
inline std::map<std::string, std::string> tz_reports(const BootInfoRecord &r) {
    std::map<std::string, std::string> m;
    for (int k = 0; k < 2; ++k) {
        const std::string p = "/proc/vek/sbl_boot_info/tz" + std::to_string(k);
        m[p + "_verified"] = std::to_string(r.tz_copy_verified[k]) + "\n";
        m[p + "_version"] = std::to_string(r.tz_copy_version[k]) + "\n";
    }
    return m;
}

// The started copy's configuration area is, page for page, one of the areas
// the device had: the configuration block, which begins it, and the records
// behind it are all there. A part of one area (a write cut inside it) or
// pages of both do not count.
inline testing::AssertionResult configuration_found(const Start &s, const std::vector<Bytes> &areas,
                                                    uint32_t writesize) {
    const uint32_t size = 8 * writesize;
    const Bytes area = slice(s.olm_copy, OLM_COPY_SIZE - size, size);
    for (const Bytes &a : areas)
        if (area == slice(a, 0, size))
            return testing::AssertionSuccess();
    auto pages_of = [&](const Bytes &a) {
        unsigned n = 0;
        for (uint32_t p = 0; p < size; p += writesize)
            n += slice(area, p, writesize) == slice(a, p, writesize);
        return n;
    };
    auto f = testing::AssertionFailure() << "no whole configuration area in copy " << s.olm << ":";
    for (size_t i = 0; i < areas.size(); ++i)
        f << " " << pages_of(areas[i]) << " of 8 pages of area " << i;
    return f;
}

// Which cut points a sweep tries: all of them when UPDATER_SWEEP_FULL is set
// (the test labelled long), else the sample given; UPDATER_SWEEP_SHARD=i/n
// keeps every nth first point from the ith.
inline bool full_sweep() { return std::getenv("UPDATER_SWEEP_FULL") != nullptr; }

inline std::vector<uint64_t> first_points(uint64_t total, std::vector<uint64_t> sample) {
    std::vector<uint64_t> all;
    if (full_sweep())
        for (uint64_t n = 1; n < total; ++n)
            all.push_back(n);
    else
        for (uint64_t n : sample)
            if (n > 0 && n < total)
                all.push_back(n);
    unsigned shard = 0, shards = 1;
    if (const char *s = std::getenv("UPDATER_SWEEP_SHARD"))
        if (std::sscanf(s, "%u/%u", &shard, &shards) != 2 || shards == 0)
            shard = 0, shards = 1;
    std::vector<uint64_t> mine;
    for (size_t i = 0; i < all.size(); ++i)
        if (i % shards == shard)
            mine.push_back(all[i]);
    return mine;
}

inline std::vector<uint64_t> second_points(uint64_t total) {
    std::set<uint64_t> s;
    if (full_sweep()) {
        for (uint64_t m = 1; m < total; ++m)
            s.insert(m);
    } else if (total > 1) {
        s = {1, total / 2, total - 1};
        s.erase(0);
    }
    return {s.begin(), s.end()};
}

// An update cut after a first operation, the start, the retry with the
// reports that start gives cut after a second operation, and the start
// after it: every start starts a copy of each kind with its configuration
// block, and no byte outside the copies' regions changes. The retry run to
// its end leaves every copy at the new version.
struct DoubleCut {
    std::string program; // host path
    std::string argv0;
    Device device; // before the update, with the reports of a normal start
    std::vector<Region> regions; // what the updater may change
    std::vector<Bytes> areas; // the configuration areas the device has
    std::vector<uint64_t> first_sample; // first cut points tried in the sample
    std::function<std::map<std::string, std::string>(const BootInfoRecord &)> reports;
    std::function<bool(const BootInfoRecord &)> all_new; // every copy verified at the new version
};

inline void run_double_cut(const DoubleCut &t) {
    const uint32_t es = t.device.geo.erasesize;
    auto check_start = [&](const Bytes &flash, const char *when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(unchanged_outside(t.device.image, flash, t.regions));
        const Start s = start_device(flash, t.device.faults.bad_blocks, es);
        EXPECT_TRUE(s.started) << "no copy of a kind verifies";
        if (s.started) {
            EXPECT_TRUE(configuration_found(s, t.areas, t.device.geo.writesize));
        }
        return s;
    };
    mtdharness::Chroot c;
    const auto whole = run_on(t.device, t.program, {t.argv0}, &c);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    for (uint64_t n : first_points(whole.ops, t.first_sample)) {
        SCOPED_TRACE("first cut after " + std::to_string(n) + " of " + std::to_string(whole.ops) +
                     " operations");
        Device cut = t.device;
        cut.faults.power_cut_after = n;
        const Bytes after_first = run_on(cut, t.program, {t.argv0}, &c).images.at(0);
        const Start s1 = check_start(after_first, "start after the first cut");
        if (!s1.started)
            break;

        Device retry = t.device;
        retry.image = after_first;
        retry.files = t.reports(s1.record);
        const auto done = run_on(retry, t.program, {t.argv0}, &c);
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        const Start s2 = check_start(done.images.at(0), "start after the retry");
        EXPECT_TRUE(s2.started && t.all_new(s2.record)) << done.out;

        for (uint64_t m : second_points(done.ops)) {
            SCOPED_TRACE("second cut after " + std::to_string(m) + " of " +
                         std::to_string(done.ops) + " operations");
            Device cut2 = retry;
            cut2.faults.power_cut_after = m;
            check_start(run_on(cut2, t.program, {t.argv0}, &c).images.at(0),
                        "start after the second cut");
        }
        if (testing::Test::HasFailure())
            break;
    }
}

// A factory-bad or grown bad block in one region of the partition, for a
// run that rewrites both copies.
struct BadBlockCase {
    const char *name;
    std::vector<uint32_t> factory; // block indexes
    std::optional<uint32_t> erase_fail; // block
    std::optional<uint32_t> write_fail; // page
    int status;
};

// No byte outside the copies' regions changes, the device starts with its
// configuration block, and status 0 means every copy verifies at the new
// version.
inline void run_bad_block_case(const BadBlockCase &c, Device d, const std::string &program,
                               const std::string &argv0, const std::vector<Region> &regions,
                               const std::vector<Bytes> &areas,
                               const std::function<bool(const BootInfoRecord &)> &all_new) {
    SCOPED_TRACE(c.name);
    d.faults.bad_blocks = c.factory;
    d.faults.erase_fail_block = c.erase_fail;
    d.faults.write_fail_page = c.write_fail;
    mtdharness::Chroot root;
    const auto r = run_on(d, program, {argv0}, &root);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const Bytes &after = r.images.at(0);
    EXPECT_TRUE(unchanged_outside(d.image, after, regions));
    // What the first stage skips: the factory-bad blocks and those marked.
    const std::vector<uint32_t> &bad = root.flash(0).faults.bad_blocks;
    if (c.erase_fail && r.status == 5) {
        EXPECT_NE(std::find(bad.begin(), bad.end(), *c.erase_fail), bad.end())
            << "the failing block is not marked bad";
    }
    const Start s = start_device(after, bad, d.geo.erasesize);
    ASSERT_TRUE(s.started) << r.out;
    EXPECT_TRUE(configuration_found(s, areas, d.geo.writesize));
    if (r.status == 0) {
        EXPECT_TRUE(all_new(s.record)) << "status 0, but a copy does not verify";
    }
}

} // namespace updtest
