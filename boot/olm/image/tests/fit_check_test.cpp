// The update-image check on images mkimage makes: what passes, what each
// damage or missing piece gives, and the image rows against dumpimage -l.
#include <memory>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "image/fit.h"
#include "image/tests/fit_feed.h"
#include "image/tests/fit_images.h"
#include "store/config.h"
#include "store/flash.h"
#include "tests/sim_fixture.h"

namespace {

using fit_images::Bytes;
using fit_images::Image;

// Fixture for the update-image check. Each test gets a fresh in-memory NAND chip as the current
// flash device, the six loader rows reset from the defaults, the built-in config and
// single_copy_flag cleared. Tests therefore start from the same loader state whatever an earlier
// test changed.
class FitCheck : public SimLoader {
protected:
    void SetUp() override {
        SimLoader::SetUp();
        chip = olm::sim::NandChip::in_memory(32);
        olm::sim::nand_attach(chip.get());
        // The chip is attached first, so the NAND flash device looked up here is backed by this
        // test's chip.
        olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
        for (int i = 0; i < 6; i++)
            olm::loader_state.rows[i] = olm::config_default_rows[i];
        olm::loader_state.config = olm::config_builtin();
        olm::single_copy_flag = 0;
    }
    // Detaches before the fixture's unique_ptr frees the chip, so the simulator keeps no pointer
    // to a destroyed chip.
    void TearDown() override { olm::sim::nand_attach(nullptr); }

    // Feeds the upload through the collector the way the FTP data side does, then runs the check.
    // It returns the check's result and keeps the console output with '\r' removed, so expected
    // messages can be matched with plain "\n".
    int check(const Bytes &upload) {
        fit_test::fit_feed(upload.data(), upload.size());
        const int r = olm::fit_check_image();
        out = olm::sim::console_take_output();
        std::erase(out, '\r');
        return r;
    }

