// Power cuts at every NAND operation of the paths that write the boot
// partition or a kernel slot, in process on the simulated board: an update
// image from either running copy, single-copy updates, a configuration
// record upload and the flash window check's trailer (into erased room, or
// through spare blocks, where each cut of the check is followed by cuts of
// the next start's rewrite step). After each cut the first stage's check of
// both loader copies, then a start of the loader from every copy it
// verifies: the configuration area from before (or with a part of the
// record being written) is what the loader uses and what the started copy
// holds, and the update can be made again; the slot is as it was or with its
// trailer.
//
// OLM_SWEEP_FULL=1 (the test labelled long) takes every cut over both
// back-ends (of a start after the check: every one over the direct back-end,
// every 17th over the driver's); otherwise a long sweep takes every fifth
// over the direct back-end and every 17th over the driver's register models.
// OLM_SWEEP_FROM=N begins at cut N, to look at one again. A few cuts also run
// as processes on a chip file: olm_harness until the power goes, then olm_sim
// (with the first stage for the updates).
#include <bootrec/boot_records.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>
#include <utility>

#include <olm_sim/process.h>
#include <testproc/process.h>

#include "board/sim/first_stage.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "core/crc32.h"
#include "core/queue.h"
#include "core/byte_order.h"
#include "firststage/first_stage.h"
#include "image/fit.h"
#include "image/kernel_image.h"
#include "image/tests/fit_feed.h"
#include "image/tests/fit_images.h"
#include "imagegen/bootimage.h"
#include "store/config.h"
#include "store/failsafe.h"
#include "store/flash.h"
#include "store/spare_rewrite.h"
#include "store/vrex.h"
#include "store/tests/config_area.h"
#include "tests/sim_fixture.h"
#include "tests/update_fixture.h"

namespace {

using fit_images::Bytes;
using olm::sim::NandChip;

constexpr uint32_t BLOCKS = 24; // the boot partition
constexpr uint32_t SLOT_BLOCKS = 96; // and kernel slot A
constexpr uint32_t PAGE = NandChip::PAGE_SIZE;
constexpr uint32_t COPY0 = OLM_COPY0_BASE, COPY1 = OLM_COPY1_BASE;
using update_fixture::SEGMENT;
constexpr uint32_t SLOT = 0xB00000; // row 1 of the factory block

enum class Backend { DIRECT, DRIVER };

using update_fixture::factory_area;
using update_fixture::loader_image;
using update_fixture::upload_record;

class UpdateCuts : public SimLoader {
protected:
    void TearDown() override {
        if (backend == Backend::DRIVER) {
            EXPECT_TRUE(olm::sim::cache_audit().empty());
        }
        olm::sim::nand_attach(nullptr);
    }

    // The device before each run: both copies at the old version, their
    // areas (the running copy's with the extra record when asked), and a
    // kernel slot.
    void make_device(uint32_t running, bool extra_record, const Bytes &slot = {}) {
        imagegen::FlashSpec spec = imagegen::carried_spec(loader_image(11581));
        before = factory_area(extra_record, store_blocks).bytes;
        const Bytes plain = factory_area(false, store_blocks).bytes;
        spec.config_area_data = running == COPY0 ? before : plain;
        spec.config_area_b_data = running == COPY1 ? before : plain;
        partition = imagegen::build_flash(spec);
        slot_bytes = slot;
    }

    void fresh_chip() {
        olm::sim::nand_attach(nullptr);
        const uint32_t blocks = slot_bytes.empty() ? BLOCKS : SLOT_BLOCKS;
        if (chip && chip->blocks() == blocks)
            chip->wipe();
        else
            chip = NandChip::in_memory(blocks);
        const std::vector<uint8_t> spare(NandChip::SPARE_SIZE, 0xFF);
        auto put = [&](uint32_t at, const Bytes &bytes) {
            for (uint32_t p = 0; p < bytes.size() / PAGE; p++) {
                if (!olm::flash_bytes_erased(bytes.data() + p * PAGE, PAGE))
                    chip->program_page(at / PAGE + p, bytes.data() + p * PAGE, spare.data());
            }
        };
        put(0, partition);
        put(SLOT, slot_bytes);
        attach();
        chip->reset_counters();
    }

    // The NAND set up afresh, as at a start: nothing the driver knew before
    // a cut remains.
    void attach() {
        if (backend == Backend::DRIVER) {
            ASSERT_EQ(olm::sim::nand_attach_driver(chip.get(),
                                                   olm::sim::nand_profile_onfi(chip->blocks())),
                      0);
        } else {
            olm::sim::nand_attach(chip.get());
        }
        olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
    }

    // A start of the loader from the copy at base as the first stage leaves
    // it: the boot-info record, then start-up step 1.
    void start(uint32_t base, bool verified0 = true, bool verified1 = true) {
        attach();
        const BootInfoRecord r = config_area::boot_info(base == COPY1, verified0, verified1);
        std::memcpy(olm::phys_to_virt(BOOT_INFO_RECORD_PHYS), &r, sizeof r);
        olm::loader_state = {};
        olm::single_copy_flag = 0;
        olm::config_select();
    }

    uint64_t operations() const { return chip->counters().programs + chip->counters().erases; }

    // The chip's written pages with their spare bytes, and the chip put back
    // to them as at a new start.
    using Snapshot = std::vector<std::pair<uint32_t, Bytes>>;
    Snapshot snapshot() {
        Snapshot out;
        for (uint32_t p = 0; p < chip->pages(); p++)
            if (!chip->erased(p))
                out.emplace_back(p, Bytes(chip->raw(p), chip->raw(p) + NandChip::RAW_PAGE));
        return out;
    }
    void restore(const Snapshot &pages) {
        olm::sim::nand_attach(nullptr);
        chip->wipe();
        for (const auto &[p, raw] : pages)
            chip->program_page(p, raw.data(), raw.data() + PAGE);
        attach();
        chip->reset_counters();
    }

    // Cuts of a sweep's first round: a few spread over the run (more with
    // OLM_SWEEP_FULL=1); each is followed by a whole second round.
    static std::vector<uint64_t> first_cuts(uint64_t total) {
        const bool full = std::getenv("OLM_SWEEP_FULL") != nullptr;
        const uint64_t parts = full ? 9 : 4;
        std::vector<uint64_t> out;
        for (uint64_t k = 1; k < parts; k++)
            out.push_back(total * k / parts);
        return out;
    }
    // The second round's stride: every cut with OLM_SWEEP_FULL=1.
    static uint64_t second_stride() { return std::getenv("OLM_SWEEP_FULL") ? 1 : 17; }

    Bytes flash(uint32_t at, uint32_t n) {
        Bytes out(n);
        for (uint32_t a = 0; a < n; a += PAGE)
            chip->read_page((at + a) / PAGE, out.data() + a, nullptr);
        return out;
    }

    // What the first stage finds in the copy at base. The digests are the
    // sweep's slowest part, and most copies it looks at are one of a few
    // (the old, the new): the last checks are kept with the bytes they saw.
    firststage::CopyCheck copy_check(uint32_t base) {
        std::vector<uint8_t> bytes = olm::sim::first_stage_read(*chip, base, OLM_COPY_SIZE);
        for (const auto &[seen, result] : checked)
            if (seen == bytes)
                return result;
        firststage::CopyCheck c =
            firststage::check_image(bytes.data(), bytes.size(), VERSION_TAG_OFFSET_OLM);
        if (checked.size() == 4)
            checked.erase(checked.begin());
        checked.emplace_back(std::move(bytes), c);
        return c;
    }
    std::vector<std::pair<std::vector<uint8_t>, firststage::CopyCheck>> checked;

