// olm_sim as a process on a chip file whose configuration areas the test
// wrote, with the first stage's record and the kernel's reboot text put into
// RAM by --ram-load: the start line and the "<no Config>" notice.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "olm_sim/process.h"
#include "store/tests/config_area.h"

namespace {

using olm::sim::NandChip;
using Sim = OlmSimProcess;

// Every case runs over each NAND back-end.
const std::vector<std::vector<std::string>> back_ends = {{"--nand-backend=driver"},
                                                         {"--nand-backend=direct"}};

struct StartCase {
    const char *name;
    std::vector<uint32_t> blocks_in; // copy bases holding a stored block
    int boot_info; // copy the first stage's record names; -1: no record
    const char *reboot_word; // nullptr: no reboot text
    const char *start_line;
    bool no_config;
};

const StartCase start_cases[] = {
    {"erased areas", {}, -1, nullptr, " (0) 3 0x0-0x46409\r\n", true},
    {"block in copy 0",
     {OLM_COPY0_BASE},
     -1,
     "Software-Reboot",
     " (2) 3 0xBEEF-0x47634\r\n",
     false},
    {"block in copy 1, named",
     {OLM_COPY1_BASE},
     1,
     "fIRMWARE-uPDATE",
     " (4) 3 0xBEEF-0x47634\r\n",
     false},
    {"block in copy 1, copy 0 named: taken from copy 1",
     {OLM_COPY1_BASE},
     0,
     "Software-Watchdog",
     " (5) 3 0xBEEF-0x47634\r\n",
     false},
    {"reboot text with one pair", {OLM_COPY0_BASE}, 0, nullptr, " (0) 3 0xBEEF-0x47634\r\n", false},
};

class ConfigProcess : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/olm_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }

    std::string file(const std::string &name, const void *data, size_t n) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(static_cast<const char *>(data), n);
        return path;
    }

    std::string dir;
};

TEST_P(ConfigProcess, StartLineShowsRebootStatusAndTheBlockInUse) {
    for (const StartCase &c : start_cases) {
        SCOPED_TRACE(c.name);
        const std::string chip_path = dir + "/nand.bin";
        {
            std::string error;
            auto chip = NandChip::open_file(chip_path, true, 96, &error);
            ASSERT_NE(chip, nullptr) << error;
            config_area::Area a;
            config_area::Block b;
            b.flags = 0x1234;
            b.word = 0xBEEF;
            a.block(0, b);
            for (uint32_t base : c.blocks_in)
                config_area::program(*chip, a, base);
        }
        std::vector<std::string> args = GetParam();
        args.push_back("--nand=" + chip_path);
        if (c.boot_info >= 0) {
            BootInfoRecord r = config_area::boot_info(uint32_t(c.boot_info));
            args.push_back("--ram-load=0x86FFFC00," + file("info", &r, sizeof r));
        }
        std::string text = c.reboot_word ? config_area::reboot_text(c.reboot_word)
                                         : std::string(REBOOT_STATUS_PREFIX "Software-Reboot");
        args.push_back("--ram-load=0x86FFFE00," + file("reboot", text.c_str(), text.size() + 1));
        Sim sim(Sim::virtual_clock(args));
        // A reboot status with a stored block tries the kernel first, after
        // 2 s of LEDs; there is none, so the start goes on. The clock moves
        // in steps until the prompt is there, well before the autoload.
        for (int i = 0; i < 8 && sim.output().find("Olm_Vek >") == std::string::npos; i++) {
            sim.advance(500);
            sim.settle();
        }
        ASSERT_TRUE(sim.wait_for("Olm_Vek >")) << sim.output() << sim.errors();
        EXPECT_NE(sim.output().find(c.start_line), std::string::npos) << sim.output();
        EXPECT_EQ(sim.output().find("<no Config>") != std::string::npos, c.no_config)
            << sim.output();
        EXPECT_EQ(sim.stop(), 0);
    }
}

TEST_P(ConfigProcess, RamLoadOutsideRamOrOfAMissingFileIsAUsageError) {
    const std::string some = file("some", "abc", 3);
    for (const std::string &arg : {"--ram-load=0x7FFFFFFF," + some, "--ram-load=0x8FFFFFFE," + some,
                                   "--ram-load=0x86FFFC00," + dir + "/none",
                                   std::string("--ram-load=0x86FFFC00"), "--ram-load=zz," + some}) {
        SCOPED_TRACE(arg);
        std::vector<std::string> args = GetParam();
        args.push_back(arg);
        Sim sim(Sim::virtual_clock(args));
        EXPECT_EQ(sim.exit_status(), 71);
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ConfigProcess, ::testing::ValuesIn(back_ends),
                         [](const auto &info) {
                             std::string n;
                             for (const std::string &a : info.param)
                                 for (char ch : a)
                                     if (std::isalnum(static_cast<unsigned char>(ch)))
                                         n += ch;
                             return n;
                         });

} // namespace
