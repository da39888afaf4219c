/*
 * Gives the loader's tasks access to the NAND through its operation table. An erase request on
 * flash_Queue erases one block per flash_task pass, then re-sends itself with start advanced until
 * the range is done, and answers on the reply queue carried in the message's param. Uploads write
 * through flash_window, whose current offset advances only by bytes the device confirmed. Both
 * erase paths, and a failed page program, first report the range to copy_view_changed, so the
 * update's view counts those boot copies as not verified. flash_current_device stays null until
 * flash_init runs.
 */
#include "store/flash.h"

#include "board/board.h"
#include "board/mem_range.h"
#include "core/loader.h"
#include "core/queue.h"
#include "core/rt.h"
#include "drivers/nand_driver.h"
#include "image/kernel_image.h"
#include "store/env.h"
#include "store/failsafe.h"
#include "store/spare_rewrite.h"

namespace olm {

FlashWindow flash_window;
const FlashDeviceOps *flash_current_device;

namespace {

// Shared progress count: the first call and every 64th after it (calls 1, 65, 129, ...) print a
// dot.
uint32_t write_counter;

FlashRange request_of(const msg_buffer *m) {
    const uint8_t *p = m->inline_payload;
    FlashRange r;
    // memcpy reads the range whatever the payload's alignment.
    memcpy(&r, p, sizeof r);
    return r;
}

msg_queue *reply_queue_of(const msg_buffer *m) { return reinterpret_cast<msg_queue *>(m->param); }

void flash_erase_step(const msg_buffer *m) {
    FlashRange r = request_of(m);
    const FlashDeviceOps *dev = flash_current_device;
    const uint32_t size = dev ? dev->erase_size() : 0;
    // With no device or a zero erase size the request is dropped and no reply is sent.
    if (size == 0)
        return;
    // What a cut rewrite left is settled before new content comes in: its
    // record names blocks of the old one.
    spare_rewrite_settle();
    printf(".");
    // The view is marked before the erase, so a failed erase also leaves the touched copies not
    // verified.
    copy_view_changed(r.start, r.start + size);
    if (dev->erase_block(r.start) != 0) {
        printf("\n<Flash Erase Failed 0x%x>\n", r.start);
        queue_send(reply_queue_of(m), m->param, MSG_ERASE_FAILED, nullptr, 0);
        return;
    }
    // A range reaching the top of the address space ends there.
    const bool more = r.start + size > r.start && r.start + size < r.end;
    r.start += size;
    if (more) {
        // Re-queuing spreads a long erase over poll passes; param still names the reply queue.
        queue_send(&flash_Queue, m->param, MSG_FLASH_ERASE, &r, sizeof r);
    } else {
        queue_send(reply_queue_of(m), m->param, MSG_FLASH_ERASE_DONE, nullptr, 0);
        prompt_print();
    }
}

void flash_check(const msg_buffer *m) {
    FlashRange r = request_of(m);
    uint32_t crc = flash_window_check(r.start, r.end);
    queue_send(reply_queue_of(m), m->param, MSG_FLASH_CHECK, &crc, sizeof crc);
}

// A clean marker belongs only into an erased block: one holding data (the
// kernel's file system after its first start) must stay as it is.
bool block_takes_marker(const FlashDeviceOps *dev, uint32_t block) {
    if (dev->block_state(block) != 0)
        return false;
    const NandMtd *mtd = nand_device_mtd();
    // The device's page size when staging can hold it, else 2048 bytes.
    uint32_t page = mtd && mtd->writesize <= sizeof flash_window.staging ? mtd->writesize : 2048;
    if (dev->read(block, flash_window.staging, page) != int(page))
        return false;
    return flash_bytes_erased(flash_window.staging, page);
}

} // namespace

const FlashDeviceOps *get_flash_device(uint32_t type) {
    return type == FLASH_TYPE_NAND ? nand_device_ops() : nullptr;
}

int flash_init() {
    int r = nand_flash_init();
    flash_current_device = get_flash_device(FLASH_TYPE_NAND);
    flash_Queue = {};
    return r;
}

uint32_t flash_feature_flags() {
    const NandMtd *mtd = nand_device_mtd();
    return mtd && mtd->write_buffer ? 4 : 0;
}

int flash_erase_range(uint32_t start, uint32_t end) {
    const FlashDeviceOps *dev = get_flash_device(FLASH_TYPE_NAND);
    for (uint32_t a = start; a < end;) {
        uint32_t size = dev ? dev->erase_size() : 0;
        if (size == 0)
            return 0x8005;
        copy_view_changed(a, a + size);
        int r = dev->erase_block(a);
        if (r != 0)
            return r;
        // Stops when the next address would wrap past the top of the address space.
        if (a + size < a)
            break;
        a += size;
    }
    return 0;
}

bool flash_bytes_erased(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

bool flash_program_page(const char *fn, const FlashDeviceOps *dev, uint32_t offset,
                        const uint8_t *data, uint32_t page) {
    // A block that is not good is not written: it yields NAND_BAD_BLOCK, and nand_result_marks_bad
    // decides what follows.
    const int r = dev->block_state(offset) == 0 ? dev->write(offset, data, page) : NAND_BAD_BLOCK;
    if (r == int(page))
        return true;
    copy_view_changed(offset, offset + page);
    if (nand_result_marks_bad(r)) {
        // The block base comes from masking with the erase size: size 0x20000 and offset 0x4A800
        // give 0x40000.
        printf("[%s]<ERROR: mark block 0x%x BAD>\n", fn, offset & ~(dev->erase_size() - 1));
        nand_mark_bad(offset);
    }
    return false;
}

void flash_window_set(uint32_t start, uint32_t end) {
    flash_window.current = start;
    flash_window.end = end;
    flash_window.stored = 0;
}

void flash_progress_dot() {
    if (write_counter % 64 == 0)
        printf(".");
    write_counter++;
}

int flash_window_store(const uint8_t *data, uint32_t length) {
    if (!data)
        return 0;
    // The sum is 64-bit so it cannot wrap. Example: current 0x10000 and end 0x1FFFF take a
    // 0x10000-byte write, whose last byte is 0x1FFFF, but not one byte more. A zero length skips
    // the check.
    if (length && uint64_t(flash_window.current) + length - 1 > flash_window.end) {
        printf("ERROR: <len exceed flashend>\n");
        return 0;
    }
    const FlashDeviceOps *dev = flash_current_device;
    flash_progress_dot();
    led_set(0x02, 1);
    int r = dev ? dev->write(flash_window.current, data, length) : -ENODEV;
    led_set(0x02, 0);
    // A negative error is tested before the cast, so it is never read as a large count.
    if (r >= 0 && uint32_t(r) == length) {
        flash_window.stored += length;
        flash_window.current += length;
        return 1;
    }
    printf("ERROR: <flashStore failed 0x%x len %d %d>\n", flash_window.stored, length, r);
    return 0;
}

uint32_t flash_task() {
    msg_buffer *m = Dequeue(&flash_Queue);
    if (m) {
        if (m->code == MSG_FLASH_ERASE)
            flash_erase_step(m);
        else if (m->code == MSG_FLASH_CHECK)
            flash_check(m);
        // Each dequeued buffer goes back to the free queue, including one with an unknown code.
        Enqueue(&free_Queue, m);
    }
    return flash_Queue.count;
}

void jffs2_clean_markers(uint32_t n) {
    const PartitionRow &row = loader_state.rows[1];
    const uint32_t end = row.start + row.size;
    // Computed in 64 bits so a large n cannot overflow: n = 4 gives 0x40000 bytes below the row's
    // end.
    const uint64_t length = uint64_t(n) * 0x10000;
    // An area larger than the row would begin below it (or wrap).
    if (length > row.size) {
        printf(MEM_RANGE_ERROR);
        return;
    }
    const uint32_t start = end - uint32_t(length);
    const FlashDeviceOps *dev = flash_current_device;
    // Nothing is written when the area's first block is not good.
    if (!mem_range_check(start, end, MEM_RANGE_WRITE, 4) || !dev || dev->block_state(start) != 0)
        return;
    printf("<create jffs2 from 0x%x len 0x%x jffs2_size %d>", start, uint32_t(length), n);
    const uint32_t size = dev->erase_size();
    if (size == 0)
        return;
    // Rounds start up to a block boundary: start 0x3F0000 with size 0x20000 gives 0x400000.
    const uint64_t first = (uint64_t(start) + size - 1) & ~uint64_t(size - 1);
    for (uint64_t a = first; a < end; a += size) {
        if (!block_takes_marker(dev, uint32_t(a)))
            continue;
        if (dev->write(uint32_t(a), JFFS2_CLEAN_MARKER, sizeof JFFS2_CLEAN_MARKER) !=
            int(sizeof JFFS2_CLEAN_MARKER)) {
            printf("<ERROR: write JFFS2>\n");
            return;
        }
    }
}

void jffs2_markers_at_start() {
    const char *text = sys_getenv("jffs2_size");
    uint32_t n;
    // An unset or unparsable value writes no markers.
    if (parse_uint_auto(text, &n))
        jffs2_clean_markers(n);
}

} // namespace olm
