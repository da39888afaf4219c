// Secure monitor calls against the simulated monitor, the SoC reset, and the
// memory accessors' abort path.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/mmio.h"
#include "board/smc.h"
#include "core/errno.h"
#include "sim_fixture.h"

namespace {

using namespace olm;

// Reads four bytes as a little-endian 32-bit value; the top byte is widened first so that shifting
// it by 24 cannot overflow a signed int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

class Smc : public SimLoader {
protected:
    // Issues a service 2, command 0x23 call whose length command bytes count up from 0xA0; callers
    // choose only the size and the response buffer.
    int call(uint32_t length, void *response = nullptr, uint32_t response_length = 0) {
        std::vector<uint8_t> data(length);
        for (uint32_t i = 0; i < length; i++)
            data[i] = uint8_t(0xA0 + i);
        return secure_monitor_call(2, 0x23, data.data(), length, response, response_length);
    }
};

TEST_F(Smc, EightCommandBytesFitAndTheSlotHoldsHeaderAndData) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(secure_monitor_call(SMC_SERVICE_BOOT, 9, data, 8, nullptr, 0), 0);
    ASSERT_EQ(sim::secure_calls().size(), 1u);
    const sim::SecureCall &c = sim::secure_calls()[0];
    EXPECT_EQ(c.service, 1u);
    EXPECT_EQ(c.command, 9u);
    EXPECT_EQ(c.data, std::vector<uint8_t>(data, data + 8));
    EXPECT_EQ(c.issues, 1u);
    // The slot must be one of SMC_SLOT_COUNT slots of SMC_SLOT_SIZE bytes starting at
    // SMC_SLOTS_PHYS, and must begin on a slot boundary.
    EXPECT_GE(c.slot, SMC_SLOTS_PHYS);
    EXPECT_LT(c.slot, SMC_SLOTS_PHYS + SMC_SLOT_COUNT * SMC_SLOT_SIZE);
    EXPECT_EQ((c.slot - SMC_SLOTS_PHYS) % SMC_SLOT_SIZE, 0u);
    const auto *slot = static_cast<const uint8_t *>(phys_to_virt(c.slot));
    EXPECT_EQ(le32(slot), 36u) << "28 bytes of headers and the command";
    // Word 4 (16) matches the offset where the command data start, and word 8 (24) the offset
    // where they end; word 12 packs service and command as 1 << 10 | 9.
    EXPECT_EQ(le32(slot + 4), 16u);
    EXPECT_EQ(le32(slot + 8), 24u);
    EXPECT_EQ(le32(slot + 12), 1u << 10 | 9);
    EXPECT_EQ(std::memcmp(slot + 16, data, 8), 0);
    EXPECT_EQ(le32(slot + 24 + 8), 1u) << "complete";
    EXPECT_EQ(sim::console_take_output(), "");
}

TEST_F(Smc, SizesAboveTheLimitOrOverflowingAreRefused) {
    // The header takes 28 bytes, so a 21-byte command makes 49 bytes, the largest accepted. Both
    // 22 bytes and 4 bytes plus an 18-byte response go over and print the message, while lengths
    // that make the sum wrap are refused silently.
    struct Case {
        uint32_t command, response;
        int result;
        bool message;
    } cases[] = {
        {21, 0, 0, false}, // 49 bytes, the largest
        {22, 0, -ENOMEM, true},
        {30, 0, -ENOMEM, true},
        {4, 18, -ENOMEM, true},
        {0xFFFFFFF0, 0, -ENOMEM, false}, // 28 + length wraps
        {4, 0xFFFFFFFF, -ENOMEM, false}, // and with the response
    };
    for (const Case &c : cases) {
        size_t calls = sim::secure_calls().size();
        // Huge lengths come with empty buffers, so these cases depend on the size being refused
        // before any data is copied.
        std::vector<uint8_t> data(c.command < 64 ? c.command : 0);
        std::vector<uint8_t> response(c.response < 64 ? c.response : 0);
        EXPECT_EQ(secure_monitor_call(1, 1, data.data(), c.command, response.data(), c.response),
                  c.result)
            << c.command << "+" << c.response;
        EXPECT_EQ(sim::console_take_output(),
                  c.message ? "Alloc len exceeded, please increase ALLOC_MAX_SIZE\r\n" : "")
            << c.command << "+" << c.response;
        // A successful call adds exactly one recorded monitor call; a refused one adds none.
        EXPECT_EQ(sim::secure_calls().size() - calls, c.result == 0 ? 1u : 0u);
    }
}

TEST_F(Smc, MonitorErrorsMapToErrnoValues) {
    struct Case {
        int32_t monitor;
        int result;
    } cases[] = {{-1, -EIO},   {-2, -EINVAL}, {-3, -EINVAL},    {-4, -EOPNOTSUPP}, {-5, -ENOMEM},
                 {-6, -EBUSY}, {-7, -EINVAL}, {-1000, -EINVAL}, {2, -EINVAL}, // no success either
                 {0, 0}};
    for (const Case &c : cases) {
        sim::monitor_script({{c.monitor, 0, 0, {}}});
        EXPECT_EQ(call(4), c.result) << c.monitor;
    }
}

