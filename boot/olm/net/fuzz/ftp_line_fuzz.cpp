// Control lines of the recovery FTP server from outside: byte 0 bit 0 logs
// the session in first, bit 1 selects MEDIA FLSH, byte 1 is the size of the
// pieces the rest arrives in (0 counts as 1), as MSG_TCP_DATA messages on
// an established control block. The control and data tasks run after each
// piece. Whatever the lines hold: the line stays inside its buffer, the
// session state is one of its values, and every buffer comes back.
#include <cstdint>
#include <cstring>

#include "board/sim/sim.h"
#include "core/loader.h"
#include "core/queue.h"
#include "drivers/serial.h"
#include "image/fit.h"
#include "net/ftp.h"
#include "net/net.h"
#include "net/tcp.h"
#include "store/config.h"
#include "store/env.h"
#include "store/fuzz/store_chip.h"
#include "store/vrex.h"

#include "fuzz_check.h"

namespace {

using namespace olm;

constexpr uint8_t MY_IP[4] = {192, 168, 77, 1};
constexpr uint8_t PEER_IP[4] = {192, 168, 77, 2};
constexpr uint8_t PEER_MAC[6] = {2, 0, 0, 0, 0, 2};

// A block of the built-in kind whose RAM ends shortly above the loader, so
// that a memory test stays short.
alignas(4) uint8_t small_block[sizeof(ConfigBlock)];

void drain() {
    for (int i = 0; i < 64 && (ftp_control_Queue.count || ftp_data_Queue.count); i++) {
        ftp_data_task();
        if (ftp_control_Queue.count)
            ftp_control_task();
    }
    queue_flush(&flash_Queue);
    queue_flush(&timer_Queue);
    queue_flush(&fit_Queue);
    // Replies and segments: what TCP would send and free.
    auto flush = [](tcp_block *b) {
        queue_flush(&b->send_queue);
        b->unacked = 0;
        b->snd_window = TCP_PEER_WINDOW_MAX;
    };
    for (tcp_block &b : ftp.control_blocks)
        flush(&b);
    flush(&ftp.data_block);
    while (msg_buffer *m = Dequeue(&tcp_Queue))
        Enqueue(&free_Queue, m);
    while (msg_buffer *m = Dequeue(&net_state.tx_queue))
        Enqueue(m->return_queue, m);
}

void feed(const uint8_t *data, size_t n) {
    msg_buffer *m = Dequeue(&free_Queue);
    std::memcpy(m->inline_payload, data, n);
    m->data = m->inline_payload;
    m->data_length = uint16_t(n);
    m->code = MSG_TCP_DATA;
    m->param = reinterpret_cast<uintptr_t>(&ftp_control_Queue);
    m->conn_id = ftp.control_block->conn_id;
    Enqueue(&ftp_control_Queue, m);
    drain();
}

void feed_text(const char *text) { feed(reinterpret_cast<const uint8_t *>(text), strlen(text)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    store_chip::board_ready();
    store_chip::Layout layout;
    auto chip = store_chip::build(layout, nullptr, 0);
    store_chip::attach(chip, layout);
    vrex_attach_device(nand_device_mtd());
    CHECK(VREX_Init() == 0);
    EnvInit();
    std::memcpy(small_block, config_builtin(), sizeof small_block);
    reinterpret_cast<ConfigBlock *>(small_block)->ram_size = 0x08260000;
    loader_state.config = reinterpret_cast<ConfigBlock *>(small_block);

    queue_init_buffers();
    timer_init();
    net_state = {};
    std::memcpy(&net_state.my_ip, MY_IP, 4);
    arp_init();
    uint32_t peer;
    std::memcpy(&peer, PEER_IP, 4);
    arp_update(peer, PEER_MAC);
    tcp_init();
    ftp_init();
    ftp = {};
    ftp_listen();
    // The block a client connected on.
    tcp_block *const client = ftp.listen_block;
    client->state = TCP_ESTABLISHED;
    client->remote_ip = peer;
    client->snd_window = TCP_PEER_WINDOW_MAX;
    queue_send(&ftp_control_Queue, 0, MSG_TCP_CONNECTED, nullptr, 0);
    ftp_control_Queue.tail->conn_id = client->conn_id;
    drain();
    if (data[0] & 1) {
        char login[64];
        snprintf(login, sizeof login, "USER %s\r\nPASS %s\r\n", OLM_FTP_CREDENTIAL,
                 OLM_FTP_CREDENTIAL);
        feed_text(login);
        CHECK(ftp.state == FTP_LOGGED_IN);
    }
    if (data[0] & 2)
        feed_text("MEDIA FLSH\r\n");
    const size_t piece = data[1] ? data[1] : 1;
    for (size_t at = 2; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        feed(data + at, n);
        CHECK(ftp.line_length < FTP_LINE_SIZE);
        CHECK(ftp.state <= FTP_SENDING && ftp.state != 1);
        CHECK(ftp.user[FTP_USER_SIZE - 1] == 0);
    }
    for (tcp_block &b : ftp.control_blocks)
        tcp_abort(&b);
    tcp_abort(&ftp.data_block);
    drain();
    CHECK(free_Queue.count == MSG_BUFFER_COUNT);
    vrex_attach_device(nullptr);
    sim::nand_attach(nullptr);
    sim::console_take_output();
    return 0;
}
