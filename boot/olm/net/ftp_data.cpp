// The recovery FTP server's transfers: the targets STOR, RETR and CHECK
// name, the passive data connection's task, the writers (store records,
// RAM), the end of a RAM upload, and the senders of RETR.
#include "net/ftp.h"

#include "board/board.h"
#include "core/byte_order.h"
#include "core/loader.h"
#include "core/rt.h"
#include "image/fit.h"
#include "image/kernel_image.h"
#include "store/config.h"
#include "store/env.h"
#include "store/flash.h"
#include "store/vrex.h"

namespace olm {
namespace {

constexpr uint32_t UPDATE_ROW = 2;
constexpr uint32_t STORE_ROW = 3;
constexpr uint32_t KERNEL_ROW = 1;
constexpr uint32_t JFFS2_UNIT = 0x10000;
constexpr uint32_t COUNTER_MAX_BYTES = 32;

struct Counter {
    uint32_t id;
    uint32_t bits;
    const char *name;
};
constexpr Counter counters[] = {
    {0x400, 64, "reboot_major"}, {0x401, 32, "reboot_minor"}, {0x402, 24, "run_hours"},
    {0x403, 31, "run_days"},     {0x404, 12, "run_mounths"},  {0x405, 12, "run_years"},
};

// Payload of MSG_SEND_BUFFER: offsets into the staging buffer.
struct SendRange {
    uint32_t start;
    uint32_t end;
};
static_assert(sizeof(SendRange) == 8);

// Where a line sender goes on: the line and the first byte not taken.
uint32_t send_position;
uint32_t send_offset;

// 1 while the update image's erase runs: its end writes the image.
uint32_t update_erase_pending;

uintptr_t queue_param(msg_queue *q) { return reinterpret_cast<uintptr_t>(q); }

struct Target {
    uint32_t row;
    char suffix; // 0 for none
};

// "mtdnand" (row 3), or "mtd" with one digit of rows 0, 1, 2 or 5 and at
// most one suffix character: '+' or '-' on the rows but 2, 'c', 'd', '+' on
// row 2 (others there are refused by STOR itself).
bool parse_target(const char *name, Target *t) {
    if (strnicmp(name, "mtdnand", 7) == 0) {
        *t = {STORE_ROW, 0};
        return true;
    }
    if (strnicmp(name, "mtd", 3) != 0)
        return false;
    const char digit = name[3];
    if (digit != '0' && digit != '1' && digit != '2' && digit != '5')
        return false;
    const char suffix = name[4];
    if (suffix && name[5])
        return false;
    const uint32_t row = uint32_t(digit - '0');
    if (row != UPDATE_ROW && suffix && suffix != '+' && suffix != '-')
        return false;
    *t = {row, suffix};
    return true;
}

// The target's flash window: the row, its end spared by "jffs2_size" units
// of 64 KiB with the suffix '+'.
void set_target_window(const Target &t) {
    const PartitionRow &r = loader_state.rows[t.row];
    uint32_t end = r.start + r.size - 1;
    if (t.suffix == '+' && t.row != UPDATE_ROW) {
        uint32_t units;
        const char *text = sys_getenv("jffs2_size");
        if (text && parse_uint_auto(text, &units) && uint64_t(units) * JFFS2_UNIT < r.size)
            end -= units * JFFS2_UNIT;
    }
    flash_window_set(r.start, end);
    flash_window.carry = 0;
    // Only "mtdnand" names the store's row.
    if (t.row == STORE_ROW)
        ftp.reindex = 1;
}

void send_flash_request(uint16_t code, uint32_t start, uint32_t end) {
    FlashRange r{start, end};
    queue_send(&flash_Queue, queue_param(&ftp_control_Queue), code, &r, sizeof r);
}

void to_control(uint16_t code) { queue_send(&ftp_control_Queue, 0, code, nullptr, 0); }

void retr(const char *name) {
    static const struct {
        const char *name;
        uint16_t code;
    } lists[] = {{"env", MSG_ENV_LIST},
                 {"count", MSG_COUNTERS},
                 {"codec0", MSG_CODEC0},
                 {"codec1", MSG_CODEC1}};
    for (const auto &l : lists)
        if (stricmp(name, l.name) == 0) {
            ftp_send_reset();
            queue_send(&ftp_control_Queue, queue_param(&ftp_data_Queue), l.code, nullptr, 0);
            return;
        }
    if (stricmp(name, "CONFIG") == 0) {
        memset(flash_window.staging, 0xFF, sizeof flash_window.staging);
        const uint32_t length = copy_envdata(flash_window.staging, sizeof flash_window.staging);
        SendRange range{0, length};
        queue_send(&ftp_control_Queue, queue_param(&ftp_data_Queue), MSG_SEND_BUFFER, &range,
                   sizeof range);
        return;
    }
    Target t;
    if (!parse_target(name, &t))
        ftp_reply_format(R501_UNKNOWN_VARIABLE, name);
    else
        ftp_reply(R502_NOT_IMPLEMENTED);
}

void check(const char *name) {
    Target t;
    if (!parse_target(name, &t) || t.suffix == '-' || t.suffix == 'c' || t.suffix == 'd') {
        ftp_reply_format(R501_UNKNOWN_VARIABLE, name);
        return;
    }
    printf("check %s\n", name);
    set_target_window(t);
    // The check takes an end that is not included.
    send_flash_request(MSG_FLASH_CHECK, flash_window.current, flash_window.end + 1);
}

// STOR start second: the window is {start, second}, or {start, start +
// second} when second is below start (a length). Data go to RAM only.
void store_ram_window(char **words) {
    uint32_t start, second;
    for (int i = 1; i <= 2; i++)
        if (!parse_uint_auto(words[i], i == 1 ? &start : &second)) {
            ftp_reply_format(R501_UNKNOWN_VARIABLE, words[i]);
            return;
        }
    if (ftp.media == MEDIA_FLASH) {
        ftp_reply(R501_PARAMETERS);
        return;
    }
    const uint32_t end = start <= second ? second : start + second;
    flash_window_set(start, end);
    flash_window.carry = 0;
    // A sum that wraps leaves no room at all.
    ftp.ram_end = end >= start ? end : start;
    to_control(MSG_SDRAM_STORE);
}

void store_target(const char *name) {
    Target t;
    if (!parse_target(name, &t)) {
        ftp_reply_format(R501_UNKNOWN_VARIABLE, name);
        return;
    }
    // Nothing of a flash row is touched (erased, its variables deleted, the
    // store re-indexed) for an upload that has no data connection to come
    // through.
    if (ftp.media == MEDIA_FLASH && t.row != UPDATE_ROW && loader_state.rows[t.row].size != 0 &&
        !ftp_data_ready()) {
        ftp_no_data();
        return;
    }
    set_target_window(t);
    if (ftp.media == MEDIA_SDRAM) {
        // A flash row is no RAM address: every byte of it is refused.
        ftp.ram_end = 0;
        to_control(MSG_SDRAM_STORE);
        return;
    }
    if (t.row == UPDATE_ROW) {
        if (t.suffix == 'c') {
            to_control(MSG_CONFIG_UPLOAD);
        } else if (t.suffix == 'd' || t.suffix == '+') {
            if (t.suffix == 'd')
                single_copy_flag = 1;
            to_control(MSG_KESTRIN_UPLOAD);
        } else {
            ftp_reply(R501_STORE_FAILED);
        }
        return;
    }
    if (loader_state.rows[t.row].size == 0) {
        ftp_reply(R501_STORE_FAILED);
        return;
    }
    ftp.state = FTP_ERASING;
    if (t.suffix == '-') {
        to_control(MSG_FLASH_ERASE_DONE);
        return;
    }
    // A new kernel area: the slot choice no longer holds.
    if (t.row == KERNEL_ROW)
        sys_unsetenv("linux_fs_start");
    send_flash_request(MSG_FLASH_ERASE, flash_window.current, flash_window.end);
}

void failed_write() {
    if (tcp_close(&ftp.data_block) == 0) {
        ftp_reply(R426_CLOSED);
        ftp.state = FTP_LOGGED_IN;
    }
}

// The record carried at the end of a flash upload: one whole apart from its
// padding is written; one cut inside fails the upload.
int store_records_end() {
    const uint32_t carry = flash_window.carry;
    flash_window.carry = 0;
    if (carry == 0)
        return 1;
    const uint8_t *p = flash_window.staging;
    if (carry < 4 || 4u + get_be16(p + 2) > carry)
        return 0;
    return VREX_Write(get_be16(p), p + 4, get_be16(p + 2)) == 0;
}

// The RAM the configuration block gives, within the mapped RAM.
uint32_t ram_limit() {
    const uint64_t end = uint64_t(RAM_BASE) + config_ram_size();
    return end < RAM_END ? uint32_t(end) : RAM_END;
}

bool data_of_data_block(const msg_buffer *m) { return m->conn_id == ftp.data_block.conn_id; }

void data_received(msg_buffer *m) {
    switch (ftp.state) {
    case FTP_ERASING:
        // Nothing keeps these bytes: the upload lost them, and what follows
        // them is no record stream to write.
        ftp.data_lost = 1;
        ftp_reply(R120_NOT_READY);
        break;
    case FTP_UPDATE_UPLOAD:
    case FTP_CONFIG_UPLOAD:
        fit_upload_kind = ftp.state;
        // A configuration record is collected whole in buffers: no more than
        // the area holds.
        if (ftp.state == FTP_CONFIG_UPLOAD &&
            uint64_t(queued_length(&fit_Queue)) + m->data_length >
                uint64_t(MAX_KESTRIN_CONFIGS) * config_page_size()) {
            failed_write();
            break;
        }
        Enqueue(&fit_Queue, m);
        return;
    case FTP_STORE_UPLOAD: {
        int ok;
        if (ftp.data_lost) {
            ok = 1;
        } else if (ftp.media == MEDIA_FLASH) {
            ok = ftp_store_records(m->data, m->data_length);
        } else if (ftp.media == MEDIA_SDRAM) {
            ok = ftp_store_ram(m->data, m->data_length);
        } else {
            ftp_reply(R551_MEDIA);
            break;
        }
        if (!ok)
            failed_write();
        break;
    }
    default: failed_write(); break;
    }
    Enqueue(&free_Queue, m);
}

// An upload whose connection ended without the peer's FIN in order (a reset,
// a silent peer) lost bytes: it is refused, nothing of it is started or
// written, and the records already written stay.
void upload_cut() {
    switch (ftp.state) {
    case FTP_STORE_UPLOAD:
    case FTP_CONFIG_UPLOAD:
    case FTP_UPDATE_UPLOAD:
        flash_window.carry = 0;
        queue_flush(&fit_Queue);
        fit_collect_reset();
        ftp_reply(R426_CLOSED);
        break;
    default: break;
    }
}

// The peer's FIN came after every byte: the upload is finished by its kind.
void upload_finished(uint32_t state) {
    switch (state) {
    case FTP_STORE_UPLOAD:
        if (ftp.data_lost) {
            flash_window.carry = 0;
            ftp_reply(R426_CLOSED);
        } else if (ftp.media == MEDIA_FLASH)
            ftp_reply(store_records_end() ? R226_COMPLETE : R426_CLOSED);
        else if (ftp.media == MEDIA_SDRAM)
            tcp_send_string(ftp.control_block,
                            ftp_media_sdram_cortexa9(&ftp.run_address, flash_window.stored), 0);
        break;
    case FTP_CONFIG_UPLOAD:
        ftp_reply(Check_Kestrin_Config(&fit_Queue) != 0 ? R226_COMPLETE : R501_STORE_FAILED);
        break;
    case FTP_UPDATE_UPLOAD:
        // What the collector has not taken yet belongs to the image.
        fit_collect();
        printf("Checking Kestrin\n");
        if (fit_check_image()) {
            // The writer erases each image's blocks right before writing
            // it, so the update goes on as after an erase of the row.
            update_erase_pending = 1;
            to_control(MSG_FLASH_ERASE_DONE);
        } else {
            printf("fail Kestrin\n");
            queue_flush(&fit_Queue);
            fit_collect_reset();
            to_control(MSG_UPDATE_FAILED);
        }
        break;
    default: break;
    }
}

void upload_closed(bool orderly) {
    const uint32_t state = ftp.state;
    ftp_moved();
    if (orderly)
        upload_finished(state);
    else
        upload_cut();
    fit_upload_kind = 0;
    // Only a session with a data connection ends in FTP_LOGGED_IN: the close
    // of an earlier session's data connection logs nobody in.
    if (state >= FTP_PASSIVE)
        ftp.state = FTP_LOGGED_IN;
    ftp_rearm_autoload();
}

bool all_acknowledged(const tcp_block &b) {
    return b.unacked == 0 && !b.send_queue.head && b.snd_una == b.snd_nxt;
}

// After one sender call: done, more later, or failed.
void sender_result(int r, uint16_t code) {
    if (r > 0)
        queue_send(&ftp_data_Queue, 0, MSG_CHUNK_SENT, nullptr, 0);
    else if (r == 0)
        queue_send(&ftp_data_Queue, 0, code, nullptr, 0);
    else
        to_control(MSG_RETR_FAILED);
}

// Sends what is left of a line made of up to three pieces (so that a long
// value is never cut by a buffer); 1 when all of it went.
int send_line(tcp_block *b, const char *a, const char *value = "", const char *end = "") {
    const char *parts[3] = {a, value, end};
    uint32_t skip = send_offset;
    for (const char *part : parts) {
        const uint32_t length = uint32_t(strlen(part));
        if (skip >= length) {
            skip -= length;
            continue;
        }
        const int32_t r = tcp_send_string(b, part + skip, length - skip);
        if (r < 0)
            return -1;
        send_offset += uint32_t(r);
        if (uint32_t(r) < length - skip)
            return 0;
        skip = 0;
    }
    send_offset = 0;
    return 1;
}

// A RETR's steps still queued: the sender's and the wait for the last
// acknowledgement.
bool sender_step(uint16_t code) {
    switch (code) {
    case MSG_SEND_BUFFER:
    case MSG_ENV_LIST:
    case MSG_CODEC0:
    case MSG_CODEC1:
    case MSG_COUNTERS:
    case MSG_CHUNK_SENT: return true;
    default: return false;
    }
}

char line_buffer[FTP_REPLY_SIZE];

} // namespace

void ftp_moved() { ftp.moved_ms = timer_now_ms(); }

void ftp_transfer_stalled() {
    if (ftp.state == FTP_SENDING) {
        ftp_reply(R426_CLOSED);
        // The cut RETR has had its reply: its steps left would find the data
        // connection gone and answer again.
        for (uint16_t n = ftp_data_Queue.count; n; n--) {
            msg_buffer *m = Dequeue(&ftp_data_Queue);
            Enqueue(sender_step(m->code) ? (m->return_queue ? m->return_queue : &free_Queue)
                                         : &ftp_data_Queue,
                    m);
        }
    } else {
        upload_cut();
    }
    fit_upload_kind = 0;
    ftp.state = FTP_LOGGED_IN;
    tcp_abort(&ftp.data_block);
}

void ftp_no_data() {
    ftp.data_failed = 1;
    ftp_reply(R425_NO_DATA);
}

int ftp_data_ready() {
    return ftp.data_block.state == TCP_ESTABLISHED &&
           (ftp.state == FTP_PASSIVE || ftp.state == FTP_ERASING);
}

void ftp_transfer_command(uint32_t row, int count, char **words) {
    if (ftp.media == MEDIA_UNSET) {
        ftp_reply(R551_MEDIA);
        return;
    }
    // Each upload starts with nothing lost.
    ftp.data_lost = 0;
    if (row == ROW_RETR)
        retr(words[1]);
    else if (row == ROW_CHECK)
        check(words[1]);
    else if (row == ROW_STOR && count == 2)
        store_target(words[1]);
    else
        store_ram_window(words);
}

int ftp_store_records(const uint8_t *data, uint32_t length) {
    uint8_t *const buffer = flash_window.staging;
    const uint32_t carry = flash_window.carry;
    if (!data || uint64_t(carry) + length > sizeof flash_window.staging) {
        flash_window.carry = 0;
        return 0;
    }
    memcpy(buffer + carry, data, length);
    const uint32_t total = carry + length;
    uint32_t position = 0;
    while (position < total) {
        const uint32_t left = total - position;
        if (left >= 2 && get_be16(buffer + position) > FTP_STORE_ID_MAX)
            break;
        const uint32_t record_length = left >= 4 ? get_be16(buffer + position + 2) : 0;
        const uint32_t padded = (record_length + 3) & ~3u;
        if (left < 4 || 4 + padded > left) {
            memcpy(buffer, buffer + position, left);
            flash_window.carry = left;
            ftp.record_offset = 0;
            return 1;
        }
        if (VREX_Write(get_be16(buffer + position), buffer + position + 4, record_length) != 0) {
            flash_window.carry = 0;
            return 0;
        }
        position += 4 + padded;
    }
    flash_window.carry = 0;
    ftp.record_offset = 0;
    return 1;
}

int ftp_store_ram(const uint8_t *data, uint32_t length) {
    if (flash_window.stored == 0)
        ftp.run_address = flash_window.current;
    const uint32_t at = flash_window.current;
    const uint64_t end = uint64_t(at) + length;
    // Only into the block's RAM, off the loader, and not past the end STOR
    // gave.
    if (!data || end > ftp.ram_end || end > ram_limit() || !kernel_destination_ok(at, length))
        return 0;
    memcpy(phys_to_virt(at), data, length);
    flash_window.current += length;
    flash_window.stored += length;
    return 1;
}

const char *ftp_media_sdram_cortexa9(uint32_t *run_address, uint32_t received) {
    const uint32_t base = *run_address;
    const uint8_t *image =
        received >= 4 ? static_cast<const uint8_t *>(phys_to_virt(base)) : nullptr;
    if (!image) {
        *run_address = 0;
    } else if (kernel_le32(image) == KERNEL_MAGIC_RAM_IMAGE) {
        // A container: its kernel records one after another behind 12 bytes.
        *run_address = 0;
        for (uint32_t at = 12; at <= received && received - at >= 8;) {
            const uint32_t magic = kernel_le32(image + at);
            if (magic != KERNEL_MAGIC_LZMA && magic != KERNEL_MAGIC_LZMA_FDT)
                break;
            if (magic == KERNEL_MAGIC_LZMA_FDT) {
                kernel_image_reset();
                *run_address = kernel_image_load(image + at, received - at, 0);
            }
            const uint64_t next =
                uint64_t(at) + 24 + ((uint64_t(kernel_le32(image + at + 4)) + 3) & ~3ull);
            if (next > received)
                break;
            at = uint32_t(next);
        }
    } else {
        kernel_image_reset();
        *run_address = kernel_image_load(image, received, 0);
    }
    if (*run_address == KERNEL_LOAD_FAILED || *run_address == KERNEL_LOAD_MORE) {
        printf("[%s] <ERROR: no RAM address>\n", "ftp_media_sdram_cortexa9");
        return ftp_replies[R553_EXECUTION_FAILED];
    }
    timer_post(queue_param(&ftp_control_Queue), TIMER_RUN_IMAGE, timer_now_ms() + FTP_RUN_DELAY_MS);
    return ftp_replies[R226_COMPLETE];
}

void ftp_send_reset() {
    send_position = 0;
    send_offset = 0;
}

int ftp_send_env(tcp_block *b) {
    for (; send_position < ENV_ROWS; send_position++) {
        const char *name = env_name_at(send_position);
        if (!name)
            continue;
        const char *value = sys_getenv(name);
        snprintf(line_buffer, sizeof line_buffer, "%-20s  ", name);
        const int r = send_line(b, line_buffer, value ? value : "", "\r\n");
        if (r <= 0)
            return r;
    }
    return 1;
}

uint32_t ftp_counter_value(const uint8_t *data, uint32_t length, uint32_t bits) {
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < length; i++)
        for (uint32_t bit = 0; bit < 8; bit++) {
            if (zeros >= bits || (data[i] >> bit & 1))
                return zeros < bits ? zeros : bits;
            zeros++;
        }
    return zeros < bits ? zeros : bits;
}

