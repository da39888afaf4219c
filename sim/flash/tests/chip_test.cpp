// The flash chip model: NAND and NOR program rules, bad blocks, injected
// faults, ECC outcomes, the power cut and the file held in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <flashchip/chip.h>

namespace {

using flashchip::Chip;
using flashchip::Geometry;
using flashchip::Kind;
using Status = Chip::Status;

// A raw page is 512 + 16 = 528 bytes and a block holds 4 pages, so pages 4 to 7 make up block 1.
constexpr uint32_t PS = 512;
constexpr uint32_t SS = 16;
constexpr uint32_t PPB = 4;

Geometry nand(uint32_t blocks, uint32_t spare = SS) { return {Kind::NAND, PS, spare, PPB, blocks}; }

// The spare size is 0, which valid() requires for NOR.
Geometry nor(uint32_t blocks) { return {Kind::NOR, PS, 0, PPB, blocks}; }

std::vector<uint8_t> bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// Goes through raw(): it skips ECC faults and read counters and returns only the data bytes,
// without the spare.
std::vector<uint8_t> page_data(const std::unique_ptr<Chip> &chip, uint32_t page) {
    const uint8_t *p = chip->raw(page);
    return std::vector<uint8_t>(p, p + PS);
}

// A temporary file of `size` bytes holding `fill`, removed at the end.
class TempFile {
public:
    explicit TempFile(size_t size, uint8_t fill = 0xFF) {
        // mkstemp rewrites the X's in place, so path_ is copied only after the call.
        char path[] = "/tmp/flashchip_XXXXXX";
        fd_ = mkstemp(path);
        path_ = path;
        // The file is filled so the mapping has real bytes for its whole length; the default of
        // 0xFF gives an erased chip.
        std::vector<uint8_t> content(size, fill);
        EXPECT_EQ(write(fd_, content.data(), size), ssize_t(size));
    }
    ~TempFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // Reads through the descriptor, so it shows what the shared mapping has already put in the
    // file.
    std::vector<uint8_t> read_at(off_t offset, size_t n) const {
        std::vector<uint8_t> out(n);
        EXPECT_EQ(pread(fd_, out.data(), n, offset), ssize_t(n));
        return out;
    }

private:
    int fd_ = -1;
    std::string path_;
};

TEST(Nand, ProgramClearsBitsOncePerEraseAndEraseSetsTheBlockToFF) {
    auto chip = Chip::in_memory(nand(2));
    ASSERT_NE(chip, nullptr);
    std::vector<uint8_t> data(PS), spare = bytes(SS, 0xA5);
    for (uint32_t i = 0; i < PS; i++)
        data[i] = uint8_t(i * 7);
    // Page 5 is the second page of block 1.
    ASSERT_EQ(chip->program_page(5, data.data(), spare.data()), Status::OK);
    std::vector<uint8_t> out(PS), spare_out(SS);
    EXPECT_EQ(chip->read_page(5, out.data(), spare_out.data()).status, Status::OK);
    EXPECT_EQ(out, data);
    EXPECT_EQ(spare_out, spare);
    // A second program is refused, counted, and changes nothing.
    EXPECT_EQ(chip->program_page(5, bytes(PS, 0).data(), nullptr), Status::FAIL);
    EXPECT_EQ(chip->counters().violations, 1u);
    EXPECT_EQ(page_data(chip, 5), data);
    ASSERT_EQ(chip->erase_block(1), Status::OK);
    EXPECT_EQ(page_data(chip, 5), bytes(PS, 0xFF));
    EXPECT_EQ(chip->raw(5)[PS], 0xFF);
    // After the erase the page takes a program again. This makes three counted programs: the
    // first, the refused second and this one.
    EXPECT_EQ(chip->program_page(5, nullptr, nullptr), Status::OK);
    EXPECT_EQ(chip->erase_counts()[1], 1u);
    EXPECT_EQ(chip->counters().programs, 3u);
    EXPECT_EQ(chip->counters().erases, 1u);
    // NOR programs are not NAND's.
    EXPECT_EQ(chip->program_bytes(0, data.data(), 4), Status::FAIL);
}

// A bad-block marker only clears bits: it lands on a written page as on a
// real chip; any other second program is still refused.
TEST(Nand, ABadBlockMarkerLandsOnAWrittenPageAndNothingElseDoes) {
    auto chip = Chip::in_memory(nand(2));
    ASSERT_NE(chip, nullptr);
    const std::vector<uint8_t> data = bytes(PS, 0x5A), spare = bytes(SS, 0xA5);
    ASSERT_EQ(chip->program_page(4, data.data(), spare.data()), Status::OK);
    ASSERT_EQ(chip->program_page(5, data.data(), spare.data()), Status::OK);
    // Zero data with a non-zero spare is not a marker, so this counts as a violation.
    EXPECT_EQ(chip->program_page(4, bytes(PS, 0).data(), bytes(SS, 0x7F).data()), Status::FAIL);
    EXPECT_EQ(chip->counters().violations, 1u);
    EXPECT_EQ(chip->program_page(4, bytes(PS, 0).data(), bytes(SS, 0).data()), Status::OK);
    // Null data with a zero spare is also a marker, and it leaves page 5's data as programmed.
    EXPECT_EQ(chip->program_page(5, nullptr, bytes(SS, 0).data()), Status::OK);
    EXPECT_EQ(chip->counters().violations, 1u);
    EXPECT_EQ(page_data(chip, 4), bytes(PS, 0));
    EXPECT_EQ(page_data(chip, 5), data);
    EXPECT_EQ(chip->raw(4)[PS], 0);
    EXPECT_EQ(chip->raw(5)[PS], 0);
}

TEST(Nor, ProgramsRepeatButOnlyClearBitsAndARefusedOneChangesNothing) {
    auto chip = Chip::in_memory(nor(2));
    ASSERT_NE(chip, nullptr);
    const uint8_t first[] = {0xF0, 0x0F, 0x3C};
    // Byte PS+10 lies in page 1, block 0.
    ASSERT_EQ(chip->program_bytes(PS + 10, first, 3), Status::OK);
    const uint8_t again[] = {0xF0, 0x0E, 0x00};
    // This only clears bits: 0x0F becomes 0x0E and 0x3C becomes 0x00.
    ASSERT_EQ(chip->program_bytes(PS + 10, again, 3), Status::OK);
    const uint8_t needs_a_one[] = {0xE0, 0x0F};
    // The second byte would need bit 0 of 0x0E set again, so the whole program is refused. The
    // first byte, which would have fit, stays 0xF0.
    EXPECT_EQ(chip->program_bytes(PS + 10, needs_a_one, 2), Status::FAIL);
    uint8_t out[3];
    chip->copy_out(PS + 10, out, 3);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[1], 0x0E);
    EXPECT_EQ(out[2], 0x00);
    // Within one page only.
    EXPECT_EQ(chip->program_bytes(PS - 1, first, 2), Status::FAIL);
    ASSERT_EQ(chip->erase_block(0), Status::OK);
    chip->copy_out(PS + 10, out, 3);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(chip->program_page(0, nullptr, nullptr), Status::FAIL);
}