    // After a cut: some copy verifies, and a start from each copy that does
    // uses an area `area_ok` accepts and leaves it in that copy. The copy
    // verified first is started first, so the second start also sees what
    // the first one wrote back.
    // Which copies the first stage verified.
    struct Verified {
        bool v0, v1;
    };

    template <typename AreaOk>
    Verified next_start(const std::string &when, AreaOk area_ok) {
        SCOPED_TRACE(when);
        chip->power_on();
        const bool v0 = copy_check(COPY0).verified, v1 = copy_check(COPY1).verified;
        EXPECT_TRUE(v0 || v1) << "no copy the first stage starts";
        for (uint32_t base : {COPY0, COPY1}) {
            if (!(base == COPY0 ? v0 : v1))
                continue;
            SCOPED_TRACE(base == COPY0 ? "started copy 0" : "started copy 1");
            start(base, v0, v1);
            EXPECT_NE(olm::loader_state.config, olm::config_builtin()) << "<no Config>";
            const Bytes in_use(olm::config_area_copy(),
                               olm::config_area_copy() + config_area::SIZE);
            EXPECT_TRUE(area_ok(in_use)) << "the area the loader uses";
            EXPECT_TRUE(area_ok(flash(config_area::area_start(base), config_area::SIZE)))
                << "the started copy's area" << olm::sim::console_take_output();
        }
        EXPECT_EQ(chip->counters().violations, 0u);
        return {v0, v1};
    }

    // Every cut, or with a long sweep every stride-th.
    uint64_t stride(uint64_t total) const {
        const bool full = std::getenv("OLM_SWEEP_FULL") != nullptr;
        return full || total < 20 ? 1 : backend == Backend::DIRECT ? 5 : 17;
    }

    // Every cut (or every stride-th) after 0 .. total - 1 operations of run;
    // after each, check() looks at the next start. The number of cuts and
    // the time they took are printed.
    template <typename Run, typename Check>
    void sweep(uint64_t total, Run run, Check check) {
        const uint64_t stride = this->stride(total);
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t cuts = 0;
        const char *from_env = std::getenv("OLM_SWEEP_FROM");
        for (uint64_t cut = from_env ? std::strtoull(from_env, nullptr, 0) : 0; cut < total;
             cut += stride, cuts++) {
            fresh_chip();
            chip->power_cut_after(cut);
            run();
            ASSERT_FALSE(chip->powered()) << "cut after " << cut << " of " << total;
            check("cut after " + std::to_string(cut) + " of " + std::to_string(total));
            if (HasFailure())
                break;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        std::printf("[ sweep    ] %llu cuts of %llu operations in %lld ms\n",
                    static_cast<unsigned long long>(cuts), static_cast<unsigned long long>(total),
                    static_cast<long long>(ms));
    }

    bool equals_before(const Bytes &area) const { return area == before; }

    Backend backend = Backend::DIRECT;
    uint32_t store_blocks = 0;
    dt_tools::ScratchDir dir;
    std::unique_ptr<NandChip> chip;
    Bytes partition, slot_bytes, before;
};

// The update image paths: the running copy, the target and whether it is a
// single-copy update, and whether the running copy's area holds a record
// the other copy's lacks.
struct UpdatePath {
    const char *name;
    uint32_t running;
    uint32_t load;
    bool single;
    bool extra_record;
};

// A case's name and its back-end as a test name.
template <typename Case>
std::string case_and_backend(const ::testing::TestParamInfo<std::tuple<Case, Backend>> &info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Backend::DRIVER ? "Driver" : "Direct");
}

class UpdateImageCuts : public UpdateCuts,
                        public ::testing::WithParamInterface<std::tuple<UpdatePath, Backend>> {
protected:
    void SetUp() override {
        UpdateCuts::SetUp();
        path = std::get<0>(GetParam());
        backend = std::get<1>(GetParam());
        make_device(path.running, path.extra_record);
        const Bytes image = loader_image(11582);
        blob = fit_images::make(
            {{"olm@1", uint32_t(image.size()), path.load, "nand", "crc32", image}}, dir.file(""));
        ASSERT_FALSE(blob.empty());
    }

    // The update as the FTP side runs it, after a start from the copy at
    // `from` as the first stage found the copies: its result.
    int update(uint32_t from, bool single, bool verified0 = true, bool verified1 = true) {
        start(from, verified0, verified1);
        olm::single_copy_flag = single;
        fit_test::fit_feed(blob.data(), blob.size());
        const int r = olm::fit_check_image() ? olm::fit_write_images() : -1;
        olm::sim::console_take_output();
        return r;
    }

    UpdatePath path;
    Bytes blob;
};

TEST_P(UpdateImageCuts, EveryCutLeavesTheAreaAndACopyThatStartsAndTheUpdateCanBeMadeAgain) {
    fresh_chip();
    ASSERT_EQ(update(path.running, path.single), 1);
    const uint64_t total = operations();
    ASSERT_EQ(chip->counters().violations, 0u);
    ASSERT_GT(total, (path.single ? 1 : 2) * SEGMENT / PAGE);
    // Done whole: the target copy (both without a single-copy update) at the
    // new version, each with the area.
    for (uint32_t base : {COPY0, COPY1}) {
        const auto c = copy_check(base);
        ASSERT_TRUE(c.verified) << std::hex << base << " " << c.problem;
        EXPECT_EQ(c.version, !path.single || base == path.load ? 11582u : 11581u)
            << std::hex << base;
    }
    // Both copies hold the area, before any start puts anything back.
    for (uint32_t base : {COPY0, COPY1})
        EXPECT_TRUE(equals_before(flash(config_area::area_start(base), config_area::SIZE)))
            << std::hex << base;
    auto same = [&](const Bytes &a) { return equals_before(a); };
    next_start("after the whole update", same);

    sweep(
        total, [&] { update(path.running, path.single); },
        [&](const std::string &when) {
            const Verified v = next_start(when, same);
            // The device takes an update of both copies again, from a copy
            // the first stage starts.
            const uint32_t from = (path.running == COPY0 ? v.v0 : v.v1)
                                      ? path.running
                                      : olm::other_copy_base(path.running);
            EXPECT_EQ(update(from, false, v.v0, v.v1), 1) << when;
            for (uint32_t base : {COPY0, COPY1})
                EXPECT_EQ(copy_check(base).version, 11582u) << when << std::hex << " " << base;
            start(from);
            EXPECT_EQ(Bytes(olm::config_area_copy(), olm::config_area_copy() + config_area::SIZE),
                      before)
                << when << ", updated again";
        });
}

// A user retries after a cut: a first cut at a few points of the update, a
// start through the first stage (which copies verify, which one starts),
// the same update again from that copy cut after every operation (a sample
// in CI), and a start: a copy still verifies and every copy that does
// starts with the area from before.
TEST_P(UpdateImageCuts, ACutInTheRetriedUpdateStillLeavesTheAreaAndACopyThatStarts) {
    if (backend == Backend::DRIVER)
        GTEST_SKIP() << "the direct back-end moves the same pages, quicker";
    fresh_chip();
    ASSERT_EQ(update(path.running, path.single), 1);
    const uint64_t total = operations();
    auto same = [&](const Bytes &a) { return equals_before(a); };
    uint64_t cuts = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t first : first_cuts(total)) {
        fresh_chip();
        chip->power_cut_after(first);
        update(path.running, path.single);
        ASSERT_FALSE(chip->powered());
        const std::string when = "first cut after " + std::to_string(first);
        const Verified v = next_start(when, same);
        if (HasFailure())
            return;
        // The first stage starts the copy the update ran from when it
        // verifies, else the other one.
        const uint32_t from = (path.running == COPY0 ? v.v0 : v.v1)
                                  ? path.running
                                  : olm::other_copy_base(path.running);
        chip->power_on();
        const Snapshot after_first = snapshot();
        chip->reset_counters();
        const int whole = update(from, path.single, v.v0, v.v1);
        const uint64_t again = operations();
        // The retry goes through, a single-copy one into the broken copy too.
        EXPECT_EQ(whole, 1) << when;
        for (uint64_t second = first % second_stride(); second < again;
             second += second_stride(), cuts++) {
            restore(after_first);
            chip->power_cut_after(second);
            update(from, path.single, v.v0, v.v1);
            ASSERT_FALSE(chip->powered());
            next_start(when + ", second cut after " + std::to_string(second) + " of " +
                           std::to_string(again),
                       same);
            if (HasFailure())
                return;
        }
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::printf("[ sweep    ] %llu second cuts in %lld ms\n", static_cast<unsigned long long>(cuts),
                static_cast<long long>(ms));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UpdateImageCuts,
    ::testing::Combine(
        ::testing::Values(UpdatePath{"FromCopy0", COPY0, COPY0, false, false},
                          UpdatePath{"FromCopy1WithARecordOnlyItsAreaHolds", COPY1, COPY0, false,
                                     true},
                          UpdatePath{"SingleCopyOfTheRunningCopy", COPY0, COPY0, true, true},
                          UpdatePath{"SingleCopyOfTheOtherCopy", COPY1, COPY0, true, false}),
        ::testing::Values(Backend::DIRECT, Backend::DRIVER)),
    case_and_backend<UpdatePath>);

// Two updates in one session, no start between them: the first fails on a
// program (in the copy it writes first, or in the failsafe step's copy onto
// the other one), then a second one (a single-copy update of either copy,
// or one of both) is cut at a sample of its operations. The loader's own
// view of the copies refuses whatever would begin by erasing the only copy
// that still starts: the first stage starts a copy every time.
enum class FirstFailure { IN_THE_COPY_WRITTEN_FIRST, IN_THE_FAILSAFE_STEP };
enum class SecondAction { SINGLE_COPY0, SINGLE_COPY1, BOTH };

struct SessionCase {
    const char *name;
    uint32_t running;
    FirstFailure failure;
    SecondAction second;
};

class SessionCuts : public UpdateCuts, public ::testing::WithParamInterface<SessionCase> {
protected:
    void SetUp() override {
        UpdateCuts::SetUp();
        c = GetParam();
        make_device(c.running, false);
        const Bytes image = loader_image(11582);
        const uint32_t load = c.second == SecondAction::SINGLE_COPY1 ? COPY1 : COPY0;
        first_blob = fit_images::make(
            {{"olm@1", uint32_t(image.size()), COPY0, "nand", "crc32", image}}, dir.file(""));
        second_blob = fit_images::make(
            {{"olm@1", uint32_t(image.size()), load, "nand", "crc32", image}}, dir.file(""));
        ASSERT_FALSE(first_blob.empty());
        ASSERT_FALSE(second_blob.empty());
    }

