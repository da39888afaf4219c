// The boot copy writer and the failsafe step in process: each chunk result a
// device may give, an image write failing inside an update, the area's pages
// already on flash, and a power cut at every NAND operation of the failsafe
// step.
#include <memory>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "image/fit.h"
#include "image/tests/fit_feed.h"
#include "image/tests/fit_images.h"
#include "store/config.h"
#include "store/failsafe.h"
#include "store/flash.h"
#include "store/tests/config_area.h"
#include "tests/sim_fixture.h"

namespace {

using fit_images::Bytes;
using fit_images::Image;
using olm::sim::NandChip;

constexpr uint32_t PAGE = NandChip::PAGE_SIZE;
constexpr uint32_t COPY0 = OLM_COPY0_BASE, COPY1 = OLM_COPY1_BASE;
const Image OLM{"olm@1", 0x30000, COPY0};

class Failsafe : public SimLoader {
protected:
    // A start with the area programmed into the copy at base and the first
    // stage's record naming the copy it started.
    void start(const config_area::Area *area, uint32_t base, uint32_t selected) {
        chip = NandChip::in_memory(32);
        if (area)
            config_area::program(*chip, *area, base);
        chip->reset_counters();
        olm::sim::nand_attach(chip.get());
        olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
        const BootInfoRecord r = config_area::boot_info(selected);
        memcpy(olm::phys_to_virt(BOOT_INFO_RECORD_PHYS), &r, sizeof r);
        olm::single_copy_flag = 0;
        olm::config_select();
        take();
    }
    void TearDown() override { olm::sim::nand_attach(nullptr); }

    // A start on the same chip from the copy at base.
    void start_again(uint32_t base) {
        chip->power_on();
        olm::sim::nand_attach(chip.get());
        const BootInfoRecord r = config_area::boot_info(base == COPY1);
        memcpy(olm::phys_to_virt(BOOT_INFO_RECORD_PHYS), &r, sizeof r);
        olm::loader_state = {};
        olm::config_select();
        take();
    }

    std::string take() {
        std::string s = olm::sim::console_take_output();
        std::erase(s, '\r');
        return s;
    }

    Bytes flash(uint32_t at, uint32_t n) {
        Bytes out(n);
        for (uint32_t a = 0; a < n; a += PAGE)
            memcpy(out.data() + a, chip->raw((at + a) / PAGE), PAGE);
        return out;
    }

    uint64_t operations() const { return chip->counters().programs + chip->counters().erases; }

    static config_area::Area stored_area() {
        config_area::Area a;
        a.block(0, {});
        a.record(2, 0x01, 0x02, "a record of the area");
        return a;
    }

    // The update up to its failsafe step, with the area gone: the check,
    // an erase of all of row 2, the images written by the boot copy writer.
    void write_images(const Bytes &blob) {
        fit_test::fit_feed(blob.data(), blob.size());
        ASSERT_EQ(olm::fit_check_image(), 1) << take();
        const olm::PartitionRow &row = olm::loader_state.rows[2];
        ASSERT_EQ(olm::flash_erase_range(row.start, row.start + row.size), 0);
        for (uint32_t i = 0; i < olm::fit_image_count; i++) {
            const olm::fit_image &img = olm::fit_images[i];
            olm::flash_window_set(img.load, img.load + img.datalen - 1);
            ASSERT_EQ(olm::kestrin_nand_flashStore(img.data, img.datalen), 1) << take();
        }
    }

