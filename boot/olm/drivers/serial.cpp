// Polled UART driver. The transfer engine stays off; received characters are
// collected per receive transfer, which ends when the line goes stale.
#include "drivers/serial.h"

#include "board/mmio.h"

namespace olm {

SerialState serial_state;

namespace {

uint32_t rd(uint32_t off) { return readl(serial_state.base + off); }

void wr(uint32_t off, uint32_t v) { writel(serial_state.base + off, v); }

void arm_receive() {
    wr(UART_CR_MISR, UART_CMD_RESET_RX);
    wr(UART_CR_MISR, UART_CMD_RX_ENABLE);
    wr(UART_DMRX, UART_RX_TRANSFER_LEN);
    wr(UART_CR_MISR, UART_CMD_RESET_STALE);
    wr(UART_CR_MISR, UART_CMD_ENABLE_STALE);
}

void setup_port() {
    wr(UART_MR1, 0);
    wr(UART_MR2, 0x34);
    wr(UART_IMR_ISR, 0x89);
    wr(UART_IPR, 0x0F);
    wr(UART_TFWR, 0);
    wr(UART_RFWR, 0);
    wr(UART_IRDA_SNAP, 0);
    wr(UART_HCR, 0);
    wr(UART_CR_MISR, UART_CMD_RESET_RX);
    wr(UART_CR_MISR, UART_CMD_RESET_TX);
    wr(UART_CR_MISR, UART_CMD_RESET_ERROR);
    wr(UART_CR_MISR, UART_CMD_RESET_TX_ERROR);
    wr(UART_CR_MISR, UART_CMD_RESET_STALE);
    wr(UART_DMEN, 0);
    wr(UART_CR_MISR, UART_CMD_TX_ENABLE);
    arm_receive();
}

// True when characters are ready in serial_state.word.
bool uart_dm_read_word() {
    SerialState &s = serial_state;
    if (s.left)
        return true;
    if (!(rd(UART_CR_MISR) & UART_MISR_RXSTALE))
        return false;
    if (rd(UART_CSR_SR) & UART_SR_OVERRUN) {
        wr(UART_CR_MISR, UART_CMD_RESET_ERROR);
        s.taken = 0;
        s.snapshot = 0;
        setup_port();
        return false;
    }
    if (s.snapshot == 0)
        s.snapshot = rd(UART_IRDA_SNAP);
    uint32_t w = rd(UART_FIFO);
    s.taken += 4;
    if (w == 0) {
        // Four NUL bytes give no character, but they are part of the
        // transfer: without counting them the transfer never completes and
        // the console would stop receiving for good.
        if (s.taken >= s.snapshot) {
            arm_receive();
            s.taken = 0;
            s.snapshot = 0;
        }
        return false;
    }
    s.word = w;
    s.left = s.taken <= s.snapshot ? 4 : 4 - (s.taken - s.snapshot);
    if (s.taken < s.snapshot)
        return true;
    arm_receive();
    s.taken = 0;
    s.snapshot = 0;
    return true;
}

} // namespace

void serial_init() {
    serial_state.base = UART_BASE;
    writel(GCC_UART_BRANCH_CLOCK, 1);
    wr(UART_CSR_SR, 0xFF);
    setup_port();
}

void serial_putc(char byte) {
    if (!(rd(UART_CSR_SR) & UART_SR_TXEMT)) {
        while (!(rd(UART_IMR_ISR) & UART_ISR_TX_READY)) {
        }
    }
    wr(UART_NCF_TX, 1);
    wr(UART_CR_MISR, UART_CMD_RESET_TX_READY);
    while (!(rd(UART_CSR_SR) & UART_SR_TXRDY)) {
    }
    wr(UART_FIFO, static_cast<unsigned char>(byte));
}

void serial_write(const char *text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\n')
            serial_putc('\r');
        serial_putc(text[i]);
    }
}

void serial_puts(const char *text) {
    for (; *text; text++) {
        if (*text == '\n')
            serial_putc('\r');
        serial_putc(*text);
    }
}

int serial_tstc() { return uart_dm_read_word() ? 1 : 0; }

int serial_getc() {
    while (!uart_dm_read_word()) {
    }
    SerialState &s = serial_state;
    int c = static_cast<int>(s.word & 0xFF);
    s.word >>= 8;
    s.left--;
    return c;
}

} // namespace olm
