// The board variant as olm_sim's loader finds it: "HWRevision" and
// "HWSubRevision" set in the environment of a chip file (as a setenv before a
// restart leaves them), listed in a stored configuration block, or in the
// factory block --board writes; the register trace shows that variant's PHY
// reset pins, LED set-up and Ethernet start, and printenv the same variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "image/tests/dt_tools.h"
#include "olm_sim/process.h"
#include "store/config.h"
#include "store/env.h"
#include "store/tests/config_area.h"
#include "store/vrex.h"

namespace {

using olm::sim::NandChip;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Register writes as the trace prints them.
std::string w(uint32_t addr, uint32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x 0x%08x", addr, value);
    return text;
}
std::string cfg(uint32_t gpio, uint32_t value) { return w(0x01000000 + gpio * 0x1000, value); }

// What tells the variants apart in the trace.
const std::string RESET_235 = cfg(54, 0x3C0); // the PHY held in reset by GPIO 18, 9, 54
const std::string RESET_236 = cfg(11, 0x3C0); // GPIO 11 low before GPIO 47's pulse
const std::string RESET_47 = cfg(47, 0x3C0); // GPIO 47's pulse (236 and 246)
const std::string RESET_244 = cfg(19, 0x3C0); // GPIO 19's pulse
const std::string RESET_OTHER = cfg(59, 0x3C0); // GPIO 59's pulse, MDIO on 52 and 53
const std::string LED_235 = w(0x01807000, 0xFFFFFFFF); // the audio clock of the PWM LED
const std::string LED_236 = cfg(39, 0x3C0); // table T4
const std::string LED_244 = cfg(49, 0x3C0); // table T5
const std::string LED_246 = cfg(30, 0x3C0); // table T6
const std::string LED_PHY = w(0x00090048, 0x8074); // the PHY's LED registers (T0)
const std::string ETH_235 = cfg(36, 0x49C6); // the RGMII data pins
const std::string ETH_PSGMII = w(0x0009878C, 0x2803);
const std::string ETH_PORT5 = w(0x0C00069C, 0x40400); // all PSGMII rows but 246's
const std::string ETH_244 = cfg(22, 0x1C6); // the SGMII pins
const std::string ETH_SWITCH = w(0x01812008, 1); // the switch's reset of the PSGMII starts

const std::vector<std::string> ALL = {RESET_235, RESET_236,  RESET_47,  RESET_244, RESET_OTHER,
                                      LED_235,   LED_236,    LED_244,   LED_246,   LED_PHY,
                                      ETH_235,   ETH_PSGMII, ETH_PORT5, ETH_244,   ETH_SWITCH};

struct Case {
    const char *name;
    Vars env; // set in the chip file's environment
    Vars block; // a stored block's list (none: no block)
    std::vector<std::string> args;
    std::string printed; // printenv's HWRevision
    std::set<std::string> seen; // of ALL, exactly these are in the trace
};

const Case cases[] = {
    {"235 from the environment",
     {{"HWRevision", "235"}},
     {},
     {},
     "235",
     {RESET_235, LED_235, ETH_235}},
    {"236 when unset: the built-in block's",
     {},
     {},
     {},
     "236",
     {RESET_236, RESET_47, LED_236, ETH_PSGMII, ETH_PORT5, ETH_SWITCH}},
    {"244 from a stored block",
     {},
     {{"HWRevision", "244.1"}},
     {},
     "244.1",
     {RESET_244, LED_244, ETH_244}},
    {"246 from the environment",
     {{"HWRevision", "246"}, {"HWSubRevision", "2"}},
     {},
     {},
     "246",
     {RESET_47, LED_246, ETH_PSGMII, ETH_SWITCH}},
    {"an unknown variant from the environment",
     {{"HWRevision", "300"}},
     {},
     {},
     "300",
     {RESET_OTHER, LED_PHY}},
    {"the environment over a stored block",
     {{"HWRevision", "235"}},
     {{"HWRevision", "244"}},
     {},
     "235",
     {RESET_235, LED_235, ETH_235}},
    {"244 from --board's factory block",
     {},
     {},
     {"--board=244.0"},
     "244",
     {RESET_244, LED_244, ETH_244}},
    {"the environment over --board",
     {{"HWRevision", "246"}},
     {},
     {"--board=244"},
     "246",
     {RESET_47, LED_246, ETH_PSGMII, ETH_SWITCH}},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class BoardVariantProcess : public ::testing::TestWithParam<Case> {
protected:
    std::string make_chip(const Case &c) {
        const std::string path = dir.file("nand.bin");
        std::string error;
        auto chip = NandChip::open_file(path, true, 96, &error);
        EXPECT_NE(chip, nullptr) << error;
        if (!chip)
            return path;
        if (!c.block.empty()) {
            config_area::Area a;
            config_area::Block b;
            b.list = a.list(0x480, c.block);
            a.block(0, b);
            config_area::program(*chip, a, OLM_COPY0_BASE);
        }
        if (!c.env.empty()) {
            olm::sim::console_start_in_memory();
            olm::sim::nand_attach(chip.get());
            std::memcpy(olm::loader_state.rows, olm::config_default_rows,
                        sizeof olm::config_default_rows);
            olm::EnvInit();
            for (const auto &[name, value] : c.env)
                EXPECT_EQ(olm::sys_setenv(name.c_str(), value.c_str()), 0) << name;
            olm::vrex_attach_device(nullptr);
            olm::sim::nand_attach(nullptr);
        }
        return path;
    }

    dt_tools::ScratchDir dir;
};

TEST_P(BoardVariantProcess, TraceShowsTheVariantsResetLedsAndEthernetStart) {
    const Case &c = GetParam();
    const std::string trace = dir.file("trace");
    std::vector<std::string> args = {"--nand=" + make_chip(c), "--trace-regs=" + trace};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OlmSimProcess sim(OlmSimProcess::virtual_clock(args));
    ASSERT_TRUE(sim.wait_for("Olm_Vek >")) << sim.output() << sim.errors();
    sim.type("printenv\r");
    ASSERT_TRUE(sim.wait_for("mtd5")) << sim.output();
    sim.settle();
    std::smatch m;
    const std::string out = sim.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\nHWRevision +([^\r\n]*)\r"))) << out;
    EXPECT_EQ(m[1].str(), c.printed);
    EXPECT_EQ(sim.stop(), 0);

    std::ifstream f(trace);
    std::stringstream text;
    text << f.rdbuf();
    // Writes in order, without their times.
    std::vector<std::string> writes;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("W ", 0) == 0)
            writes.push_back(line.substr(2, 21));
    ASSERT_FALSE(writes.empty());
    std::set<std::string> seen;
    for (const std::string &s : ALL)
        if (std::find(writes.begin(), writes.end(), s) != writes.end())
            seen.insert(s);
    EXPECT_EQ(seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(Variants, BoardVariantProcess, ::testing::ValuesIn(cases),
                         [](const auto &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; p++)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

} // namespace
