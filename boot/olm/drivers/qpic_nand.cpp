// The NAND controller over its BAM engine: set-up and identification, the
// register values of both modes, and the page operations of the portable
// driver. Every operation is one batch of command elements (one descriptor
// per codeword), its data descriptors and a wait on each pipe used; the
// statuses come back in slots that the batch reads.
#include "drivers/qpic_nand.h"

#include "board/board.h"
#include "board/cp15.h"
#include "board/mmio.h"
#include "core/errno.h"
#include "core/rt.h"
#include "drivers/nand_driver.h"
#include "drivers/qpic_regs.h"

namespace olm {

const QpicNandConfig qpic_nand_config = {
    QPIC_NAND_BASE, QPIC_BAM_BASE, 0, BAM_MAX_DESC_LEN, 1, 0, 2, 0, 0, 1,
};

namespace {

constexpr uint32_t LINE = 64;
constexpr uint32_t FIFO_DESCS = 64;
constexpr uint32_t CE_MAX = 96;
constexpr uint32_t DEADBEEF = 0xDEADBEEF;

// Everything the engine reads or writes of the driver's own: each part on
// whole cache lines.
struct alignas(LINE) DmaArea {
    BamDesc data_fifo[FIFO_DESCS]; // the write and read pipes share it
    BamDesc cmd_fifo[FIFO_DESCS];
    BamCe ce[CE_MAX];
    uint32_t status[32]; // flash and buffer status per codeword, erased detection
    uint32_t reg[LINE / 4]; // single register reads
    alignas(LINE) uint8_t probe[512]; // ID, parameter page and marker reads
};
static_assert(sizeof(BamCe) * CE_MAX % LINE == 0);
static_assert(sizeof(DmaArea::status) % LINE == 0);

DmaArea dma;
BamInstance bam;
QpicNandConfig config;
NandGeometry geo;

void clean(const void *p, size_t len) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    flush_dcache_range(a, a + len);
}

// Register-read slots start out as a value no register holds, in memory
// before the engine writes them.
template <size_t N>
void prepare(uint32_t (&slots)[N]) {
    for (uint32_t &s : slots)
        s = DEADBEEF;
    clean(slots, sizeof slots);
}

void invalidate(const void *p, size_t len) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    v7_dcache_inval_range(a, a + ((len + LINE - 1) & ~size_t(LINE - 1)));
}

uint32_t le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

// A batch of command elements, one command descriptor per group.
struct Batch {
    uint32_t n = 0; // elements used
    uint32_t group = 0; // first element of the open group
    uint32_t descs = 0; // command descriptors queued
    uint32_t data_descs = 0; // data descriptors queued (on one pipe)
    unsigned data_pipe = BAM_DATA_READ;
    bool failed = false;

    void put(uint32_t type, uint32_t reg, uint32_t data) {
        if (n == CE_MAX) {
            failed = true;
            return;
        }
        BamCe &ce = dma.ce[n++];
        ce.reg_cmd = ((config.nand_base + reg) & CE_REG_MASK) | type << CE_TYPE_SHIFT;
        ce.data = data;
        ce.mask = 0xFFFFFFFF;
        ce.reserved = 0;
    }
    void write(uint32_t reg, uint32_t value) { put(CE_WRITE, reg, value); }
    // The slot must have been prepared; the caller invalidates it after the
    // wait.
    void read(uint32_t reg, uint32_t *slot) { put(CE_READ, reg, bus_address(slot, sizeof *slot)); }
    // Closes the open group as one descriptor.
    void close(uint8_t flags) {
        if (failed || n == group)
            return;
        if (bam_queue_desc(&bam, BAM_COMMAND, &dma.ce[group], (n - group) * uint32_t(sizeof(BamCe)),
                           flags | BAM_DESC_CMD) != 0)
            failed = true;
        else
            descs++;
        group = n;
    }
    void data(unsigned pipe, const void *buf, uint32_t len, uint8_t flags) {
        if (failed)
            return;
        data_pipe = pipe;
        if (bam_queue_desc(&bam, pipe, buf, len, flags) != 0)
            failed = true;
        else
            data_descs++;
    }
    // Commits everything and waits for both pipes: 0, or 1 when the engine
    // refused or failed.
    int run() {
        if (failed)
            return 1;
        if (data_descs && bam_commit(&bam, data_pipe, data_descs) != 0)
            return 1;
        if (bam_commit(&bam, BAM_COMMAND, descs) != 0)
            return 1;
        if (data_descs && bam_wait(&bam, data_pipe, BAM_IRQ_DESC_PROCESSED) != 0)
            return 1;
        return bam_wait(&bam, BAM_COMMAND, BAM_IRQ_DESC_PROCESSED);
    }
};

