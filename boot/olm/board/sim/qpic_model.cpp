// Register-level model of the NAND controller over the chip model.
//
// Page operations run codeword by codeword, one per execute, as the
// configuration registers say (codewords per page, user bytes per codeword,
// ECC on or off). With ECC a page is four (page size / 512) codewords of 516
// user bytes: the page data in order, the last codeword ending in the free
// spare bytes, which the chip file keeps at spare bytes 2 onward (byte 0 is
// the bad-block marker). ECC itself is only status: the chip model's
// corrected bits and uncorrectable pages become the codeword's status.
// Without ECC a codeword is the user-byte count of the page as stored, from
// the column address on; what lies past the stored page (page + spare) is
// refused.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <vector>

#include "board/sim/nand_models.h"
#include "board/sim/sim.h"
#include "drivers/qpic_regs.h"

namespace olm::sim {
namespace {

constexpr uint32_t CODEWORD_DATA = 512;
constexpr uint32_t FREE_SPARE_OFFSET = 2; // where the free spare bytes are stored

struct Operation {
    bool active = false;
    uint32_t cmd = 0, addr0 = 0, addr1 = 0;
    uint32_t page = 0, column = 0;
    uint32_t count = 0, next = 0; // codewords of the operation, the next one
    uint32_t first = 0; // the first codeword's index in the page (ECC)
    bool ecc = false;
    uint32_t ud = 0; // user bytes per codeword
    bool have_data = false, have_spare = false;
    flashchip::Chip::ReadResult outcome;
    bool erased = false;
    std::vector<uint8_t> data, spare; // the page as read, or as it is being programmed
};

// Codeword bytes on their way between the controller and a data pipe.
struct Fifo {
    std::vector<uint8_t> bytes;
    size_t head = 0;

