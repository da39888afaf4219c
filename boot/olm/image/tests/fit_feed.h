// An update image handed to the collector as the FTP data side does: in
// message buffers of at most one TCP segment's data, collected whenever the
// queue fills up and at the end.
#ifndef OLM_IMAGE_TESTS_FIT_FEED_H
#define OLM_IMAGE_TESTS_FIT_FEED_H

#include <stddef.h>
#include <stdint.h>

#include "core/queue.h"
#include "core/rt.h"
#include "image/fit.h"

namespace fit_test {

constexpr size_t PIECE = 1460;

inline void fit_feed(const uint8_t *data, size_t size, size_t piece = PIECE) {
    olm::fit_upload_kind = olm::FTP_UPDATE_UPLOAD;
    olm::fit_collect_reset();
    for (size_t at = 0; at < size || at == 0;) {
        olm::msg_buffer *m = olm::Dequeue(&olm::free_Queue);
        const size_t n = size - at < piece ? size - at : piece;
        olm::memcpy(m->inline_payload, data + at, n);
        m->data = m->inline_payload;
        m->data_length = uint16_t(n);
        olm::Enqueue(&olm::fit_Queue, m);
        at += n;
        if (olm::fit_Queue.count >= 64 || at >= size)
            olm::fit_collect();
        if (n == 0)
            break;
    }
}

} // namespace fit_test

#endif