// Flags of command group i of count: a batch of several holds the engine
// from its first group to its last; every group after the first waits for
// the work before it.
uint8_t group_flags(uint32_t i, uint32_t count) {
    uint8_t f = i ? BAM_DESC_NWD : 0;
    if (count > 1 && i == 0)
        f |= BAM_DESC_LOCK;
    if (i + 1 == count)
        f |= BAM_DESC_INT | (count > 1 ? BAM_DESC_UNLOCK : 0);
    return f;
}

// The page layout of a mode: bytes per codeword on the data pipe, spare
// bytes the mode moves, and the data bytes of the last codeword.
struct Layout {
    uint32_t cw_bytes, spare_bytes, last_data;
    uint32_t cfg0, cfg1, ecc_cfg;
    uint32_t column_step; // the codeword's place on the chip
};

Layout layout(uint32_t mode) {
    if (mode == MTD_OOB_RAW)
        return {NAND_CW_RAW_4BIT, geo.spare_size, NAND_CW_RAW_4BIT - geo.spare_size,
                geo.cfg0_raw,     geo.cfg1_raw,   ECC_CFG_DISABLE,
                NAND_CW_RAW_4BIT};
    const uint32_t free = NAND_FREE_SPARE_PER_CW * geo.cws_per_page;
    return {NAND_CW_USER_BYTES, free,       NAND_CW_USER_BYTES - free, geo.cfg0, geo.cfg1,
            geo.ecc_cfg,        geo.cw_size};
}

uint32_t with_codewords(uint32_t cfg0, uint32_t count) {
    return (cfg0 & ~CFG0_CW_PER_PAGE_MASK) | (count - 1) << CFG0_CW_PER_PAGE_SHIFT;
}

void read_page(uint32_t page, uint32_t mode, uint8_t *data, uint8_t *spare,
               NandPageStatus *status) {
    const bool ecc = mode != MTD_OOB_RAW;
    const Layout l = layout(mode);
    const uint32_t cws = geo.cws_per_page;
    if (!data && !spare)
        return;
    // Without data only the last codeword, which holds the spare bytes.
    const uint32_t first = data ? 0 : cws - 1;
    const uint32_t count = cws - first;
    if (data)
        clean(data, geo.page_size);
    if (spare)
        clean(spare, l.spare_bytes);
    prepare(dma.status);

    Batch b;
    b.write(NAND_DEV0_CFG0, with_codewords(l.cfg0, count));
    b.write(NAND_DEV0_CFG1, l.cfg1);
    b.write(NAND_DEV0_ECC_CFG, l.ecc_cfg);
    if (ecc) {
        b.write(NAND_ERASED_CW_DETECT_CFG, ERASED_CW_DETECT_RESET);
        b.write(NAND_ERASED_CW_DETECT_CFG, ERASED_CW_DETECT_ENABLE);
    }
    for (uint32_t k = 0; k < count; k++) {
        const bool last = first + k == cws - 1;
        b.write(NAND_FLASH_CMD, ecc ? NAND_CMD_PAGE_READ_ALL : NAND_CMD_PAGE_READ);
        b.write(NAND_ADDR0, page << 16 | first * l.column_step);
        b.write(NAND_ADDR1, (page >> 16) & 0xFF);
        if (!last) {
            b.write(NAND_READ_LOCATION_0, read_location(0, l.cw_bytes, true));
        } else if (data && spare) {
            b.write(NAND_READ_LOCATION_0, read_location(0, l.last_data, false));
            b.write(NAND_READ_LOCATION_1, read_location(l.last_data, l.spare_bytes, true));
        } else if (data) {
            b.write(NAND_READ_LOCATION_0, read_location(0, l.last_data, true));
        } else {
            b.write(NAND_READ_LOCATION_0, read_location(l.last_data, l.spare_bytes, true));
        }
        b.write(NAND_EXEC_CMD, 1);
        b.read(NAND_FLASH_STATUS, &dma.status[2 * k]);
        b.read(NAND_BUFFER_STATUS, &dma.status[2 * k + 1]);
        if (last && ecc)
            b.read(NAND_ERASED_CW_DETECT_STATUS, &dma.status[2 * count]);
        b.close(group_flags(k, count));

        const uint8_t end = last ? BAM_DESC_INT | BAM_DESC_EOT : 0;
        if (!last) {
            b.data(BAM_DATA_READ, data + (first + k) * l.cw_bytes, l.cw_bytes, 0);
        } else {
            if (data)
                b.data(BAM_DATA_READ, data + (cws - 1) * l.cw_bytes, l.last_data, spare ? 0 : end);
            if (spare)
                b.data(BAM_DATA_READ, spare, l.spare_bytes, end);
        }
    }
    const int engine = b.run();
    if (data)
        invalidate(data, geo.page_size);
    if (spare)
        invalidate(spare, l.spare_bytes);
    invalidate(dma.status, sizeof dma.status);
    if (engine != 0) {
        status->result = -EIO;
        return;
    }
    const uint32_t erased = ecc ? dma.status[2 * count] : 0;
    for (uint32_t k = 0; k < count; k++) {
        const int r = qpic_nand_check_status(dma.status[2 * k], erased);
        if (r != 0) {
            status->result = r;
            status->failed_codeword = first + k;
            return;
        }
        if (ecc)
            status->corrected[first + k] =
                uint8_t(dma.status[2 * k + 1] & BUFFER_STATUS_CORRECTED_MASK);
    }
}

