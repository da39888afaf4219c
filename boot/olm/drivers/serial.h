// Polled driver of the SoC's UART, the loader's only console (115200 8N1).
#ifndef OLM_DRIVERS_SERIAL_H
#define OLM_DRIVERS_SERIAL_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

constexpr uint32_t UART_BASE = 0x078AF000u;
constexpr uint32_t GCC_UART_BRANCH_CLOCK = 0x0180203Cu;

// Register offsets.
enum : uint32_t {
    UART_MR1 = 0x00,
    UART_MR2 = 0x04,
    UART_CSR_SR = 0x08, // write clock select, read status
    UART_CR_MISR = 0x10, // write command, read masked interrupt status
    UART_IMR_ISR = 0x14, // write interrupt mask, read interrupt status
    UART_IPR = 0x18,
    UART_TFWR = 0x1C,
    UART_RFWR = 0x20,
    UART_HCR = 0x24,
    UART_DMRX = 0x34,
    UART_IRDA_SNAP = 0x38, // write IrDA, read receive total snapshot
    UART_DMEN = 0x3C,
    UART_NCF_TX = 0x40,
    UART_FIFO = 0x70,
};

enum : uint32_t {
    UART_SR_TXRDY = 1u << 2,
    UART_SR_TXEMT = 1u << 3,
    UART_SR_OVERRUN = 1u << 4,
    UART_MISR_RXSTALE = 1u << 3,
    UART_ISR_TX_READY = 1u << 7,
};

enum : uint32_t {
    UART_CMD_RX_ENABLE = 0x01,
    UART_CMD_TX_ENABLE = 0x04,
    UART_CMD_RESET_RX = 0x10,
    UART_CMD_RESET_TX = 0x20,
    UART_CMD_RESET_ERROR = 0x30,
    UART_CMD_RESET_STALE = 0x80,
    UART_CMD_RESET_TX_ERROR = 0xA0,
    UART_CMD_RESET_TX_READY = 0x300,
    UART_CMD_ENABLE_STALE = 0x500,
};

constexpr uint32_t UART_RX_TRANSFER_LEN = 0x220;

struct SerialState {
    uint32_t base;
    uint32_t word;
    uint32_t snapshot;
    uint32_t taken;
    uint32_t left;
};

extern SerialState serial_state;

void serial_init();
void serial_putc(char byte);
void serial_puts(const char *text);
void serial_write(const char *text, size_t n); // as serial_puts, by length
int serial_tstc();
int serial_getc();

} // namespace olm

#endif