TEST(FactoryBad, NeitherErasesNorProgramsAndCarriesItsMarkerWhereThereIsSpare) {
    for (uint32_t spare : {SS, 0u}) {
        SCOPED_TRACE(spare);
        auto chip = Chip::in_memory(nand(3, spare));
        // Page PPB is the first page of block 1, which is where the marker goes.
        ASSERT_EQ(chip->program_page(PPB, bytes(PS, 0x12).data(), nullptr), Status::OK);
        chip->make_factory_bad(1);
        EXPECT_TRUE(chip->factory_bad(1));
        EXPECT_FALSE(chip->factory_bad(0));
        EXPECT_EQ(chip->erase_block(1), Status::FAIL);
        EXPECT_EQ(chip->program_page(PPB + 1, nullptr, nullptr), Status::FAIL);
        if (spare) {
            EXPECT_EQ(chip->raw(PPB)[PS], 0x00);
            EXPECT_EQ(chip->raw(PPB)[PS + 1], 0x00);
            EXPECT_EQ(chip->raw(PPB)[PS + 2], 0xFF);
            // With spare bytes the block is erased under the marker, so the 0x12 data are gone.
            EXPECT_EQ(page_data(chip, PPB), bytes(PS, 0xFF));
        } else {
            EXPECT_EQ(page_data(chip, PPB), bytes(PS, 0x12)); // the data stay readable
        }
    }
}