void program_page(uint32_t page, uint32_t mode, const uint8_t *data, const uint8_t *spare,
                  NandPageStatus *status) {
    const bool ecc = mode != MTD_OOB_RAW;
    const Layout l = layout(mode);
    const uint32_t cws = geo.cws_per_page;
    prepare(dma.status);

    Batch b;
    b.write(NAND_DEV0_CFG0, with_codewords(l.cfg0, cws));
    b.write(NAND_DEV0_CFG1, l.cfg1);
    b.write(NAND_DEV0_ECC_CFG, l.ecc_cfg);
    b.write(NAND_FLASH_CMD, ecc ? NAND_CMD_PROGRAM_PAGE_ALL : NAND_CMD_PROGRAM_PAGE);
    b.write(NAND_ADDR0, page << 16);
    b.write(NAND_ADDR1, (page >> 16) & 0xFF);
    for (uint32_t k = 0; k < cws; k++) {
        const bool last = k == cws - 1;
        b.write(NAND_EXEC_CMD, 1);
        b.read(NAND_FLASH_STATUS, &dma.status[k]);
        b.write(NAND_FLASH_STATUS, FS_READY);
        if (last)
            b.write(NAND_READ_STATUS, READ_STATUS_RESET);
        b.close(group_flags(k, cws));
        if (!last) {
            b.data(BAM_DATA_WRITE, data + k * l.cw_bytes, l.cw_bytes, 0);
        } else {
            b.data(BAM_DATA_WRITE, data + k * l.cw_bytes, l.last_data, 0);
            b.data(BAM_DATA_WRITE, spare, l.spare_bytes, BAM_DESC_INT | BAM_DESC_EOT);
        }
    }
    const int engine = b.run();
    invalidate(dma.status, sizeof dma.status);
    if (engine != 0) {
        status->result = -EIO;
        return;
    }
    for (uint32_t k = 0; k < cws; k++) {
        const int r = qpic_nand_check_status(dma.status[k], 0);
        if (r != 0) {
            status->result = r;
            status->failed_codeword = k;
            return;
        }
    }
}

int erase_block(uint32_t page) {
    prepare(dma.status);
    Batch b;
    b.write(NAND_DEV0_CFG0, geo.cfg0 & ~CFG0_CW_PER_PAGE_MASK);
    b.write(NAND_DEV0_CFG1, geo.cfg1);
    b.write(NAND_FLASH_CMD, NAND_CMD_BLOCK_ERASE);
    b.write(NAND_ADDR0, page);
    b.write(NAND_ADDR1, 0);
    b.write(NAND_EXEC_CMD, 1);
    b.read(NAND_FLASH_STATUS, &dma.status[0]);
    b.write(NAND_FLASH_STATUS, FS_READY);
    b.write(NAND_READ_STATUS, READ_STATUS_RESET);
    b.close(BAM_DESC_INT);
    const int engine = b.run();
    invalidate(dma.status, sizeof dma.status);
    if (engine != 0)
        return -EIO;
    return qpic_nand_check_status(dma.status[0], 0);
}