TEST_F(Smc, InterruptedCallsAreIssuedAgainUntilAnswered) {
    // The second script field is how many times the monitor reports an interruption: 3
    // interruptions and the answer make 4 issues, and 2 and the -6 answer make 3. Each call is
    // still recorded once.
    sim::monitor_script({{0, 3, 0, {}}, {-6, 2, 0, {}}});
    EXPECT_EQ(call(4), 0);
    EXPECT_EQ(sim::secure_calls().back().issues, 4u);
    EXPECT_EQ(call(4), -EBUSY);
    EXPECT_EQ(sim::secure_calls().back().issues, 3u);
    EXPECT_EQ(sim::secure_calls().size(), 2u);
}

TEST_F(Smc, SlotsAreUsedInTurn) {
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(call(4), 0);
    const auto &c = sim::secure_calls();
    // Each call's slot index is the previous index plus one, modulo SMC_SLOT_COUNT, so the slots
    // are reused in a ring.
    for (size_t i = 1; i < c.size(); i++) {
        uint32_t prev = (c[i - 1].slot - SMC_SLOTS_PHYS) / SMC_SLOT_SIZE;
        EXPECT_EQ(c[i].slot, SMC_SLOTS_PHYS + (prev + 1) % SMC_SLOT_COUNT * SMC_SLOT_SIZE) << i;
    }
}

TEST_F(Smc, ResponseIsReadOnceTheMonitorMarksItComplete) {
    uint64_t invalidates = sim::cache_ops(sim::CacheOp::DCACHE_INVALIDATE_LINE);
    uint64_t cleans = sim::cache_ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY);
    // The third field delays completion by that many polls; the monitor writes nine bytes, but
    // only the eight asked for are copied out.
    sim::monitor_script({{0, 0, 3, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}}});
    uint8_t response[8] = {};
    EXPECT_EQ(call(5, response, sizeof response), 0);
    const uint8_t want[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(response, want, 8), 0);
    // Three rounds on the header's lines, then the data's.
    auto lines = [](uint32_t at, uint32_t n) { return uint64_t((at + n - 1) / 64 - at / 64 + 1); };
    // The response header begins right after the 5 command bytes at slot offset 16; it is 12 bytes
    // long, and the 8 data bytes follow it.
    const uint32_t header = sim::secure_calls().back().slot + 16 + 5;
    EXPECT_EQ(sim::cache_ops(sim::CacheOp::DCACHE_INVALIDATE_LINE) - invalidates,
              3 * lines(header, 12) + lines(header + 12, 8));
    EXPECT_EQ(sim::cache_ops(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_SETWAY) - cleans, 2u * 4 * 128)
        << "the slot goes out of the cache before the call";
    // A response shorter than asked: what the monitor wrote, zeros behind.
    sim::monitor_script({{0, 0, 0, {0xEE}}});
    // Filled with 0x5A first, so that the zeros behind the single byte written can be told apart
    // from leftover contents.
    std::memset(response, 0x5A, sizeof response);
    EXPECT_EQ(call(5, response, sizeof response), 0);
    EXPECT_EQ(response[0], 0xEE);
    EXPECT_EQ(response[1], 0);
}

// A response header whose data would lie outside the slot is not followed.
TEST_F(Smc, ResponseOutsideTheSlotIsAnError) {
    uint8_t response[8];
    sim::monitor_script(
        {{0, 0, 0, {1, 2, 3}, 16}, {0, 0, 0, {1, 2, 3}, 0xFFFFFFF8}, {0, 0, 0, {1, 2, 3}, 12}});
    EXPECT_EQ(call(4, response, 8), -EIO) << "past the end";
    EXPECT_EQ(call(4, response, 8), -EIO) << "offset wraps";
    // Of the three scripted data offsets, only 12 is followed; the third byte reading 3 shows the
    // data were copied from there.
    EXPECT_EQ(call(4, response, 8), 0);
    EXPECT_EQ(response[2], 3);
}

// The monitor's time is its own: a call that never completes keeps the
// loader in it, and only a watchdog ends the wait.
TEST_F(Smc, CallThatNeverCompletesIsNeverGivenUp) {
    sim::monitor_script({{0, 0, sim::POLLS_NEVER, {}}});
    // The child sets a 200 ms alarm, so being killed by SIGALRM shows that call never returned to
    // reach exit(0), for an endless completion wait and for endless interruptions alike.
    EXPECT_EXIT(
        {
            ualarm(200000, 0);
            call(4);
            exit(0);
        },
        ::testing::KilledBySignal(SIGALRM), "");
    sim::monitor_script({{0, sim::POLLS_NEVER, 0, {}}});
    EXPECT_EXIT(
        {
            ualarm(200000, 0);
            call(4);
            exit(0);
        },
        ::testing::KilledBySignal(SIGALRM), "");
}