    size_t size() const { return bytes.size() - head; }
    bool empty() const { return size() == 0; }
    void put(const uint8_t *p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
    void take(uint8_t *p, size_t n) {
        memcpy(p, bytes.data() + head, n);
        head += n;
        if (head == bytes.size()) {
            bytes.clear();
            head = 0;
        }
    }
};

constexpr uint32_t REGISTER_WORDS = 0x1000 / 4;

struct Controller {
    NandChip *chip = nullptr;
    NandChipProfile profile{};
    uint32_t regs[REGISTER_WORDS] = {};
    Operation op;
    Fifo out, in;
    std::map<uint32_t, uint32_t> injected;
} c;

constexpr uint32_t known_registers[] = {
    NAND_FLASH_CMD,
    NAND_ADDR0,
    NAND_ADDR1,
    NAND_EXEC_CMD,
    NAND_FLASH_STATUS,
    NAND_BUFFER_STATUS,
    NAND_DEV0_CFG0,
    NAND_DEV0_CFG1,
    NAND_DEV0_ECC_CFG,
    NAND_READ_ID,
    NAND_READ_STATUS,
    NAND_READ_ID2,
    NAND_DEV_CMD1,
    NAND_DEV_CMD_VLD,
    NAND_ERASED_CW_DETECT_CFG,
    NAND_ERASED_CW_DETECT_STATUS,
    NAND_CTRL,
    NAND_READ_LOCATION_0,
    NAND_READ_LOCATION_1,
};

bool known(uint32_t offset) {
    for (uint32_t r : known_registers)
        if (r == offset)
            return true;
    return false;
}

uint32_t &reg(uint32_t offset) { return c.regs[offset / 4]; }

void reset_registers() {
    memset(c.regs, 0, sizeof c.regs);
    reg(NAND_FLASH_STATUS) = FS_READY;
    reg(NAND_DEV_CMD1) = 0xF00F3000;
    reg(NAND_DEV_CMD_VLD) = DEV_CMD_VLD_VALUE;
    reg(NAND_DEV0_ECC_CFG) = ECC_CFG_DISABLE;
    reg(NAND_DEV0_CFG1) = CFG1_ECC_DISABLE;
}

const flashchip::Geometry &geometry() { return c.chip->geometry(); }
uint32_t raw_page() { return geometry().raw_page(); }
uint32_t chip_codewords() { return geometry().page_size / CODEWORD_DATA; }

uint32_t field(uint32_t value, uint32_t shift, uint32_t mask) { return (value >> shift) & mask; }

bool ecc_enabled() {
    return !(reg(NAND_DEV0_CFG1) & CFG1_ECC_DISABLE) && !(reg(NAND_DEV0_ECC_CFG) & ECC_CFG_DISABLE);
}

// The ECC layout's codeword on the chip, by the ECC mode.
uint32_t ecc_codeword() {
    return field(reg(NAND_DEV0_ECC_CFG), ECC_CFG_MODE_SHIFT, ECC_CFG_MODE_MASK) ? NAND_CW_RAW_8BIT
                                                                                : NAND_CW_RAW_4BIT;
}

void check_ecc_layout() {
    const uint32_t cws = chip_codewords();
    const uint32_t want = geometry().page_size + 1 - ecc_codeword() * (cws - 1);
    const uint32_t cfg1 = reg(NAND_DEV0_CFG1);
    if (field(cfg1, CFG1_BAD_BLOCK_BYTE_SHIFT, CFG1_BAD_BLOCK_BYTE_MASK) != want)
        model_refuse("qpic: bad-block byte %u in configuration 1, the chip's is %u",
                     field(cfg1, CFG1_BAD_BLOCK_BYTE_SHIFT, CFG1_BAD_BLOCK_BYTE_MASK), want);
    if (field(reg(NAND_DEV0_CFG0), CFG0_UD_SIZE_SHIFT, CFG0_UD_SIZE_MASK) != NAND_CW_USER_BYTES)
        model_refuse("qpic: ECC codewords of %u user bytes, the layout has %u",
                     field(reg(NAND_DEV0_CFG0), CFG0_UD_SIZE_SHIFT, CFG0_UD_SIZE_MASK),
                     NAND_CW_USER_BYTES);
    if (field(reg(NAND_DEV0_ECC_CFG), ECC_CFG_NUM_DATA_BYTES_SHIFT, ECC_CFG_NUM_DATA_BYTES_MASK) !=
        NAND_CW_USER_BYTES)
        model_refuse("qpic: ECC over %u bytes per codeword, the layout has %u",
                     field(reg(NAND_DEV0_ECC_CFG), ECC_CFG_NUM_DATA_BYTES_SHIFT,
                           ECC_CFG_NUM_DATA_BYTES_MASK),
                     NAND_CW_USER_BYTES);
}

void check_bus() {
    if (bool(reg(NAND_DEV0_CFG1) & CFG1_WIDE_FLASH) != c.profile.widebus)
        model_refuse("qpic: configured for a %d-bit bus, the chip has a %d-bit one",
                     reg(NAND_DEV0_CFG1) & CFG1_WIDE_FLASH ? 16 : 8, c.profile.widebus ? 16 : 8);
}

// The bytes of a page as its codewords see them, one after another: the
// page data, then the spare bytes from `spare_base` on. An ECC codeword
// holds user bytes from cw x 516 on (its spare bytes are the free ones); a
// raw codeword the stored bytes from the column on.
struct Span {
    uint32_t start, end; // positions in that order
};

uint32_t spare_base(bool ecc) { return ecc ? FREE_SPARE_OFFSET : 0; }

Span span(const Operation &op, uint32_t offset, uint32_t size) {
    const uint32_t base =
        op.ecc ? (op.first + op.next) * NAND_CW_USER_BYTES : op.column + op.next * op.ud;
    return {base + offset, base + offset + size};
}

// Copies between the page buffers and `bytes` for the positions of `s`.
void copy_span(Operation &op, Span s, uint8_t *bytes, bool to_page) {
    const uint32_t ps = geometry().page_size;
    for (uint32_t pos = s.start; pos < s.end;) {
        uint8_t *at;
        uint32_t n;
        if (pos < ps) {
            at = op.data.data() + pos;
            n = (s.end < ps ? s.end : ps) - pos;
        } else {
            at = op.spare.data() + spare_base(op.ecc) + (pos - ps);
            n = s.end - pos;
        }
        if (to_page)
            memcpy(at, bytes, n);
        else
            memcpy(bytes, at, n);
        bytes += n;
        pos += n;
    }
}

// Whether the positions reach past what the chip stores.
bool beyond(const Operation &op, Span s) {
    return s.end > geometry().page_size + geometry().spare_size - spare_base(op.ecc);
}

uint32_t flash_status(uint32_t errors) {
    auto it = c.injected.find(c.op.page);
    return FS_READY | errors | (it != c.injected.end() ? it->second : 0);
}

bool is_program(uint32_t cmd) {
    return cmd == NAND_CMD_PROGRAM_PAGE || cmd == NAND_CMD_PROGRAM_PAGE_ALL;
}

// Starts a page operation at its first execute, or checks that a later
// execute belongs to it.
void begin(uint32_t cmd, bool ecc) {
    Operation &op = c.op;
    const uint32_t a0 = reg(NAND_ADDR0), a1 = reg(NAND_ADDR1);
    if (op.active) {
        if (op.cmd != cmd || op.addr0 != a0 || op.addr1 != a1)
            model_refuse("qpic: command or address changed within a page operation "
                         "(0x%x 0x%x 0x%x, was 0x%x 0x%x 0x%x)",
                         cmd, a0, a1, op.cmd, op.addr0, op.addr1);
        return;
    }
    // Program data arrive ahead of their operation; nothing else may wait.
    if (!c.out.empty() || (!is_program(cmd) && !c.in.empty()))
        model_refuse("qpic: %zu bytes left over from the operation before",
                     c.out.size() + c.in.size());
    // The page buffers stay, for the next operation.
    std::vector<uint8_t> data = std::move(op.data), spare = std::move(op.spare);
    op = Operation{};
    op.data = std::move(data);
    op.spare = std::move(spare);
    op.active = true;
    op.cmd = cmd;
    op.addr0 = a0;
    op.addr1 = a1;
    op.page = a0 >> 16 | (a1 & 0xFF) << 16;
    op.column = a0 & 0xFFFF;
    op.count = field(reg(NAND_DEV0_CFG0), CFG0_CW_PER_PAGE_SHIFT, 0x7) + 1;
    op.ecc = ecc;
    op.ud = field(reg(NAND_DEV0_CFG0), CFG0_UD_SIZE_SHIFT, CFG0_UD_SIZE_MASK);
    if (op.ud == 0)
        model_refuse("qpic: codewords of no user bytes");
    if (ecc) {
        check_ecc_layout();
        check_bus();
        if (op.column % ecc_codeword())
            model_refuse("qpic: column %u is no codeword's start", op.column);
        op.first = op.column / ecc_codeword();
        if (op.first + op.count > chip_codewords())
            model_refuse("qpic: codewords %u to %u of a page of %u", op.first,
                         op.first + op.count - 1, chip_codewords());
    }
}

void end_codeword() {
    if (++c.op.next == c.op.count)
        c.op.active = false;
}

void check_page(uint32_t page) {
    if (page >= c.chip->pages())
        model_refuse("qpic: page %u beyond the chip's %u", page, c.chip->pages());
}

// Reads the page from the chip the first time the operation needs data or
// spare bytes from it.
void fetch(bool need_data, bool need_spare) {
    Operation &op = c.op;
    if ((!need_data || op.have_data) && (!need_spare || op.have_spare))
        return;
    check_page(op.page);
    op.data.assign(geometry().page_size, 0xFF);
    op.spare.assign(geometry().spare_size, 0xFF);
    // Data come with the whole page; spare bytes alone are a spare read.
    op.outcome = c.chip->read_page(op.page, need_data ? op.data.data() : nullptr, op.spare.data());
    op.have_data = need_data;
    op.have_spare = true;
    op.erased = op.outcome.status == NandChip::Status::OK && !op.outcome.uncorrectable &&
                c.chip->erased(op.page);
}

struct Location {
    uint32_t offset, size;
};

// The read locations of the codeword: one, or two when the first is not
// the last.
std::vector<Location> locations() {
    std::vector<Location> v;
    for (uint32_t r : {NAND_READ_LOCATION_0, NAND_READ_LOCATION_1}) {
        const uint32_t l = reg(r);
        v.push_back({l & READ_LOCATION_OFFSET_MASK,
                     field(l, READ_LOCATION_SIZE_SHIFT, READ_LOCATION_SIZE_MASK)});
        if (l & READ_LOCATION_LAST)
            return v;
    }
    model_refuse("qpic: no read location is marked last");
}

void identify_read(uint32_t opcode) {
    // A chip answers these commands with its identity, not its array.
    std::vector<uint8_t> cw(c.op.ud, 0xFF);
    if (opcode == NAND_OPCODE_READ_ID) {
        const uint8_t address = uint8_t(c.op.addr0);
        if (address == ONFI_SIGNATURE_COLUMN && c.profile.onfi)
            memcpy(cw.data(), "ONFI", cw.size() < 4 ? cw.size() : 4);
        else
            for (size_t i = 0; i < cw.size(); i++)
                cw[i] = c.profile.id[i % 5];
    } else if (c.profile.onfi) {
        for (size_t i = 0; i < cw.size(); i++)
            cw[i] = c.profile.param[i % sizeof c.profile.param];
    }
    for (const Location &l : locations()) {
        if (l.offset + l.size > cw.size())
            model_refuse("qpic: read location %u+%u beyond a codeword of %u", l.offset, l.size,
                         c.op.ud);
        c.out.put(cw.data() + l.offset, l.size);
    }
    reg(NAND_FLASH_STATUS) = FS_READY;
    reg(NAND_BUFFER_STATUS) = 0;
}

void read_codeword() {
    const uint32_t cmd = reg(NAND_FLASH_CMD);
    const bool ecc = cmd == NAND_CMD_PAGE_READ_ALL;
    if (ecc != ecc_enabled())
        model_refuse("qpic: command 0x%x with ECC %s", cmd, ecc_enabled() ? "on" : "off");
    const uint32_t opcode = reg(NAND_DEV_CMD1) & 0xFF;
    const bool second_cycle = reg(NAND_DEV_CMD_VLD) & DEV_CMD_VLD_READ_START;
    if (opcode == NAND_OPCODE_READ_ID || opcode == NAND_OPCODE_PARAM_PAGE) {
        if (ecc || second_cycle)
            model_refuse("qpic: chip command 0x%x needs a raw read without a second cycle", opcode);
        begin(cmd, false);
        identify_read(opcode);
        end_codeword();
        return;
    }
    if (opcode != NAND_OPCODE_READ || !second_cycle)
        model_refuse("qpic: page read with chip command 0x%x%s", opcode,
                     second_cycle ? "" : " and no second cycle");
    begin(cmd, ecc);
    Operation &op = c.op;
    const std::vector<Location> locs = locations();
    bool need_data = false, need_spare = false;
    for (const Location &l : locs) {
        if (l.offset + l.size > op.ud)
            model_refuse("qpic: read location %u+%u beyond a codeword of %u", l.offset, l.size,
                         op.ud);
        const Span sp = span(op, l.offset, l.size);
        if (beyond(op, sp))
            model_refuse("qpic: codeword %u reaches byte %u of a page of %u stored bytes", op.next,
                         sp.end - 1, raw_page());
        need_data |= l.size && sp.start < geometry().page_size;
        need_spare |= l.size && sp.end > geometry().page_size;
    }
    // A codeword other than the last always holds page data; so does a
    // multi-codeword read.
    fetch(need_data || op.count > 1, need_spare || op.count > 1);
    for (const Location &l : locs) {
        uint8_t bytes[1024];
        copy_span(op, span(op, l.offset, l.size), bytes, false);
        c.out.put(bytes, l.size);
    }

    // The outcome belongs to the operation's first codeword; an erased page
    // fails every codeword's ECC check.
    uint32_t errors = 0, corrected = 0;
    if (op.outcome.status == NandChip::Status::POWER_OFF) {
        errors = FS_TIMEOUT_ERR;
    } else if (op.ecc && op.erased) {
        errors = FS_OP_ERR;
        if (reg(NAND_ERASED_CW_DETECT_CFG) == ERASED_CW_DETECT_ENABLE)
            reg(NAND_ERASED_CW_DETECT_STATUS) = ERASED_PAGE;
    } else if (op.ecc && op.next == 0) {
        if (op.outcome.uncorrectable)
            errors = FS_OP_ERR;
        corrected = op.outcome.corrected < BUFFER_STATUS_CORRECTED_MASK
                        ? op.outcome.corrected
                        : BUFFER_STATUS_CORRECTED_MASK;
    }
    reg(NAND_FLASH_STATUS) = op.next == 0 ? flash_status(errors) : FS_READY | errors;
    reg(NAND_BUFFER_STATUS) = corrected;
    end_codeword();
}

void program_codeword() {
    const uint32_t cmd = reg(NAND_FLASH_CMD);
    const bool ecc = cmd == NAND_CMD_PROGRAM_PAGE_ALL;
    if (ecc != ecc_enabled())
        model_refuse("qpic: command 0x%x with ECC %s", cmd, ecc_enabled() ? "on" : "off");
    begin(cmd, ecc);
    Operation &op = c.op;
    if (op.next == 0) {
        check_page(op.page);
        if (ecc && (op.first != 0 || op.count != chip_codewords()))
            model_refuse("qpic: an ECC program covers the whole page (%u codewords from %u)",
                         op.count, op.first);
        op.data.assign(geometry().page_size, 0xFF);
        op.spare.assign(geometry().spare_size, 0xFF);
    }
    const uint32_t n = ecc ? NAND_CW_USER_BYTES : op.ud;
    const Span sp = span(op, 0, n);
    if (beyond(op, sp))
        model_refuse("qpic: codeword %u reaches byte %u of a page of %u stored bytes", op.next,
                     sp.end - 1, raw_page());
    uint8_t bytes[1024];
    c.in.take(bytes, n);
    copy_span(op, sp, bytes, true);
    uint32_t errors = 0;
    if (op.next + 1 == op.count) {
        switch (c.chip->program_page(op.page, op.data.data(), op.spare.data())) {
        case NandChip::Status::OK: break;
        case NandChip::Status::FAIL: errors = FS_OP_ERR; break;
        case NandChip::Status::POWER_OFF: errors = FS_TIMEOUT_ERR; break;
        }
    }
    reg(NAND_FLASH_STATUS) = op.next + 1 == op.count ? flash_status(errors) : FS_READY;
    end_codeword();
    if (!op.active && !c.in.empty())
        model_refuse("qpic: %zu bytes of program data beyond the page", c.in.size());
}

void erase() {
    if (c.op.active)
        model_refuse("qpic: erase within a page operation");
    if (!c.out.empty() || !c.in.empty())
        model_refuse("qpic: %zu bytes left over from the operation before",
                     c.out.size() + c.in.size());
    const uint32_t page = reg(NAND_ADDR0);
    check_page(page);
    c.op.page = page;
    uint32_t errors = 0;
    switch (c.chip->erase_block(page / geometry().pages_per_block)) {
    case NandChip::Status::OK: break;
    case NandChip::Status::FAIL: errors = FS_OP_ERR; break;
    case NandChip::Status::POWER_OFF: errors = FS_TIMEOUT_ERR; break;
    }
    reg(NAND_FLASH_STATUS) = flash_status(errors);
}

void fetch_id() {
    const uint8_t *id = c.profile.id;
    reg(NAND_READ_ID) =
        uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16 | uint32_t(id[3]) << 24;
    reg(NAND_READ_ID2) = id[4];
    reg(NAND_FLASH_STATUS) = FS_READY;
}

void execute() {
    engine_counters().executes++;
    if (reg(NAND_CTRL) != NAND_CTRL_BAM_MODE)
        model_refuse("qpic: execute outside BAM mode");
    switch (reg(NAND_FLASH_CMD)) {
    case NAND_CMD_FETCH_ID: fetch_id(); break;
    case NAND_CMD_PAGE_READ:
    case NAND_CMD_PAGE_READ_ALL: read_codeword(); break;
    case NAND_CMD_PROGRAM_PAGE:
    case NAND_CMD_PROGRAM_PAGE_ALL: program_codeword(); break;
    case NAND_CMD_BLOCK_ERASE: erase(); break;
    default: model_refuse("qpic: unknown command 0x%x", reg(NAND_FLASH_CMD));
    }
}

// Bytes the next program codeword takes from the write pipe.
uint32_t program_bytes() {
    return reg(NAND_FLASH_CMD) == NAND_CMD_PROGRAM_PAGE_ALL
               ? NAND_CW_USER_BYTES
               : field(reg(NAND_DEV0_CFG0), CFG0_UD_SIZE_SHIFT, CFG0_UD_SIZE_MASK);
}

void check_register(uint32_t offset, const char *what) {
    if (!c.chip)
        model_refuse("qpic: %s of register 0x%x with no controller on the board", what, offset);
    if (!known(offset))
        model_refuse("qpic: %s of unknown register 0x%x", what, offset);
}

} // namespace

void model_refuse(const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    ::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    exit_with(EXIT_BUS_FAULT, text);
}

bool qpic_command_write(uint32_t offset, uint32_t value) {
    check_register(offset, "write");
    if (offset != NAND_EXEC_CMD) {
        reg(offset) = value;
        if (offset == NAND_ERASED_CW_DETECT_CFG && value == ERASED_CW_DETECT_RESET)
            reg(NAND_ERASED_CW_DETECT_STATUS) = 0;
        return true;
    }
    if (value != 1)
        model_refuse("qpic: execute register written with %u", value);
    const uint32_t cmd = reg(NAND_FLASH_CMD);
    // The next codeword waits until the last one's data have moved.
    if ((cmd == NAND_CMD_PAGE_READ || cmd == NAND_CMD_PAGE_READ_ALL) && !c.out.empty())
        return false;
    if (is_program(cmd) && c.in.size() < program_bytes())
        return false;
    execute();
    return true;
}

uint32_t qpic_command_read(uint32_t offset) {
    check_register(offset, "read");
    return reg(offset);
}

size_t qpic_out_available() { return c.out.size(); }

void qpic_out_take(uint8_t *out, size_t n) { c.out.take(out, n); }

void qpic_in_put(const uint8_t *in, size_t n) { c.in.put(in, n); }

void qpic_model_attach(NandChip *chip, const NandChipProfile &profile) {
    c = Controller{};
    c.chip = chip;
    c.profile = profile;
    reset_registers();
}

uint32_t qpic_read(uint32_t offset) { return qpic_command_read(offset); }

void qpic_write(uint32_t offset, uint32_t value) {
    // Only the mode is set by the CPU itself; commands come down the
    // command pipe.
    if (offset == NAND_EXEC_CMD)
        model_refuse("qpic: execute written by the CPU, not through the command pipe");
    qpic_command_write(offset, value);
}

void nand_inject_status(uint32_t page, uint32_t bits) { c.injected[page] = bits; }

void nand_clear_injected() { c.injected.clear(); }

} // namespace olm::sim