// A raw read of `len` bytes at `column` of `page` into the probe buffer,
// with the registers given: the marker, the ONFI signature and parameter
// page. 0, or the status check's failure (1 when the engine failed).
int raw_read(uint32_t page, uint32_t column, uint32_t len, uint32_t cfg0, uint32_t cfg1,
             uint32_t opcode) {
    clean(dma.probe, sizeof dma.probe);
    prepare(dma.status);
    Batch b;
    uint32_t saved_cmd1 = 0, saved_vld = 0;
    if (opcode != NAND_OPCODE_READ) {
        saved_cmd1 = qpic_nand_read_reg(NAND_DEV_CMD1, 0);
        saved_vld = qpic_nand_read_reg(NAND_DEV_CMD_VLD, 0);
        b.write(NAND_DEV_CMD1, (saved_cmd1 & ~0xFFu) | opcode);
        b.write(NAND_DEV_CMD_VLD, saved_vld & ~DEV_CMD_VLD_READ_START);
    }
    b.write(NAND_DEV0_CFG0, cfg0);
    b.write(NAND_DEV0_CFG1, cfg1);
    b.write(NAND_DEV0_ECC_CFG, ECC_CFG_DISABLE);
    b.write(NAND_FLASH_CMD, NAND_CMD_PAGE_READ);
    b.write(NAND_ADDR0, page << 16 | column);
    b.write(NAND_ADDR1, (page >> 16) & 0xFF);
    b.write(NAND_READ_LOCATION_0, read_location(0, len, true));
    b.write(NAND_EXEC_CMD, 1);
    b.read(NAND_FLASH_STATUS, &dma.status[0]);
    if (opcode != NAND_OPCODE_READ) {
        b.write(NAND_DEV_CMD1, saved_cmd1);
        b.write(NAND_DEV_CMD_VLD, saved_vld);
    }
    b.close(BAM_DESC_INT);
    b.data(BAM_DATA_READ, dma.probe, len, BAM_DESC_INT | BAM_DESC_EOT);
    const int engine = b.run();
    invalidate(dma.probe, sizeof dma.probe);
    invalidate(dma.status, sizeof dma.status);
    if (engine != 0)
        return 1;
    return qpic_nand_check_status(dma.status[0], 0);
}

int read_marker(uint32_t page, uint8_t marker[2]) {
    const int r = raw_read(page, NAND_CODEWORD_DATA * geo.cws_per_page, 4,
                           geo.cfg0_raw & ~CFG0_CW_PER_PAGE_MASK, geo.cfg1_raw, NAND_OPCODE_READ);
    if (r != 0)
        return 1;
    marker[0] = dma.probe[0];
    marker[1] = dma.probe[1];
    return 0;
}

constexpr NandPageOps controller_ops = {read_page, program_page, erase_block, read_marker};

int fetch_id() {
    prepare(dma.status);
    Batch b;
    b.write(NAND_FLASH_CMD, NAND_CMD_FETCH_ID);
    b.write(NAND_DEV_CMD_VLD, DEV_CMD_VLD_VALUE);
    b.write(NAND_EXEC_CMD, 1);
    b.close(BAM_DESC_LOCK);
    b.read(NAND_FLASH_STATUS, &dma.status[0]);
    b.read(NAND_READ_ID, &dma.status[1]);
    b.read(NAND_READ_ID2, &dma.status[2]);
    b.close(BAM_DESC_INT | BAM_DESC_UNLOCK);
    const int engine = b.run();
    invalidate(dma.status, sizeof dma.status);
    if (engine != 0 || qpic_nand_check_status(dma.status[0], 0) != 0) {
        printf("ERROR: Read ID cmd status failed\n");
        return QPIC_INIT_FAILED;
    }
    geo.id = dma.status[1];
    geo.vendor = uint8_t(geo.id);
    geo.device = uint8_t(geo.id >> 8);
    geo.dev_cfg = uint8_t(geo.id >> 24);
    geo.id5 = uint8_t(dma.status[2]);
    geo.widebus = 0;
    return 0;
}

