// The simulated board: what lets the loader run as a host process. The
// loader reaches it only through register accesses (readl/writel), the
// memory accessors and the board functions; this header is for olm_sim's
// main and for the tests that script the board.
#ifndef OLM_BOARD_SIM_SIM_H
#define OLM_BOARD_SIM_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "board/cp15.h"

#include <string>
#include <vector>

namespace olm::sim {

// Exit statuses of olm_sim.
enum ExitStatus : int {
    EXIT_CONSOLE_CLOSED = 0, // the console's far end was closed
    EXIT_RESET = 64, // the loader reset the SoC
    EXIT_HALT = 65, // the loader halted for good
    EXIT_KERNEL = 66, // the loader entered a kernel
    EXIT_POWER_CUT = 67, // the NAND chip's scripted power cut came
    EXIT_BUS_FAULT = 70, // access to an address no model serves
    EXIT_USAGE = 71,
};

[[noreturn]] void exit_with(ExitStatus status, const char *why);

// Every model back to its state at power-on (tests, between cases), and
// each model's part of it.
void models_reset();
void regfile_reset();
void mdio_reset();
void leds_reset();
void monitor_reset();
void memory_reset();
void cpu_reset();

// 48 MHz global counter. On the virtual clock time moves when it is told
// to, and while the loader waits on the counter: a counter read that follows
// another with no other bus access between them is a busy wait, and moves
// the count on by 1 us.
constexpr uint64_t TICKS_PER_MS = 48000;
constexpr uint64_t TICKS_PER_US = 48;
void clock_use_host();
void clock_use_virtual(uint64_t start_ticks = 0);
void clock_set_auto_step(uint64_t ticks_per_read); // virtual clock only
void clock_advance_ticks(uint64_t ticks);
uint64_t clock_ticks();
uint64_t clock_us();
// Control channel of the virtual clock: "+N" advances N ms of counter time,
// at the next counter read; "?" answers
// "clock <ticks> rx <bytes taken by the driver> tx <bytes sent>" at the
// console's poll (clock_console_poll), once per poll pass, and what follows
// it waits for that answer. So two answers mean a whole poll pass ran in
// between, on the clock as advanced before the first.
void clock_set_control_fd(int fd);
int clock_control_fd();
// The console's poll, once per poll pass: answers one waiting "?".
void clock_console_poll();
// The bus tells the clock of every access but a counter read.
void clock_note_bus_access();

// Console: the UART model's far end.
void console_attach(int in_fd, int out_fd); // raw mode while in_fd is a terminal
void console_use_memory(); // tests: feed input, take output
// Tests and fuzz targets: the console in memory, the virtual clock from
// start_ticks, the serial driver set up on them.
void console_start_in_memory(uint64_t start_ticks = 0);
void console_feed(const std::string &bytes);
std::string console_take_output();
void console_inject_overrun();
uint64_t console_rx_taken();
uint64_t console_tx_count();
void console_flush();
void console_restore_terminal(); // async-signal-safe
// The console's idle wait (a brief poll() once input has stayed away for a
// while) also wakes for this descriptor (the Ethernet far end; -1: none),
// and any Ethernet traffic counts as activity.
void idle_wake_fd(int fd);
void idle_activity();

// LEDs, as the board's wiring shows them: an event whenever one changes.
struct LedEvent {
    uint32_t ms; // loader time (timer_ms)
    unsigned index;
    uint32_t state;
};
const std::vector<LedEvent> &led_events();
void led_events_clear();
void led_log_to(const char *path);
uint32_t led_state(unsigned index);
// The wiring of a board variant's LEDs, all dark (power-on: 236.0). The
// loader learns its variant from the environment, as on the device.
void leds_wire(uint32_t hw, uint32_t sub);
// Pin and PHY register changes the LED wiring looks at.
void leds_gpio_written(uint32_t gpio);
void leds_pwm_written();
void leds_phy_written(uint32_t phy, uint32_t device, uint32_t reg);

// The kernel hand-over (olm_sim --handover=DIR): when the folder is set, the
// entry writes there "regs" (entry, r0, r1, r2 as "name 0x%08x" lines), "dtb"
// (totalsize bytes at r2, when the loaded image's kernel takes a device
// tree), "args" (one argument a line) and each range of the last image load
// as "load-0xADDR.bin", then ends the process (66) as without it.
extern std::string handover_dir;
void handover_record(uint32_t entry, uint32_t dtb);

// Register writes and secure calls, as the trace shows them: into a file
// (olm_sim --trace-regs: "W <address> <value> <time_us>" and
// "S <service> <command> <data bytes> <time_us>", hexadecimal with 0x), and
// kept in memory while a test captures them.
struct RegWrite {
    uint32_t addr;
    uint32_t value;
    uint64_t time_us;
};
void trace_to(const char *path);
void trace_capture(bool on);
std::vector<RegWrite> trace_take();
void trace_write(uint32_t addr, uint32_t value);
void trace_secure_call(uint32_t service, uint32_t command, const uint8_t *data, size_t n);

// The recording register file: TLMM pins, the clock controller, the PWM and
// audio block, the PHY control word, the watchdog and the counter enable
// keep the last value written, and so do the switch's registers, the PSGMII
// block's and the interface select word; the SoC id word reads as set. A
// polled bit stays set for a number of reads after a write sets it, then
// clears. The PSGMII block's calibration status (bit 0 of +0xA0) reads as
// ready unless told otherwise.
uint32_t reg_value(uint32_t addr);
constexpr uint32_t POLLS_NEVER = UINT32_MAX;
void reg_poll_clears(uint32_t addr, uint32_t mask, uint32_t polls);
void soc_id_set(uint32_t value);
void psgmii_set_calibrated(bool ready);
bool regfile_read(uint32_t addr, uint32_t *value);
bool regfile_write(uint32_t addr, uint32_t value);

// MDIO controller and the PHY behind it: five ports and the PSGMII PHY at
// base..base+5, answering identifiers, clause-22 registers and MMD
// registers through registers 13 and 14; other addresses read 0xFFFF.
// Writes to the broadcast address 0x1F reach ports 0 to 4. Register 0x11
// (link state) reads 0xAC00 (link up, 1000 Mbit/s, full duplex) until set;
// the PSGMII PHY's calibration bit (MMD 1 register 0x28 bit 0) reads as
// ready unless told otherwise. The packet generator (MMD 7 0x8020 = 0xA000)
// leaves its counters (0x802D/0x802E received, 0x802F errors) passing or
// failing by the script: round r's mask fails port p alone with bit p and
// all together with bit p + 8; a round ends with the broadcast start, and
// rounds beyond the script pass.
void phy_set_calibrated(bool ready);
void phy_self_test_script(const std::vector<uint32_t> &round_failures);
uint32_t phy_self_test_rounds(); // broadcast starts so far
void mdio_busy_reads(uint32_t reads); // command register busy for that many reads after a command
void phy_set_base(uint32_t base);
void phy_set_id(uint32_t id);
void phy_set_reg(uint32_t phy, uint32_t reg, uint16_t value);
uint16_t phy_reg(uint32_t phy, uint32_t reg);
uint16_t phy_mmd(uint32_t phy, uint32_t device, uint32_t reg);
uint32_t phy_base();
bool mdio_read(uint32_t addr, uint32_t *value);
bool mdio_write(uint32_t addr, uint32_t value);

// Runs `hook` once, when the loader first asks the console for input: the
// moment its poll loop starts, with its start-up done (olm_sim's start-up
// script).
void console_at_first_poll(void (*hook)());
// A test program's own task, run whenever the poll loop polls the console.
void console_at_each_poll(void (*hook)());

// Processor: control registers by coordinates, a value for every register
// of the copro table, the one-instruction routine that cp15_read rewrites
// (executed as the instruction side last fetched it), and maintenance
// counted by kind.
uint32_t cp15_value(Cp15 reg);
void cp15_model_set(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2, uint32_t value);
uint32_t cp15_model_get(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2);
enum class CacheOp : unsigned {
    DCACHE_CLEAN_INVALIDATE_SETWAY,
    DCACHE_INVALIDATE_SETWAY,
    DCACHE_CLEAN_INVALIDATE_LINE,
    DCACHE_INVALIDATE_LINE,
    ICACHE_INVALIDATE_ALL,
    TLB_INVALIDATE_ALL,
    COUNT,
};
uint64_t cache_ops(CacheOp kind);
void cache_op_count(CacheOp kind); // the model of each kind counts it here
// Set/way operands of the cleans since the last call.
std::vector<uint32_t> cache_take_clean_setways();
bool cpu_interrupts_masked();
// A routine word that is no MRC of coprocessor 15 into r0 ends the run.
constexpr uint32_t MRC_ROUTINE_INITIAL = CP15_MRC_CLIDR;

// Secure monitor: reads the call slot at its physical address, records the
// call and answers as scripted (in turn; when the script is used up: 0,
// complete at once, no response data).
struct MonitorAnswer {
    int32_t result = 0; // the monitor's r0 once the interruptions are over
    uint32_t interruptions = 0; // answers of 1 before it
    // The complete flag is set once the loader has invalidated the response
    // header's line this many times (POLLS_NEVER: never).
    uint32_t complete_after = 0;
    std::vector<uint8_t> response;
    // The response data offset the header gives (the data itself always
    // follows the header).
    uint32_t data_offset = 12;
};
void monitor_script(std::vector<MonitorAnswer> answers);
struct SecureCall {
    uint32_t slot; // physical address
    uint32_t service;
    uint32_t command;
    std::vector<uint8_t> data;
    uint32_t issues; // SMC instructions the call took
    uint64_t time_us;
};
const std::vector<SecureCall> &secure_calls();
void monitor_line_invalidated(uintptr_t line);

// Memory the accessors reach: RAM (with injected faults), the read-only boot
// ROM at 0 and the register models. Anything else takes the data abort path
// as on the device: the report, then the reset. The accessors' load and
// store are reported at this code address.
constexpr uint32_t ACCESS_PC = 0x88010100u;
constexpr uint32_t ROM_SIZE = 0x10000;
void rom_load(uint32_t offset, const void *bytes, size_t n);
// Reads of the word at addr return the bits of `mask` as in `value`.
void ram_stick_bits(uint32_t addr, uint32_t mask, uint32_t value);
// The next read of the word at addr returns it XOR `flip`.
void ram_flaky_read(uint32_t addr, uint32_t flip);
void ram_faults_clear();

// The data cache as the DMA engines see it, line by line (64 bytes). A
// clean (flush_dcache_range) takes a line's content as memory's; the engine
// reads memory, so a line it reads must have been cleaned and not changed
// since. What the engine writes stays in memory until the CPU invalidates
// the line (v7_dcache_inval_range), which also drops what the CPU changed
// since the clean. The audit lists every rule broken: a line the engine
// read or wrote that was not cleaned or had changed since, a line cleaned
// between the engine's write and its invalidate, and (cache_audit) lines the
// engine wrote that are still not invalidated.
void cache_model_reset();
void cache_violations_fatal(bool fatal); // olm_sim: each violation ends the run (70)
std::vector<std::string> cache_audit(); // empty when clean
// The engines' side.
void dma_read(const void *host, void *out, size_t n);
void dma_write(void *host, const void *in, size_t n);
// The whole data cache cleaned and invalidated, or only invalidated.
void cache_model_whole_cache(bool clean);
// The lines invalidated since the last call (tests).
std::vector<uintptr_t> cache_take_invalidated();

// Bus addresses the engines resolve: the RAM arena, or windows onto other
// memory; null when [bus, bus + len) is not memory.
uint8_t *bus_resolve(uint32_t bus, size_t len);
// Keeps the window holding [bus, bus + len) for good (a FIFO the engine
// holds the address of); windows are otherwise renewed when they run out.
void bus_pin(uint32_t bus, size_t len);
// Whether a DMA engine is at work (windows may not be renewed then).
void bus_set_busy_check(bool (*busy)());

// Register models behind readl/writel.
uint32_t uart_read(uint32_t offset);
void uart_write(uint32_t offset, uint32_t value);
uint32_t clock_read(uint32_t addr);
// A register access no model serves: false.
bool bus_read(uint32_t addr, uint32_t *value);
bool bus_write(uint32_t addr, uint32_t value);

} // namespace olm::sim

#endif