    dt_tools::ScratchDir dir;
    std::unique_ptr<NandChip> chip;
};

// The NAND's operations, but writes give a scripted result from the given
// call on.
int scripted_result;
int scripted_from;
int scripted_calls;
int scripted_write(uint32_t offset, const uint8_t *data, uint32_t len) {
    if (++scripted_calls >= scripted_from)
        return scripted_result;
    return olm::nand_write(offset, data, len);
}

struct ChunkCase {
    int result;
    const char *message;
    bool marked;
};

class ChunkResults : public Failsafe, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkResults, EndTheWriteWithTheirMessage) {
    const ChunkCase &c = GetParam();
    start(nullptr, COPY0, 0);
    olm::FlashDeviceOps scripted = *olm::get_flash_device(olm::FLASH_TYPE_NAND);
    scripted.write = scripted_write;
    scripted_result = c.result;
    scripted_from = 2; // the second erase block's chunk
    scripted_calls = 0;
    olm::flash_current_device = &scripted;
    const Bytes data = fit_images::data_of(OLM);
    olm::flash_window_set(COPY0, COPY0 + OLM.size - 1);
    EXPECT_EQ(olm::kestrin_nand_flashStore(data.data(), OLM.size), 0);
    const std::string out = take();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("Broken Block inside Kestrin, will not recover\n"), std::string::npos)
        << out;
    EXPECT_EQ(scripted_calls, 2) << "nothing after the failing chunk";
    olm::nand_device_changed();
    EXPECT_EQ(olm::nand_block_is_bad(COPY0 + NandChip::BLOCK_SIZE) != 0, c.marked);
    EXPECT_EQ(olm::nand_block_is_bad(COPY0), 0);
    EXPECT_EQ(flash(COPY0, PAGE), Bytes(data.begin(), data.begin() + PAGE));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkResults,
    ::testing::Values(
        ChunkCase{-3, "[kestrin_nand_flashStore]<ERROR: bad_block 0x2A0000>\n", false},
        ChunkCase{-4, "[kestrin_nand_flashStore]<ERROR: mark block 0x2A0000 BAD>\n", true},
        ChunkCase{-5, "[kestrin_nand_flashStore]<ERROR: mark block 0x2A0000 BAD>\n", true},
        ChunkCase{-6, "[kestrin_nand_flashStore]<ERROR: mark block 0x2A0000 BAD>\n", true},
        ChunkCase{-74, "[kestrin_nand_flashStore]<ERROR: mark block 0x2A0000 BAD>\n", true},
        ChunkCase{-22, "[kestrin_nand_flashStore] unknown Status -22 Address 0x2A0000\n", false},
        ChunkCase{100, "[kestrin_nand_flashStore] unknown Status 100 Address 0x2A0000\n", false}));

TEST_F(Failsafe, DataLongerThanTheWindowWriteNothing) {
    start(nullptr, COPY0, 0);
    const Bytes data(3 * PAGE, 0x5A);
    olm::flash_window_set(COPY0, COPY0 + 2 * PAGE - 1);
    EXPECT_EQ(olm::kestrin_nand_flashStore(data.data(), uint32_t(data.size())), 0);
    EXPECT_NE(take().find("ERROR: <len exceed flashend>\n"), std::string::npos);
    EXPECT_EQ(chip->counters().programs, 0u);
}

TEST_F(Failsafe, AFailedImageEndsTheUpdateWithoutLaterImagesOrFailsafeCopy) {
    const auto area = stored_area();
    start(&area, COPY1, 1);
    const Image tz{"tz@1", 5000, 0x200000};
    const Bytes blob = fit_images::make({OLM, tz}, dir.file(""));
    fit_test::fit_feed(blob.data(), blob.size());
    ASSERT_EQ(olm::fit_check_image(), 1) << take();
    ASSERT_EQ(olm::flash_erase_range(0, 0x2C0000), 0);
    chip->fail_program_page(COPY0 / PAGE + 70); // in the redirected image's second block
    EXPECT_EQ(olm::fit_write_images(), 0);
    const std::string out = take();
    EXPECT_NE(out.find("Broken Block inside Kestrin"), std::string::npos) << out;
    EXPECT_EQ(out.find("Updating Failsafe"), std::string::npos) << out;
    const Bytes untouched = flash(0x200000, 0x2000);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](uint8_t b) {
        return b == 0xFF;
    })) << "the image after the failed one is not written";
    EXPECT_TRUE(chip->erased(COPY1 / PAGE)) << "the running copy is not touched";
}

