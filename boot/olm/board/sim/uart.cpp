// Register-level model of the UART that the loader's polled driver runs
// against. Its far end is a pair of descriptors (terminal, pipe, pty) or,
// for in-process tests, memory.
//
// Received bytes arrive per receive transfer: once a transfer is armed and
// bytes are waiting at the far end, up to the transfer length of them form
// the transfer, which is at once stale; the driver reads the snapshot and
// the FIFO words, and arms the next transfer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "board/sim/sim.h"
#include "drivers/serial.h"

namespace olm::sim {
namespace {

constexpr unsigned char QUIT_KEY = 0x1D; // Ctrl-], ends the simulation at a terminal
constexpr unsigned IDLE_PASSES = 1000;

struct Uart {
    bool memory = true;
    int in_fd = -1;
    int out_fd = -1;
    bool terminal = false;
    bool input_closed = false;

    std::deque<unsigned char> pending_in; // memory far end
    std::string out; // not yet sent, or kept (memory)

    bool rx_enabled = false;
    bool stale_enabled = false;
    uint32_t transfer_len = 0;
    bool stale = false;
    bool overrun = false;
    std::vector<unsigned char> transfer;
    size_t fifo_pos = 0;
    uint32_t tx_chars = 0;
    unsigned idle = 0;

    uint64_t rx_taken = 0;
    uint64_t tx_count = 0;
};

Uart uart;
termios saved_termios;
void (*first_poll_hook)();
void (*each_poll_hook)();

void restore_terminal() {
    if (uart.terminal)
        tcsetattr(uart.in_fd, TCSANOW, &saved_termios);
    uart.terminal = false;
}

void flush_out() {
    if (uart.memory || uart.out.empty())
        return;
    size_t done = 0;
    while (done < uart.out.size()) {
        ssize_t n = write(uart.out_fd, uart.out.data() + done, uart.out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the far end went away; output is dropped as on a line
        done += static_cast<size_t>(n);
    }
    uart.out.clear();
}

int extra_wake_fd = -1;

void idle_wait() {
    pollfd fds[3] = {
        {uart.in_fd, POLLIN, 0}, {clock_control_fd(), POLLIN, 0}, {extra_wake_fd, POLLIN, 0}};
    poll(fds, 3, 1);
}

// Bytes waiting at the far end, at most max of them.
std::vector<unsigned char> fetch_input(size_t max) {
    std::vector<unsigned char> got;
    if (uart.memory) {
        while (!uart.pending_in.empty() && got.size() < max) {
            got.push_back(uart.pending_in.front());
            uart.pending_in.pop_front();
        }
        return got;
    }
    if (uart.input_closed)
        return got;
    got.resize(max);
    ssize_t n = read(uart.in_fd, got.data(), max);
    if (n == 0)
        exit_with(EXIT_CONSOLE_CLOSED, "console closed");
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (uart.terminal) {
        for (unsigned char c : got) {
            if (c == QUIT_KEY)
                exit_with(EXIT_CONSOLE_CLOSED, "quit");
        }
    }
    return got;
}

uint32_t read_misr() {
    flush_out();
    if (auto hook = first_poll_hook) {
        first_poll_hook = nullptr;
        hook();
    }
    if (auto hook = each_poll_hook)
        hook();
    clock_console_poll();
    if (!uart.stale && uart.rx_enabled && uart.stale_enabled && uart.transfer_len) {
        uart.transfer = fetch_input(uart.transfer_len);
        uart.fifo_pos = 0;
        if (!uart.transfer.empty()) {
            uart.stale = true;
            uart.idle = 0;
        } else if (!uart.memory && ++uart.idle >= IDLE_PASSES) {
            // Nothing arrives: let the host breathe instead of spinning.
            idle_wait();
        }
    }
    return uart.stale || uart.overrun ? static_cast<uint32_t>(UART_MISR_RXSTALE) : 0u;
}

uint32_t read_fifo() {
    uint32_t w = 0;
    for (unsigned i = 0; i < 4 && uart.fifo_pos < uart.transfer.size(); i++) {
        w |= static_cast<uint32_t>(uart.transfer[uart.fifo_pos++]) << (8 * i);
        uart.rx_taken++;
    }
    return w;
}

void command(uint32_t value) {
    switch (value) {
    case UART_CMD_RESET_RX:
        uart.rx_enabled = false;
        uart.stale = false;
        uart.transfer.clear();
        uart.fifo_pos = 0;
        break;
    case UART_CMD_RX_ENABLE: uart.rx_enabled = true; break;
    case UART_CMD_RESET_ERROR: uart.overrun = false; break;
    case UART_CMD_RESET_STALE:
        // Clears the event; the bytes of the transfer stay readable.
        break;
    case UART_CMD_ENABLE_STALE: uart.stale_enabled = true; break;
    default: break;
    }
}

void transmit(uint32_t value) {
    if (!uart.tx_chars)
        return;
    uart.tx_chars--;
    uart.out += static_cast<char>(value & 0xFF);
    uart.tx_count++;
    if (uart.out.size() >= 4096)
        flush_out();
}

} // namespace

uint32_t uart_read(uint32_t offset) {
    switch (offset) {
    case UART_CSR_SR:
        return UART_SR_TXRDY | UART_SR_TXEMT |
               (uart.overrun ? static_cast<uint32_t>(UART_SR_OVERRUN) : 0u);
    case UART_CR_MISR: return read_misr();
    case UART_IMR_ISR: return UART_ISR_TX_READY;
    case UART_IRDA_SNAP: return static_cast<uint32_t>(uart.transfer.size());
    case UART_FIFO: return read_fifo();
    default: return 0;
    }
}

void uart_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case UART_CR_MISR: command(value); break;
    case UART_DMRX: uart.transfer_len = value; break;
    case UART_NCF_TX: uart.tx_chars = value; break;
    case UART_FIFO: transmit(value); break;
    default: break;
    }
}

void idle_wake_fd(int fd) { extra_wake_fd = fd; }

void idle_activity() { uart.idle = 0; }

void console_attach(int in_fd, int out_fd) {
    uart.memory = false;
    uart.in_fd = in_fd;
    uart.out_fd = out_fd;
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (isatty(in_fd) && tcgetattr(in_fd, &saved_termios) == 0) {
        termios raw = saved_termios;
        cfmakeraw(&raw);
        if (tcsetattr(in_fd, TCSANOW, &raw) == 0) {
            uart.terminal = true;
            atexit(restore_terminal);
        }
    }
    atexit(console_flush);
}

void console_use_memory() { uart = Uart{}; }

void console_start_in_memory(uint64_t start_ticks) {
    console_use_memory();
    clock_use_virtual(start_ticks);
    serial_init();
}

void console_at_first_poll(void (*hook)()) { first_poll_hook = hook; }

void console_at_each_poll(void (*hook)()) { each_poll_hook = hook; }

void console_feed(const std::string &bytes) {
    uart.pending_in.insert(uart.pending_in.end(), bytes.begin(), bytes.end());
}

std::string console_take_output() {
    std::string s;
    s.swap(uart.out);
    return s;
}

void console_inject_overrun() { uart.overrun = true; }

uint64_t console_rx_taken() { return uart.rx_taken; }

uint64_t console_tx_count() { return uart.tx_count; }

void console_flush() { flush_out(); }

void console_restore_terminal() { restore_terminal(); }

} // namespace olm::sim