TEST(Wipe, GivesAChipAsNewWithoutBadBlocksFaultsOrPendingCut) {
    auto chip = Chip::in_memory(nand(3));
    ASSERT_EQ(chip->program_page(0, bytes(PS, 0x12).data(), bytes(SS, 0x34).data()), Status::OK);
    ASSERT_EQ(chip->erase_block(2), Status::OK);
    chip->make_factory_bad(1);
    chip->fail_program_page(2);
    chip->fail_erase(0);
    chip->set_uncorrectable(0);
    chip->set_bit_errors(3, 2);
    // With 0 operations, the cut is due at the next query; wipe has to cancel it.
    chip->power_cut_after(0);
    chip->wipe();
    EXPECT_TRUE(chip->powered());
    EXPECT_TRUE(chip->power_holds());
    EXPECT_FALSE(chip->factory_bad(1));
    for (uint32_t pg = 0; pg < chip->pages(); pg++)
        EXPECT_TRUE(chip->erased(pg)) << pg;
    EXPECT_EQ(chip->erase_counts(), std::vector<uint32_t>(3, 0));
    EXPECT_EQ(chip->counters().programs, 0u);
    // Every page takes a program again, and reads come back clean.
    EXPECT_EQ(chip->program_page(0, bytes(PS, 0x56).data(), nullptr), Status::OK);
    EXPECT_EQ(chip->program_page(2, nullptr, nullptr), Status::OK);
    EXPECT_EQ(chip->program_page(PPB, bytes(PS, 0x78).data(), nullptr), Status::OK);
    EXPECT_EQ(chip->erase_block(0), Status::OK);
    std::vector<uint8_t> out(PS);
    // Page 3 had 2 bit errors set before the wipe.
    Chip::ReadResult r = chip->read_page(3, out.data(), nullptr);
    EXPECT_EQ(r.corrected, 0u);
    EXPECT_FALSE(r.uncorrectable);
    // Erasing block 0 leaves page PPB in block 1 alone.
    EXPECT_EQ(page_data(chip, PPB), bytes(PS, 0x78));
}

TEST(Faults, InjectedProgramAndEraseFailuresHitOnlyTheirPageAndBlock) {
    auto chip = Chip::in_memory(nand(2));
    chip->fail_program_page(2);
    chip->fail_erase(1);
    EXPECT_EQ(chip->program_page(2, bytes(PS, 0).data(), nullptr), Status::FAIL);
    // A program refused by an injected fault leaves the page erased.
    EXPECT_EQ(page_data(chip, 2), bytes(PS, 0xFF));
    // Page 3 shares block 0 with page 2 but has no fault of its own.
    EXPECT_EQ(chip->program_page(3, bytes(PS, 0).data(), nullptr), Status::OK);
    EXPECT_EQ(chip->erase_block(1), Status::FAIL);
    EXPECT_EQ(chip->erase_block(0), Status::OK);
    // A refused erase does not add to the block's erase count.
    EXPECT_EQ(chip->erase_counts()[1], 0u);
    EXPECT_EQ(chip->erase_block(2), Status::FAIL); // beyond the chip
    // Page 8 lies past the 8 pages of two blocks.
    EXPECT_EQ(chip->program_page(2 * PPB, nullptr, nullptr), Status::FAIL);
}

TEST(Ecc, CorrectedBitsAreReportedAndAnUncorrectablePageComesBackDamaged) {
    auto chip = Chip::in_memory(nand(1));
    ASSERT_EQ(chip->program_page(1, bytes(PS, 0x42).data(), bytes(SS, 0x24).data()), Status::OK);
    chip->set_bit_errors(1, 3);
    std::vector<uint8_t> out(PS), spare(SS);
    auto r = chip->read_page(1, out.data(), spare.data());
    EXPECT_EQ(r.corrected, 3u);
    EXPECT_FALSE(r.uncorrectable);
    EXPECT_EQ(out, bytes(PS, 0x42));
    chip->set_uncorrectable(1);
    r = chip->read_page(1, out.data(), spare.data());
    EXPECT_TRUE(r.uncorrectable);
    EXPECT_EQ(r.status, Status::OK);
    EXPECT_NE(out, bytes(PS, 0x42));
    EXPECT_NE(spare, bytes(SS, 0x24));
    EXPECT_EQ(page_data(chip, 1), bytes(PS, 0x42)); // the array is as programmed
    chip->clear_read_faults();
    r = chip->read_page(1, out.data(), nullptr);
    EXPECT_EQ(r.corrected, 0u);
    EXPECT_EQ(out, bytes(PS, 0x42));
    // Three reads carried data. The spare reads per page come to 3: two reads with both buffers
    // and the spare-only read below.
    EXPECT_EQ(chip->counters().page_reads, 3u);
    chip->read_page(1, nullptr, spare.data());
    EXPECT_EQ(chip->counters().spare_reads, 1u);
    EXPECT_EQ(chip->spare_reads_per_page()[1], 3u);
}

struct CutCase {
    const char *name;
    Chip::CutCount count;
    // Trace with page 1 failing and a cut after 2. Under TRIED, page 0 lands, page 1 uses the last
    // count and fails, and page 2 cuts: 1 program lands. Under DONE, the failure on page 1 is not
    // counted, so pages 0 and 2 land and page 3 cuts: 2 programs land.
    unsigned done_before_cut; // programs that land when the second of three fails
};

class PowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerCut, TheSupplyGoesAfterTheCountedOperationsAndTheCallbackRunsOnce) {
    const CutCase &c = GetParam();
    auto chip = Chip::in_memory(nand(2));
    chip->fail_program_page(1);
    int cuts = 0;
    chip->on_power_cut([&] { cuts++; });
    chip->power_cut_after(2, c.count);
    unsigned landed = 0;
    for (uint32_t page = 0; page < 4; page++)
        if (chip->program_page(page, bytes(PS, 0).data(), nullptr) == Status::OK)
            landed++;
    EXPECT_EQ(landed, c.done_before_cut);
    EXPECT_FALSE(chip->powered());
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(chip->erase_block(0), Status::POWER_OFF);
    // A read with no buffers still reports that the power is off.
    EXPECT_EQ(chip->read_page(0, nullptr, nullptr).status, Status::POWER_OFF);
    chip->power_on();
    // power_on clears the pending cut, so this erase goes through and the callback does not run
    // again.
    EXPECT_EQ(chip->erase_block(0), Status::OK);
    EXPECT_EQ(cuts, 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, PowerCut,
                         ::testing::Values(CutCase{"EveryOperationTried", Chip::CutCount::TRIED, 1},
                                           CutCase{"OnlyOperationsDone", Chip::CutCount::DONE, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PowerCutSupply, ACutTakesEveryChipOnTheSupplyDownAndAQueryCanBringItOn) {
    flashchip::Supply supply;
    auto a = Chip::in_memory(nand(1)), b = Chip::in_memory(nor(1));
    a->use_supply(supply);
    b->use_supply(supply);
    a->power_cut_after(0);
    // power_cut_after only arms the cut; powered() reads the supply without setting the cut off.
    EXPECT_TRUE(a->powered());
    EXPECT_FALSE(a->power_holds()); // a cut that is due happens at the query
    EXPECT_FALSE(supply.on);
    const uint8_t zero = 0;
    // b has no cut of its own. It is off because a's cut switched off the shared supply.
    EXPECT_EQ(b->program_bytes(0, &zero, 1), Status::POWER_OFF);
    uint8_t out = 0;
    b->copy_out(0, &out, 1); // the array stays readable as stored
    // A block that was never touched reads as 0xFF through copy_out, whatever the power.
    EXPECT_EQ(out, 0xFF);
}

TEST(File, ChangesAreInTheFileAtOnceAndAReopenKnowsProgrammedPagesAndMarkers) {
    const Geometry g = nand(2);
    TempFile file(g.bytes());
    {
        // The inner scope destroys the chip, which syncs and unmaps the file, before it is mapped
        // again.
        auto chip = Chip::map_file(file.fd(), g, false);
        ASSERT_NE(chip, nullptr);
        ASSERT_EQ(chip->program_page(1, bytes(PS, 0x11).data(), nullptr), Status::OK);
        // Page 1 starts one raw page into the file.
        EXPECT_EQ(file.read_at(g.raw_page(), PS), bytes(PS, 0x11));
        chip->make_factory_bad(1);
        // These are the first two spare bytes of page PPB, the first page of block 1.
        EXPECT_EQ(file.read_at(PPB * g.raw_page() + PS, 2), bytes(2, 0x00));
    }
    auto chip = Chip::map_file(file.fd(), g, false);
    ASSERT_NE(chip, nullptr);
    // The reopened chip sees page 1 as programmed. A program with null data and null spare is not
    // a marker, so this is a violation.
    EXPECT_EQ(chip->program_page(1, nullptr, nullptr), Status::FAIL);
    EXPECT_EQ(chip->counters().violations, 1u);
    EXPECT_EQ(chip->program_page(2, nullptr, nullptr), Status::OK);
    EXPECT_TRUE(chip->factory_bad(1));
    EXPECT_FALSE(chip->factory_bad(0));
    // The chip is unmapped before the file is mapped again with erase.
    chip.reset();
    // Erased on request: every byte 0xFF, nothing programmed, nothing bad.
    chip = Chip::map_file(file.fd(), g, true);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(file.read_at(0, g.bytes()), bytes(g.bytes(), 0xFF));
    EXPECT_FALSE(chip->factory_bad(1));
    EXPECT_EQ(chip->program_page(1, nullptr, nullptr), Status::OK);
}

TEST(Geometry, UnsoundGeometriesMakeNoChip) {
    EXPECT_EQ(Chip::in_memory(nand(0)), nullptr);
    // A page size of 0 is refused.
    EXPECT_EQ(Chip::in_memory({Kind::NAND, 0, SS, PPB, 1}), nullptr);
    // A NOR geometry with spare bytes is refused.
    EXPECT_EQ(Chip::in_memory({Kind::NOR, PS, SS, PPB, 1}), nullptr);
    // 0x10000 × 0x10000 gives 2^32 pages, one more than UINT32_MAX.
    EXPECT_EQ(Chip::in_memory({Kind::NAND, PS, SS, 0x10000, 0x10000}), nullptr);
}

} // namespace
