// olm_sim and olm_harness read the board's options with one parser: the same
// bounds and chip names in both, each with its own usage, messages and exit
// statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <testproc/process.h>

namespace {

const std::string chip_line = "  --nand-chip=C          toshiba (default), onfi or unknown\n";

struct ProgramCase {
    std::vector<std::string> argv;
    int status;
    std::string out, err; // what each must hold; empty: nothing asked
    bool usage = false; // the usage text on standard error
    bool wide = false; // a chip beyond a 32-bit program's address space
};

const ProgramCase cases[] = {
    {{OLM_SIM_PATH, "--help"}, 0, chip_line, ""},
    {{OLM_SIM_PATH, "--nand-blocks=65537"}, 71, "", "", true},
    {{OLM_SIM_PATH, "--nand-blocks=0"}, 71, "", "", true},
    {{OLM_SIM_PATH, "--nand-chip=other"}, 71, "", chip_line, true},
    {{OLM_SIM_PATH, "--ram-load=bad"}, 71, "", "olm_sim: not ADDR,FILE: bad\n", true},
    // The first faulty option decides, also over a later --help.
    {{OLM_SIM_PATH, "--ram-load=bad", "--help"}, 71, "", "olm_sim: not ADDR,FILE: bad\n", true},
    {{OLM_SIM_PATH, "--nand-create"}, 71, "", "", true},
    {{OLM_HARNESS_PATH, "--help"}, 1, "", chip_line, true},
    {{OLM_HARNESS_PATH, "--nand-blocks=65537", "window-check", "0", "0x20000"}, 1, "", "", true},
    {{OLM_HARNESS_PATH, "--nand-blocks=0", "window-check", "0", "0x20000"}, 1, "", "", true},
    {{OLM_HARNESS_PATH, "--nand-blocks=65536", "--nand-backend=direct", "window-check", "0",
      "0x20000"},
     0,
     "crc 0x",
     "",
     false,
     true},
    {{OLM_HARNESS_PATH, "--nand-chip=onfi", "--nand-blocks=96", "window-check", "0", "0x20000"},
     0,
     "crc 0x",
     ""},
    {{OLM_HARNESS_PATH, "--nand-chip=other", "window-check", "0", "0x20000"}, 1, "", "", true},
    {{OLM_HARNESS_PATH, "--nand-backend=dma", "window-check", "0", "0x20000"}, 1, "", "", true},
    {{OLM_HARNESS_PATH, "--nand-create", "window-check", "0", "0x20000"}, 1, "", "", true},
    {{OLM_HARNESS_PATH, "--ram-load=bad", "window-check", "0", "0x20000"},
     1,
     "",
     "olm_harness: not ADDR,FILE: bad\n"},
    {{OLM_HARNESS_PATH, "--nand-power-cut=0", "--nand-backend=direct", "flash-erase", "0",
      "0x20000"},
     67,
     "",
     "power cut"},
};

TEST(BoardOptionsProcess, BothProgramsTakeAndRefuseTheBoardsOptionsAlike) {
    for (const ProgramCase &c : cases) {
        if (c.wide && sizeof(void *) < 8)
            continue; // the largest chip (8 GiB) only where it can be mapped
        SCOPED_TRACE(testing::PrintToString(c.argv));
        const testproc::Ran ran = testproc::run(c.argv);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_NE(ran.out.find(c.out), std::string::npos) << ran.out;
        EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find("usage: ") != std::string::npos, c.usage) << ran.err;
    }
}

} // namespace
