// The record loader over images from the independent generator: each magic
// and kind, several records, damaged checksums and streams, refused LZMA
// properties, destinations off RAM or over the loader, pieces at every split.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/mem_range.h"
#include "core/loader.h"
#include "image/kernel_image.h"
#include "kernel_test_files.h"
#include "tests/sim_fixture.h"

#include <cstring>

namespace {

using namespace kernel_test;

constexpr uint32_t ENTRY = 0x80208000;
constexpr uint8_t FILL = 0xA5;

std::string images;

// The console's output with its line ends as the loader wrote them.
std::string console() {
    std::string s = olm::sim::console_take_output(), out;
    for (char c : s)
        if (c != '\r')
            out += c;
    return out;
}

class KernelImage : public SimLoader {
protected:
    static void SetUpTestSuite() {
        images = temp_dir("kernel-images");
        ASSERT_TRUE(make_images(images));
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + images).c_str()); }

    void SetUp() override {
        SimLoader::SetUp();
        olm::kernel_image_reset();
    }

    // Fills the ranges the case loads, so that what is found there after the
    // load was put there by it.
    static void fill(const std::map<uint32_t, std::vector<uint8_t>> &loads) {
        for (const auto &[addr, bytes] : loads)
            memset(olm::phys_to_virt(addr), FILL, bytes.size());
    }
    static std::vector<uint8_t> ram(uint32_t addr, size_t n) {
        auto *p = static_cast<const uint8_t *>(olm::phys_to_virt(addr));
        return {p, p + n};
    }
};

struct Case {
    const char *name;
    bool check_only;
    uint32_t result;
    uint8_t fdt_flag;
    const char *message; // console text the load must print ("" for none)
    const char *absent; // console text it must not print
};

// Every loaded case leaves its records' bytes at their addresses (plain
// records only when not checking).
const Case cases[] = {
    {"plain_one_record", false, ENTRY, 0, "", "."},
    {"plain_one_record", true, ENTRY, 0, "", ""},
    {"plain_alt_three_records", false, ENTRY, 0, "", ""},
    {"ram_image_plain", false, 0x81000000, 0, "", ""},
    {"plain_big_dots", false, ENTRY, 0, "...", "...."},
    {"plain_changed_byte", false, 0, 0, "", ""},
    {"plain_bad_checksum", false, 0, 0, "", ""},
    {"bad_magic", false, 0, 0, "", ""},
    {"zero_length_first_record", false, 0x80123456, 0, "", ""},
    {"cut_before_entry", false, 1, 0, "", ""},
    {"plain_outside_ram", false, 0, 0, "", ""},
    {"plain_over_loader", false, 0, 0, "", ""},
    {"plain_over_loader", true, 0, 0, "", ""},
    {"plain_end_over_loader", false, 0, 0, "", ""},
    {"plain_past_ram", false, 0, 0, "", ""},
    {"plain_after_loader", false, ENTRY, 0, "", ""},
    {"entry_address_zero", false, 0, 0, "", ""},
    {"entry_address_one", false, 0, 0, "", ""},
    {"zero_length_entry_one", false, 0, 0, "", ""},
    {"plain_over_own_bytes_in_buffer", false, 0, 0, "", ""},
    {"plain_over_own_bytes_in_buffer", true, 0, 0, "", ""},
    {"plain_over_next_record_in_buffer", false, 0, 0, "", ""},
    {"plain_over_next_record_in_buffer", true, 0, 0, "", ""},
    {"plain_below_own_bytes_in_buffer", false, ENTRY, 0, "", ""},
    {"lzma_fdt_python", false, ENTRY, 1, "", "not valid"},
    {"lzma_fdt_python", true, ENTRY, 1, "", "not valid"},
    {"lzma_python_two_records", false, ENTRY, 1, "", ""},
    {"lzma_only_xz", false, ENTRY, 0, "", ""},
    {"lzma_boot_sdk", false, ENTRY, 1, "", ""},
    {"lzma_sdk_end_mark", false, ENTRY, 1, "", ""},
    {"lzma_lc_lp_5", false, ENTRY, 1, "", ""},
    {"lzma_lc8_lp4", false, 0, 1, "internal error! 2\nCompressed image not valid.\n", ""},
    {"lzma_properties_225", false, 0, 1, "internal error! 1\nCompressed image not valid.\n", ""},
    {"lzma_crc_mismatch", false, 0, 1, "crc failed  build=0x", "not valid"},
    {"lzma_stream_damaged", false, 0, 1, "Compressed image not valid.\n", "crc failed"},
    {"lzma_bad_header_magic", false, 0, 1, "MAGIC failed read=0x75A0202\nCompressed", ""},
    {"lzma_packed_past_record", false, 0, 1, "Compressed image not valid.\n", "crc failed"},
    {"lzma_short_unpacked", false, 0, 1, "Compressed image not valid.\n", ""},
    {"lzma_over_loader", false, 0, 1, "Compressed image not valid.\n", ""},
    {"lzma_outside_ram", false, 0, 1, "Compressed image not valid.\n", ""},
};

