// The simulated board: what lets the loader run as a host process. The
// loader reaches it only through register accesses (readl/writel) and the
// board functions; this header is for olm_sim's main and for the tests that
// script the board.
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

// 48 MHz global counter.
constexpr uint64_t TICKS_PER_MS = 48000;
void clock_use_host();
void clock_use_virtual(uint64_t start_ticks = 0);
void clock_set_auto_step(uint64_t ticks_per_read); // virtual clock only
void clock_advance_ticks(uint64_t ticks);
uint64_t clock_ticks();
// Control channel of the virtual clock, read whenever the counter is read:
// "+N" advances N ms of counter time; "?" answers
// "clock <ticks> rx <bytes taken by the driver> tx <bytes sent>", at most
// one answer per counter read.
void clock_set_control_fd(int fd);
int clock_control_fd();

// Console: the UART model's far end.
void console_attach(int in_fd, int out_fd); // raw mode while in_fd is a terminal
void console_use_memory(); // tests: feed input, take output
void console_feed(const std::string &bytes);
std::string console_take_output();
void console_inject_overrun();
uint64_t console_rx_taken();
uint64_t console_tx_count();
void console_flush();
void console_restore_terminal(); // async-signal-safe

// LEDs.
struct LedEvent {
    uint32_t ms; // loader time (timer_ms)
    unsigned index;
    uint32_t state;
};
const std::vector<LedEvent> &led_events();
void led_events_clear();
void led_log_to(const char *path);

// The kernel hand-over (olm_sim --handover=DIR): when the folder is set, the
// entry writes there "regs" (entry, r0, r1, r2 as "name 0x%08x" lines), "dtb"
// (totalsize bytes at r2, when the loaded image's kernel takes a device
// tree), "args" (one argument a line) and each range of the last image load
// as "load-0xADDR.bin", then ends the process (66) as without it.
extern std::string handover_dir;
void handover_record(uint32_t entry, uint32_t dtb);

// Plain registers (watchdog, clock controller, pins): last value written.
uint32_t reg_value(uint32_t addr);

// Runs `hook` once, when the loader first asks the console for input: the
// moment its poll loop starts, with its start-up done (olm_sim's start-up
// script).
void console_at_first_poll(void (*hook)());

// Processor registers as the loader left them; cache and TLB maintenance.
uint32_t cp15_value(Cp15 reg);
uint64_t cache_setway_ops(); // invalidates
uint64_t cache_clean_setway_ops(); // cleans and invalidates
uint64_t icache_invalidations();
uint64_t tlb_invalidations();
bool cpu_interrupts_masked(); // IRQ and FIQ, since cpu_interrupts_mask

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

} // namespace olm::sim

#endif
