// The BAM DMA engine in front of the NAND controller: descriptor FIFOs per
// pipe (data write, data read, command), descriptors and command elements
// in memory, and the engine's registers. Memory the engine reads is cleaned
// from the data cache before it is queued; what it writes is invalidated by
// its user after the wait.
#ifndef OLM_DRIVERS_BAM_H
#define OLM_DRIVERS_BAM_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

// Engine registers, from the engine's base; pipe registers per pipe number,
// interrupt registers per execution environment.
constexpr uint32_t BAM_CTRL = 0x0000;
constexpr uint32_t BAM_DESC_CNT_TRSHLD = 0x0008;
constexpr uint32_t BAM_CNFG_BITS = 0x007C;
constexpr uint32_t BAM_IRQ_SRCS_EE(uint32_t ee) { return 0x0800 + 0x80 * ee; }
constexpr uint32_t BAM_IRQ_SRCS_MSK_EE(uint32_t ee) { return 0x0804 + 0x80 * ee; }
constexpr uint32_t BAM_P_CTRL(uint32_t p) { return 0x1000 + 0x1000 * p; }
constexpr uint32_t BAM_P_RST(uint32_t p) { return 0x1004 + 0x1000 * p; }
constexpr uint32_t BAM_P_IRQ_STTS(uint32_t p) { return 0x1010 + 0x1000 * p; }
constexpr uint32_t BAM_P_IRQ_CLR(uint32_t p) { return 0x1014 + 0x1000 * p; }
constexpr uint32_t BAM_P_IRQ_EN(uint32_t p) { return 0x1018 + 0x1000 * p; }
constexpr uint32_t BAM_P_SW_OFSTS(uint32_t p) { return 0x1800 + 0x1000 * p; }
constexpr uint32_t BAM_P_EVNT_REG(uint32_t p) { return 0x1818 + 0x1000 * p; }
constexpr uint32_t BAM_P_DESC_FIFO_ADDR(uint32_t p) { return 0x181C + 0x1000 * p; }
constexpr uint32_t BAM_P_FIFO_SIZES(uint32_t p) { return 0x1820 + 0x1000 * p; }
constexpr uint32_t BAM_REGION = 0x4000; // the registers of three pipes

constexpr uint32_t BAM_CTRL_ENABLE = 0x2;
constexpr uint32_t BAM_CNFG_BITS_VALUE = 0xFFFFF7FF;
constexpr uint32_t BAM_P_CTRL_ENABLE = 0x2;
constexpr uint32_t BAM_P_CTRL_DIRECTION_SHIFT = 3;
constexpr uint32_t BAM_P_CTRL_SYSTEM_MODE = 0x20;
constexpr uint32_t BAM_P_CTRL_LOCK_GROUP_SHIFT = 16;
constexpr uint32_t BAM_P_SW_OFSTS_MASK = 0xFFFF;

// Pipe interrupt status bits.
enum : uint32_t {
    BAM_IRQ_DESC_PROCESSED = 0x01,
    BAM_IRQ_OUT_OF_DESC = 0x08,
    BAM_IRQ_ERROR = 0x10,
    BAM_IRQ_EOT = 0x20,
    BAM_IRQ_ENABLED = BAM_IRQ_DESC_PROCESSED | BAM_IRQ_OUT_OF_DESC | BAM_IRQ_ERROR,
    BAM_IRQ_DONE = BAM_IRQ_DESC_PROCESSED | BAM_IRQ_OUT_OF_DESC | BAM_IRQ_EOT,
};

// Descriptor flags.
enum : uint8_t {
    BAM_DESC_INT = 0x80,
    BAM_DESC_EOT = 0x40,
    BAM_DESC_EOB = 0x20,
    BAM_DESC_NWD = 0x10, // wait for the previous descriptor's work
    BAM_DESC_CMD = 0x08,
    BAM_DESC_LOCK = 0x04,
    BAM_DESC_UNLOCK = 0x02,
};

struct BamDesc {
    uint32_t addr; // bus address
    uint16_t size;
    uint8_t reserved;
    uint8_t flags;
};
static_assert(sizeof(BamDesc) == 8);

// A command element: one register written or read by the command pipe.
enum : uint32_t { CE_WRITE = 0, CE_READ = 1 };
struct BamCe {
    uint32_t reg_cmd; // register address (low 24 bits), type in the top byte
    uint32_t data; // the value, or the bus address that receives the register
    uint32_t mask;
    uint32_t reserved;
};
static_assert(sizeof(BamCe) == 16);
constexpr uint32_t CE_REG_MASK = 0x00FFFFFF;
constexpr uint32_t CE_TYPE_SHIFT = 24;

constexpr uint32_t BAM_MAX_DESC_LEN = 0x7FFF;
constexpr uint32_t BAM_FIFO_LIMIT = 0x8000; // descriptors a FIFO may not reach

enum : uint32_t { BAM_SYSTEM_TO_BAM = 0, BAM_BAM_TO_SYSTEM = 1 };

struct BamPipe {
    uint32_t trans_type; // BAM_SYSTEM_TO_BAM or BAM_BAM_TO_SYSTEM
    BamDesc *fifo_head; // 8-byte aligned
    BamDesc *current; // the next free descriptor
    uint32_t fifo_size; // descriptors, a power of two
    uint32_t pipe_num;
    bool initialized;
    uint32_t lock_grp;
};

// Indexes into BamInstance::pipe.
enum : unsigned { BAM_DATA_WRITE = 0, BAM_DATA_READ = 1, BAM_COMMAND = 2, BAM_PIPES = 3 };

struct BamInstance {
    uint32_t base;
    BamPipe pipe[BAM_PIPES];
    uint32_t threshold;
    uint32_t ee;
    uint32_t max_desc_len;
};

// Starts the engine.
void bam_init(BamInstance *bam);
// Resets pipe `index` and programs its FIFO: 0, or 1 when the FIFO cannot
// serve (too large, misaligned, not a power of two).
int bam_pipe_init(BamInstance *bam, unsigned index);
// Queues one descriptor without committing it: 0, or 1 (with its message)
// when it is refused, and then nothing is queued.
int bam_queue_desc(BamInstance *bam, unsigned index, const void *buf, uint32_t len, uint8_t flags);
// Queues a data transfer in pieces of the largest descriptor (flags on the
// last one) and commits them: 0, or 1 with nothing queued.
int bam_queue_transfer(BamInstance *bam, unsigned index, const void *buf, uint32_t len,
                       uint8_t flags);
// Hands the last n queued descriptors to the engine: 0, or 1 with nothing
// committed.
int bam_commit(BamInstance *bam, unsigned index, uint32_t n);
// Waits, without a time-out, until the pipe reports `wanted`: 0, or 1 on an
// engine error.
int bam_wait(BamInstance *bam, unsigned index, uint32_t wanted);

} // namespace olm

#endif
