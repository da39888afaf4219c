// olm_sim as a process on a chip file: the environment it opens, what it
// keeps there, and the autoload that "autoload" arms.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/sim/nand_chip.h"
#include "board/sim/nand_controller.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "drivers/nand_mtd.h"
#include "olm_sim/process.h"
#include "plain_kernel.h"
#include "store/config.h"
#include "store/env.h"
#include "store/vrex.h"

namespace {

using namespace olm;
using olm::sim::NandChip;
using Sim = OlmSimProcess;

constexpr uint32_t SIM_BLOCKS = 96; // the default rows reach 0xB00000
// The kernel in slot A of the built-in rows that the autoload starts.
constexpr uint32_t SLOT_A = 0xB00000;
constexpr uint32_t KERNEL_ENTRY = 0x80208000;
const char *const STARTED = "kernel entered at 0x80208000";

class SimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/olm_sim_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chip_path = dir + "/nand.bin";
        olm::sim::console_start_in_memory();
    }

    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }

    // Opens the chip file in this process as olm_sim would, to prepare or
    // inspect its environment.
    // `driver`: through the NAND driver on the controller models, as
    // olm_sim's default, instead of the direct back-end.
    template <typename F>
    void with_environment(bool create, F f, bool driver = false) {
        std::string error;
        auto chip = NandChip::open_file(chip_path, create, SIM_BLOCKS, &error);
        ASSERT_NE(chip, nullptr) << error;
        if (driver) {
            ASSERT_EQ(olm::sim::nand_attach_driver(chip.get(), olm::sim::nand_profile_toshiba()),
                      0);
        } else {
            olm::sim::nand_attach(chip.get());
        }
        std::memcpy(loader_state.rows, config_default_rows, sizeof config_default_rows);
        EnvInit();
        f();
        vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
        olm::sim::console_take_output();
    }

    // A chip with a kernel in slot A and "autoload" set as given (null:
    // unset).
    void prepare(const char *autoload) {
        with_environment(true, [&] {
            if (autoload) {
                ASSERT_EQ(sys_setenv("autoload", autoload), 0);
            }
            std::vector<uint8_t> page =
                plain_kernel::image(KERNEL_ENTRY, {1, 2, 3, 4}, KERNEL_ENTRY);
            page.resize(NandChip::PAGE_SIZE, 0xFF);
            ASSERT_EQ(nand_write(SLOT_A, page.data(), uint32_t(page.size())), int(page.size()));
        });
    }

    // The autoload started the kernel: olm_sim ended with the kernel's status.
    static bool kernel_started(Sim &sim) {
        return sim.exit_status() == 66 && sim.errors().find(STARTED) != std::string::npos;
    }

    std::vector<std::string> on_chip(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), "--nand=" + chip_path);
        return Sim::virtual_clock(std::move(extra));
    }

    // Waits until olm_sim's poll loop runs: a blank typed at the prompt
    // (which neither cancels nor starts anything) is taken only there, after
    // the autoload was or was not armed.
    static bool booted(Sim &sim) {
        if (!sim.wait_for("\r\nOlm_Vek >"))
            return false;
        sim.type(" ");
        for (int i = 0; i < 1000 && sim.rx_taken() < 1; i++) {
        }
        return sim.rx_taken() >= 1;
    }

    std::string dir, chip_path;
};

TEST_F(SimProcess, AutoloadYesJaUnsetOrEmptyFiresAfterTenSecondsOfTheVirtualClock) {
    // Unset and empty become the built-in default "yes".
    const char *const values[] = {"yes", "ja", "y", "jawohl", "", nullptr};
    for (const char *value : values) {
        SCOPED_TRACE(value ? value : "unset");
        prepare(value);
        Sim sim(on_chip());
        ASSERT_TRUE(booted(sim)) << sim.output();
        sim.advance(9000);
        sim.settle();
        sim.advance(2000);
        EXPECT_TRUE(kernel_started(sim)) << sim.output() << sim.errors();
    }
}

TEST_F(SimProcess, AutoloadOtherwiseDoesNotArm) {
    const char *const values[] = {"Yes", "no", "JA"};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        prepare(value);
        Sim sim(on_chip());
        ASSERT_TRUE(booted(sim)) << sim.output();
        sim.advance(30000);
        sim.settle();
        EXPECT_EQ(sim.stop(), 0) << sim.errors();
    }
}

TEST_F(SimProcess, FirstCarriageReturnOrLineFeedCancelsTheAutoloadOtherKeysDoNot) {
    struct {
        const char *keys;
        bool fires;
    } cases[] = {{"\r", false}, {"\n", false}, {"x", true}, {"ab\r", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.keys)));
        prepare("yes");
        Sim sim(on_chip());
        ASSERT_TRUE(booted(sim)) << sim.output();
        sim.type(c.keys);
        // Taken, and a whole poll pass after it, so the console has seen every key
        // before the clock moves on.
        sim.wait_rx(1 + std::strlen(c.keys));
        ASSERT_GE(sim.rx_taken(), 1 + std::strlen(c.keys));
        sim.advance(11000);
        if (c.fires) {
            EXPECT_TRUE(kernel_started(sim)) << sim.output() << sim.errors();
        } else {
            sim.settle();
            EXPECT_EQ(sim.stop(), 0) << sim.errors();
        }
    }
}

