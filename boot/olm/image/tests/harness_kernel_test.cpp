// olm_harness as a process: kernel-load over the generator's images, and the
// flash window check on chip files (no squashfs, a fixture with its length
// at offset 8, an image from mksquashfs, a trailer already written),
// against zlib's CRC-32 and cmp.
#include <gtest/gtest.h>
#include <zlib.h>

#include <testproc/process.h>

#include "kernel_test_files.h"

#include <cstring>
#include <sstream>

namespace {

using namespace kernel_test;

constexpr uint32_t PAGE = 2048, SPARE = 64, RAW = PAGE + SPARE, PAGES = 64;
constexpr uint32_t BLOCK = PAGE * PAGES;
constexpr uint32_t CHIP_BLOCKS = 96;

std::string last_line(const std::string &out) {
    std::istringstream in(out);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            last = line;
    }
    return last;
}

uint32_t crc(const std::vector<uint8_t> &v, size_t from = 0, size_t n = std::string::npos) {
    n = std::min(n, v.size() - from);
    return uint32_t(::crc32(0, v.data() + from, uInt(n)));
}

void put_le32(std::vector<uint8_t> &v, size_t at, uint32_t w) {
    for (int i = 0; i < 4; i++)
        v[at + i] = uint8_t(w >> (8 * i));
}

uint32_t le32(const std::vector<uint8_t> &v, size_t at) {
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 |
           uint32_t(v[at + 3]) << 24;
}

class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        dir = temp_dir("olm-harness");
        ASSERT_FALSE(dir.empty());
        chip_path = dir + "/chip.bin";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    testproc::Ran harness(std::vector<std::string> args, const std::string &backend = "direct") {
        std::vector<std::string> argv = {OLM_HARNESS_PATH, "--nand=" + chip_path,
                                         "--nand-backend=" + backend};
        argv.insert(argv.end(), args.begin(), args.end());
        return testproc::run(argv, testproc::Errors::Apart, "");
    }

    // An erased chip file with bytes as page data from flash offset `at`.
    void make_chip(uint32_t at, const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> file(size_t(CHIP_BLOCKS) * PAGES * RAW, 0xFF);
        for (size_t i = 0; i < bytes.size(); i += PAGE) {
            const size_t n = std::min<size_t>(PAGE, bytes.size() - i);
            memcpy(&file[(at + i) / PAGE * RAW], &bytes[i], n);
        }
        write_file(chip_path, file);
    }

    // The page data from flash offset `at`, as the chip file holds them.
    std::vector<uint8_t> flash(uint32_t at, uint32_t n) {
        std::vector<uint8_t> file = read_file(chip_path), out;
        out.reserve(n);
        for (uint32_t off = at; off < at + n; off = (off / PAGE + 1) * PAGE) {
            const uint8_t *page = file.data() + size_t(off / PAGE) * RAW;
            const uint32_t end = std::min(at + n, (off / PAGE + 1) * PAGE);
            out.insert(out.end(), page + off % PAGE, page + (end - 1) % PAGE + 1);
        }
        return out;
    }

    // cmp over the chip file's bytes of [at, at + n) with their spare areas.
    int cmp_region(const std::string &other, uint32_t at, uint32_t n) {
        const uint32_t first = at / PAGE * RAW, length = (at + n + PAGE - 1) / PAGE * RAW - first;
        return testproc::run({"cmp", "-i", std::to_string(first), "-n", std::to_string(length),
                              chip_path, other},
                             testproc::Errors::Apart, "")
            .status;
    }

    std::string dir, chip_path;
};

// Where slot_with_fs puts the file system: right behind the image (the
// trailer's 8 bytes between), or with `room` at the next page boundary after
// a whole erased page.
uint32_t fs_offset(uint32_t kernel_bytes, bool room) {
    const uint32_t behind = 24 + (kernel_bytes + 3) / 4 * 4 + 8;
    return room ? (behind + PAGE - 1) / PAGE * PAGE + PAGE : behind;
}

