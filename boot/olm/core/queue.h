// Message buffers, queues and timer events: how the loader's tasks hand work
// to each other. All buffers exist from start; they circulate between
// free_Queue, the task queues and the timer queue.
#ifndef OLM_CORE_QUEUE_H
#define OLM_CORE_QUEUE_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

constexpr size_t MSG_BUFFER_COUNT = 192;
constexpr size_t MSG_PAYLOAD_MAX = 2050;
// Receive paths drop input while no more than this many buffers are free, so
// that timers and replies still find one.
constexpr uint16_t MSG_RECEIVE_RESERVE = 16;

enum : uint16_t {
    MSG_TCP_CONNECTED = 0x1001,
    MSG_TCP_DATA = 0x1002,
    MSG_TCP_CLOSED = 0x1003,
    MSG_FLASH_ERASE = 0x2001,
    MSG_FLASH_ERASE_DONE = 0x2002,
    MSG_FLASH_CHECK = 0x2003,
    MSG_SDRAM_STORE = 0x2004,
    MSG_SEND_BUFFER = 0x2005,
    MSG_SEND_DONE = 0x2006,
    MSG_ENV_LIST = 0x2007,
    MSG_CODEC0 = 0x2008,
    MSG_CODEC1 = 0x2009,
    MSG_COUNTERS = 0x2010,
    MSG_CHUNK_SENT = 0x2011,
    MSG_KESTRIN_UPLOAD = 0x2012,
    MSG_CONFIG_UPLOAD = 0x2013,
    MSG_ERASE_FAILED = 0x2101,
    MSG_RETR_FAILED = 0x2105,
    MSG_UPDATE_FAILED = 0x2111,
    TIMER_TCP_RETRANSMIT = 0x3001,
    TIMER_TCP_CLOSE = 0x3002,
    TIMER_AUTOBOOT = 0x3003,
    TIMER_REBOOT = 0x3004,
    TIMER_ERROR_BLINK = 0x3005,
    TIMER_ERROR_PAUSE = 0x3006,
    TIMER_RUN_IMAGE = 0x3007,
    TIMER_PERIODIC = 0x3008,
    TIMER_LED = 0x3009,
    // The recovery session has ended: the autoload is armed again.
    TIMER_AUTOLOAD_ARM = 0x300A,
    TIMER_FTP_IDLE = 0x300B,
};

constexpr uint32_t TIMER_NOT_FOUND = 0x6000;

struct msg_queue;

struct msg_buffer {
    msg_buffer *next;
    uint8_t *payload;
    uint32_t spare;
    uint16_t code;
    uint8_t inline_payload[MSG_PAYLOAD_MAX];
    uint8_t *data;
    uint16_t data_length;
    uint16_t opt_len;
    uint32_t due;
    uint32_t retries;
    uint32_t seq_end;
    uint32_t dup_acks;
    uint32_t conn_id;
    uintptr_t param;
    msg_queue *return_queue;
    uint16_t mark;
    uint8_t *saved_data;
    msg_queue *on_queue; // the queue holding the buffer, for the one-queue check
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint8_t reserved[8];
#endif
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(msg_buffer) == 2120);
static_assert(offsetof(msg_buffer, code) == 12);
static_assert(offsetof(msg_buffer, data) == 2064);
static_assert(offsetof(msg_buffer, due) == 2072);
static_assert(offsetof(msg_buffer, saved_data) == 2104);
#endif

struct msg_queue {
    msg_buffer *head;
    msg_buffer *tail;
    uint16_t count;
};

// The queues of the system; each task polls its own.
extern msg_queue free_Queue;
extern msg_queue timer_Queue;
extern msg_queue flash_Queue;
extern msg_queue ftp_control_Queue;
extern msg_queue ftp_data_Queue;
extern msg_queue fit_Queue;
extern msg_queue tcp_Queue;
extern msg_queue arp_Queue;
extern msg_queue icmp_Queue;

void queue_init_buffers();
msg_buffer *Dequeue(msg_queue *queue);
void Enqueue(msg_queue *queue, msg_buffer *buffer);
msg_buffer *queue_remove_last(msg_queue *queue);
void queue_flush(msg_queue *queue);
// The data bytes of the buffers waiting in queue.
uint32_t queued_length(const msg_queue *queue);
void queue_send(msg_queue *queue, uintptr_t param, uint16_t code, const void *payload,
                size_t length);
uint16_t queue_free_count();
// The fewest free buffers since queue_init_buffers.
uint16_t queue_free_lowest();
bool queue_buffers_short();

// Timers and the error display.
void timer_init();
uint32_t timer_now_ms();
void timer_post(uintptr_t param, uint16_t code, uint32_t due);
uint32_t timer_cancel(uint16_t code);
bool timer_due(uint32_t due, uint32_t now);
// A fired TIMER_ERROR_BLINK or TIMER_ERROR_PAUSE: false when b went back to
// free_Queue, else b->due is set for its next turn.
bool error_display_fired(msg_buffer *b, uint32_t now);

void show_error(uint32_t code);
void error_set_pending(uint32_t code);
uint32_t error_pending();
const char *error_text(uint32_t code);

} // namespace olm

#endif
