// Tests of the simulated MTD devices, through the whole chain the updaters
// use: a static program inside the chroot, the FUSE mount at its /dev, the
// image files read back afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "mtdharness/harness.h"

using namespace mtdharness;

namespace {

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = 0x800;

Flash flash_of(MtdType type, uint32_t blocks, uint8_t fill = 0xFF, uint32_t es = kBlock, uint32_t ws = kPage) {
    Flash f;
    f.type = type;
    f.erasesize = es;
    f.writesize = ws;
    f.image.assign(size_t{blocks} * es, fill);
    return f;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Runs mtdprobe on /dev/mtd0 with the commands; gives its output lines after
// the open line.
Result probe(Chroot& c, std::vector<std::string> cmds, std::vector<std::string>* out = nullptr) {
    std::vector<std::string> argv{"/bin/mtdprobe", "open", "/dev/mtd0"};
    argv.insert(argv.end(), cmds.begin(), cmds.end());
    Result r = c.run(MTDPROBE, argv);
    if (out) {
        *out = lines(r.out);
        EXPECT_FALSE(out->empty());
        if (!out->empty()) {
            EXPECT_EQ((*out)[0], "open /dev/mtd0: 0");
            out->erase(out->begin());
        }
    }
    return r;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(Chain, StaticProgramInTheRootProgramsTheServedMtdAndTheImageIsReadBack) {
    Chroot c;
    c.add_mtd(0, flash_of(MtdType::Nand, 4));
    Lines out;
    Result r = probe(c, {"write", "0x20800", "0x800", "0x5a"}, &out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out, (Lines{"write 0x20800 0x800: 2048"}));
    EXPECT_EQ(r.ops, 1u);
    EXPECT_EQ(r.oplog, (Lines{"program 0x20800"}));
    const auto& img = r.images.at(0);
    for (size_t i = 0; i < img.size(); ++i)
        ASSERT_EQ(img[i], (i >= 0x20800 && i < 0x21000) ? 0x5a : 0xFF) << "at " << i;
}