// A slot: magic, one record of kernel bytes, the entry, then the trailer's
// place (in an erased page with `room`) and a file system whose length is
// the word at its offset 8.
std::vector<uint8_t> slot_with_fs(uint32_t kernel_bytes, uint32_t fs_length, uint32_t window,
                                  bool room = false) {
    std::vector<uint8_t> v(window, 0);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint8_t(i * 7 + i / 251);
    put_le32(v, 0, 0xFEED4950u);
    put_le32(v, 4, kernel_bytes);
    const uint32_t fs = fs_offset(kernel_bytes, room);
    for (uint32_t i = 8; i < fs; i += 4)
        if (le32(v, i) == 0x73717368u)
            put_le32(v, i, 0);
    if (room)
        std::fill(v.begin() + 24 + kernel_bytes, v.begin() + fs, 0xFF);
    put_le32(v, fs - 8, 0xFFFFFFFFu);
    put_le32(v, fs - 4, 0xFFFFFFFFu);
    put_le32(v, fs, 0x73717368u);
    put_le32(v, fs + 8, fs_length);
    return v;
}

// Row 1 of the built-in block, clear of the store in row 3.
constexpr uint32_t WINDOW = 0xB00000;

TEST_F(Harness, WindowWithoutSquashfsGivesItsCrcAndStaysUnchanged) {
    std::vector<uint8_t> v(3 * BLOCK - 1000);
    static_assert(WINDOW % 2048 == 0);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint8_t(i % 13 == 0 ? 0x68 : i * 3);
    make_chip(WINDOW, v);
    const std::string before = dir + "/before.bin";
    ASSERT_EQ(std::system(("cp " + chip_path + " " + before).c_str()), 0);
    auto r = harness({"window-check", std::to_string(WINDOW), std::to_string(WINDOW + v.size())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char want[32];
    snprintf(want, sizeof want, "crc 0x%08X", crc(v));
    EXPECT_EQ(last_line(r.out), want);
    EXPECT_EQ(cmp_region(before, WINDOW, 3 * BLOCK), 0);
}

// Over both back-ends, with room before the file system (the trailer goes
// into its erased page) and in the usual layout, the file system right
// behind the image (the trailer's page holds the image's last bytes: its
// block is rewritten through the erased block past the file system, erased
// again afterwards): the window's CRC, and only the trailer changes.
TEST_F(Harness, AFileSystemWithItsLengthAtOffsetEightGetsItsTrailer) {
    for (bool room : {true, false}) {
        for (const char *backend : {"direct", "driver"}) {
            SCOPED_TRACE(std::string(backend) + (room ? ", room" : ", right behind the image"));
            const uint32_t kernel = 3 * BLOCK + 4001, fs_length = 70000;
            std::vector<uint8_t> v = slot_with_fs(kernel, fs_length, 5 * BLOCK, room);
            const uint32_t fs = fs_offset(kernel, room);
            if (!room)
                std::fill(v.begin() + fs + fs_length, v.end(), 0xFF);
            make_chip(WINDOW, v);
            auto check = [&] {
                return harness(
                    {"window-check", std::to_string(WINDOW), std::to_string(WINDOW + v.size())},
                    backend);
            };
            auto r = check();
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            char want[32];
            snprintf(want, sizeof want, "crc 0x%08X", crc(v));
            EXPECT_EQ(last_line(r.out), want);
            put_le32(v, fs - 8, 0xC453DE23u);
            put_le32(v, fs - 4, crc(v, fs, fs_length));
            EXPECT_TRUE(flash(WINDOW, uint32_t(v.size())) == v) << "only the trailer changes";

            // Written once: the next check finds it, gives the window's new
            // CRC and changes nothing.
            r = check();
            EXPECT_EQ(r.status, 0);
            snprintf(want, sizeof want, "crc 0x%08X", crc(v));
            EXPECT_EQ(last_line(r.out), want);
            EXPECT_TRUE(flash(WINDOW, uint32_t(v.size())) == v);
        }
    }
}

// Without an erased block past the file system the block is not rewritten.
TEST_F(Harness, AFileSystemRightBehindTheImageWithoutAnErasedBlockGetsNoTrailer) {
    std::vector<uint8_t> v = slot_with_fs(3 * BLOCK + 4001, 70000, 5 * BLOCK);
    make_chip(WINDOW, v);
    const std::string before = dir + "/before.bin";
    ASSERT_EQ(std::system(("cp " + chip_path + " " + before).c_str()), 0);
    auto r = harness({"window-check", std::to_string(WINDOW), std::to_string(WINDOW + v.size())});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[flash_window_check]<ERROR: trailer 0x"), std::string::npos) << r.out;
    EXPECT_EQ(last_line(r.out), "crc 0x00000000");
    EXPECT_EQ(cmp_region(before, WINDOW, uint32_t(v.size())), 0);
}

TEST_F(Harness, AFileSystemReachingPastTheWindowGetsNoTrailer) {
    std::vector<uint8_t> v = slot_with_fs(5000, 2 * BLOCK, 2 * BLOCK);
    make_chip(WINDOW, v);
    auto r = harness({"window-check", std::to_string(WINDOW), std::to_string(WINDOW + v.size())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out), "crc 0x00000000");
    EXPECT_TRUE(flash(WINDOW, uint32_t(v.size())) == v);
}

// mksquashfs writes its newer layout: the word at offset 8 is its creation
// time, far past any window, so the check reads nothing behind the window.
TEST_F(Harness, AnImageFromMksquashfsIsNotReadPastTheWindow) {
    const std::string tree = dir + "/tree", img = dir + "/fs.sqsh";
    ASSERT_EQ(std::system(("mkdir -p " + tree + " && echo kernel-root > " + tree + "/etc").c_str()),
              0);
    ASSERT_EQ(std::system(("mksquashfs " + tree + " " + img +
                           " -noappend -quiet -no-progress -mkfs-time 1700000000 >/dev/null")
                              .c_str()),
              0);
    std::vector<uint8_t> fs = read_file(img);
    ASSERT_GT(fs.size(), 96u);
    std::vector<uint8_t> v = slot_with_fs(3000, 0, 24 + 3000 + 8 + 12);
    v.resize(24 + 3000 + 8);
    v.insert(v.end(), fs.begin(), fs.end());
    make_chip(WINDOW, v);
    const std::string before = dir + "/before.bin";
    ASSERT_EQ(std::system(("cp " + chip_path + " " + before).c_str()), 0);
    auto r = harness({"window-check", std::to_string(WINDOW), std::to_string(WINDOW + v.size())});
    EXPECT_EQ(last_line(r.out), "crc 0x00000000");
    EXPECT_EQ(cmp_region(before, WINDOW, uint32_t(v.size())), 0);
}

TEST_F(Harness, AWindowWithItsTrailerWrittenGivesItsCrcUnchanged) {
    std::vector<uint8_t> v = slot_with_fs(5000, 1000, BLOCK);
    const uint32_t fs = 24 + 5000 + 8;
    put_le32(v, fs - 8, 0xC453DE23u);
    put_le32(v, fs - 4, crc(v, fs, 1000));
    make_chip(WINDOW, v);
    auto r = harness({"window-check", std::to_string(WINDOW), std::to_string(WINDOW + v.size())});
    EXPECT_EQ(r.status, 0);
    char want[32];
    snprintf(want, sizeof want, "crc 0x%08X", crc(v));
    EXPECT_EQ(last_line(r.out), want);
    EXPECT_TRUE(flash(WINDOW, uint32_t(v.size())) == v);
}

TEST_F(Harness, KernelLoadWritesEachRecordsBytesAndTheResult) {
    const std::string images = dir + "/images", out = dir + "/out";
    ASSERT_TRUE(make_images(images));
    ASSERT_EQ(std::system(("mkdir -p " + out).c_str()), 0);
    make_chip(0, {});
    for (const char *name : {"plain_alt_three_records", "lzma_python_two_records"}) {
        SCOPED_TRACE(name);
        auto r = harness({"kernel-load", images + "/" + name + ".img", out});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(last_line(r.out), "result 0x80208000");
        for (const auto &[addr, bytes] : expected_loads(images, name)) {
            char file[64];
            snprintf(file, sizeof file, "/load-0x%08x.bin", addr);
            EXPECT_TRUE(read_file(out + file) == bytes) << file;
        }
    }
    auto r = harness({"kernel-load", "--check-only", images + "/plain_bad_checksum.img", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out), "result 0x00000000");
    // The harness puts the image into the load buffer: a record over its own
    // bytes there fails the check as it fails the load.
    const std::string over = images + "/plain_over_own_bytes_in_buffer.img";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"kernel-load", over, out},
                                                 {"kernel-load", "--check-only", over, out}}) {
        r = harness(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(last_line(r.out), "result 0x00000000") << args[1];
    }
}

TEST_F(Harness, FlashEraseRunsThroughTheFlashTaskOneBlockAPass) {
    std::vector<uint8_t> v(3 * BLOCK, 0x12);
    make_chip(WINDOW, v);
    auto r = harness({"flash-erase", std::to_string(WINDOW), std::to_string(WINDOW + 3 * BLOCK)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(last_line(r.out), "passes 3 reply 0x2002");
    EXPECT_NE(r.out.find("..."), std::string::npos);
    EXPECT_TRUE(flash(WINDOW, 3 * BLOCK) == std::vector<uint8_t>(3 * BLOCK, 0xFF));
}

} // namespace