    // Scratch directory where make() writes the data files, the .its source and update.itb.
    dt_tools::ScratchDir dir;
    std::unique_ptr<olm::sim::NandChip> chip;
    std::string out;
};

// How changed() damages or reshapes the mkimage blob before it is checked.
enum class Change {
    NONE,
    ONE_MORE,
    WRAP,
    WRAP_NO_TRAILER,
    CAPITALS,
    FLIP_LAST_DATA,
    NOP_BEFORE_HASH,
    NOP_BEFORE_IMAGES,
    BAD_MAGIC,
    WRAP_BAD_MAGIC,
};

// One table row: the images to build, the change to apply, the expected return (1 passes, 0
// refused), a substring the output must contain, and `before`, text placed ahead of "images" in
// the tree source.
struct Case {
    const char *name;
    std::vector<Image> images;
    Change change;
    int result;
    const char *message;
    const char *before = "";
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// n images of 64 bytes with loads 0x1000 apart: n = 3 gives img0@1 at 0x200000, img1@1 at 0x201000
// and img2@1 at 0x202000.
std::vector<Image> many(int n) {
    std::vector<Image> v;
    for (int i = 0; i < n; i++)
        v.push_back({"img" + std::to_string(i) + "@1", 64, 0x200000u + 0x1000u * uint32_t(i)});
    return v;
}

// Default image: 3000 bytes loaded at 0x280000, with the default nand flash type and crc32 hash.
const Image OLM{"olm@1", 3000, 0x280000};

// Takes the blob by value and returns the changed copy, so the caller's blob stays intact.
Bytes changed(Bytes b, const Case &c) {
    using fit_images::insert_word;
    Bytes wrapped;
    switch (c.change) {
    case Change::NONE: return b;
    case Change::ONE_MORE: b.push_back(0); return b;
    case Change::WRAP:
    case Change::WRAP_NO_TRAILER:
    case Change::WRAP_BAD_MAGIC:
        // Wrapping puts 12 'J' bytes ahead of the blob and, unless the trailer is left out, 12 'T'
        // bytes after it.
        wrapped.assign(12, 'J');
        if (c.change == Change::WRAP_BAD_MAGIC)
            b[0] ^= 1;
        wrapped.insert(wrapped.end(), b.begin(), b.end());
        if (c.change != Change::WRAP_NO_TRAILER)
            wrapped.insert(wrapped.end(), 12, 'T');
        return wrapped;
    // Overwrites only the first five characters of "crc32\0", keeping its NUL, so the property
    // keeps its length and no offsets move.
    case Change::CAPITALS: memcpy(&b[fit_images::find(b, "crc32")], "CRC32", 5); return b;
    case Change::FLIP_LAST_DATA: {
        // Finds the last image's data in the blob and flips bit 4 of its middle byte. With tz@1 of
        // 500 bytes that is byte 250, so only the second image's CRC, row 1, fails.
        const Bytes d = fit_images::data_of(c.images.back());
        auto at = std::search(b.begin(), b.end(), d.begin(), d.end());
        at[long(d.size() / 2)] ^= 0x10;
        return b;
    }
    // Inserts an FDT_NOP token (4) just before the FDT_BEGIN_NODE token of "hash@1", whose name
    // follows that 4-byte token. insert_word keeps the header sizes consistent, so only the token
    // itself is unexpected.
    case Change::NOP_BEFORE_HASH: return insert_word(b, fit_images::find(b, "hash@1") - 4, 4);
    case Change::NOP_BEFORE_IMAGES: return insert_word(b, fit_images::find(b, "images") - 4, 4);
    // Flipping bit 0 of the first byte turns magic D00DFEED into D10DFEED, which is what the
    // expected message quotes.
    case Change::BAD_MAGIC: b[0] ^= 1; return b;
    }
    return b;
}

// In LoadPastRowTwoFails the load 0x2C0000 - 1000 = 0x2BFC18 plus 3000 bytes ends 2000 bytes past
// 0x2C0000, the end of the span quoted in the message. In LevelOneNodeBeforeImagesFails, `before`
// puts an empty conf node ahead of images.
const Case cases[] = {
    {"ExactSizePasses", {OLM}, Change::NONE, 1, "Name olm@1\n Data 0x"},
    {"OneByteMoreFails", {OLM}, Change::ONE_MORE, 0, "Written bytes "},
    {"WrappedTwelvePlusTwelvePasses", {OLM}, Change::WRAP, 1, "checking for Jexo Header"},
    {"WrappedWithoutTrailerFails", {OLM}, Change::WRAP_NO_TRAILER, 0, "Written bytes "},
    {"WrappedWithoutMagicFails", {OLM}, Change::WRAP_BAD_MAGIC, 0, "Header Magic doesn't match"},
    {"PlainWithoutMagicLooksForWrapping",
     {OLM},
     Change::BAD_MAGIC,
     0,
     "FIT Header Magic doesn't match, D10DFEED != D00DFEED"},
    {"Crc32InCapitalsPasses", {OLM}, Change::CAPITALS, 1, "Algo CRC32"},
    {"Md5Fails",
     {{"olm@1", 3000, 0x280000, "nand", "md5"}},
     Change::NONE,
     0,
     "Unsupported Hash Algo, Currently only crc32 is supported\n"},
    {"Sha1Fails",
     {{"olm@1", 3000, 0x280000, "nand", "sha1"}},
     Change::NONE,
     0,
     "Unsupported Hash Algo"},
    {"FlippedDataByteNamesItsRow",
     {OLM, {"tz@1", 500, 0x200000}},
     Change::FLIP_LAST_DATA,
     0,
     "CRC for Image 1 doesn't match!"},
    {"TwentyImagesPass", many(20), Change::NONE, 1, "Name img19@1"},
    {"TwentyOneImagesFail", many(21), Change::NONE, 0,
     "Maximum configured fit images reached, please increase MAX_FIT_IMAGES"},
    {"FlashtypeNonePasses", {OLM, {"tz@1", 500, 0x0, "none"}}, Change::NONE, 1, "Flashtype none"},
    {"MissingFlashtypeFails",
     {{"olm@1", 3000, 0x280000, ""}},
     Change::NONE,
     0,
     "Image 0 has no Flashtype"},
    {"NorFails",
     {{"olm@1", 3000, 0x280000, "nor"}},
     Change::NONE,
     0,
     "Flashtype nor not available"},
    {"SpiFails",
     {{"olm@1", 3000, 0x280000, "spi"}},
     Change::NONE,
     0,
     "Flashtype spi not available"},
    {"EmmcFails",
     {{"olm@1", 3000, 0x280000, "emmc"}},
     Change::NONE,
     0,
     "Flashtype emmc not available"},
    {"UnknownFlashtypeFails",
     {{"olm@1", 3000, 0x280000, "ufs"}},
     Change::NONE,
     0,
     "Flashtype ufs not available"},
    {"NoHashNodeFails",
     {{"olm@1", 3000, 0x280000, "nand", ""}},
     Change::NONE,
     0,
     "Unsupported Hash Algo"},
    {"LoadPastRowTwoFails",
     {{"olm@1", 3000, 0x2C0000 - 1000}},
     Change::NONE,
     0,
     "Image 0 at 0x002BFC18 len 3000 leaves 0x00000000-0x002C0000"},
    {"LoadFarOutsideFails", {{"olm@1", 3000, 0x3000000}}, Change::NONE, 0, "leaves"},
    {"LevelOneNodeBeforeImagesFails",
     {OLM},
     Change::NONE,
     0,
     "Unexpected End Node",
     "\tconf { };\n"},
    {"NopInsideImageFails", {OLM}, Change::NOP_BEFORE_HASH, 0, "Unexpected Format 4 @ "},
    {"NopBeforeImagesFails", {OLM}, Change::NOP_BEFORE_IMAGES, 0, "Unexpected Format 4 @ "},
};

class FitCheckCases : public FitCheck, public ::testing::WithParamInterface<Case> {};

// A passing case must record one row per image. A refused one must leave the count at zero, so a
// following write has nothing to write.
TEST_P(FitCheckCases, GivesItsResultAndMessage) {
    const Case &c = GetParam();
    const Bytes blob = fit_images::make(c.images, dir.file(""), "update", c.before);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(check(changed(blob, c)), c.result) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (c.result) {
        EXPECT_EQ(olm::fit_image_count, c.images.size());
    } else {
        EXPECT_EQ(olm::fit_image_count, 0u);
        EXPECT_EQ(olm::fit_write_images(), 0) << "a refused image is not written";
    }
}

// The generated test name is the row's name, which is why every name must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Table, FitCheckCases, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// Checks each parsed row against what dumpimage -l lists for the same .itb: name, data size, load
// and data bytes, plus the two lines the check prints per image.
TEST_F(FitCheck, RowsAndPrintedLinesMatchDumpimage) {
    const std::vector<Image> images = {OLM, {"tz@1", 7000, 0x200000}, {"cfg@1", 10, 0x0, "none"}};
    const Bytes blob = fit_images::make(images, dir.file(""));
    ASSERT_EQ(check(blob), 1) << out;
    const auto listed = fit_images::dumpimage_list(dir.file("update.itb"));
    ASSERT_EQ(listed.size(), images.size());
    ASSERT_EQ(olm::fit_image_count, images.size());
    // The rows point into the collect area's virtual mapping. The row's offset from `area`, added
    // to FIT_COLLECT_AREA, gives the physical address the check prints after "Data".
    const uint8_t *area = static_cast<const uint8_t *>(olm::phys_to_virt(olm::FIT_COLLECT_AREA));
    for (size_t i = 0; i < listed.size(); i++) {
        const olm::fit_image &row = olm::fit_images[i];
        EXPECT_EQ(row.name, listed[i].name);
        EXPECT_EQ(row.datalen, listed[i].size);
        EXPECT_EQ(row.load, listed[i].load);
        EXPECT_EQ(Bytes(row.data, row.data + row.datalen), fit_images::data_of(images[i]));
        char line[160];
        snprintf(line, sizeof line, "Name %s\n Data 0x%08X Datalen %u Type firmware Arch arm",
                 listed[i].name.c_str(), olm::FIT_COLLECT_AREA + uint32_t(row.data - area),
                 listed[i].size);
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        snprintf(line, sizeof line, "Load 0x%08X Flashtype %s\n", listed[i].load,
                 images[i].flashtype.c_str());
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // The flashtype "none" image passes but gets no flash device.
    EXPECT_EQ(olm::fit_images[2].device, nullptr);
}

// Every prefix shorter than the whole blob must be refused, both as cut and with the header
// rewritten to claim the cut length. The same holds for every prefix of the wrapped form.
TEST_F(FitCheck, EveryTruncationFailsInsideTheUpload) {
    const Bytes blob = fit_images::make({OLM, {"tz@1", 40, 0x200000}}, dir.file(""));
    ASSERT_EQ(check(blob), 1) << out;
    Case wrap{"", {}, Change::WRAP, 1, ""};
    const Bytes wrapped = changed(blob, wrap);
    for (size_t n = 0; n < blob.size(); n++) {
        Bytes cut(blob.begin(), blob.begin() + long(n));
        EXPECT_EQ(check(cut), 0) << n;
        // The header claims the cut size: the walk meets the end inside
        // (mkimage leaves room behind the strings block).
        if (n >= 8 && n < fit_images::be32(blob, 12) + fit_images::be32(blob, 32)) {
            fit_images::put_be32(cut, 4, uint32_t(n));
            EXPECT_EQ(check(cut), 0) << n;
        }
    }
    // Includes prefixes holding the whole inner blob with only part of the trailer.
    for (size_t n = 0; n < wrapped.size(); n++)
        EXPECT_EQ(check(Bytes(wrapped.begin(), wrapped.begin() + long(n))), 0) << n;
    // Inputs too short for any header each produce the "too short" message, which quotes their
    // length.
    EXPECT_EQ(check(Bytes(39, 0xD0)), 0);
    EXPECT_NE(out.find("Update image of 39 bytes is too short"), std::string::npos) << out;
    EXPECT_EQ(check(Bytes(63, 0x11)), 0);
    EXPECT_NE(out.find("Update image of 63 bytes is too short"), std::string::npos) << out;
}

TEST_F(FitCheck, UploadLargerThanTheCollectAreaIsRefused) {
    // Static, so the 60000-byte piece is not placed on the stack; its zero contents are irrelevant
    // here.
    static uint8_t piece[60000];
    olm::fit_upload_kind = olm::FTP_UPDATE_UPLOAD;
    olm::fit_collect_reset();
    uint64_t sent = 0;
    // Uses <= so the total ends at least one piece beyond FIT_COLLECT_AREA_SIZE. The collector
    // still counts every byte, and the check refuses the upload by its size.
    while (sent <= olm::FIT_COLLECT_AREA_SIZE) {
        olm::msg_buffer *m = olm::Dequeue(&olm::free_Queue);
        m->data = piece;
        m->data_length = sizeof piece;
        olm::Enqueue(&olm::fit_Queue, m);
        olm::fit_collect();
        sent += sizeof piece;
    }
    EXPECT_EQ(olm::fit_collected(), sent);
    EXPECT_EQ(olm::fit_check_image(), 0);
    EXPECT_NE(olm::sim::console_take_output().find("Update image larger than 0x7DABF18 bytes"),
              std::string::npos);
}

// While the upload kind is not an update, fit_collect leaves the buffer queued and counts nothing.
// Once the kind is set, one poll pass drains the queue and adds the buffer's 10 bytes.
TEST_F(FitCheck, CollectorTakesDataOnlyForAnUpdateUpload) {
    const Bytes blob = fit_images::make({OLM}, dir.file(""));
    fit_test::fit_feed(blob.data(), blob.size());
    EXPECT_EQ(olm::fit_collected(), blob.size());
    olm::fit_upload_kind = 0;
    olm::msg_buffer *m = olm::Dequeue(&olm::free_Queue);
    m->data = m->inline_payload;
    m->data_length = 10;
    olm::Enqueue(&olm::fit_Queue, m);
    olm::fit_collect();
    EXPECT_EQ(olm::fit_Queue.count, 1u);
    EXPECT_EQ(olm::fit_collected(), blob.size());
    // The poll loop's pass collects once the upload is an update image.
    olm::fit_upload_kind = olm::FTP_UPDATE_UPLOAD;
    olm::poll_pass();
    EXPECT_EQ(olm::fit_Queue.count, 0u);
    EXPECT_EQ(olm::fit_collected(), blob.size() + 10);
}

} // namespace
