// The BAM DMA engine: pipes, descriptors, commits and waits.
#include "drivers/bam.h"

#include "board/board.h"
#include "board/cp15.h"
#include "board/mmio.h"
#include "core/rt.h"

namespace olm {
namespace {

uint32_t reg(const BamInstance *bam, uint32_t offset) { return readl(bam->base + offset); }

void set_reg(const BamInstance *bam, uint32_t offset, uint32_t value) {
    writel(bam->base + offset, value);
}

// Writes the data cache lines covering the range back to memory, so the engine reads what the CPU
// wrote.
void clean(const void *p, size_t len) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    flush_dcache_range(a, a + len);
}

// Zero is excluded: 8 passes, and 12 fails because 12 & 11 is 8.
bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

// Sets the descriptor-count threshold and the configuration bits, then sets the enable bit while
// keeping the control register's other bits.
void bam_init(BamInstance *bam) {
    set_reg(bam, BAM_DESC_CNT_TRSHLD, bam->threshold);
    set_reg(bam, BAM_CNFG_BITS, BAM_CNFG_BITS_VALUE);
    set_reg(bam, BAM_CTRL, reg(bam, BAM_CTRL) | BAM_CTRL_ENABLE);
}

// Pulses the pipe's reset, enables its interrupts and programs direction, system mode and lock
// group, all before the FIFO is checked. On a refusal the pipe stays marked uninitialized, so
// bam_queue_desc refuses it.
int bam_pipe_init(BamInstance *bam, unsigned index) {
    BamPipe &p = bam->pipe[index];
    const uint32_t n = p.pipe_num;
    p.initialized = false;
    set_reg(bam, BAM_P_RST(n), 1);
    set_reg(bam, BAM_P_RST(n), 0);
    set_reg(bam, BAM_P_IRQ_EN(n), BAM_IRQ_ENABLED);
    // Adds this pipe's bit to the execution environment's source mask and keeps the bits of the
    // other pipes.
    set_reg(bam, BAM_IRQ_SRCS_MSK_EE(bam->ee), reg(bam, BAM_IRQ_SRCS_MSK_EE(bam->ee)) | 1u << n);
    set_reg(bam, BAM_P_CTRL(n),
            p.trans_type << BAM_P_CTRL_DIRECTION_SHIFT | BAM_P_CTRL_SYSTEM_MODE |
                p.lock_grp << BAM_P_CTRL_LOCK_GROUP_SHIFT);
    if (p.fifo_size >= BAM_FIFO_LIMIT) {
        printf("bam: Size exceeds max size for a descriptor(0x7FFF)\n");
        return 1;
    }
    // The head must be aligned to 8 bytes, the size of a descriptor, and the count must be a power
    // of two, which bam_commit's wrap mask relies on.
    if (!p.fifo_head || (reinterpret_cast<uintptr_t>(p.fifo_head) & 7) ||
        !power_of_two(p.fifo_size))
        return 1;
    // The engine takes the FIFO size in bytes, so 16 descriptors give 128.
    const uint32_t bytes = p.fifo_size * uint32_t(sizeof(BamDesc));
    set_reg(bam, BAM_P_FIFO_SIZES(n), bytes);
    set_reg(bam, BAM_P_DESC_FIFO_ADDR(n), bus_address(p.fifo_head, bytes));
    set_reg(bam, BAM_P_CTRL(n), reg(bam, BAM_P_CTRL(n)) | BAM_P_CTRL_ENABLE);
    p.current = p.fifo_head;
    p.initialized = true;
    return 0;
}

int bam_queue_desc(BamInstance *bam, unsigned index, const void *buf, uint32_t len, uint8_t flags) {
    BamPipe &p = bam->pipe[index];
    if (!buf || len == 0) {
        printf("bam: Wrong params for BAM transfer \n");
        return 1;
    }
    if (!p.initialized) {
        printf("bam: Please allocate the FIFO for the BAM pipe %d\n", p.pipe_num);
        return 1;
    }
    if ((flags & BAM_DESC_LOCK) && (flags & BAM_DESC_UNLOCK)) {
        printf("bam: Can't lock and unlock in the same desc\n");
        return 1;
    }
    if ((flags & BAM_DESC_CMD) && (flags & BAM_DESC_EOT)) {
        printf("bam: EOT flag set on the CMD desc\n");
        return 1;
    }
    if (len > bam->max_desc_len) {
        printf("bam: len of the desc exceeds max length %d > %d\n", len, bam->max_desc_len);
        return 1;
    }
    // Only memory is written here; the engine sees the descriptor once bam_commit moves the event
    // register.
    BamDesc *d = p.current;
    d->addr = bus_address(buf, len);
    d->size = uint16_t(len);
    d->reserved = 0;
    d->flags = flags;
    // The data and the descriptor are both cleaned, since the engine reads memory, not the cache.
    clean(buf, len);
    clean(d, sizeof *d);
    // Wraps to the head after the last slot: with 8 descriptors, slot 7 is followed by slot 0.
    p.current = d + 1 == p.fifo_head + p.fifo_size ? p.fifo_head : d + 1;
    return 0;
}

int bam_queue_transfer(BamInstance *bam, unsigned index, const void *buf, uint32_t len,
                       uint8_t flags) {
    BamPipe &p = bam->pipe[index];
    const uint32_t max = bam->max_desc_len;
    // Computed in 64 bits so that max times fifo_size cannot wrap.
    if (uint64_t(len) > uint64_t(max) * p.fifo_size) {
        printf("bam: Data transfer exceeds desc fifo length.\n");
        return 1;
    }
    // All pieces must go in one commit: refused before any is queued, so the
    // FIFO never holds descriptors the engine was not given.
    const uint32_t pieces = max ? (len + max - 1) / max : 0;
    if (pieces >= p.fifo_size) {
        printf("bam: Max allowed desc is one less than the fifo length\n");
        return 1;
    }
    // A null or empty buffer reaches bam_queue_desc only to be refused there with its message.
    if (!buf || len == 0 || max == 0)
        return bam_queue_desc(bam, index, buf, len, flags);
    const auto *b = static_cast<const uint8_t *>(buf);
    for (uint32_t done = 0; done < len;) {
        const uint32_t piece = len - done > max ? max : len - done;
        const bool last = done + piece == len;
        // Only the last piece carries the caller's flags, so an end-of-transfer or interrupt flag
        // marks the end of the whole transfer.
        if (bam_queue_desc(bam, index, b + done, piece, last ? flags : 0) != 0)
            return 1;
        done += piece;
    }
    return bam_commit(bam, index, pieces);
}

int bam_commit(BamInstance *bam, unsigned index, uint32_t n) {
    const BamPipe &p = bam->pipe[index];
    if (n >= p.fifo_size) {
        printf("bam: Max allowed desc is one less than the fifo length\n");
        return 1;
    }
    const uint32_t event = reg(bam, BAM_P_EVNT_REG(p.pipe_num));
    // Advances the event offset by n descriptors and wraps within the FIFO's bytes: with 8
    // descriptors (64 bytes), offset 56 plus 2 gives 72 & 63, which is 8.
    set_reg(bam, BAM_P_EVNT_REG(p.pipe_num),
            (event + uint32_t(sizeof(BamDesc)) * n) &
                (p.fifo_size * uint32_t(sizeof(BamDesc)) - 1));
    return 0;
}

// Spins on the environment's source register until this pipe's bit is set. Status bits other than
// the error and the wanted ones keep it looping, and on success only the done bits are cleared.
int bam_wait(BamInstance *bam, unsigned index, uint32_t wanted) {
    const uint32_t n = bam->pipe[index].pipe_num;
    for (;;) {
        if (!(reg(bam, BAM_IRQ_SRCS_EE(bam->ee)) & 0x7FFF & (1u << n)))
            continue;
        const uint32_t status = reg(bam, BAM_P_IRQ_STTS(n));
        if (status & BAM_IRQ_ERROR) {
            printf("bam: Unexpected interrupt : val %u\n", status);
            // Cleared, or every later wait on the pipe would fail too.
            set_reg(bam, BAM_P_IRQ_CLR(n), status);
            return 1;
        }
        if (status & wanted) {
            set_reg(bam, BAM_P_IRQ_CLR(n), BAM_IRQ_DONE);
            break;
        }
    }
    reg(bam, BAM_P_SW_OFSTS(n));
    return 0;
}

} // namespace olm
