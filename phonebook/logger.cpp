// The caller's log, kept in a shared ring buffer.
#include <tqpbook/tqpbook.h>

#include <cstdarg>

#include <vekcsock/shringbuf.h>

namespace {

// Size in bytes given to shringbuf_init for the one ring buffer the logger opens.
constexpr size_t kRingSize = 4096;

struct shringbuf *g_ring = nullptr;
int g_pb_id = 0;

// Both message kinds come through here and are not told apart; while no ring buffer is open the
// message is dropped.
void add(const char *format, va_list args) {
    if (g_ring)
        vshringbuf_add(g_ring, format, args);
}

} // namespace

extern "C" {

void tqpbook_logger_init(const char *ringbuf_name, int pb_id) {
    if (!ringbuf_name)
        return;
    // The id changes on every init with a name, even when the ring buffer opened earlier is kept.
    g_pb_id = pb_id;
    if (!g_ring)
        g_ring = shringbuf_init(ringbuf_name, kRingSize);
}

void tqpbook_logger_exit(void) {
    if (!g_ring)
        return;
    shringbuf_deinit(g_ring);
    // Cleared so messages are dropped until a later init opens a ring buffer again.
    g_ring = nullptr;
}

int get_pb_id(void) { return g_pb_id; }

void pb_infomsg_(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add(format, args);
    va_end(args);
}

void pb_errmsg_(const char *format, ...) {
    va_list args;
    va_start(args, format);
    add(format, args);
    va_end(args);
}

} // extern "C"
