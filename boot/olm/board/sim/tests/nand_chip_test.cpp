// The simulated board's NAND chip: the chip rules as it keeps them, its
// chip file and its faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"

namespace {

using olm::sim::NandChip;
using Status = NandChip::Status;
// In the chip file each page takes 2112 bytes, its data and its 64-byte spare together.
constexpr uint32_t PS = NandChip::PAGE_SIZE;

std::vector<uint8_t> page_of(uint8_t byte) { return std::vector<uint8_t>(PS, byte); }

TEST(NandChip, ProgramOnlyClearsBitsAndTakesOneProgramBetweenErases) {
    auto chip = NandChip::in_memory(4);
    std::vector<uint8_t> data(PS), out(PS);
    // A varied pattern, so that a page read back wrongly or shifted cannot match by chance.
    for (uint32_t i = 0; i < PS; i++)
        data[i] = uint8_t(i * 31);
    uint8_t spare[64];
    std::memset(spare, 0xA5, sizeof spare);
    ASSERT_EQ(chip->program_page(5, data.data(), spare), Status::OK);
    uint8_t spare_out[64];
    EXPECT_EQ(chip->read_page(5, out.data(), spare_out).status, Status::OK);
    EXPECT_EQ(out, data);
    EXPECT_EQ(std::memcmp(spare_out, spare, 64), 0);
    // A second program is refused, counted, and changes nothing.
    EXPECT_EQ(chip->program_page(5, page_of(0).data(), nullptr), Status::FAIL);
    EXPECT_EQ(chip->counters().violations, 1u);
    chip->read_page(5, out.data(), nullptr);
    EXPECT_EQ(out, data);
    // An erase sets the block to 0xFF; then the page programs again.
    ASSERT_EQ(chip->erase_block(0), Status::OK);
    chip->read_page(5, out.data(), spare_out);
    EXPECT_EQ(out, page_of(0xFF));
    EXPECT_EQ(spare_out[0], 0xFF);
    EXPECT_EQ(chip->program_page(5, page_of(0x0F).data(), nullptr), Status::OK);
    EXPECT_EQ(chip->erase_counts()[0], 1u);
}

TEST(NandChip, FactoryBadBlockCarriesItsMarkerAndNeitherErasesNorPrograms) {
    auto chip = NandChip::in_memory(4);
    chip->make_factory_bad(2);
    uint8_t spare[64];
    // Page 128 is the first page of block 2. With no data buffer only the spare is read, and its
    // byte 0 is the bad-block marker.
    chip->read_page(2 * 64, nullptr, spare);
    EXPECT_EQ(spare[0], 0x00);
    EXPECT_EQ(chip->erase_block(2), Status::FAIL);
    EXPECT_EQ(chip->program_page(2 * 64 + 1, page_of(0).data(), nullptr), Status::FAIL);
    // The failed erase left the marker in place.
    chip->read_page(2 * 64, nullptr, spare);
    EXPECT_EQ(spare[0], 0x00);
}

TEST(NandChip, PowerCutLeavesTheFileWithExactlyTheOperationsBeforeIt) {
    char dir[] = "/tmp/olm_chip_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/chip";
    std::string error;
    {
        auto chip = NandChip::open_file(path, true, 4, &error);
        ASSERT_NE(chip, nullptr) << error;
        int cuts = 0;
        chip->on_power_cut([&] { cuts++; });
        // Two operations pass. The third and every one after it return POWER_OFF, the callback
        // fires once, and the chip stays unpowered.
        chip->power_cut_after(2);
        EXPECT_EQ(chip->program_page(1, page_of(0x11).data(), nullptr), Status::OK);
        EXPECT_EQ(chip->program_page(2, page_of(0x22).data(), nullptr), Status::OK);
        EXPECT_EQ(chip->program_page(3, page_of(0x33).data(), nullptr), Status::POWER_OFF);
        EXPECT_EQ(chip->erase_block(0), Status::POWER_OFF);
        EXPECT_EQ(cuts, 1);
        EXPECT_FALSE(chip->powered());
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 4 blocks × 64 pages × 2112 bytes = 540672, so the file is full size even though the cut
    // came.
    EXPECT_EQ(st.st_size, 4 * 64 * 2112);
    // With create off and 0 blocks given, the block count comes from the file size.
    auto chip = NandChip::open_file(path, false, 0, &error);
    ASSERT_NE(chip, nullptr) << error;
    EXPECT_EQ(chip->blocks(), 4u);
    std::vector<uint8_t> out(PS);
    chip->read_page(1, out.data(), nullptr);
    EXPECT_EQ(out, page_of(0x11));
    chip->read_page(2, out.data(), nullptr);
    EXPECT_EQ(out, page_of(0x22));
    chip->read_page(3, out.data(), nullptr);
    EXPECT_EQ(out, page_of(0xFF));
    // What the file holds is programmed: a second program is refused.
    EXPECT_EQ(chip->program_page(1, page_of(0).data(), nullptr), Status::FAIL);
    EXPECT_EQ(chip->program_page(3, page_of(0x33).data(), nullptr), Status::OK);
    // Closes the reopened chip before the folder is filled and removed.
    chip.reset();
    // A file whose size is not whole blocks is not a chip.
    int fd = ::open((std::string(dir) + "/short").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    // 3 bytes are not a whole number of blocks, so open_file refuses the file. A missing file
    // fails too, because create is off.
    EXPECT_EQ(NandChip::open_file(std::string(dir) + "/short", false, 0, &error), nullptr);
    EXPECT_NE(error.find("not a chip file"), std::string::npos);
    EXPECT_EQ(NandChip::open_file(std::string(dir) + "/missing", false, 0, &error), nullptr);
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

} // namespace