int ftp_send_counters(tcp_block *b) {
    constexpr uint32_t rows = sizeof counters / sizeof counters[0];
    for (; send_position < rows; send_position++) {
        const Counter &c = counters[send_position];
        // One byte more than a counter may have tells a longer entry; the
        // read ends early and gives its reference back.
        uint8_t bytes[COUNTER_MAX_BYTES + 1];
        uint32_t total = 0;
        VrexReadState state{};
        int r = 0;
        while (total < sizeof bytes) {
            uint32_t n = sizeof bytes - total;
            r = VREX3_NAND_Read(&vrex_handle, &state, c.id, bytes + total, &n);
            if (r != 0 || n == 0)
                break;
            total += n;
        }
        VREX3_NAND_ReadEnd(&vrex_handle, &state);
        const uint32_t value =
            r != 0 || total > COUNTER_MAX_BYTES ? 0 : ftp_counter_value(bytes, total, c.bits);
        snprintf(line_buffer, sizeof line_buffer, "%-20s  %u\r\n", c.name, value);
        const int s = send_line(b, line_buffer);
        if (s <= 0)
            return s;
    }
    return 1;
}

int ftp_send_codec(tcp_block *b, uint32_t shift) {
    if (send_position > 0)
        return 1;
    char text[64];
    if (!env_codec_hex(text, sizeof text, shift)) {
        send_position = 1;
        return 1;
    }
    const int r = send_line(b, text);
    if (r > 0)
        send_position = 1;
    return r;
}

