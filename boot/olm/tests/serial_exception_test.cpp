// The polled UART driver against the register-level model, and the
// exception reports.
#include <cstring>
#include <string>

#include "core/rt.h"
#include "sim_fixture.h"

namespace {

using namespace olm;

// Polls as the loop does, a few passes past the last character.
std::string receive_all() {
    std::string got;
    // Stops only after eight empty polls in a row; each character received resets the count, so a
    // gap of up to seven empty polls between bytes does not end the read.
    for (int idle = 0; idle < 8;) {
        if (serial_tstc()) {
            got += static_cast<char>(serial_getc());
            idle = 0;
        } else {
            idle++;
        }
    }
    return got;
}

// What the line carries for a text printed by the loader.
std::string wire(const std::string &text) {
    std::string out;
    // Puts a carriage return before every line feed and leaves every other character as it is,
    // lone carriage returns included: "a\nb" becomes "a\r\nb".
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Adds nothing to SimLoader, whose SetUp resets the simulated board and runs serial_init before
// each test here.
class Serial : public SimLoader {};

TEST_F(Serial, LineFeedIsPrecededByCarriageReturn) {
    serial_puts("x\n");
    // Only line feeds gain a carriage return: the \r before b and the trailing \r pass through
    // unchanged, giving "\rb\r" after "a\r\n".
    serial_puts("a\n\rb\r");
    EXPECT_EQ(sim::console_take_output(), "x\r\na\r\n\rb\r");
}

// These values are read back from the register model after the fixture's start-up sequence, not
// from the UART itself.
TEST_F(Serial, SetUpProgramsClockAndPins) {
    EXPECT_EQ(sim::reg_value(GCC_UART_BRANCH_CLOCK), 1u);
    EXPECT_EQ(sim::reg_value(TLMM_GPIO_CFG(16)), 0x4u);
    EXPECT_EQ(sim::reg_value(TLMM_GPIO_CFG(17)), 0x204u);
    EXPECT_EQ(sim::reg_value(APPS_WATCHDOG_ENABLE), 0u);
    EXPECT_EQ(sim::reg_value(GCNT_ENABLE), 1u);
}

TEST_F(Serial, ReceivesEveryByteOfShortAndLongInput) {
    EXPECT_FALSE(serial_tstc());
    sim::console_feed("hi");
    EXPECT_EQ(receive_all(), "hi");
    std::string text;
    // 1500 characters cycling through 90 values starting at '!', so the test shows that a long
    // feed arrives complete and in order.
    for (int i = 0; i < 1500; i++)
        text += static_cast<char>('!' + i % 90);
    sim::console_feed(text);
    EXPECT_EQ(receive_all(), text);
    EXPECT_FALSE(serial_tstc());
}

TEST_F(Serial, ZeroWordGivesNoCharacterAndReceptionGoesOn) {
    // Four zero bytes come before AB: they must yield no character while the bytes after them
    // still arrive, and a feed of zeros alone must yield nothing without stopping later reception.
    sim::console_feed(std::string("\0\0\0\0AB", 6));
    EXPECT_EQ(receive_all(), "AB");
    sim::console_feed("C");
    EXPECT_EQ(receive_all(), "C");
    sim::console_feed(std::string("\0\0\0\0", 4));
    EXPECT_EQ(receive_all(), "");
    sim::console_feed("D");
    EXPECT_EQ(receive_all(), "D");
}

TEST_F(Serial, OverrunLosesTheTransferAndResetsThePort) {
    sim::console_feed("abc");
    // After the injected overrun nothing is pending and the three bytes fed before it are gone;
    // the later feed of d shows that the port receives again.
    sim::console_inject_overrun();
    EXPECT_FALSE(serial_tstc());
    EXPECT_EQ(receive_all(), "");
    sim::console_feed("d");
    EXPECT_EQ(receive_all(), "d");
}

class Exceptions : public SimLoader {
protected:
    // The frame lies on the abort stack in RAM; the dump reads on past it.
    static constexpr uint32_t FRAME_AT = 0x882410A0;
    // A reference into simulated RAM at FRAME_AT, reached through phys_to_virt; the handlers under
    // test are given its address.
    ExceptionFrame &frame = *static_cast<ExceptionFrame *>(phys_to_virt(FRAME_AT));

    void SetUp() override {
        SimLoader::SetUp();
        // dump_registers waits 4.8 s: let every counter read move time on.
        sim::clock_set_auto_step(48000);
        // Clears the frame and the 64 bytes after it, so the stack words dumped past the frame
        // read as zeros.
        std::memset(&frame, 0, sizeof frame + 64);
        frame.cpsr = 0x600001D7; // Z, C, I, F set; abort mode
        // r[0] to r[12] become 0x1000 to 0x100C, so the dump shows A1 as 00001000, V8 (r[11]) as
        // 0000100B and IP (r[12]) as 0000100C.
        for (uint32_t i = 0; i < 13; i++)
            frame.r[i] = 0x1000 + i;
        frame.sp = 0x882500A0;
        frame.lr = 0x88010ABC;
        frame.pc = 0x88012348;
    }
    // Stops auto-stepping, so once the test ends the virtual clock no longer advances on each
    // counter read.
    void TearDown() override { sim::clock_set_auto_step(0); }
};

TEST_F(Exceptions, DataAbortPrintsLineRegistersAndStack) {
    uint32_t start = timer_now_ms();
    Data_Abort_Handler(0xE5901000, 0x88012340, 0x805, &frame);
    std::string out = sim::console_take_output();
    EXPECT_NE(
        out.find(wire("\n\rData_Abort_Handler: instr.:E5901000 at 88012340 (MMU_Status: 805)\n")),
        std::string::npos);
    EXPECT_NE(out.find(wire("\r\n Registers:\r\nCPSR: nZCvIFtAbort")), std::string::npos) << out;
    EXPECT_NE(out.find(wire("\r\n  A1: 00001000 \r\n  A2: 00001001 ")), std::string::npos);
    EXPECT_NE(
        out.find(wire("\r\n  V8: 0000100B \r\n  IP: 0000100C \r\n  SP: 882500A0 \r\n  LR: 88010ABC "
                      "\r\n  PC: 88012348 ")),
        std::string::npos);
    // The stack dump starts at the frame's own address, so its first word is the frame's cpsr,
    // 0x600001D7.
    size_t stack = out.find(wire("\r\n User Stack (0x882410A0):\r\n0x882410A0: 0x600001D7 "));
    ASSERT_NE(stack, std::string::npos) << out;
    size_t lines = 0;
    for (size_t p = out.find(wire("\r\n0x"), stack); p != std::string::npos;
         p = out.find(wire("\r\n0x"), p + 1))
        lines++;
    // Counts each "\r\n0x" from the stack heading onward; the heading itself starts with a space
    // and is not counted.
    EXPECT_EQ(lines, 33u);
    EXPECT_NE(out.find(": 0x600001D7 "), std::string::npos) << "the first stack word is the frame";
    // All LEDs on, then the wait before the stub resets.
    ASSERT_EQ(sim::led_events().size(), 6u);
    for (const auto &e : sim::led_events())
        EXPECT_EQ(e.state, 1u);
    // Even with 48000 ticks added on each counter read, the wait must show at least 4700 ms on
    // timer_now_ms.
    EXPECT_GE(timer_now_ms() - start, 4700u);
}

TEST_F(Exceptions, ModeNamesAndFlagLetters) {
    // Upper-case letters mean set flags: 0xF00000FF sets N, Z, C, V, I, F and T and selects
    // System, while mode 0x15 has no name and prints "unknown".
    struct Case {
        uint32_t cpsr;
        const char *want;
    } cases[] = {
        {0x00000010, "CPSR: nzcviftUser"},    {0xF00000FF, "CPSR: NZCVIFTSystem"},
        {0x00000013, "CPSR: nzcviftSVC"},     {0x0000001B, "CPSR: nzcviftUndef"},
        {0x00000011, "CPSR: nzcviftFIQ"},     {0x00000012, "CPSR: nzcviftIRQ"},
        {0x00000015, "CPSR: nzcviftunknown"},
    };
    for (const auto &c : cases) {
        frame.cpsr = c.cpsr;
        // Called directly, so only the register part is printed; the console is drained on each
        // pass so that one case's text cannot satisfy the next.
        dump_registers(&frame);
        std::string out = sim::console_take_output();
        EXPECT_NE(out.find(c.want), std::string::npos) << c.want;
    }
}

TEST_F(Exceptions, PrefetchAbortAndUndefinedInstructionLines) {
    Prefetch_Abort_Handler(0xFFFFFFFF, 0x90000000, 0x5, &frame);
    EXPECT_NE(sim::console_take_output().find(wire(
                  "\n\rPrefetch_Abort_Handler: instr.:FFFFFFFF at 90000000 (MMU_Status: 5)\n")),
              std::string::npos);
    Undef_Handler(0x1000, 0x12AB, &frame);
    std::string out = sim::console_take_output();
    EXPECT_NE(out.find(wire("\n\rUndef_Handler: Param: 1000  SWI Nr. 12AB StackPointer ")),
              std::string::npos)
        << out;
}

} // namespace