    int write(const Bytes &blob, bool single) {
        olm::single_copy_flag = single;
        fit_test::fit_feed(blob.data(), blob.size());
        const int r = olm::fit_check_image() ? olm::fit_write_images() : -1;
        olm::sim::console_take_output();
        return r;
    }

    // The first update, failing, and the second one with a cut after `cut`
    // of its operations (none when it has fewer): the second's operations.
    uint64_t session(uint64_t cut) {
        fresh_chip();
        start(c.running);
        // The copy written first is the other one; the failsafe step copies
        // it onto the running one, beginning with its first page.
        const uint32_t fail_at = c.failure == FirstFailure::IN_THE_COPY_WRITTEN_FIRST
                                     ? olm::other_copy_base(c.running) + 0x2800
                                     : c.running;
        chip->fail_program_page(fail_at / PAGE);
        EXPECT_EQ(write(first_blob, false), 0) << "the first update fails";
        chip->reset_counters();
        if (cut != UINT64_MAX)
            chip->power_cut_after(cut);
        write(second_blob, c.second != SecondAction::BOTH);
        return operations();
    }

    SessionCase c;
    Bytes first_blob, second_blob;
};

TEST_P(SessionCuts, ACutInTheSecondUpdateAfterAFailedOneLeavesACopyThatStarts) {
    const uint64_t total = session(UINT64_MAX);
    chip->power_on();
    next_start("the second update whole", [&](const Bytes &a) { return equals_before(a); });
    std::vector<uint64_t> cuts = {1, 20, 40, 75};
    for (uint64_t k = 0; k < 12; k++)
        cuts.push_back(total * k / 12);
    for (uint64_t cut : cuts) {
        if (cut >= total)
            continue;
        session(cut);
        ASSERT_FALSE(chip->powered()) << "cut after " << cut << " of " << total;
        next_start("cut after " + std::to_string(cut) + " of " + std::to_string(total),
                   [&](const Bytes &a) { return equals_before(a); });
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FailedThenAnother, SessionCuts, ::testing::ValuesIn([] {
        std::vector<SessionCase> out;
        const struct {
            const char *name;
            FirstFailure f;
        } failures[] = {{"FailedInTheCopyWrittenFirst", FirstFailure::IN_THE_COPY_WRITTEN_FIRST},
                        {"FailedInTheFailsafeStep", FirstFailure::IN_THE_FAILSAFE_STEP}};
        const struct {
            const char *name;
            SecondAction a;
        } seconds[] = {{"ThenSingleCopy0", SecondAction::SINGLE_COPY0},
                       {"ThenSingleCopy1", SecondAction::SINGLE_COPY1},
                       {"ThenBoth", SecondAction::BOTH}};
        static std::vector<std::string> names;
        for (uint32_t running : {COPY0, COPY1})
            for (const auto &f : failures)
                for (const auto &s : seconds) {
                    names.push_back(std::string(running == COPY0 ? "From0" : "From1") + f.name +
                                    s.name);
                    out.push_back({nullptr, running, f.f, s.a});
                }
        for (size_t i = 0; i < out.size(); i++)
            out[i].name = names[i].c_str();
        return out;
    }()),
    [](const auto &info) { return std::string(info.param.name); });

// A record upload that fails on a grown bad page of the running copy's area
// breaks that copy for the session: the update of both copies after it
// writes that copy first, and as nothing of the failed record is written
// back, it goes through; a record uploaded then is in the area of each copy
// that starts.
TEST_F(UpdateCuts, ARecordFailingInTheRunningCopysAreaBreaksThatCopyForTheSession) {
    make_device(COPY0, false);
    fresh_chip();
    start(COPY0);
    chip->fail_program_page(config_area::area_start(COPY0) / PAGE + 2);
    EXPECT_EQ(upload_record(std::string{char(1), char(9), 0, 4} + "fail"), 0);
    EXPECT_EQ(olm::copy_verified_now(COPY0), 0);
    EXPECT_EQ(olm::update_first_copy(), COPY0);
    const Bytes image = loader_image(11582);
    const Bytes blob = fit_images::make(
        {{"olm@1", uint32_t(image.size()), COPY0, "nand", "crc32", image}}, dir.file(""));
    fit_test::fit_feed(blob.data(), blob.size());
    EXPECT_EQ(olm::fit_check_image() ? olm::fit_write_images() : -1, 1)
        << olm::sim::console_take_output();
    const std::string later = std::string{char(1), char(3), 0, 5} + "later";
    EXPECT_NE(upload_record(later), 0);
    olm::sim::console_take_output();
    const Verified v = next_start("after the session", [](const Bytes &) { return true; });
    for (uint32_t base : {COPY0, COPY1}) {
        SCOPED_TRACE(base == COPY0 ? "started copy 0" : "started copy 1");
        ASSERT_TRUE(base == COPY0 ? v.v0 : v.v1) << "both copies hold the new image";
        start(base, v.v0, v.v1);
        EXPECT_EQ(update_fixture::listed_record(9), "");
        EXPECT_EQ(update_fixture::listed_record(3), later);
        EXPECT_EQ(update_fixture::listed_record(4),
                  std::string(reinterpret_cast<const char *>(before.data()) + PAGE, 4 + 22));
    }
}

// A record upload whose program fails in the running copy's area (a grown
// bad page) leaves no trace: not listed, not carried into the other copy's
// area by the mirror that a later record's upload makes, for the failure
// broke the running copy for the session; the same upload made again is
// stored, in the same session, and both records are there at the next start.
struct FailedRecord {
    const char *name;
    uint32_t pages; // of the record whose program fails
    uint32_t failing; // its page that fails, counted from its first
    bool bad_block; // a failed update marked the area's block bad before
};

class FailedRecords : public UpdateCuts, public ::testing::WithParamInterface<FailedRecord> {};

TEST_P(FailedRecords, LeaveNoTraceAndTheSameUploadIsStoredInTheSameSession) {
    const FailedRecord &c = GetParam();
    make_device(COPY0, false);
    fresh_chip();
    start(COPY0);
    // Pages 0 and 1 hold the block and the factory's record: a record goes
    // in from page 2.
    const uint32_t area = config_area::area_start(COPY0);
    Bytes bad_block;
    if (c.bad_block) {
        // The failsafe step's copy onto the running copy fails at its
        // area's first page and marks that block bad; the other copy was
        // written first and is whole.
        const Bytes image = loader_image(11582);
        const Bytes blob = fit_images::make(
            {{"olm@1", uint32_t(image.size()), COPY0, "nand", "crc32", image}}, dir.file(""));
        chip->fail_program_page(area / PAGE);
        fit_test::fit_feed(blob.data(), blob.size());
        EXPECT_NE(olm::fit_check_image() ? olm::fit_write_images() : -1, 1);
        EXPECT_EQ(olm::copy_verified_now(COPY0), 0);
        bad_block = flash(area, config_area::SIZE);
    } else {
        chip->fail_program_page(area / PAGE + 2 + c.failing);
    }
    const uint32_t len = c.pages * PAGE - 4 - 64;
    const std::string failed =
        std::string{char(1), char(9), char(len >> 8), char(len & 0xFF)} + std::string(len, 'f');
    const std::string other = std::string{char(1), char(3), 0, 5} + "other";
    auto listed = [](uint8_t type, const std::string &want) {
        return update_fixture::listed_record(type) == want;
    };
    if (!c.bad_block) {
        EXPECT_EQ(upload_record(failed), 0);
        EXPECT_EQ(olm::copy_verified_now(COPY0), 0);
        EXPECT_TRUE(listed(9, "")) << "a failed upload is not listed";
    }
    EXPECT_NE(upload_record(other), 0) << olm::sim::console_take_output();
    EXPECT_TRUE(listed(9, ""));
    EXPECT_NE(upload_record(failed), 0) << olm::sim::console_take_output();
    EXPECT_TRUE(listed(9, failed));
    EXPECT_TRUE(listed(3, other));
    EXPECT_EQ(chip->counters().violations, 0u);
    if (c.bad_block) {
        EXPECT_TRUE(flash(area, config_area::SIZE) == bad_block) << "a bad block written";
    }
    olm::sim::console_take_output();
    const Verified v = next_start("after the session", [](const Bytes &) { return true; });
    for (uint32_t base : {COPY0, COPY1}) {
        if (!(base == COPY0 ? v.v0 : v.v1))
            continue;
        SCOPED_TRACE(base == COPY0 ? "started copy 0" : "started copy 1");
        start(base, v.v0, v.v1);
        EXPECT_TRUE(listed(9, failed));
        EXPECT_TRUE(listed(3, other));
        EXPECT_TRUE(
            listed(4, std::string(reinterpret_cast<const char *>(before.data()) + PAGE, 4 + 22)));
    }
}

INSTANTIATE_TEST_SUITE_P(Uploads, FailedRecords,
                         ::testing::Values(FailedRecord{"OnePage", 1, 0, false},
                                           FailedRecord{"ThreePagesFailingAtTheFirst", 3, 0, false},
                                           FailedRecord{"ThreePagesFailingAtTheSecond", 3, 1,
                                                        false},
                                           FailedRecord{"TwoPagesFailingAtTheLast", 2, 1, false},
                                           FailedRecord{"IntoABadBlock", 2, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

class OtherPathCuts : public UpdateCuts, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        UpdateCuts::SetUp();
        backend = GetParam();
    }
};

std::string backend_name(const ::testing::TestParamInfo<Backend> &info) {
    return info.param == Backend::DRIVER ? "Driver" : "Direct";
}

// A record of three pages appended to the running copy's area: a cut keeps
// every page from before and leaves the record's first pages, in order.
TEST_P(OtherPathCuts, ARecordUploadKeepsTheAreaAndLeavesAPrefixOfTheRecord) {
    make_device(COPY1, false);
    const std::string record =
        std::string{char(1), char(7), char(0x12), char(0x00)} + std::string(0x1200, 'r');
    config_area::Area after = factory_area(false);
    after.record(2, 1, 7, std::string(0x1200, 'r'));
    auto upload = [&] {
        start(COPY1);
        return upload_record(record);
    };
    // Pages 2 to 4 take the record; a cut leaves its first pages.
    auto prefix = [&](const Bytes &a) {
        bool cut = false;
        for (uint32_t p = 0; p < config_area::PAGES; p++) {
            const Bytes got(a.begin() + p * PAGE, a.begin() + (p + 1) * PAGE);
            if (got == after.page(p) && !cut)
                continue;
            if (p < 2 || got != config_area::Area{}.page(p))
                return false;
            cut = true;
        }
        return true;
    };
    fresh_chip();
    ASSERT_NE(upload(), 0);
    const uint64_t total = operations();
    ASSERT_EQ(total, 3u);
    next_start("after the upload", [&](const Bytes &a) { return a == after.bytes; });
    sweep(total, upload, [&](const std::string &when) { next_start(when, prefix); });
}

// A two-page record cut after its first page, a start, and the same upload
// again: the cut record does not count, the upload goes in behind it, and
// the area then lists the record whole, in the RAM copy and on flash.
TEST_P(OtherPathCuts, ARecordUploadCutAfterItsFirstPageCanBeMadeAgain) {
    make_device(COPY1, false);
    const std::string body(0x0C00, 'q');
    const std::string record = std::string{char(1), char(9), char(0x0C), char(0x00)} + body;
    auto upload = [&] { return upload_record(record); };
    auto listed = [&] {
        olm::setup_config_vars();
        for (const olm::ConfigRecordRow &row : olm::config_records)
            if (row.type == 9)
                return std::string(reinterpret_cast<const char *>(olm::config_area_copy()) +
                                       (row.address - config_area::area_start(COPY1)),
                                   row.length);
        return std::string();
    };
    for (uint64_t cut : {0u, 1u}) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        fresh_chip();
        start(COPY1);
        chip->power_cut_after(cut);
        upload();
        ASSERT_FALSE(chip->powered());
        chip->power_on();
        start(COPY1);
        EXPECT_EQ(listed(), "") << "a cut record is not listed";
        EXPECT_NE(upload(), 0) << olm::sim::console_take_output();
        EXPECT_EQ(listed(), record);
        start(COPY1);
        EXPECT_EQ(listed(), record) << "read again from flash";
        EXPECT_EQ(chip->counters().violations, 0u);
    }
}

// Record uploads cut after some of their pages, a start after each cut,
// then the same upload whole and a one-page record: each is stored where
// the area has erased pages (the rest of a cut record's span included, all
// but its first erased page); where the cuts left too little room, a full
// update writes the area back without the cut records, and the upload made
// again is stored. The area's records from before stay as they were.
struct RecordRetry {
    const char *name;
    uint32_t pages; // of the record uploaded and cut
    std::vector<uint64_t> cuts; // pages programmed before each cut, one cut after the other
    unsigned full_updates; // how many the uploads need before they find room
};

class RecordRetries : public UpdateCuts, public ::testing::WithParamInterface<RecordRetry> {};

TEST_P(RecordRetries, TheSameUploadAndAOnePageRecordAreStoredAndTheAreaKeepsItsRecords) {
    const RecordRetry &c = GetParam();
    make_device(COPY1, false);
    const Bytes image = loader_image(11582);
    const Bytes blob = fit_images::make(
        {{"olm@1", uint32_t(image.size()), COPY0, "nand", "crc32", image}}, dir.file(""));
    const uint32_t len = c.pages * PAGE - 4 - 100;
    const std::string record =
        std::string{char(1), char(7), char(len >> 8), char(len & 0xFF)} + std::string(len, 'r');
    const std::string small = std::string{char(2), char(11), 0, 8} + "one page";
    auto listed = [&](uint8_t type) {
        olm::setup_config_vars();
        for (const olm::ConfigRecordRow &row : olm::config_records)
            if (row.type == type && row.address)
                return std::string(reinterpret_cast<const char *>(olm::config_area_copy()) +
                                       (row.address - config_area::area_start(COPY1)),
                                   row.length);
        return std::string();
    };
    // The records from before: the block and the factory's record.
    auto from_before = [&] {
        const Bytes now(olm::config_area_copy(), olm::config_area_copy() + 2 * PAGE);
        return now == Bytes(before.begin(), before.begin() + 2 * PAGE) &&
               listed(4) ==
                   std::string(reinterpret_cast<const char *>(before.data()) + PAGE, 4 + 22);
    };
    unsigned updates = 0;
    // The upload, with full updates and starts until it is stored.
    auto store = [&](const std::string &r, uint8_t type) {
        while (upload_record(r) == 0) {
            olm::sim::console_take_output();
            if (++updates > c.full_updates)
                return false;
            fit_test::fit_feed(blob.data(), blob.size());
            EXPECT_EQ(olm::fit_check_image() ? olm::fit_write_images() : -1, 1)
                << olm::sim::console_take_output();
            start(COPY1);
            EXPECT_TRUE(from_before()) << "after a full update";
        }
        start(COPY1);
        return listed(type) == r;
    };
    fresh_chip();
    start(COPY1);
    for (uint64_t cut : c.cuts) {
        chip->power_cut_after(cut);
        upload_record(record);
        ASSERT_FALSE(chip->powered());
        chip->power_on();
        start(COPY1);
        EXPECT_EQ(listed(7), "") << "a cut record is not listed";
        EXPECT_TRUE(from_before());
    }
    EXPECT_TRUE(store(record, 7)) << "the same upload";
    EXPECT_TRUE(store(small, 11)) << "a one-page record";
    EXPECT_EQ(listed(7), record);
    EXPECT_TRUE(from_before());
    EXPECT_EQ(updates, c.full_updates);
    EXPECT_EQ(chip->counters().violations, 0u);
    // A copy starts with the same records.
    const Verified v = next_start("at the end", [](const Bytes &) { return true; });
    EXPECT_TRUE(v.v1);
    start(COPY1);
    EXPECT_EQ(listed(7), record);
    EXPECT_EQ(listed(11), small);
}

INSTANTIATE_TEST_SUITE_P(Uploads, RecordRetries,
                         ::testing::Values(RecordRetry{"ThreePagesCutAfterOne", 3, {1}, 0},
                                           RecordRetry{"ThreePagesCutAfterTwo", 3, {2}, 1},
                                           RecordRetry{"ThreePagesCutTwiceInARow", 3, {1, 1}, 1},
                                           RecordRetry{
                                               "ThreePagesCutAfterOneThenAfterTwo", 3, {1, 2}, 1},
                                           RecordRetry{"TwoPagesCutTwiceInARow", 2, {1, 1}, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Backends, OtherPathCuts,
                         ::testing::Values(Backend::DIRECT, Backend::DRIVER), backend_name);

// Where the file system lies in the slot: after erased room the kernel left
// (the trailer programmed into its page), right behind the kernel (the
// usual layout: the trailer's block rewritten through a spare), or right
// behind it with the trailer across a block end (two blocks, two spares).
using update_fixture::FS_LENGTH;
using update_fixture::KERNEL_ENTRY;
using update_fixture::trailer_slot;
using update_fixture::TrailerLayout;

const TrailerLayout ROOM_BEFORE_THE_FS{"ErasedRoomBeforeTheFileSystem", 0x21000, 0x24000, false, 2};
// The trailer's block holds the kernel's last 64 pages.
const TrailerLayout FS_BEHIND_THE_KERNEL{"FileSystemRightBehindTheKernel", 0x3F000, 0x3F000 + 32,
                                         true, 4};
const TrailerLayout TRAILER_ACROSS_A_BLOCK_END{"TrailerAcrossABlockEnd", 0x40004 - 32, 0x40004,
                                               true, 5};

// A kernel slot whose check writes a trailer, on the device with a store.
class SlotCuts : public UpdateCuts {
protected:
    void set_up_slot(const TrailerLayout &l, Backend b) {
        layout = l;
        backend = b;
        store_blocks = 8;
        std::tie(slot, with_trailer) = trailer_slot(layout);
        make_device(COPY0, false, slot);
    }

    // A start from copy 0 up to the step that finishes a block rewrite.
    void boot() {
        start(COPY0);
        olm::EnvInit();
        olm::spare_rewrite_at_start();
        olm::sim::console_take_output();
    }

    // The device before the check, its store formatted by a first start.
    // Only the store and the slot change after that: later runs put their
    // blocks back as they were (quicker than a whole chip anew).
    void prepare() {
        if (golden.empty()) {
            fresh_chip();
            boot();
            for (uint32_t b : changing_blocks())
                for (uint32_t p = b * PAGES; p < (b + 1) * PAGES; p++)
                    if (!chip->erased(p))
                        golden.emplace_back(p, Bytes(chip->raw(p), chip->raw(p) + RAW));
        } else {
            chip->power_on();
            chip->clear_read_faults();
            for (uint32_t b : changing_blocks())
                chip->erase_block(b);
            for (const auto &[p, raw] : golden)
                chip->program_page(p, raw.data(), raw.data() + PAGE);
            attach();
        }
        chip->reset_counters();
    }

    std::vector<uint32_t> changing_blocks() const {
        std::vector<uint32_t> out;
        const uint32_t store = config_area::default_rows[3].start / NandChip::BLOCK_SIZE;
        for (uint32_t b = store; b < store + store_blocks; b++)
            out.push_back(b);
        for (uint32_t b = SLOT / NandChip::BLOCK_SIZE; b < (SLOT + window()) / NandChip::BLOCK_SIZE;
             b++)
            out.push_back(b);
        return out;
    }

    static constexpr uint32_t PAGES = NandChip::PAGES_PER_BLOCK, RAW = NandChip::RAW_PAGE;
    std::vector<std::pair<uint32_t, Bytes>> golden;

    uint32_t check() {
        boot();
        return olm::flash_window_check(SLOT, SLOT + window());
    }

    // After a start: the slot as it was or with its trailer, byte for byte
    // (the spares erased), no record left, the kernel loads; the area and a
    // copy that starts as after the other paths.
    void slot_ok(const std::string &when) {
        SCOPED_TRACE(when);
        chip->power_on();
        boot();
        const Bytes now = flash(SLOT, window());
        EXPECT_TRUE(now == slot || now == with_trailer);
        uint8_t record[64];
        uint32_t n;
        EXPECT_EQ(olm::VREX_Read(olm::SPARE_REWRITE_ID, record, sizeof record, &n), -ENOENT);
        EXPECT_EQ(olm::load_kernel_from_flash(SLOT), KERNEL_ENTRY);
        next_start(when, [&](const Bytes &a) { return equals_before(a); });
    }

    uint32_t window() const { return layout.window_blocks * NandChip::BLOCK_SIZE; }

    // The start's cuts: with OLM_SWEEP_FULL=1 every one over the direct
    // back-end and every 17th over the driver's register models (which move
    // the same pages, slower); a sample otherwise.
    uint64_t start_stride() const {
        const bool full = std::getenv("OLM_SWEEP_FULL") != nullptr;
        return backend == Backend::DIRECT ? (full ? 1 : 17) : (full ? 17 : 67);
    }

    TrailerLayout layout;
    Bytes slot, with_trailer;
};

class TrailerCuts : public SlotCuts,
                    public ::testing::WithParamInterface<std::tuple<TrailerLayout, Backend>> {
protected:
    void SetUp() override {
        UpdateCuts::SetUp();
        set_up_slot(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }
};

// A cut after every operation of the check, and for each a cut after every
// operation of the next start's rewrite step: after one more start the slot
// is as it was or with its trailer and its kernel loads.
TEST_P(TrailerCuts, EveryCutOfTheCheckAndOfTheNextStartLeavesTheSlotAsItWasOrWithItsTrailer) {
    prepare();
    EXPECT_EQ(check(), olm::crc32_range(slot.data(), slot.data() + slot.size()));
    const uint64_t total = operations();
    EXPECT_TRUE(flash(SLOT, window()) == with_trailer);
    slot_ok("after the check");
    // One program into erased room; else each page of the trailer's full
    // block programmed twice, into the spare and back.
    if (layout.rewrite)
        EXPECT_GT(total, 2 * NandChip::PAGES_PER_BLOCK);
    else
        EXPECT_EQ(total, 1u);

    const uint64_t step = stride(total);
    const char *from_env = std::getenv("OLM_SWEEP_FROM");
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t cuts = 0, start_cuts = 0;
    for (uint64_t cut = from_env ? std::strtoull(from_env, nullptr, 0) : 0; cut < total;
         cut += step) {
        // The start's cuts begin at a different place for each cut of the
        // check, so a sample still reaches all of them.
        const uint64_t start_step = start_stride();
        for (uint64_t at = (cut / step) % start_step;; at += start_step) {
            prepare();
            chip->power_cut_after(cut);
            check();
            ASSERT_FALSE(chip->powered()) << "cut after " << cut << " of " << total;
            cuts++;
            chip->power_on();
            chip->power_cut_after(at);
            boot();
            const bool start_cut = !chip->powered();
            start_cuts += start_cut;
            slot_ok("cut after " + std::to_string(cut) + " of " + std::to_string(total) +
                    (start_cut ? ", the next start cut after " + std::to_string(at) : ""));
            if (HasFailure() || !start_cut)
                break;
        }
        if (HasFailure())
            break;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::printf("[ sweep    ] %llu cuts of %llu operations, %llu of them with a start cut, in "
                "%lld ms\n",
                static_cast<unsigned long long>(cuts), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(start_cuts), static_cast<long long>(ms));
}

// The check retried after a cut: a first cut at a few points, a whole
// start (which settles the rewrite), the check again cut after every
// operation (a sample in CI), a start: the slot as it was or with its
// trailer, the area and a copy that starts, every time.
TEST_P(TrailerCuts, ACutInTheCheckRunAgainAfterACutLeavesTheSlotAsItWasOrWithItsTrailer) {
    if (!layout.rewrite || backend == Backend::DRIVER)
        GTEST_SKIP() << "one program into erased room; the direct back-end is quicker";
    prepare();
    check();
    const uint64_t total = operations();
    uint64_t cuts = 0;
    for (uint64_t first : first_cuts(total)) {
        prepare();
        chip->power_cut_after(first);
        check();
        ASSERT_FALSE(chip->powered());
        chip->power_on();
        boot();
        const Snapshot after_first = snapshot();
        chip->reset_counters();
        check();
        const uint64_t again = operations();
        const std::string when = "first cut after " + std::to_string(first);
        for (uint64_t second = first % second_stride(); second < again;
             second += second_stride(), cuts++) {
            restore(after_first);
            chip->power_cut_after(second);
            check();
            ASSERT_FALSE(chip->powered());
            slot_ok(when + ", second cut after " + std::to_string(second) + " of " +
                    std::to_string(again));
            if (HasFailure())
                return;
        }
    }
    std::printf("[ sweep    ] %llu second cuts\n", static_cast<unsigned long long>(cuts));
}

INSTANTIATE_TEST_SUITE_P(Layouts, TrailerCuts,
                         ::testing::Combine(::testing::Values(ROOM_BEFORE_THE_FS,
                                                              FS_BEHIND_THE_KERNEL,
                                                              TRAILER_ACROSS_A_BLOCK_END),
                                            ::testing::Values(Backend::DIRECT, Backend::DRIVER)),
                         case_and_backend<TrailerLayout>);

// Rewrite records a start meets that it must not act on as they say, or
// cannot finish: the slot never gets bytes it was not uploaded with (its
// blocks as uploaded, the trailer's block with its trailer, a spare erased
// or as the check left it), no block outside the slot changes, no record
// is left, and a later check works.
enum class RecordFault {
    STALE_AFTER_AN_UPLOAD, // the slot uploaded again through the flash task
    STALE_AFTER_A_WRITE_ELSEWHERE, // the slot written again by another writer
    BLOCK_FAILS_ERASE,
    BLOCK_FAILS_PROGRAM,
    BAD_MAGIC,
    COUNT_ZERO,
    COUNT_THREE,
    SHORT_VALUE,
    BLOCK_OUTSIDE_THE_SLOT,
    SPARE_OUTSIDE_THE_SLOT,
    SPARE_HOLDS_OTHER_DATA, // written since, by another writer
};

struct RecordCase {
    const char *name;
    RecordFault fault;
};

// The file system right behind the kernel, a window of five blocks: the
// trailer's block 1, the spare the check takes block 3, block 4 free.
const TrailerLayout FIVE_BLOCKS{"", 0x3F000, 0x3F000 + 32, true, 5};

class RewriteRecords : public SlotCuts, public ::testing::WithParamInterface<RecordCase> {
protected:
    static constexpr uint32_t BS = NandChip::BLOCK_SIZE;
    static constexpr uint32_t B = SLOT + BS, S = SLOT + 3 * BS;
    static constexpr uint32_t OUTSIDE = SLOT + 5 * BS, OUTSIDE_SPARE = SLOT + 6 * BS;

    void SetUp() override {
        UpdateCuts::SetUp();
        set_up_slot(FIVE_BLOCKS, Backend::DIRECT);
    }

    // The record as a check cut after the trailer's block was erased leaves
    // it, with the spare whole.
    Bytes cut_check_record() {
        prepare();
        chip->power_cut_after(2 + PAGES + 1);
        check();
        EXPECT_FALSE(chip->powered());
        chip->power_on();
        attach();
        Bytes r(sizeof(olm::SpareRewriteRecord) + 1);
        uint32_t n = 0;
        EXPECT_EQ(olm::VREX_Read(olm::SPARE_REWRITE_ID, r.data(), uint32_t(r.size()), &n), 0);
        r.resize(n);
        EXPECT_EQ(n, sizeof(olm::SpareRewriteRecord));
        return r;
    }

    void put_block(uint32_t at, const Bytes &bytes) {
        chip->erase_block(at / BS);
        for (uint32_t p = 0; p < PAGES; p++)
            if (!olm::flash_bytes_erased(bytes.data() + p * PAGE, PAGE))
                chip->program_page(at / PAGE + p, bytes.data() + p * PAGE, nullptr);
    }

    Bytes block_of(const Bytes &bytes, uint32_t at) const {
        return Bytes(bytes.begin() + (at - SLOT), bytes.begin() + (at - SLOT + BS));
    }

    static void put_be(Bytes &r, uint32_t at, uint32_t v) { olm::put_be32(r.data() + at, v); }
};

TEST_P(RewriteRecords, NeverPutBytesIntoTheSlotItWasNotUploadedWithNorLockTheCheck) {
    const RecordCase &c = GetParam();
    // Blocks outside the slot that a record might name: they hold data.
    Bytes outside(BS);
    for (uint32_t i = 0; i < BS; i++)
        outside[i] = uint8_t(i * 3 + 5);
    Bytes record;
    switch (c.fault) {
    case RecordFault::BLOCK_FAILS_ERASE:
    case RecordFault::BLOCK_FAILS_PROGRAM:
        prepare();
        if (c.fault == RecordFault::BLOCK_FAILS_ERASE)
            chip->fail_erase(B / BS);
        else
            chip->fail_program_page(B / PAGE + 3);
        EXPECT_EQ(check(), 0u);
        chip->clear_read_faults();
        break;
    case RecordFault::STALE_AFTER_AN_UPLOAD:
    case RecordFault::STALE_AFTER_A_WRITE_ELSEWHERE: {
        cut_check_record();
        // A new kernel of the same layout, so that a later check has its
        // spare again.
        std::tie(slot, with_trailer) = trailer_slot(layout, 77);
        if (c.fault == RecordFault::STALE_AFTER_AN_UPLOAD) {
            olm::EnvInit();
            const olm::FlashRange range{SLOT, SLOT + window() - 1};
            olm::queue_send(&olm::flash_Queue, reinterpret_cast<uintptr_t>(&olm::free_Queue),
                            olm::MSG_FLASH_ERASE, &range, sizeof range);
            while (olm::flash_task() != 0) {
            }
            olm::flash_window_set(SLOT, SLOT + window() - 1);
            ASSERT_EQ(olm::flash_window_store(slot.data(), window()), 1);
        } else {
            for (uint32_t at = SLOT; at < SLOT + window(); at += BS)
                put_block(at, block_of(slot, at));
        }
        break;
    }
    default: {
        record = cut_check_record();
        // The trailer's block back as it was, the spare whole: a record that
        // were used would finish the rewrite from it.
        put_block(B, block_of(slot, B));
        switch (c.fault) {
        case RecordFault::BAD_MAGIC: put_be(record, 0, olm::SPARE_REWRITE_MAGIC + 1); break;
        case RecordFault::COUNT_ZERO: put_be(record, 4, 0); break;
        case RecordFault::COUNT_THREE: put_be(record, 4, 3); break;
        case RecordFault::SHORT_VALUE: record.pop_back(); break;
        case RecordFault::BLOCK_OUTSIDE_THE_SLOT:
            // Made, as it seems, for what that block holds.
            put_be(record, 16, OUTSIDE);
            put_be(record, 24, olm::crc32_range(outside.data(), outside.data() + BS));
            break;
        case RecordFault::SPARE_OUTSIDE_THE_SLOT:
            put_block(OUTSIDE_SPARE, flash(S, BS));
            chip->erase_block(S / BS);
            put_be(record, 20, OUTSIDE_SPARE);
            break;
        case RecordFault::SPARE_HOLDS_OTHER_DATA: put_block(S, outside); break;
        default: break;
        }
        attach();
        olm::EnvInit();
        ASSERT_EQ(olm::VREX_Write(olm::SPARE_REWRITE_ID, record.data(), uint32_t(record.size())),
                  0);
    }
    }
    if (c.fault == RecordFault::BLOCK_OUTSIDE_THE_SLOT)
        put_block(OUTSIDE, outside);
    const Bytes outside_before = flash(OUTSIDE, 2 * BS);
    const uint32_t boot_end = config_area::default_rows[3].start;
    const Bytes boot_before = flash(0, boot_end);
    const Bytes spare_before = flash(S, BS);
    chip->power_on();

    boot();

    uint8_t left[64];
    uint32_t n;
    EXPECT_EQ(olm::VREX_Read(olm::SPARE_REWRITE_ID, left, sizeof left, &n), -ENOENT)
        << "no record left";
    EXPECT_TRUE(flash(OUTSIDE, 2 * BS) == outside_before) << "the blocks behind the slot";
    EXPECT_TRUE(flash(0, boot_end) == boot_before) << "the boot partition";
    olm::nand_device_changed();
    // A block that failed its erase or program is marked bad: the marker
    // lands on its written first page too.
    const bool bad = olm::nand_block_is_bad(B) != 0;
    EXPECT_EQ(bad, c.fault == RecordFault::BLOCK_FAILS_PROGRAM ||
                       c.fault == RecordFault::BLOCK_FAILS_ERASE);
    for (uint32_t at = SLOT; at < SLOT + window(); at += BS) {
        SCOPED_TRACE("block 0x" + std::to_string(at / BS));
        if (at == B && bad)
            continue;
        const Bytes now = flash(at, BS);
        if (at == S && c.fault == RecordFault::SPARE_HOLDS_OTHER_DATA) {
            EXPECT_TRUE(now == spare_before) << "a spare that holds other data is left alone";
            continue;
        }
        if (at >= S) {
            EXPECT_TRUE(olm::flash_bytes_erased(now.data(), BS) ||
                        (at == S && now == spare_before));
            continue;
        }
        EXPECT_TRUE(now == block_of(slot, at) || now == block_of(with_trailer, at));
    }
    // A later check: no earlier rewrite refuses it.
    olm::sim::console_take_output();
    const Bytes window_before = flash(SLOT, window());
    const uint32_t crc = check();
    const std::string out = olm::sim::console_take_output();
    EXPECT_EQ(out.find("not finished"), std::string::npos) << out;
    if (!bad) {
        EXPECT_EQ(crc, olm::crc32_range(window_before.data(),
                                        window_before.data() + window_before.size()))
            << out;
        const Bytes now = flash(SLOT, 3 * BS);
        EXPECT_TRUE(now == Bytes(with_trailer.begin(), with_trailer.begin() + 3 * BS));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RewriteRecords,
    ::testing::Values(RecordCase{"StaleAfterANewUpload", RecordFault::STALE_AFTER_AN_UPLOAD},
                      RecordCase{"StaleAfterTheSlotWasWrittenElsewhere",
                                 RecordFault::STALE_AFTER_A_WRITE_ELSEWHERE},
                      RecordCase{"TheBlockFailsItsErase", RecordFault::BLOCK_FAILS_ERASE},
                      RecordCase{"TheBlockFailsItsProgram", RecordFault::BLOCK_FAILS_PROGRAM},
                      RecordCase{"BadMagic", RecordFault::BAD_MAGIC},
                      RecordCase{"NoPairs", RecordFault::COUNT_ZERO},
                      RecordCase{"ThreePairs", RecordFault::COUNT_THREE},
                      RecordCase{"ShortValue", RecordFault::SHORT_VALUE},
                      RecordCase{"ABlockOutsideTheSlot", RecordFault::BLOCK_OUTSIDE_THE_SLOT},
                      RecordCase{"ASpareOutsideTheSlot", RecordFault::SPARE_OUTSIDE_THE_SLOT},
                      RecordCase{"TheSpareHoldsOtherData", RecordFault::SPARE_HOLDS_OTHER_DATA}),
    [](const auto &info) { return std::string(info.param.name); });

// A chip file for the tests that cut a run of olm_harness and start olm_sim
// on what it left: each cut starts from a golden copy whose store a first
// start formatted, so that the cuts count the command's own operations.
struct ChipFile {
    static constexpr uint32_t BLOCKS = 96; // the store behind the boot partition, slot A
    dt_tools::ScratchDir dir;
    const std::string golden = dir.file("golden.bin"), path = dir.file("chip.bin");
    std::vector<std::string> boot; // options of every run before its command

    // The golden chip with `bytes` from flash offset `at`, erased pages left
    // erased.
    void program(uint32_t at, const Bytes &bytes) {
        std::string error;
        auto chip = NandChip::open_file(golden, !std::filesystem::exists(golden), BLOCKS, &error);
        ASSERT_TRUE(chip) << error;
        for (uint32_t p = 0; p < bytes.size() / PAGE; p++)
            if (!olm::flash_bytes_erased(bytes.data() + p * PAGE, PAGE))
                chip->program_page(at / PAGE + p, bytes.data() + p * PAGE, nullptr);
    }

    testproc::Ran harness(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {OLM_HARNESS_PATH, "--nand=" + path,
                                         "--nand-blocks=" + std::to_string(BLOCKS)};
        argv.insert(argv.end(), boot.begin(), boot.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return testproc::run(argv, testproc::Errors::Merged);
    }

    void format_store() {
        restore();
        harness({"window-check", "0", "0"});
        std::filesystem::copy_file(path, golden, std::filesystem::copy_options::overwrite_existing);
    }

    void restore() const {
        std::filesystem::copy_file(golden, path, std::filesystem::copy_options::overwrite_existing);
    }

    // The page data of [at, at + n) as the chip file holds them.
    Bytes read(uint32_t at, uint32_t n) const {
        std::string error;
        auto chip = NandChip::open_file(path, false, BLOCKS, &error);
        EXPECT_TRUE(chip) << error;
        Bytes out(n, 0xFF);
        for (uint32_t p = 0; chip && p < n / PAGE; p++)
            chip->read_page(at / PAGE + p, out.data() + p * PAGE, nullptr);
        return out;
    }
};

// A few cuts of an update from copy 1 on a chip file, each in two
// processes: olm_harness makes the update until the power goes; then
// olm_sim runs the first stage, which starts a copy, and the loader from it.
TEST(UpdateCutsOnAChipFile, TheFirstStageStartsACopyAndTheLoaderFindsTheArea) {
    ChipFile file;
    imagegen::FlashSpec spec = imagegen::carried_spec(loader_image(11581));
    spec.config_area_data = factory_area(false).bytes;
    spec.config_area_b_data = factory_area(true).bytes;
    const Bytes before = spec.config_area_b_data;
    file.program(0, imagegen::build_flash(spec));
    const BootInfoRecord info = config_area::boot_info(1);
    std::ofstream(file.dir.file("bootinfo.bin"), std::ios::binary)
        .write(reinterpret_cast<const char *>(&info), sizeof info);
    file.boot = {"--ram-load=0x86FFFC00," + file.dir.file("bootinfo.bin")};
    const Bytes image = loader_image(11582);
    const Bytes blob = fit_images::make(
        {{"olm@1", uint32_t(image.size()), COPY0, "nand", "crc32", image}}, file.dir.file(""));
    std::ofstream(file.dir.file("update.bin"), std::ios::binary)
        .write(reinterpret_cast<const char *>(blob.data()), std::streamsize(blob.size()));
    // The update's own start writes nothing more.
    file.format_store();

    // In the area's mirror and put-back, in the image, in the failsafe copy,
    // at its last page.
    for (unsigned cut : {1u, 4u, 60u, 120u, 155u}) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        file.restore();
        const testproc::Ran r = file.harness(
            {"--nand-power-cut=" + std::to_string(cut), "fit-update", file.dir.file("update.bin")});
        ASSERT_EQ(r.status, 67) << r.out;
        OlmSimProcess sim(OlmSimProcess::virtual_clock(
            {"--nand=" + file.path, "--nand-blocks=" + std::to_string(ChipFile::BLOCKS),
             "--first-stage"}));
        ASSERT_TRUE(sim.wait_for("Olm_Vek >"));
        const std::string out = sim.output();
        EXPECT_EQ(sim.stop(), 0);
        const bool olm0 = out.find("SBL: Olm0 loaded at 0x88010000") != std::string::npos;
        const bool olm1 = out.find("SBL: Olm1 loaded at 0x88010000") != std::string::npos;
        ASSERT_TRUE(olm0 || olm1) << out;
        EXPECT_EQ(out.find("<no Config>"), std::string::npos) << out;
        EXPECT_NE(out.find(" 3 0xFAC7-"), std::string::npos) << "the factory block in use\n" << out;
        const uint32_t started = olm1 ? COPY1 : COPY0;
        EXPECT_TRUE(file.read(config_area::area_start(started), config_area::SIZE) == before)
            << "the started copy's area, copy at 0x" << std::hex << started;
    }
}

// The usual layout's check on a chip file, cut in olm_harness; then olm_sim
// starts as the device does and its start-up finishes or undoes the
// rewrite before anything loads the kernel.
TEST(TrailerCutsOnAChipFile, TheNextStartOfTheLoaderLeavesTheSlotAsItWasOrWithItsTrailer) {
    ChipFile file; // the built-in block: its store and slot A
    const auto [slot, with_trailer] = trailer_slot(FS_BEHIND_THE_KERNEL);
    file.program(SLOT, slot);
    file.format_store();

    // The record stored; the spare being programmed; the trailer's block
    // erased, being programmed; programmed, the spare not yet erased again.
    // (0: the record, 1: the spare's erase, 2-65 its pages, 66: the block's
    // erase, 67-130 its pages, 131: the spare's erase, 132: the record's
    // removal.)
    for (unsigned cut : {1u, 40u, 67u, 100u, 131u}) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        file.restore();
        const testproc::Ran r =
            file.harness({"--nand-power-cut=" + std::to_string(cut), "window-check",
                          std::to_string(SLOT), std::to_string(SLOT + slot.size())});
        ASSERT_EQ(r.status, 67) << r.out;
        OlmSimProcess sim(OlmSimProcess::virtual_clock(
            {"--nand=" + file.path, "--nand-blocks=" + std::to_string(ChipFile::BLOCKS)}));
        ASSERT_TRUE(sim.wait_for(" >"));
        const std::string out = sim.output();
        EXPECT_EQ(sim.stop(), 0);
        EXPECT_NE(out.find("[spare_rewrite_at_start] block 0x"), std::string::npos) << out;
        EXPECT_TRUE(file.read(SLOT, uint32_t(slot.size())) == (cut < 67 ? slot : with_trailer))
            << out;
    }
}

} // namespace
