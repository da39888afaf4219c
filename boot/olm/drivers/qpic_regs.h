// The NAND controller's registers, commands and register fields.
#ifndef OLM_DRIVERS_QPIC_REGS_H
#define OLM_DRIVERS_QPIC_REGS_H

#include <stdint.h>

namespace olm {

constexpr uint32_t QPIC_NAND_BASE = 0x079B0000;
constexpr uint32_t QPIC_BAM_BASE = 0x07984000;
constexpr uint32_t QPIC_NAND_REGION = 0x10000;

// Register offsets.
enum : uint32_t {
    NAND_FLASH_CMD = 0x00,
    NAND_ADDR0 = 0x04,
    NAND_ADDR1 = 0x08,
    NAND_EXEC_CMD = 0x10,
    NAND_FLASH_STATUS = 0x14,
    NAND_BUFFER_STATUS = 0x18,
    NAND_DEV0_CFG0 = 0x20,
    NAND_DEV0_CFG1 = 0x24,
    NAND_DEV0_ECC_CFG = 0x28,
    NAND_READ_ID = 0x40,
    NAND_READ_STATUS = 0x44,
    NAND_READ_ID2 = 0x48,
    NAND_DEV_CMD1 = 0xA4,
    NAND_DEV_CMD_VLD = 0xAC,
    NAND_ERASED_CW_DETECT_CFG = 0xE8,
    NAND_ERASED_CW_DETECT_STATUS = 0xEC,
    NAND_CTRL = 0xF00,
    NAND_READ_LOCATION_0 = 0xF20,
    NAND_READ_LOCATION_1 = 0xF24,
};

// Commands.
enum : uint32_t {
    NAND_CMD_PAGE_READ = 0x32, // raw
    NAND_CMD_PAGE_READ_ALL = 0x34, // with ECC and spare
    NAND_CMD_PROGRAM_PAGE = 0x36, // raw
    NAND_CMD_PROGRAM_PAGE_ALL = 0x39, // with ECC and spare
    NAND_CMD_BLOCK_ERASE = 0x3A,
    NAND_CMD_FETCH_ID = 0x8000B,
};

// Flash status bits.
enum : uint32_t {
    FS_READY = 0x20,
    FS_OP_ERR = 0x10,
    FS_TIMEOUT_ERR = 0x40,
    FS_MPU_ERR = 0x100, // protection error
    FS_ERRORS = FS_OP_ERR | FS_TIMEOUT_ERR | FS_MPU_ERR,
};
constexpr uint32_t READ_STATUS_RESET = 0xC0;
constexpr uint32_t BUFFER_STATUS_CORRECTED_MASK = 0x1F;

constexpr uint32_t NAND_CTRL_BAM_MODE = 1;
constexpr uint32_t DEV_CMD_VLD_VALUE = 0x1D;
constexpr uint32_t DEV_CMD_VLD_READ_START = 0x1; // the second cycle of a page read
constexpr uint32_t NAND_OPCODE_READ = 0x00;
constexpr uint32_t NAND_OPCODE_READ_ID = 0x90;
constexpr uint32_t NAND_OPCODE_PARAM_PAGE = 0xEC;
constexpr uint32_t ONFI_SIGNATURE_COLUMN = 0x20;

// Erased-codeword detection.
enum : uint32_t {
    ERASED_CW_DETECT_RESET = 1,
    ERASED_CW_DETECT_ENABLE = 2,
    ERASED_PAGE = 0x80, // the whole page is erased
};

// Read locations: which bytes of a codeword go to the read pipe.
constexpr uint32_t read_location(uint32_t offset, uint32_t size, bool last) {
    return offset | size << 16 | (last ? 0x80000000u : 0);
}
constexpr uint32_t READ_LOCATION_OFFSET_MASK = 0x3FF;
constexpr uint32_t READ_LOCATION_SIZE_SHIFT = 16;
constexpr uint32_t READ_LOCATION_SIZE_MASK = 0x3FF;
constexpr uint32_t READ_LOCATION_LAST = 0x80000000u;

// Configuration 0 fields.
constexpr uint32_t CFG0_CW_PER_PAGE_SHIFT = 6; // codewords per page - 1
constexpr uint32_t CFG0_CW_PER_PAGE_MASK = 0x7 << CFG0_CW_PER_PAGE_SHIFT;
constexpr uint32_t CFG0_UD_SIZE_SHIFT = 9; // user bytes per codeword
constexpr uint32_t CFG0_UD_SIZE_MASK = 0x3FF;
constexpr uint32_t CFG0_DISABLE_STATUS_AFTER_WRITE = 0x10;
constexpr uint32_t CFG0_SPARE_SIZE_SHIFT = 23;
constexpr uint32_t CFG0_SPARE_SIZE_MASK = 0xF;
constexpr uint32_t CFG0_ADDR_CYCLES_SHIFT = 27;
constexpr uint32_t CFG0_ADDR_CYCLES_MASK = 0x7;

// Configuration 1 fields.
constexpr uint32_t CFG1_ECC_DISABLE = 0x1;
constexpr uint32_t CFG1_WIDE_FLASH = 0x2;
constexpr uint32_t CFG1_BAD_BLOCK_BYTE_SHIFT = 6;
constexpr uint32_t CFG1_BAD_BLOCK_BYTE_MASK = 0x3FF;
constexpr uint32_t CFG1_BAD_BLOCK_IN_SPARE = 0x10000;

// ECC configuration fields.
constexpr uint32_t ECC_CFG_DISABLE = 0x1;
constexpr uint32_t ECC_CFG_MODE_SHIFT = 4; // 0: 4-bit, 1: 8-bit
constexpr uint32_t ECC_CFG_MODE_MASK = 0x3;
constexpr uint32_t ECC_CFG_NUM_DATA_BYTES_SHIFT = 16;
constexpr uint32_t ECC_CFG_NUM_DATA_BYTES_MASK = 0x3FF;

// The page layout in ECC mode: each codeword carries this many bytes.
constexpr uint32_t NAND_CW_USER_BYTES = 516;
constexpr uint32_t NAND_CW_RAW_4BIT = 528;
constexpr uint32_t NAND_CW_RAW_8BIT = 532;
// Free spare bytes per codeword, at the end of the last codeword.
constexpr uint32_t NAND_FREE_SPARE_PER_CW = 4;

} // namespace olm

#endif