TEST_F(KernelImage, EachCaseGivesItsResultMessagesAndLoadedBytes) {
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.check_only ? " (check only)" : ""));
        std::vector<uint8_t> img = read_file(images + "/" + c.name + ".img");
        ASSERT_FALSE(img.empty());
        auto loads = expected_loads(images, c.name);
        fill(loads);
        // "_in_buffer" images are loaded from the load buffer, as an upload
        // or a kernel slot leaves them; the others from the test's memory.
        const uint8_t *data = img.data();
        if (std::string(c.name).find("_in_buffer") != std::string::npos) {
            data = static_cast<uint8_t *>(olm::phys_to_virt(olm::KERNEL_LOAD_BUFFER));
            memcpy(const_cast<uint8_t *>(data), img.data(), img.size());
        }
        olm::kernel_image_reset();
        olm::sim::console_take_output();
        EXPECT_EQ(olm::kernel_image_load(data, uint32_t(img.size()), c.check_only), c.result);
        std::string out = console();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        if (*c.absent) {
            EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
        }
        if (c.result > 1) {
            EXPECT_EQ(olm::kernel_image_fdt_flag(), c.fdt_flag);
        }
        if (c.result == 0)
            continue;
        const bool plain = strncmp(c.name, "lzma", 4) != 0;
        for (const auto &[addr, bytes] : loads) {
            if (plain && c.check_only)
                EXPECT_EQ(ram(addr, bytes.size()), std::vector<uint8_t>(bytes.size(), FILL));
            else
                EXPECT_EQ(ram(addr, bytes.size()), bytes) << std::hex << addr;
        }
    }
}

TEST_F(KernelImage, AfterAFailureOrAnEntryTheNextImageStartsAfresh) {
    std::vector<uint8_t> bad = read_file(images + "/plain_bad_checksum.img");
    std::vector<uint8_t> good = read_file(images + "/plain_one_record.img");
    EXPECT_EQ(olm::kernel_image_load(bad.data(), uint32_t(bad.size()), 0), 0u);
    EXPECT_EQ(olm::kernel_image_load(good.data(), uint32_t(good.size()), 0), ENTRY);
    EXPECT_EQ(olm::kernel_image_load(good.data(), uint32_t(good.size()), 0), ENTRY);
}

// One call's result for the image in two pieces cut at `split`.
uint32_t load_in_two(const std::vector<uint8_t> &img, size_t split) {
    olm::kernel_image_reset();
    uint32_t r = olm::kernel_image_load(img.data(), uint32_t(split), 0);
    if (r != olm::KERNEL_LOAD_MORE)
        return r;
    return olm::kernel_image_load(img.data() + split, uint32_t(img.size() - split), 0);
}

TEST_F(KernelImage, PlainImagesInTwoPiecesGiveTheOnePieceResultAtEverySplit) {
    for (const char *name : {"plain_alt_three_records", "plain_bad_checksum", "bad_magic",
                             "zero_length_first_record", "plain_over_loader"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> img = read_file(images + "/" + name + ".img");
        auto loads = expected_loads(images, name);
        olm::kernel_image_reset();
        const uint32_t whole = olm::kernel_image_load(img.data(), uint32_t(img.size()), 0);
        for (size_t split = 0; split <= img.size(); split++) {
            fill(loads);
            ASSERT_EQ(load_in_two(img, split), whole) << "split at " << split;
            for (const auto &[addr, bytes] : loads)
                ASSERT_EQ(ram(addr, bytes.size()), bytes) << "split at " << split;
        }
    }
}

// In the load buffer a record may not start inside bytes not yet read, in
// whichever piece they come. Here the first record's destination is the
// entry record behind it, and its bytes are that record's, so a copy ahead
// would even go unnoticed: whole the image fails, and so in two pieces, one
// right behind the other, at every split.
TEST_F(KernelImage, ARecordOverBytesOfALaterPieceFailsAsInOnePiece) {
    auto *buffer = static_cast<uint8_t *>(olm::phys_to_virt(olm::KERNEL_LOAD_BUFFER));
    const uint32_t entry_at = olm::KERNEL_LOAD_BUFFER + 24;
    const uint32_t words[8] = {olm::KERNEL_MAGIC_PLAIN,
                               8,
                               entry_at,
                               0,
                               ENTRY,
                               0u - (8 + entry_at + (ENTRY & 0xFF) + (ENTRY >> 8 & 0xFF) +
                                     (ENTRY >> 16 & 0xFF) + (ENTRY >> 24)),
                               0,
                               ENTRY};
    uint8_t img[sizeof words];
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t k = 0; k < 4; k++)
            img[4 * i + k] = uint8_t(words[i] >> (8 * k));
    for (size_t split = 0; split <= sizeof img; split++) {
        memcpy(buffer, img, sizeof img);
        olm::kernel_image_reset();
        uint32_t r = olm::kernel_image_load(buffer, uint32_t(split), 0);
        if (r == olm::KERNEL_LOAD_MORE)
            r = olm::kernel_image_load(buffer + split, uint32_t(sizeof img - split), 0);
        EXPECT_EQ(r, 0u) << "split at " << split;
    }
}

