// In-process loader on the simulated board: memory console, virtual clock,
// fresh buffers and timers.
#ifndef OLM_TESTS_SIM_FIXTURE_H
#define OLM_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/mmio.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"
#include "start/start.h"
#include "drivers/serial.h"
#include "store/env.h"
#include "store/vrex.h"
#include "tests/sim_reset.h"

// The register writes of `action`, the console's aside.
template <typename F>
std::vector<olm::sim::RegWrite> register_writes(F action) {
    olm::sim::trace_capture(true);
    action();
    std::vector<olm::sim::RegWrite> out;
    for (const auto &w : olm::sim::trace_take())
        if (w.addr < olm::UART_BASE || w.addr >= olm::UART_BASE + 0x100)
            out.push_back(w);
    olm::sim::trace_capture(false);
    return out;
}

// A case's name as a test name: letters and digits, the rest '_'.
template <typename Info>
std::string case_name(const Info &info) {
    std::string n;
    for (const char *p = info.param.name; *p; p++)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// The environment on a chip in memory, opened as start-up opens it, for as
// long as the object lives; the board variant is set through it, as the
// loader reads it.
class SimEnvironment {
public:
    SimEnvironment() : chip_(olm::sim::NandChip::in_memory(16)) {
        olm::sim::nand_attach(chip_.get());
        olm::loader_state.rows[3] = {2 * olm::sim::NandChip::BLOCK_SIZE,
                                     8 * olm::sim::NandChip::BLOCK_SIZE};
        olm::EnvInit();
        olm::sim::console_take_output();
    }
    ~SimEnvironment() {
        olm::loader_state.rows[3] = {};
        std::memset(olm::env_name_table, 0, sizeof olm::env_name_table);
        olm::vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
    }
    SimEnvironment(const SimEnvironment &) = delete;
    SimEnvironment &operator=(const SimEnvironment &) = delete;

    // The board hw.sub: its LEDs wired so, and "HWRevision" and
    // "HWSubRevision" set to its numbers.
    void variant(uint32_t hw, uint32_t sub) {
        olm::sim::leds_wire(hw, sub);
        char text[16];
        std::snprintf(text, sizeof text, "%u", hw);
        EXPECT_EQ(olm::sys_setenv("HWRevision", text), 0);
        std::snprintf(text, sizeof text, "%u", sub);
        EXPECT_EQ(olm::sys_setenv("HWSubRevision", text), 0);
    }

private:
    std::unique_ptr<olm::sim::NandChip> chip_;
};

class SimLoader : public ::testing::Test {
protected:
    void SetUp() override { sim_board_reset(); }

    // Advances the virtual counter until the loader's millisecond clock has
    // moved on (by one, or a few where its sum of shifted counter words
    // steps together), then runs the timer task as a poll pass would.
    void step_ms() {
        uint32_t before = olm::timer_now_ms();
        while (olm::timer_now_ms() == before)
            olm::sim::clock_advance_ticks(1024);
        olm::timer_task();
    }

    void run_ms(uint32_t ms) {
        uint32_t start = olm::timer_now_ms();
        while (olm::timer_now_ms() - start < ms)
            step_ms();
    }

    // Jumps the clock so that the loader's milliseconds read close to target.
    void jump_to_ms(uint32_t target) {
        uint32_t now = olm::timer_now_ms();
        uint64_t delta = static_cast<uint32_t>(target - now);
        olm::sim::clock_advance_ticks(delta * (1ull << 21) / 43);
        while (static_cast<int32_t>(olm::timer_now_ms() - target) < 0)
            olm::sim::clock_advance_ticks(1024);
    }
};

#endif
