// Message buffers and FIFO queues.
#include "core/queue.h"

#include "board/board.h"
#include "core/rt.h"

namespace olm {

// Nine global queues, empty until queue_init_buffers fills free_Queue.
msg_queue free_Queue;
msg_queue timer_Queue;
msg_queue flash_Queue;
msg_queue ftp_control_Queue;
msg_queue ftp_data_Queue;
msg_queue fit_Queue;
msg_queue tcp_Queue;
msg_queue arp_Queue;
msg_queue icmp_Queue;

namespace {
msg_buffer msg_buffers[MSG_BUFFER_COUNT];
// The fewest buffers free_Queue has held since start; only Dequeue on free_Queue lowers it.
uint16_t free_lowest;
} // namespace

void queue_init_buffers() {
    free_Queue = {};
    // on_queue is cleared before each Enqueue, which refuses any buffer that still names a queue.
    for (msg_buffer &b : msg_buffers) {
        b.payload = b.inline_payload;
        b.spare = 0;
        b.mark = 0;
        b.on_queue = nullptr;
        b.next = nullptr;
        Enqueue(&free_Queue, &b);
    }
    free_lowest = free_Queue.count;
}

// An empty free_Queue is fatal: the board is reset. Any other empty queue gives nullptr. A buffer
// taken from free_Queue is reset to zero data length, its inline payload and free_Queue as return
// queue.
msg_buffer *Dequeue(msg_queue *queue) {
    msg_buffer *b = queue->head;
    if (!b) {
        if (queue == &free_Queue) {
            printf("<[Dequeue] from free_Queue no buffer>\n");
            soc_reset();
        }
        return nullptr;
    }
    queue->head = b->next;
    if (!queue->head)
        queue->tail = nullptr;
    queue->count--;
    b->next = nullptr;
    b->on_queue = nullptr;
    if (queue == &free_Queue) {
        if (queue->count < free_lowest)
            free_lowest = queue->count;
        b->data_length = 0;
        b->spare = 0;
        b->return_queue = &free_Queue;
        b->payload = b->inline_payload;
    }
    return b;
}

// A null buffer is ignored. A buffer still on a queue is refused with a message, so it must be
// dequeued or removed first.
void Enqueue(msg_queue *queue, msg_buffer *buffer) {
    if (!buffer)
        return;
    if (buffer->on_queue) {
        // Appending it again would link two lists through one buffer.
        printf("QueueError: buffer on two queues\n");
        return;
    }
    buffer->next = nullptr;
    buffer->on_queue = queue;
    if (queue->tail)
        queue->tail->next = buffer;
    else
        queue->head = buffer;
    queue->tail = buffer;
    queue->count++;
    // With more than one buffer, head equal to tail means the count and the links disagree.
    if (queue->count > 1 && queue->head == queue->tail)
        printf("QueueError: tail == head\n");
}

// The list links forward only, so the tail's predecessor is found by walking from head; the cost
// grows with the queue's length.
msg_buffer *queue_remove_last(msg_queue *queue) {
    msg_buffer *last = queue->tail;
    if (!last)
        return nullptr;
    if (queue->head == last) {
        queue->head = queue->tail = nullptr;
    } else {
        msg_buffer *prev = queue->head;
        while (prev->next != last)
            prev = prev->next;
        prev->next = nullptr;
        queue->tail = prev;
    }
    queue->count--;
    last->next = nullptr;
    last->on_queue = nullptr;
    return last;
}

void queue_flush(msg_queue *queue) {
    while (msg_buffer *b = Dequeue(queue))
        Enqueue(&free_Queue, b);
}

uint32_t queued_length(const msg_queue *queue) {
    uint32_t n = 0;
    for (const msg_buffer *b = queue->head; b; b = b->next)
        n += b->data_length;
    return n;
}

// A payload longer than MSG_PAYLOAD_MAX is cut: 3000 bytes copy 2050. data_length stays 0, as
// Dequeue left it.
void queue_send(msg_queue *queue, uintptr_t param, uint16_t code, const void *payload,
                size_t length) {
    msg_buffer *b = Dequeue(&free_Queue);
    b->param = param;
    b->code = code;
    if (payload)
        memcpy(b->inline_payload, payload, length < MSG_PAYLOAD_MAX ? length : MSG_PAYLOAD_MAX);
    Enqueue(queue, b);
}

uint16_t queue_free_count() { return free_Queue.count; }

uint16_t queue_free_lowest() { return free_lowest; }

// True at 16 or fewer free buffers; receive paths then drop input.
bool queue_buffers_short() { return free_Queue.count <= MSG_RECEIVE_RESERVE; }

} // namespace olm