// 0 with the geometry from the parameter page, QPIC_NOT_ONFI, or
// QPIC_INIT_FAILED.
int onfi_probe() {
    if (raw_read(0, ONFI_SIGNATURE_COLUMN, 4, 0x88000800, 0x0005045D, NAND_OPCODE_READ_ID) != 0) {
        printf("ERROR: ONFI Read id cmd failed\n");
        return QPIC_INIT_FAILED;
    }
    if (memcmp(dma.probe, "ONFI", 4) != 0) {
        printf("Not an ONFI device\n");
        return QPIC_NOT_ONFI;
    }
    if (raw_read(0, 0, 512, 0x88040000, 0x0005045D, NAND_OPCODE_PARAM_PAGE) != 0) {
        printf("ERROR: ONFI Read param page failed\n");
        return QPIC_INIT_FAILED;
    }
    const uint8_t *p = dma.probe;
    geo.onfi = true;
    geo.page_size = le32(p + 80);
    geo.spare_size = le16(p + 84);
    geo.pages_per_block = le32(p + 92);
    geo.num_blocks = le32(p + 96);
    geo.vendor = p[64];
    geo.widebus = le16(p + 6) & 1;
    geo.ecc_width = p[112] >= 8 ? 1 : 0;
    const uint64_t block = uint64_t(geo.pages_per_block) * geo.page_size;
    // A block size beyond 32 bits is no geometry: set-up refuses it.
    geo.block_size = block > 0xFFFFFFFFu ? 0 : uint32_t(block);
    geo.density = uint64_t(geo.num_blocks) * geo.block_size;
    return 0;
}

void id_geometry() {
    const uint32_t d = geo.dev_cfg;
    geo.page_size = 1024u << (d & 3);
    geo.block_size = (64u * 1024) << ((d >> 4) & 3);
    geo.spare_size = geo.page_size / 512 * (8u << ((d >> 2) & 3));
    geo.pages_per_block = geo.block_size / geo.page_size;
    geo.ecc_width = 1;
    // Only one chip without ONFI has a known size.
    geo.num_blocks = geo.vendor == 0x98 && geo.device == 0xF1 && d == 0x15 ? 1024 : 0;
    geo.density = uint64_t(geo.num_blocks) * geo.block_size;
}

void register_values() {
    const uint32_t cws = geo.cws_per_page;
    if (geo.ecc_width) {
        geo.cw_size = NAND_CW_RAW_8BIT;
        geo.ecc_cfg = geo.widebus ? 0xE10 : 0xD10;
        geo.cfg0 = geo.widebus ? 0 : 2u << CFG0_SPARE_SIZE_SHIFT;
    } else {
        geo.cw_size = NAND_CW_RAW_4BIT;
        geo.cfg0 = (geo.widebus ? 2u : 4u) << CFG0_SPARE_SIZE_SHIFT;
        geo.ecc_cfg = geo.widebus ? 0x800 : 0x700;
    }
    geo.oob_per_page = geo.spare_size / cws;
    geo.bad_block_byte = geo.page_size + 1 - geo.cw_size * (cws - 1);
    geo.cfg0 |= 0x28040800 | (cws - 1) << CFG0_CW_PER_PAGE_SHIFT;
    geo.cfg1 = 0x4001C | geo.widebus << 1 | geo.bad_block_byte << CFG1_BAD_BLOCK_BYTE_SHIFT;
    geo.cfg0_raw = 0x28042010 | (cws - 1) << CFG0_CW_PER_PAGE_SHIFT;
    geo.cfg1_raw = 0x0005045D | geo.widebus << 1;
    geo.ecc_cfg |= 0x42040000;
}

} // namespace

const NandGeometry &qpic_nand_geometry() { return geo; }

BamInstance *qpic_nand_bam() { return &bam; }

uint32_t qpic_nand_read_reg(uint32_t reg, uint8_t flags) {
    prepare(dma.reg);
    Batch b;
    b.read(reg, &dma.reg[0]);
    b.close(BAM_DESC_INT | flags);
    const int engine = b.run();
    invalidate(dma.reg, sizeof dma.reg);
    return engine == 0 ? dma.reg[0] : DEADBEEF;
}

int qpic_nand_check_status(uint32_t status, uint32_t erased) {
    if (!(status & FS_ERRORS))
        return 0;
    // An erased page fails its ECC check: that is no error.
    if ((status & FS_OP_ERR) && (erased & ERASED_PAGE))
        status &= ~FS_OP_ERR;
    if (!(status & FS_ERRORS))
        return 0;
    printf("<ERROR Flash Status 0x%x>\n", status);
    if (status & FS_OP_ERR)
        return -EBADMSG;
    if (status & FS_MPU_ERR)
        return -1;
    if (status & FS_TIMEOUT_ERR)
        return -ETIMEDOUT;
    return 1;
}