TEST_F(SimProcess, CreatedChipGetsTheNameTableAndKeepsTheVariablesOfEachStart) {
    {
        Sim first(on_chip({"--nand-create", "--nand-blocks=96"}));
        ASSERT_TRUE(first.wait_for("\r\nOlm_Vek >")) << first.output();
        EXPECT_NE(first.output().find("<write new VREX3-Nametable>"), std::string::npos);
        EXPECT_EQ(first.stop(), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(chip_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(SIM_BLOCKS) * 64 * 2112);

    with_environment(false, [&] {
        EXPECT_STREQ(sys_getenv("bootloaderVersion"), "1.11581");
        const char *ffa = sys_getenv("firstfreeaddress");
        ASSERT_NE(ffa, nullptr);
        EXPECT_EQ(strtoul(ffa, nullptr, 16), 0x882540E8ul);
        EXPECT_STREQ(sys_getenv("memsize"), "0x10000000");
        EXPECT_STREQ(sys_getenv("mtd1"), "0xB00000,0xF00000");
        ASSERT_EQ(sys_setenv("prompt", "Werkbank"), 0);
    });
    Sim second(on_chip());
    EXPECT_TRUE(second.wait_for("\r\nWerkbank >")) << second.output();
    EXPECT_EQ(second.output().find("<write new VREX3-Nametable>"), std::string::npos);
    EXPECT_EQ(second.stop(), 0);
}

TEST_F(SimProcess, PowerCutEndsTheProcessAndTheNextStartFinishesTheStore) {
    {
        Sim cut(on_chip({"--nand-create", "--nand-blocks=96", "--nand-power-cut=40"}));
        EXPECT_EQ(cut.exit_status(), 67);
    }
    {
        Sim next(on_chip());
        EXPECT_TRUE(next.wait_for("\r\nOlm_Vek >")) << next.output();
        EXPECT_EQ(next.stop(), 0);
    }
    with_environment(false, [&] {
        EXPECT_STREQ(sys_getenv("bootloaderVersion"), "1.11581");
        EXPECT_EQ(count_free_blocks(&vrex_context) >= 60, true);
    });
}

TEST_F(SimProcess, EachChipIsAnnouncedByTheNandBannerBeforeTheProcessorLine) {
    const struct {
        std::vector<std::string> args;
        const char *banner;
    } cases[] = {
        {{}, "\r\n[NAND:] 128MB TOSHIBA 2048 Pagesize 128k Blocksize 1024 Blocks HW"},
        {{"--nand-chip=toshiba", "--nand-backend=direct"},
         "\r\n[NAND:] 128MB TOSHIBA 2048 Pagesize 128k Blocksize 1024 Blocks HW"},
        {{"--nand-chip=onfi"},
         "\r\n[NAND:] 128MB MACRONIX 2048 Pagesize 128k Blocksize 1024 Blocks HW"},
        {{"--nand-chip=unknown"}, "\r\n[NAND:] 0MB \r\nManufacturer ID 0xEC Device ID 0xF1\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Sim sim(Sim::virtual_clock(c.args));
        EXPECT_TRUE(sim.wait_for(std::string(c.banner) + "\r\n[SYSTEM:] CortexA9 \r\n"))
            << sim.output();
        EXPECT_EQ(sim.stop(), 0) << sim.errors();
    }
    Sim wrong(Sim::virtual_clock({"--nand-chip=other"}));
    EXPECT_EQ(wrong.exit_status(), 71);
    Sim wrong_backend(Sim::virtual_clock({"--nand-backend=dma"}));
    EXPECT_EQ(wrong_backend.exit_status(), 71);
}

TEST_F(SimProcess, StoreWrittenThroughOneBackEndIsReadThroughTheOther) {
    // olm_sim's driver formats the store and keeps its variables; the
    // direct back-end finds them and adds one.
    {
        Sim first(on_chip({"--nand-create", "--nand-blocks=96", "--nand-backend=driver"}));
        ASSERT_TRUE(first.wait_for("\r\nOlm_Vek >")) << first.output();
        EXPECT_EQ(first.stop(), 0) << first.errors();
    }
    with_environment(false, [&] {
        EXPECT_STREQ(sys_getenv("bootloaderVersion"), "1.11581");
        ASSERT_EQ(sys_setenv("prompt", "Direct_Wrote"), 0);
    });
    {
        Sim second(on_chip({"--nand-backend=driver"}));
        EXPECT_TRUE(second.wait_for("\r\nDirect_Wrote >")) << second.output();
        EXPECT_EQ(second.stop(), 0) << second.errors();
    }
    // And the other way round.
    with_environment(
        false,
        [&] {
            ASSERT_EQ(sys_setenv("prompt", "Driver_Wrote"), 0);
            EXPECT_EQ(olm::sim::cache_audit(), std::vector<std::string>{});
        },
        true);
    Sim third(on_chip({"--nand-backend=direct"}));
    EXPECT_TRUE(third.wait_for("\r\nDriver_Wrote >")) << third.output();
    EXPECT_EQ(third.stop(), 0) << third.errors();
}

TEST_F(SimProcess, MissingOrMalformedChipFileIsAUsageError) {
    Sim missing(Sim::virtual_clock({"--nand=" + dir + "/none"}));
    EXPECT_EQ(missing.exit_status(), 71);
    Sim nofile(Sim::virtual_clock({"--nand-create"}));
    EXPECT_EQ(nofile.exit_status(), 71);
}

} // namespace
