// The configuration area across a boot loader update: the loader (on the
// simulated board, in this process) writes its area into the copy the first
// stage's record names; the boot partition is carried from the chip file
// into the MTD image; kestrin_update rewrites both copies in the chroot; the
// image goes back into the chip, and the loader finds its area again.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"
#include "drivers/serial.h"
#include "store/config.h"
#include "store/env.h"
#include "store/tests/config_area.h"
#include "store/vrex.h"
#include "updater_fixture.h"

namespace {

using olm::sim::NandChip;
using updtest::Bytes;

constexpr uint32_t CHIP_BLOCKS = 96; // the default rows' store ends at 0xB00000
constexpr uint32_t PAGE = NandChip::PAGE_SIZE;

class ConfigAcrossUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/olm_update_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        olm::sim::console_use_memory();
        olm::sim::clock_use_virtual();
        olm::serial_init();
    }
    void TearDown() override {
        olm::vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }

    std::unique_ptr<NandChip> open_chip(bool create) {
        std::string error;
        auto chip = NandChip::open_file(dir + "/nand.bin", create, CHIP_BLOCKS, &error);
        EXPECT_NE(chip, nullptr) << error;
        return chip;
    }

    // The boot partition (NAND offset 0) as the chip holds it.
    static Bytes partition(NandChip &chip) {
        Bytes out(imagegen::kFlashSize);
        for (uint32_t p = 0; p < imagegen::kFlashSize / PAGE; p++)
            chip.read_page(p, out.data() + p * PAGE, nullptr);
        return out;
    }

    // Writes the partition image over the chip's boot partition.
    static void put_partition(NandChip &chip, const Bytes &image) {
        const std::vector<uint8_t> spare(NandChip::SPARE_SIZE, 0xFF);
        for (uint32_t b = 0; b < imagegen::kFlashSize / NandChip::BLOCK_SIZE; b++)
            ASSERT_EQ(chip.erase_block(b), NandChip::Status::OK);
        for (uint32_t p = 0; p < imagegen::kFlashSize / PAGE; p++) {
            const uint8_t *data = image.data() + p * PAGE;
            bool erased = true;
            for (uint32_t i = 0; i < PAGE && erased; i++)
                erased = data[i] == 0xFF;
            if (!erased) {
                ASSERT_EQ(chip.program_page(p, data, spare.data()), NandChip::Status::OK);
            }
        }
    }

    // The loader's start-up on the chip as far as the environment, built from
    // the configuration block it chose (and the message buffers an upload takes).
    static void start(NandChip &chip) {
        chip.power_on();
        olm::sim::nand_attach(&chip);
        olm::loader_state = {};
        olm::queue_init_buffers();
        olm::config_select();
        olm::EnvInit();
        olm::config_rows_to_env(olm::loader_state.config->rows);
        olm::config_to_env();
        olm::sim::console_take_output();
    }

    static int upload(const std::string &bytes) {
        olm::msg_queue q{};
        for (size_t at = 0; at < bytes.size(); at += 1024) {
            olm::msg_buffer *b = olm::Dequeue(&olm::free_Queue);
            b->data = reinterpret_cast<uint8_t *>(const_cast<char *>(bytes.data())) + at;
            b->data_length = uint16_t(std::min<size_t>(1024, bytes.size() - at));
            olm::Enqueue(&q, b);
        }
        return olm::Check_Kestrin_Config(&q);
    }

    std::string dir;
};

std::string record(uint8_t kind, uint8_t type, const std::string &data) {
    return std::string{char(kind), char(type), char(data.size() >> 8), char(data.size())} + data;
}

TEST_F(ConfigAcrossUpdate, AreaWrittenByTheLoaderIsKeptByAnUpdateAndFoundAgain) {
    // A device that has run an older boot loader in both copies; copy 1 was
    // started.
    BootInfoRecord info = config_area::boot_info(1);
    std::memcpy(olm::phys_to_virt(BOOT_INFO_RECORD_PHYS), &info, sizeof info);
    auto spec = imagegen::carried_spec(updtest::olm_at(11000));
    const Bytes device = imagegen::build_flash(spec);

    config_area::Area block_page;
    config_area::Block b;
    b.word = 0x5A5A;
    b.pairs = block_page.pairs(0x100, 0x140, {{"Kept_Hub", "ProductID"}});
    block_page.block(0, b);
    const std::string block(block_page.bytes.begin(), block_page.bytes.begin() + PAGE);
    const std::string rec3 = record(1, 3, std::string(3000, 'c'));
    const std::string rec7 = record(2, 7, "seven");
    std::vector<uint8_t> written_area;
    {
        auto chip = open_chip(true);
        put_partition(*chip, device);
        start(*chip);
        EXPECT_EQ(olm::loader_state.config, olm::config_builtin());
        EXPECT_NE(upload(block), 0);
        EXPECT_NE(upload(rec3), 0);
        EXPECT_NE(upload(rec7), 0);
        written_area = Bytes(olm::config_area_copy(), olm::config_area_copy() + config_area::SIZE);
        olm::vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
    }
    const uint32_t area1 = config_area::area_start(OLM_COPY1_BASE);

    updtest::Device d;
    {
        auto chip = open_chip(false);
        d.image = partition(*chip);
    }
    EXPECT_EQ(updtest::slice(d.image, area1, config_area::SIZE), written_area)
        << "the chip file holds the loader's area";
    d.files["/proc/vek/sbl_boot_info/olm0_version"] = "11000\n";
    d.files["/proc/vek/sbl_boot_info/olm1_version"] = "11000\n";
    auto r = updtest::run_on(d, KESTRIN_UPDATE_PATH, {"/bin/kestrin_update"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes &after = r.images.at(0);
    const Bytes carried = updtest::read_file(BOOT_FLASH_IMAGE);
    const uint32_t basesize = OLM_COPY_SIZE - config_area::SIZE;
    for (uint32_t base : {OLM_COPY0_BASE, OLM_COPY1_BASE}) {
        EXPECT_EQ(updtest::slice(after, base, basesize),
                  updtest::slice(carried, imagegen::kAppsblOffset, basesize))
            << "copy at 0x" << std::hex << base << " rewritten";
    }
    // Copy 1's area is kept byte for byte; copy 0's, erased, takes it.
    for (uint32_t base : {OLM_COPY0_BASE, OLM_COPY1_BASE})
        EXPECT_EQ(updtest::slice(after, config_area::area_start(base), config_area::SIZE),
                  written_area)
            << "area of the copy at 0x" << std::hex << base;

    {
        auto chip = open_chip(false);
        put_partition(*chip, after);
        start(*chip);
        EXPECT_NE(olm::loader_state.config, olm::config_builtin());
        EXPECT_EQ(olm::loader_state.config_word, 0x5A5Au);
        EXPECT_EQ(olm::config_area_address(), area1);
        EXPECT_STREQ(olm::sys_getenv("ProductID"), "Kept_Hub");
        std::vector<uint8_t> retr(0x40000, 0xFF);
        uint32_t n = olm::copy_envdata(retr.data(), uint32_t(retr.size()));
        EXPECT_EQ(std::string(retr.begin(), retr.begin() + n), rec3 + rec7);
        olm::vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
    }
}

} // namespace