// A page program that fails inside an update marks its block bad and ends
// the update; a copy stays whole: the one not yet written as it was, or the
// one written first with the image and the area. A start from it uses the
// area.
struct FailedProgram {
    const char *name;
    uint32_t page; // the failing page
    const char *message;
    uint32_t kept; // the copy that stays whole
    bool updated; // it holds the new image
};

class FailedPrograms : public Failsafe, public ::testing::WithParamInterface<FailedProgram> {};

TEST_P(FailedPrograms, MarkTheirBlockBadAndEndTheUpdateWithOneCopyWhole) {
    const FailedProgram &c = GetParam();
    const auto area = stored_area();
    start(&area, COPY1, 1);
    config_area::program(*chip, area, COPY0);
    const Bytes old_kept = flash(c.kept, OLM_COPY_SIZE);
    const Bytes blob = fit_images::make({OLM}, dir.file(""));
    fit_test::fit_feed(blob.data(), blob.size());
    ASSERT_EQ(olm::fit_check_image(), 1) << take();
    chip->fail_program_page(c.page);
    EXPECT_EQ(olm::fit_write_images(), 0);
    const std::string out = take();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    olm::nand_device_changed();
    const uint32_t block = c.page * PAGE & ~(NandChip::BLOCK_SIZE - 1);
    EXPECT_NE(olm::nand_block_is_bad(block), 0) << "block 0x" << std::hex << block;
    take();
    const Bytes kept = flash(c.kept, OLM_COPY_SIZE);
    if (!c.updated) {
        EXPECT_TRUE(kept == old_kept) << "the copy not written is as it was";
    } else {
        const Bytes data = fit_images::data_of(OLM);
        EXPECT_TRUE(Bytes(kept.begin(), kept.begin() + long(data.size())) == data);
        EXPECT_TRUE(Bytes(kept.end() - config_area::SIZE, kept.end()) == area.bytes);
    }
    start_again(c.kept);
    EXPECT_NE(olm::loader_state.config, olm::config_builtin());
    EXPECT_TRUE(Bytes(olm::config_area_copy(), olm::config_area_copy() + config_area::SIZE) ==
                area.bytes);
}