// A compressed record must come whole in one piece: cut inside it the image
// fails; cut anywhere else it loads as in one piece.
TEST_F(KernelImage, CompressedImagesInTwoPiecesFailOnlyWhenTheCutSplitsTheRecord) {
    std::vector<uint8_t> img = read_file(images + "/lzma_fdt_python.img");
    auto loads = expected_loads(images, "lzma_fdt_python");
    uint32_t record_length;
    memcpy(&record_length, img.data() + 4, 4);
    const size_t data_start = 12, data_end = 12 + record_length;
    for (size_t split = 0; split <= img.size(); split++) {
        fill(loads);
        const bool inside = split > data_start && split < data_end;
        ASSERT_EQ(load_in_two(img, split), inside ? 0u : ENTRY) << "split at " << split;
        if (!inside) {
            ASSERT_EQ(ram(ENTRY, loads.at(ENTRY).size()), loads.at(ENTRY));
        }
    }
    EXPECT_NE(console().find("Compressed image not valid.\n"), std::string::npos);
}

TEST_F(KernelImage, DestinationsMustLieInRamAndOffTheLoader) {
    struct {
        uint32_t address, length;
        bool ok;
    } table[] = {
        {0x80000000, 0x100, true},  {0x7FFFFFFF, 1, false},          {0x87FFFF00, 0x100, true},
        {0x87FFFF00, 0x101, false}, {0x88000000, 0, false},          {0x882540E7, 1, false},
        {0x882540E8, 0x100, true},  {0x8FFFFF00, 0x100, true},       {0x8FFFFF00, 0x101, false},
        {0xFFFFFF00, 0x200, false}, {0x80000000, 0x10000000, false}, {0x90000000, 0, false},
    };
    for (const auto &t : table)
        EXPECT_EQ(olm::kernel_destination_ok(t.address, t.length), t.ok)
            << std::hex << t.address << "+" << t.length;
}

TEST_F(KernelImage, MemRangeCheckTakesRangesInsideOneWindowWithAnAlignedEnd) {
    struct {
        uint32_t start, end, width;
        int ok;
    } table[] = {
        {0x00000000, 0x10000000, 4, 1}, // flash offsets, the whole window
        {0x0FFFFFF0, 0x10000010, 4, 0}, // across two windows
        {0x80000000, 0x80000040, 4, 1}, {0x8FFFFFC0, 0x90000000, 4, 1},
        {0x8FFFFFC0, 0x90000004, 4, 0}, // past RAM
        {0x90000000, 0x90000010, 4, 0}, // between windows
        {0x10000000, 0x10000100, 2, 1}, {0xB0000000, 0xB0000010, 1, 1},
        {0xBFFFFFF0, 0xC0000000, 4, 1}, {0xC0000000, 0xC0000010, 4, 0},
        {0x80000002, 0x80000042, 4, 0}, // both misaligned
        {0x80000002, 0x80000040, 4, 1}, // the end aligned
        {0x80000001, 0x80000041, 2, 0}, {0x80000001, 0x80000041, 1, 1},
        {0x80001000, 0, 4, 1}, // the kernel start's form: no end
        {0x20000000, 0, 4, 0},
    };
    for (const auto &t : table) {
        olm::sim::console_take_output();
        EXPECT_EQ(olm::mem_range_check(t.start, t.end, olm::MEM_RANGE_READ, t.width), t.ok)
            << std::hex << t.start << "-" << t.end << "/" << t.width;
        EXPECT_EQ(console(), t.ok ? "" : "\nERROR: address space or alignment\n");
        EXPECT_EQ(olm::mem_range_check(t.start, t.end, olm::MEM_RANGE_WRITE, t.width), t.ok);
    }
}

} // namespace
