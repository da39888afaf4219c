// Register-level model of the BAM DMA engine in front of the NAND
// controller: three pipes wired as the controller's (0 system to BAM, its
// program data; 1 BAM to system, its read data; 2 command elements), each
// with a descriptor FIFO in memory. Committing descriptors (the event
// register) runs the engine at once, as far as it can go: a command
// element that executes while the controller is still busy with the last
// codeword's data waits, and so does a read descriptor without data yet.
// All memory goes through the cache model.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/sim/nand_models.h"
#include "board/sim/sim.h"
#include "drivers/bam.h"
#include "drivers/qpic_regs.h"

namespace olm::sim {
namespace {

// Pipe numbers as the controller uses them; they index b.pipe.
constexpr unsigned WRITE_PIPE = 0, READ_PIPE = 1, CMD_PIPE = 2, PIPES = 3;
// The controller's base cut to the address bits a command element carries; run_commands checks
// each element's register against it.
constexpr uint32_t CE_BASE = QPIC_NAND_BASE & CE_REG_MASK;

// consumer is the engine's byte offset in the FIFO and event the software's; descriptors between
// them are owed. busy, desc, host and done hold the one under way.
struct Pipe {
    uint32_t ctrl = 0, irq_en = 0, irq_stts = 0;
    uint32_t fifo_addr = 0, fifo_bytes = 0;
    uint32_t event = 0, consumer = 0; // byte offsets into the FIFO
    bool in_reset = false;
    bool busy = false; // a descriptor is under way
    BamDesc desc{};
    uint8_t *host = nullptr;
    uint32_t done = 0; // its bytes, or command elements, done
    bool inject_error = false;
};

// moved records any progress in a pass so run_engine goes round again; idle_polls counts status
// reads since the last write and watchdog bounds them.
struct Bam {
    bool present = false;
    uint32_t ctrl = 0, threshold = 0, cnfg = 0, irq_msk = 0;
    Pipe pipe[PIPES];
    uint64_t idle_polls = 0;
    uint64_t watchdog = 1000000;
    bool moved = false;
    std::vector<const void *> read_targets;
    std::vector<uint8_t> scratch; // data on their way through the engine
} b;

NandEngineCounters counters;

// A pipe counts as active while a descriptor is under way or committed ones are unread;
// engine_busy is handed to the bus as its busy check.
bool active(const Pipe &p) { return p.busy || p.consumer != p.event; }

bool engine_busy() {
    for (const Pipe &p : b.pipe)
        if (active(p))
            return true;
    return false;
}

void check_descriptor(unsigned n, const BamDesc &d) {
    const bool cmd = d.flags & BAM_DESC_CMD;
    if (n == CMD_PIPE && !cmd)
        model_refuse("bam: data descriptor on the command pipe");
    if (n != CMD_PIPE && cmd)
        model_refuse("bam: command descriptor on data pipe %u", n);
    if (cmd && (d.flags & BAM_DESC_EOT))
        model_refuse("bam: end of transfer on a command descriptor");
    if ((d.flags & BAM_DESC_LOCK) && (d.flags & BAM_DESC_UNLOCK))
        model_refuse("bam: lock and unlock on one descriptor");
    if (d.size == 0)
        model_refuse("bam: descriptor of no bytes on pipe %u", n);
    if (cmd && d.size % sizeof(BamCe))
        model_refuse("bam: command descriptor of %u bytes, not whole elements", d.size);
}

// Runs the command elements of the descriptor; false when one must wait.
bool run_commands(Pipe &p) {
    // done says how many elements already ran, so when an element must wait the next run resumes
    // at that element without repeating earlier ones.
    const uint32_t n = p.desc.size / uint32_t(sizeof(BamCe));
    while (p.done < n) {
        BamCe ce;
        dma_read(p.host + p.done * sizeof ce, &ce, sizeof ce);
        const uint32_t type = ce.reg_cmd >> CE_TYPE_SHIFT;
        const uint32_t addr = ce.reg_cmd & CE_REG_MASK;
        // Any element outside the controller's register region stops the model through
        // model_refuse.
        if (addr < CE_BASE || addr - CE_BASE >= QPIC_NAND_REGION)
            model_refuse("bam: command element for address 0x%06x, no controller register", addr);
        if (ce.mask != 0xFFFFFFFF)
            model_refuse("bam: command element with mask 0x%x", ce.mask);
        const uint32_t offset = addr - CE_BASE;
        if (type == CE_WRITE) {
            if (!qpic_command_write(offset, ce.data))
                return false;
        } else if (type == CE_READ) {
            // A register read element stores the value in bus memory at the address in ce.data.
            const uint32_t value = qpic_command_read(offset);
            uint8_t *to = bus_resolve(ce.data, sizeof value);
            if (!to)
                model_refuse("bam: register read into bus address 0x%08x, no memory", ce.data);
            dma_write(to, &value, sizeof value);
        } else {
            model_refuse("bam: command element of type %u", type);
        }
        counters.command_elements++;
        p.done++;
        b.moved = true;
    }
    return true;
}

// Moves what it can of the descriptor; true when it is done.
bool run_descriptor(unsigned n, Pipe &p) {
    // The command pipe may stop part way; the read pipe moves only what the controller has ready,
    // e.g. 512 of a 2048-byte descriptor, and ends only when all bytes arrived; the write pipe
    // hands all its bytes over at once and always ends.
    if (n == CMD_PIPE)
        return run_commands(p);
    if (n == READ_PIPE) {
        const size_t want = p.desc.size - p.done;
        const size_t have = qpic_out_available();
        const size_t k = want < have ? want : have;
        if (k) {
            b.scratch.resize(k);
            qpic_out_take(b.scratch.data(), k);
            dma_write(p.host + p.done, b.scratch.data(), k);
            p.done += uint32_t(k);
            b.moved = true;
        }
        return p.done == p.desc.size;
    }
    b.scratch.resize(p.desc.size);
    dma_read(p.host, b.scratch.data(), b.scratch.size());
    qpic_in_put(b.scratch.data(), b.scratch.size());
    return true;
}

void complete(Pipe &p) {
    p.busy = false;
    // The consumer offset moves one descriptor on and wraps at the FIFO's end.
    p.consumer = (p.consumer + uint32_t(sizeof(BamDesc))) % p.fifo_bytes;
    if (p.desc.flags & BAM_DESC_INT)
        p.irq_stts |= BAM_IRQ_DESC_PROCESSED;
    if (p.desc.flags & BAM_DESC_EOT)
        p.irq_stts |= BAM_IRQ_EOT;
    if (p.inject_error) {
        p.irq_stts |= BAM_IRQ_ERROR;
        p.inject_error = false;
    }
    // Caught up with the event offset: the pipe has run out of committed descriptors.
    if (p.consumer == p.event)
        p.irq_stts |= BAM_IRQ_OUT_OF_DESC;
    counters.descriptors++;
    b.moved = true;
}

// Runs the pipe's descriptors until it has none or must wait.
void step(unsigned n) {
    Pipe &p = b.pipe[n];
    // Nothing moves until both the engine and the pipe are enabled and the pipe is out of reset.
    if (!(b.ctrl & BAM_CTRL_ENABLE) || !(p.ctrl & BAM_P_CTRL_ENABLE) || p.in_reset)
        return;
    for (;;) {
        if (!p.busy) {
            if (p.consumer == p.event)
                return;
            uint8_t *slot = bus_resolve(p.fifo_addr + p.consumer, sizeof(BamDesc));
            if (!slot)
                model_refuse("bam: pipe %u FIFO at bus address 0x%08x, no memory", n,
                             p.fifo_addr + p.consumer);
            dma_read(slot, &p.desc, sizeof p.desc);
            check_descriptor(n, p.desc);
            p.host = bus_resolve(p.desc.addr, p.desc.size);
            if (!p.host)
                model_refuse("bam: pipe %u descriptor for bus address 0x%08x (%u bytes), no memory",
                             n, p.desc.addr, p.desc.size);
            // Read destinations are recorded, at most 4096 of them, for bam_take_read_targets.
            if (n == READ_PIPE && b.read_targets.size() < 4096)
                b.read_targets.push_back(p.host);
            p.busy = true;
            p.done = 0;
        }
        if (!run_descriptor(n, p))
            return;
        complete(p);
    }
}

// Pipes run in the order command, read, write; a step on one pipe can let another go on, so passes
// repeat until one moves nothing.
void run_engine() {
    do {
        b.moved = false;
        for (unsigned n : {CMD_PIPE, READ_PIPE, WRITE_PIPE})
            step(n);
    } while (b.moved);
}

// 0 is not a power of two.
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

void pipe_ready(unsigned n) {
    const Pipe &p = b.pipe[n];
    if (!p.fifo_addr || !p.fifo_bytes)
        model_refuse("bam: pipe %u enabled without its FIFO", n);
    const bool reads = (p.ctrl >> BAM_P_CTRL_DIRECTION_SHIFT) & 1;
    // The direction bit must be set on the read pipe and clear on the others.
    if (reads != (n == READ_PIPE))
        model_refuse("bam: pipe %u set to the wrong direction", n);
    bus_pin(p.fifo_addr, p.fifo_bytes);
}

// Which pipe register an offset names, or false.
bool pipe_register(uint32_t offset, unsigned *n, uint32_t *which) {
    // Registers of pipe n sit 0x1000 * n above pipe 0's; which is the offset taken back to pipe 0,
    // so the switches compare against the BAM_P_*(0) offsets.
    if (offset < BAM_P_CTRL(0) || offset >= BAM_P_CTRL(PIPES))
        return false;
    *n = (offset - BAM_P_CTRL(0)) / 0x1000;
    *which = offset - 0x1000 * *n;
    return true;
}

void poll() {
    // Status reads with no register write between them are counted; past the watchdog limit the
    // run exits with a bus fault and each pipe's consumer/event offsets.
    if (++b.idle_polls > b.watchdog) {
        char why[160];
        ::snprintf(why, sizeof why,
                   "bam: a wait polled %llu times while nothing could move "
                   "(pipes at %u/%u %u/%u %u/%u)",
                   static_cast<unsigned long long>(b.idle_polls), b.pipe[0].consumer,
                   b.pipe[0].event, b.pipe[1].consumer, b.pipe[1].event, b.pipe[2].consumer,
                   b.pipe[2].event);
        exit_with(EXIT_BUS_FAULT, why);
    }
}

void check_present(uint32_t offset) {
    if (!b.present)
        model_refuse("bam: access to 0x%x with no NAND controller on the board", offset);
}

} // namespace

NandEngineCounters &engine_counters() { return counters; }

void bam_model_reset(bool present) {
    // The watchdog limit set by bam_watchdog survives a reset; everything else starts over.
    const uint64_t watchdog = b.watchdog;
    b = Bam{};
    b.present = present;
    b.watchdog = watchdog;
    bus_set_busy_check(engine_busy);
}

uint32_t bam_read(uint32_t offset) {
    check_present(offset);
    unsigned n;
    uint32_t which;
    if (offset == BAM_CTRL)
        return b.ctrl;
    if (offset == BAM_DESC_CNT_TRSHLD)
        return b.threshold;
    if (offset == BAM_CNFG_BITS)
        return b.cnfg;
    if (offset == BAM_IRQ_SRCS_MSK_EE(0))
        return b.irq_msk;
    if (offset == BAM_IRQ_SRCS_EE(0)) {
        poll();
        uint32_t sources = 0;
        // Bit k is set when pipe k has a status bit that is both enabled and unmasked in
        // b.irq_msk.
        for (unsigned k = 0; k < PIPES; k++)
            if ((b.pipe[k].irq_stts & b.pipe[k].irq_en) && (b.irq_msk & 1u << k))
                sources |= 1u << k;
        return sources;
    }
    if (pipe_register(offset, &n, &which)) {
        const Pipe &p = b.pipe[n];
        switch (which) {
        case BAM_P_CTRL(0): return p.ctrl;
        case BAM_P_IRQ_STTS(0): poll(); return p.irq_stts;
        case BAM_P_IRQ_EN(0): return p.irq_en;
        case BAM_P_SW_OFSTS(0): return p.consumer;
        case BAM_P_EVNT_REG(0): return p.event;
        case BAM_P_DESC_FIFO_ADDR(0): return p.fifo_addr;
        case BAM_P_FIFO_SIZES(0): return p.fifo_bytes;
        default: break;
        }
    }
    model_refuse("bam: read of unknown register 0x%x", offset);
}

void bam_write(uint32_t offset, uint32_t value) {
    check_present(offset);
    // Any register write counts as progress and restarts the watchdog count.
    b.idle_polls = 0;
    unsigned n;
    uint32_t which;
    if (offset == BAM_CTRL) {
        b.ctrl = value;
        return;
    }
    if (offset == BAM_DESC_CNT_TRSHLD) {
        b.threshold = value;
        return;
    }
    if (offset == BAM_CNFG_BITS) {
        b.cnfg = value;
        return;
    }
    if (offset == BAM_IRQ_SRCS_MSK_EE(0)) {
        b.irq_msk = value;
        return;
    }
    if (!pipe_register(offset, &n, &which))
        model_refuse("bam: write of unknown register 0x%x", offset);
    Pipe &p = b.pipe[n];
    switch (which) {
    case BAM_P_CTRL(0):
        p.ctrl = value;
        if (value & BAM_P_CTRL_ENABLE)
            pipe_ready(n);
        return;
    case BAM_P_RST(0):
        // Writing 1 clears the whole pipe but keeps a pending injected error and holds the pipe in
        // reset; step skips it and commits are refused until 0 is written.
        if (value & 1) {
            const bool inject = p.inject_error;
            p = Pipe{};
            p.inject_error = inject;
            p.in_reset = true;
        } else {
            p.in_reset = false;
        }
        return;
    case BAM_P_IRQ_CLR(0):
        // counters.waits grows only when a pending descriptor-processed status is cleared.
        if (value & p.irq_stts & BAM_IRQ_DESC_PROCESSED)
            counters.waits++;
        p.irq_stts &= ~value;
        return;
    case BAM_P_IRQ_EN(0): p.irq_en = value; return;
    case BAM_P_DESC_FIFO_ADDR(0):
        if (value & 7)
            model_refuse("bam: pipe %u FIFO at 0x%08x, not 8-byte aligned", n, value);
        p.fifo_addr = value;
        return;
    case BAM_P_FIFO_SIZES(0):
        // The FIFO must hold whole descriptors, their count a power of two and below
        // BAM_FIFO_LIMIT: 16 descriptors pass, 24 do not.
        if (value % sizeof(BamDesc) || !power_of_two(value / uint32_t(sizeof(BamDesc))) ||
            value / sizeof(BamDesc) >= BAM_FIFO_LIMIT)
            model_refuse("bam: pipe %u FIFO of %u bytes", n, value);
        p.fifo_bytes = value;
        return;
    case BAM_P_EVNT_REG(0): {
        if (!(p.ctrl & BAM_P_CTRL_ENABLE) || p.in_reset)
            model_refuse("bam: descriptors committed on pipe %u, which is not enabled", n);
        if (value % sizeof(BamDesc) || value >= p.fifo_bytes)
            model_refuse("bam: pipe %u event offset %u outside its FIFO of %u bytes", n, value,
                         p.fifo_bytes);
        // The engine still owes the descriptors between its offset and the
        // old event offset; the new ones must not pass them.
        const uint32_t owed = (p.event + p.fifo_bytes - p.consumer) % p.fifo_bytes;
        const uint32_t added = (value + p.fifo_bytes - p.event) % p.fifo_bytes;
        if (owed + added >= p.fifo_bytes)
            model_refuse("bam: pipe %u committed past its own unfinished descriptors", n);
        p.event = value;
        // Committed descriptors run at once, before the write returns.
        run_engine();
        return;
    }
    default: model_refuse("bam: write of unknown register 0x%x", offset);
    }
}

void nand_controller_attach(NandChip *chip, const NandChipProfile &profile) {
    qpic_model_attach(chip, profile);
    // The BAM answers only when a chip is attached; the cache model and counters start over too.
    bam_model_reset(chip != nullptr);
    cache_model_reset();
    counters = NandEngineCounters{};
}

const NandEngineCounters &nand_engine_counters() { return counters; }

void nand_engine_counters_reset() { counters = NandEngineCounters{}; }

void bam_inject_error(unsigned pipe) { b.pipe[pipe].inject_error = true; }

void bam_watchdog(uint64_t polls) { b.watchdog = polls; }

std::vector<const void *> bam_take_read_targets() {
    std::vector<const void *> out;
    // Swapping empties the list, so each call gives what was recorded since the previous one.
    out.swap(b.read_targets);
    return out;
}

} // namespace olm::sim