void ftp_send_chunk(tcp_block *b, msg_buffer *m) {
    SendRange range;
    memcpy(&range, m->inline_payload, sizeof range);
    if (range.start >= range.end || range.end > sizeof flash_window.staging)
        return;
    const uint32_t left = range.end - range.start;
    const uint32_t n = left < FTP_CHUNK ? left : FTP_CHUNK;
    const int32_t r = tcp_send(b, flash_window.staging + range.start, n);
    if (r < 0) {
        to_control(MSG_RETR_FAILED);
    } else if (uint32_t(r) == left) {
        queue_send(&ftp_data_Queue, 0, MSG_CHUNK_SENT, nullptr, 0);
    } else {
        range.start += uint32_t(r);
        queue_send(&ftp_data_Queue, 0, MSG_SEND_BUFFER, &range, sizeof range);
    }
}

uint32_t ftp_data_task() {
    msg_buffer *m = Dequeue(&ftp_data_Queue);
    if (!m)
        return 0;
    tcp_block *const data = &ftp.data_block;
    switch (m->code) {
    case MSG_TCP_CONNECTED:
        flash_window.stored = 0;
        fit_collect_reset();
        break;
    case MSG_TCP_DATA: {
        const bool ours = data_of_data_block(m);
        const uint32_t length = m->data_length;
        if (ours && data->rcv_window < TCP_MSS)
            ftp.window_low = 1;
        if (ours && length > 0)
            ftp_moved();
        data_received(m);
        // The window opens as soon as the segment is consumed.
        if (ours)
            data->rcv_window += length;
        m = nullptr;
        break;
    }
    case MSG_SEND_BUFFER:
    case MSG_ENV_LIST:
    case MSG_CODEC0:
    case MSG_CODEC1:
    case MSG_COUNTERS:
        if (ftp.state != FTP_SENDING)
            break;
        switch (m->code) {
        case MSG_SEND_BUFFER: ftp_send_chunk(data, m); break;
        case MSG_ENV_LIST: sender_result(ftp_send_env(data), MSG_ENV_LIST); break;
        case MSG_CODEC0: sender_result(ftp_send_codec(data, 0), MSG_CODEC0); break;
        case MSG_CODEC1: sender_result(ftp_send_codec(data, 4), MSG_CODEC1); break;
        default: sender_result(ftp_send_counters(data), MSG_COUNTERS); break;
        }
        break;
    case MSG_CHUNK_SENT:
        if (data->state != TCP_ESTABLISHED) {
            to_control(MSG_RETR_FAILED);
        } else if (!all_acknowledged(*data)) {
            Enqueue(&ftp_data_Queue, m);
            m = nullptr;
        } else {
            to_control(MSG_SEND_DONE);
        }
        break;
    case MSG_TCP_CLOSED:
        // Replies of the transfer's end go out at once.
        ftp.control_block->push = 1;
        upload_closed(m->inline_payload[0] == TCP_CLOSED_ORDERLY);
        break;
    default: break;
    }
    if (m)
        Enqueue(m->return_queue ? m->return_queue : &free_Queue, m);
    if (ftp.window_low && ftp_data_Queue.count == 0 && data->rcv_window == TCP_WINDOW) {
        ftp.window_low = 0;
        if (data->state == TCP_ESTABLISHED)
            tcp_send_ack(data);
    }
    return ftp_data_Queue.count;
}

int ftp_update_pending() { return update_erase_pending ? 1 : 0; }

int ftp_update_erase_done() {
    if (!update_erase_pending)
        return 0;
    update_erase_pending = 0;
    return 1;
}

} // namespace olm