std::string file_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(Smc, SocResetTellsTheMonitorThenDropsThePowerHold) {
    char path[] = "/tmp/olm_reset_trace_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // soc_reset does not return: the child writes its trace to the file and exits with EXIT_RESET,
    // and the parent reads the trace afterwards.
    EXPECT_EXIT(
        {
            sim::trace_to(path);
            soc_reset();
        },
        ::testing::ExitedWithCode(sim::EXIT_RESET), "olm_sim: reset");
    std::string trace = file_text(path);
    unlink(path);
    std::istringstream lines(trace);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line.substr(0, line.rfind(' ')));
    EXPECT_EQ(got, (std::vector<std::string>{"S 0x1 0x9 0x0100000000000000",
                                             "S 0x1 0x10 0x00000000", "W 0x004ab000 0x00000000"}))
        << trace;
}

class Accessors : public SimLoader {
protected:
    // The console on standard error, where the death test looks.
    static void console_on_stderr() {
        // Gives the console a fresh pipe as input and descriptor 2 as output, so the death test's
        // pattern sees console text; if pipe fails, the console stays in memory.
        int in[2];
        if (pipe(in) == 0)
            sim::console_attach(in[0], 2);
    }
};

TEST_F(Accessors, RamRomAndRegistersAreReadAndWritten) {
    const uint8_t rom[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    sim::rom_load(0, rom, sizeof rom);
    // ROM bytes assembled little-endian from offset 3 give 0x16151413, and mem_read32(4) gives
    // 0x17161514, so the accessors and the model agree on byte order.
    EXPECT_EQ(mem_read8(3) | mem_read8(4) << 8 | mem_read8(5) << 16 | uint32_t(mem_read8(6)) << 24,
              0x16151413u);
    EXPECT_EQ(mem_read32(4), 0x17161514u);
    EXPECT_EQ(mem_read16(2), 0x1312u);
    sim::soc_id_set(0x12345678);
    EXPECT_EQ(mem_read32(SOC_ID_WORD), 0x12345678u);
    // Byte 1 of 0x12345678 is 0x56 in little-endian order.
    EXPECT_EQ(mem_read8(SOC_ID_WORD + 1), 0x56u);
    mem_write32(0x88300000, 0xCAFEF00D);
    mem_write16(0x88300004, 0xBEEF);
    mem_write8(0x88300006, 0x42);
    EXPECT_EQ(mem_read32(0x88300000), 0xCAFEF00Du);
    // The 16-bit and 8-bit writes fill bytes 4 to 6 and leave byte 7 at zero, giving 0x0042BEEF.
    EXPECT_EQ(mem_read32(0x88300004), 0x0042BEEFu);
    mem_write32(TLMM_GPIO_CFG(20), 0x3C0);
    EXPECT_EQ(sim::reg_value(TLMM_GPIO_CFG(20)), 0x3C0u);
}

TEST_F(Accessors, WordAtTheEndOfRamAbortsReportsAndResets) {
    // The address where the abort frame is expected; the dump's heading prints it as the stack
    // address.
    const uint32_t frame = OLM_STACK_TOP - 0x4000 + 0x1000 - sizeof(ExceptionFrame);
    char want[256];
    // The header's address must be ACCESS_PC, the PC line ACCESS_PC + 8, and A1 the faulting
    // address 0x90000000.
    snprintf(want, sizeof want,
             "Data_Abort_Handler: instr\\.:E5900000 at %X \\(MMU_Status: 5\\).*"
             "Registers:.*CPSR: nzcvIFtSVC.*A1: 90000000 .*PC: %X .*"
             "User Stack \\(0x%X\\):.*olm_sim: reset",
             sim::ACCESS_PC, sim::ACCESS_PC + 8, frame);
    EXPECT_EXIT(
        {
            console_on_stderr();
            mem_read32(0x90000000);
        },
        ::testing::ExitedWithCode(sim::EXIT_RESET), want);
}

TEST_F(Accessors, EveryUnservedAccessTakesTheAbortPath) {
    struct Case {
        const char *name;
        void (*access)();
        const char *line;
    } cases[] = {
        {"unmapped gap", [] { mem_read32(0x01A00000); }, "instr\\.:E5900000 .*MMU_Status: 5\\)"},
        {"no model in a device window", [] { mem_read16(0x00100000); },
         "instr\\.:E1D000B0 .*MMU_Status: 8\\)"},
        {"boot ROM written", [] { mem_write8(0x10, 1); }, "instr\\.:E5C01000 .*MMU_Status: 808\\)"},
        {"misaligned word", [] { mem_write32(0x88300002, 1); },
         "instr\\.:E5801000 .*MMU_Status: 801\\)"},
    };
    // Each case runs in its own child and must end in EXIT_RESET; the instruction word and the MMU
    // status printed differ with the kind of access.
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                console_on_stderr();
                c.access();
            },
            ::testing::ExitedWithCode(sim::EXIT_RESET),
            std::string("Data_Abort_Handler: ") + c.line + ".*olm_sim: reset")
            << c.name;
    }
    // A driver's register access that no model serves is the simulation's
    // own fault.
    EXPECT_EXIT(readl(0x00100000), ::testing::ExitedWithCode(sim::EXIT_BUS_FAULT),
                "bus fault: read 0x00100000");
}

} // namespace
