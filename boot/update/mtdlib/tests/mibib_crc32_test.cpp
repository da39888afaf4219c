// mibib_crc32 against its check value and against crcmod (Debian's
// python3-crcmod) over random data.
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <testproc/process.h>
#include <unistd.h>

#include "mtdlib/mtd.h"

namespace {

// Check value of this variant: MSB-first, polynomial 0x04C11DB7, starting value 0, no final XOR.
TEST(MibibCrc32, CheckValueOverDigitsIs89A1897F) {
    EXPECT_EQ(mibib_crc32("123456789", 9, 0), 0x89A1897Fu);
}

// With len 0 no byte is read, so the running value passes through as it is.
TEST(MibibCrc32, EmptyInputKeepsRunningValue) {
    EXPECT_EQ(mibib_crc32("", 0, 0), 0u);
    EXPECT_EQ(mibib_crc32("", 0, 0x12345678u), 0x12345678u);
}

// Every cut from 0 to 9 must give the one-run value. find_mibib_block depends on this when it
// feeds a block one unit at a time.
TEST(MibibCrc32, ChainedPiecesEqualOneRun) {
    const char *s = "123456789";
    for (size_t cut = 0; cut <= 9; ++cut)
        EXPECT_EQ(mibib_crc32(s + cut, 9 - cut, mibib_crc32(s, cut, 0)), 0x89A1897Fu) << cut;
}

// The independent implementation: crcmod's MSB-first CRC-32, start 0, no
// final XOR. Each line printed is the CRC of one input file.
std::vector<uint32_t> crcmod_of(const std::vector<std::string> &files) {
    // The interpreter path comes from the PYTHON3 macro. If it is missing, the test fails rather
    // than being skipped.
    const char *python = PYTHON3;
    if (access(python, X_OK) != 0) {
        ADD_FAILURE() << python << " is missing: install python3 (scripts/deps)";
        return {};
    }
    // crcmod writes the polynomial with its top bit, 0x104C11DB7, and rev=False selects MSB-first.
    std::vector<std::string> argv = {python, "-c",
                                     "import sys, crcmod\n"
                                     "f = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=False, "
                                     "xorOut=0)\n"
                                     "for p in sys.argv[1:]:\n"
                                     "    print(f(open(p, \"rb\").read()))"};
    argv.insert(argv.end(), files.begin(), files.end());
    const testproc::Ran ran = testproc::run(argv);
    if (ran.status != 0)
        ADD_FAILURE() << "crcmod run failed (is python3-crcmod installed? scripts/deps): "
                      << ran.err;
    std::vector<uint32_t> out;
    std::istringstream in(ran.out);
    // Values are parsed as decimals in file order. A failed run yields fewer of them, so the
    // vector comparison then fails.
    for (unsigned long v; in >> v;)
        out.push_back(static_cast<uint32_t>(v));
    return out;
}

TEST(MibibCrc32, AgreesWithCrcmodOverRandomData) {
    char dir[] = "/tmp/mibibcrcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A fixed seed gives the same data on every run.
    std::mt19937 rng(20261215);
    std::vector<std::string> files;
    std::vector<uint32_t> ours;
    // Lengths around the sizes the block is fed in: single bytes, a page,
    // three pages, NOR units.
    const size_t lengths[] = {1, 2, 3, 4, 7, 255, 256, 2048, 2304, 6144, 131072, 1000, 31};
    for (size_t n : lengths) {
        std::vector<unsigned char> data(n);
        for (auto &b : data)
            b = static_cast<unsigned char>(rng());
        std::string path = std::string(dir) + "/d" + std::to_string(files.size());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char *>(data.data()), n);
        files.push_back(path);
        ours.push_back(mibib_crc32(data.data(), n, 0));
    }
    std::vector<uint32_t> theirs = crcmod_of(files);
    EXPECT_EQ(ours, theirs);
    for (const auto &f : files)
        unlink(f.c_str());
    rmdir(dir);
}

} // namespace