int qpic_nand_init(const QpicNandConfig *cfg) {
    nand_driver_attach(nullptr, nullptr);
    config = *cfg;
    geo = NandGeometry{};
    bam = BamInstance{};
    bam.base = config.bam_base;
    bam.threshold = 32;
    bam.ee = config.ee;
    bam.max_desc_len = config.max_desc_len;
    bam.pipe[BAM_DATA_WRITE] = {BAM_SYSTEM_TO_BAM,    dma.data_fifo,     nullptr,
                                FIFO_DESCS,           config.write_pipe, false,
                                config.write_lock_grp};
    bam.pipe[BAM_DATA_READ] = {BAM_BAM_TO_SYSTEM,   dma.data_fifo,    nullptr,
                               FIFO_DESCS,          config.read_pipe, false,
                               config.read_lock_grp};
    bam.pipe[BAM_COMMAND] = {BAM_SYSTEM_TO_BAM,  dma.cmd_fifo,    nullptr,
                             FIFO_DESCS,         config.cmd_pipe, false,
                             config.cmd_lock_grp};
    bam_init(&bam);
    if (bam_pipe_init(&bam, BAM_DATA_READ) != 0) {
        printf("QPIC:NANDc BAM Read FIFO init error\n");
        return QPIC_INIT_FAILED;
    }
    if (bam_pipe_init(&bam, BAM_DATA_WRITE) != 0) {
        printf("QPIC: NANDc: BAM Write FIFO init error\n");
        return QPIC_INIT_FAILED;
    }
    if (bam_pipe_init(&bam, BAM_COMMAND) != 0) {
        printf("QPIC:NANDc BAM CMD FIFO init error\n");
        return QPIC_INIT_FAILED;
    }
    writel(config.nand_base + NAND_CTRL, NAND_CTRL_BAM_MODE);
    if (fetch_id() != 0)
        return QPIC_INIT_FAILED;
    const int onfi = onfi_probe();
    if (onfi == QPIC_INIT_FAILED)
        return QPIC_INIT_FAILED;
    if (onfi == QPIC_NOT_ONFI)
        id_geometry();
    // A parameter page says how many blocks there are; none is no chip.
    if (geo.onfi && geo.num_blocks == 0) {
        printf("[%s] ONFI parameter page without blocks\n", "qpic_nand_init");
        return QPIC_INIT_FAILED;
    }
    geo.pages_per_block_mask = geo.pages_per_block - 1;

    NandChipInfo info{};
    info.id[0] = uint8_t(geo.id);
    info.id[1] = uint8_t(geo.id >> 8);
    info.id[2] = uint8_t(geo.id >> 16);
    info.id[3] = uint8_t(geo.id >> 24);
    info.id[4] = geo.id5;
    info.vendor = geo.vendor;
    info.device = geo.device;
    info.name = nand_vendor_name(geo.vendor);
    info.widebus = geo.widebus != 0;
    info.size = geo.density;
    info.erasesize = geo.block_size;
    info.writesize = geo.page_size;
    info.oobsize = geo.spare_size;
    geo.cws_per_page = geo.page_size / NAND_CODEWORD_DATA;
    // The record's own checks (codewords, geometry, buffer area) first;
    // the register values need a sound page.
    if (nand_driver_attach(&info, &controller_ops) != 0)
        return QPIC_INIT_FAILED;
    register_values();
    // The spare bytes callers see per page must be those the ECC layout
    // keeps free in the last codeword.
    if (geo.oob_per_page != NAND_FREE_SPARE_PER_CW * geo.cws_per_page) {
        printf("[%s] %d spare bytes per codeword, the layout keeps %d\n", "qpic_nand_init",
               int(geo.oob_per_page), int(NAND_FREE_SPARE_PER_CW * geo.cws_per_page));
        nand_driver_attach(nullptr, nullptr);
        return QPIC_INIT_FAILED;
    }
    return 0;
}

// The NAND start-up: pins, then the controller unless the board serves
// the device itself.
int nand_flash_init() {
    for (const PinConfig &p : nand_pins)
        pin_config(p.gpio, p.function, p.out, p.pull, p.drive_strength, p.output_enable, p.vm,
                   p.open_drain, p.pull_up_resistor);
    if (board_nand_attach())
        return 0;
    return qpic_nand_init(&qpic_nand_config);
}

} // namespace olm
