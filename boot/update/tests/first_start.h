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

// The started copy's configuration area is, page for page, one of the areas
// the device had: the configuration block, which begins it, and the records
// behind it are all there. A part of one area (a write cut inside it) or
// pages of both do not count.
inline testing::AssertionResult configuration_found(const Start &s, const std::vector<Bytes> &areas,
                                                    uint32_t writesize) {
    if (area_whole(s, areas, writesize))
        return testing::AssertionSuccess();
    auto f = testing::AssertionFailure() << "no whole configuration area in copy " << s.olm << ":";
    for (size_t i = 0; i < areas.size(); ++i)
        f << " " << area_pages_of(s, areas[i], writesize) << " of 8 pages of area " << i;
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

namespace updtest {

// A run cut at a sample of its operations, and a start after each cut: a
// copy of each kind starts with its configuration block and no byte outside
// the regions changes. d holds the flash, bad blocks and reports the run
// meets. Uncut, the run ends with status 0 only when every copy verifies at
// the new version.
struct CutSample {
    std::string program, argv0;
    std::vector<Region> regions;
    std::vector<Bytes> areas;
    std::function<bool(const BootInfoRecord &)> all_new;
};

inline void check_cut_sample(const CutSample &t, const Device &d, mtdharness::Chroot &c) {
    const uint32_t es = d.geo.erasesize;
    auto check_start = [&](const Bytes &flash, const std::vector<uint32_t> &bad) {
        EXPECT_TRUE(unchanged_outside(d.image, flash, t.regions));
        const Start s = start_device(flash, bad, es);
        EXPECT_TRUE(s.started) << "no copy of a kind verifies";
        if (s.started) {
            EXPECT_TRUE(configuration_found(s, t.areas, d.geo.writesize));
        }
        return s;
    };
    const auto whole = run_on(d, t.program, {t.argv0}, &c);
    {
        SCOPED_TRACE("uncut");
        const Start s = check_start(whole.images.at(0), c.flash(0).faults.bad_blocks);
        if (whole.status == 0) {
            EXPECT_TRUE(s.started && t.all_new(s.record)) << whole.out << whole.err;
        }
    }
    for (uint64_t n : second_points(whole.ops)) {
        SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(whole.ops) +
                     " operations");
        Device cut = d;
        cut.faults.power_cut_after = n;
        const auto r = run_on(cut, t.program, {t.argv0}, &c);
        check_start(r.images.at(0), c.flash(0).faults.bad_blocks);
    }
}

// Report contents that say nothing (text nullptr: no file), for each copy:
// the copy that starts, whose report it is, while the other's image is
// erased.
struct OddReport {
    unsigned copy;
    const char *name;
    const char *text;
};

inline std::vector<OddReport> odd_reports() {
    const std::pair<const char *, const char *> odd[] = {{"Empty", ""},
                                                         {"Letters", "abc\n"},
                                                         {"Hex", "0x1\n"},
                                                         {"LeadingSpace", " 1\n"},
                                                         {"Missing", nullptr}};
    std::vector<OddReport> v;
    for (unsigned copy : {0u, 1u})
        for (auto [name, text] : odd)
            v.push_back({copy, name, text});
    return v;
}

// A run that fails on a grown bad block, then the same program again in the
// same boot (the kernel's reports left as they were, no start between), cut
// at a sample of its operations.
inline void check_rerun_in_same_boot(const CutSample &t, const Device &d) {
    mtdharness::Chroot c;
    const auto first = run_on(d, t.program, {t.argv0}, &c);
    EXPECT_NE(first.status, 0) << "the first run met no fault: " << first.out;
    Device again = d;
    again.image = first.images.at(0);
    again.faults = {};
    again.faults.bad_blocks = c.flash(0).faults.bad_blocks;
    check_cut_sample(t, again, c);
}

} // namespace updtest