// Running copy 1: the image goes into copy 0 first, then copy 0 onto copy 1.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedPrograms,
    ::testing::Values(
        FailedProgram{"ImageIntoTheCopyWrittenFirst", COPY0 / PAGE + 5,
                      "[kestrin_nand_flashStore]<ERROR: mark block 0x280000 BAD>\n", COPY1, false},
        FailedProgram{"FailsafeCopyOntoTheRunningCopy", COPY1 / PAGE + 70,
                      "[update_failsafe_copy]<ERROR: mark block 0x260000 BAD>\n", COPY0, true},
        FailedProgram{"AreaPutBackAfterItsBlocksErase", config_area::area_start(COPY0) / PAGE + 2,
                      "[update_erase]<ERROR: mark block 0x2A0000 BAD>\n", COPY1, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The running copy's area block is erased only while the other copy's area
// holds the whole area: where it holds other bytes, a single-copy update of
// the running copy stops before any erase and the copy stays.
TEST_F(Failsafe, TheRunningCopysAreaIsNotErasedWhenTheOtherCannotHoldIt) {
    const auto area = stored_area();
    start(&area, COPY0, 0);
    config_area::Area other;
    other.record(2, 0x01, 0x03, "another record in the same page");
    config_area::program(*chip, other, COPY1);
    chip->reset_counters();
    const Bytes running = flash(COPY0, OLM_COPY_SIZE);
    olm::single_copy_flag = 1;
    const Bytes blob = fit_images::make({OLM}, dir.file(""));
    fit_test::fit_feed(blob.data(), blob.size());
    ASSERT_EQ(olm::fit_check_image(), 1) << take();
    EXPECT_EQ(olm::fit_write_images(), 0);
    const std::string out = take();
    EXPECT_NE(out.find("[update_erase]<ERROR: area not mirrored, 0x2A0000 left as it is>"),
              std::string::npos)
        << out;
    EXPECT_TRUE(flash(COPY0, OLM_COPY_SIZE) == running);
    EXPECT_EQ(chip->counters().erases, 0u);
}

TEST_F(Failsafe, AreaPagesAlreadyOnFlashAreSkippedOthersFailTheUpdate) {
    const auto area = stored_area();
    start(&area, COPY0, 0);
    // Nothing was erased: the area's pages hold what the RAM copy holds.
    // The other copy, written first, gets them, then the running copy is
    // copied from it.
    EXPECT_EQ(olm::update_failsafe_copy(), 1);
    EXPECT_EQ(chip->counters().violations, 0u);
    EXPECT_EQ(chip->counters().programs, 4u) << "the area's two written pages, once in each copy";
    EXPECT_EQ(flash(COPY1, OLM_COPY_SIZE), flash(COPY0, OLM_COPY_SIZE));

    start(&area, COPY0, 0);
    const uint32_t area_block = config_area::area_start(COPY0) / NandChip::BLOCK_SIZE;
    chip->erase_block(area_block);
    const Bytes other(PAGE, 0x33);
    chip->program_page(config_area::area_start(COPY0) / PAGE, other.data(), nullptr);
    chip->reset_counters();
    EXPECT_EQ(olm::update_failsafe_copy(), 0);
    const std::string out = take();
    EXPECT_NE(out.find("[update_failsafe_copy]<ERROR: page 0x2BC000 not erased>"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Updating Failsafe"), std::string::npos) << out;
    EXPECT_EQ(chip->counters().programs + chip->counters().erases, 0u);
}

TEST_F(Failsafe, PowerCutAtEveryOperationOfTheFailsafeStepKeepsTheCopyWrittenFirst) {
    const auto area = stored_area();
    const Bytes blob = fit_images::make({OLM}, dir.file(""));
    const Bytes data = fit_images::data_of(OLM);

    // Running copy 1: the image went into copy 0, the step copies it back.
    start(&area, COPY1, 1);
    write_images(blob);
    const uint64_t before = operations();
    ASSERT_EQ(olm::update_failsafe_copy(), 1) << take();
    const uint64_t steps = operations() - before;
    const Bytes whole = flash(COPY0, OLM_COPY_SIZE);
    ASSERT_EQ(Bytes(whole.begin(), whole.begin() + long(data.size())), data);
    ASSERT_EQ(Bytes(whole.end() - config_area::SIZE, whole.end()), area.bytes);
    ASSERT_EQ(flash(COPY1, OLM_COPY_SIZE), whole);
    // The area's two pages into each copy, two block erases, the image's
    // pages and the area's.
    ASSERT_EQ(steps, 2u + 2u + 2u + data.size() / PAGE + 2u);

    for (uint64_t cut = 0; cut < steps; cut++) {
        start(&area, COPY1, 1);
        write_images(blob);
        chip->power_cut_after(cut);
        EXPECT_EQ(olm::update_failsafe_copy(), 0) << cut;
        take();
        chip->power_on();
        const Bytes first = flash(COPY0, OLM_COPY_SIZE);
        if (cut >= 4) {
            EXPECT_TRUE(first == whole) << "cut after " << cut;
            continue;
        }
        // Cut while the area goes back: the image stands, each area page is
        // whole or still erased.
        EXPECT_TRUE(Bytes(first.begin(), first.end() - config_area::SIZE) ==
                    Bytes(whole.begin(), whole.end() - config_area::SIZE))
            << "cut after " << cut;
        for (uint32_t p = 0; p < config_area::PAGES; p++) {
            const Bytes got(first.end() - config_area::SIZE + p * PAGE,
                            first.end() - config_area::SIZE + (p + 1) * PAGE);
            EXPECT_TRUE(got == area.page(p) || config_area::Area{}.page(p) == got)
                << "cut after " << cut << " page " << p;
        }
    }
}

} // namespace
