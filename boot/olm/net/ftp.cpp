// The recovery FTP server's control connection: listening on two blocks in
// turn, line assembly, the command table, login, the commands that need no
// data connection, and the control task that turns events into replies.
#include "net/ftp.h"

#include <stdarg.h>

#include <bootrec/boot_records.h>

#include "board/memtest.h"
#include "core/loader.h"
#include "core/rt.h"
#include "drivers/eth.h"
#include "image/fit.h"
#include "image/handover.h"
#include "net/net.h"
#include "shell/shell.h"
#include "store/config.h"
#include "store/env.h"
#include "store/flash.h"
#include "store/vrex.h"

#ifndef OLM_FTP_CREDENTIAL
#error "OLM_FTP_CREDENTIAL (the recovery login, a text) is set by the build"
#endif

namespace olm {

ftp_session ftp;

const char *const ftp_replies[FTP_REPLY_COUNT] = {
    "530 not logged in\r\n",
    "501 Syntax error: Invalid number of parameters\r\n",
    "426 Data connection closed\r\n",
    "226 Transfer complete\r\n",
    "221 Thank you for using the FTP service on KAROS\r\n221 Goodbye.\r\n",
    "505 Close Data connection first\r\n",
    "331 Password required for %s\r\n",
    "230 User %s successfully logged in\r\n",
    "215 Vek Olm Version %d.%s 0x%x 0x%x%s\r\n",
    "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)\r\n",
    "554 test not implemented\r\n",
    "228 test success\r\n",
    "555 test failed\r\n",
    "229 run firmware success\r\n",
    "551 unknown Mediatype\r\n",
    "501 unknown variable %s\r\n",
    "501 store failed\r\n",
    "502 Command not implemented\r\n",
    "200 Type set to %s\r\n",
    "200 Media set to %s\r\n",
    "501 environment variable not set\r\n",
    "200 SETENV command successful\r\n",
    "200 UNSETENV command successful\r\n",
    "220 KAROS FTP Server ready\r\n",
    "120 Service not ready, please wait\r\n",
    "553 Flash erase failed.\r\n",
    "553 Kestrin_Update failed.\r\n",
    "553 RETR failed\r\n",
    "150 Flash check 0x%08X\r\n",
    "150 Opening BINARY data connection\r\n",
    "150 Opening ASCII data connection\r\n",
    "425 can't open data connection\r\n",
    "553 Execution failed.\r\n",
};

const char ftp_idle_reply[] = "421 Idle timeout, closing control connection\r\n";
const char ftp_login_reply[] = "421 Login timeout, closing control connection\r\n";
const char ftp_yield_reply[] = "421 Another client is waiting, closing control connection\r\n";

const ftp_cmd_entry ftp_commands[FTP_COMMAND_ROWS] = {
    {"ABOR", 1, 1},      {"BYE", 1, 2},    {"QUIT", 1, 3},    {"PASV", 1, 4},    {"P@SW", 1, 5},
    {"USER", 2, 6},      {"PASS", 2, 7},   {"SYST", 1, 8},    {"STOR", 2, 9},    {"STOR", 3, 10},
    {"TYPE", 2, 11},     {"RETR", 2, 12},  {"MEDIA", 2, 13},  {"GETENV", 2, 14}, {"SETENV", 3, 15},
    {"UNSETENV", 2, 16}, {"CHECK", 2, 17}, {"REBOOT", 1, 18}, {"TEST", 2, 19},   {"RUN", 1, 20},
};

namespace {

// The recovery login: the user name and the password both equal it, in any
// letter case. It comes from the build and is never printed.
constexpr const char credential[] = OLM_FTP_CREDENTIAL;
static_assert(sizeof credential > 1 && sizeof credential <= FTP_USER_SIZE,
              "the recovery credential must have 1 to 15 characters");
// Every block's full hold and the send reserve take at most half the buffers.
static_assert((FTP_CONTROL_BLOCKS + 1) * TCP_HOLD_MAX + TCP_SEND_RESERVE <= MSG_BUFFER_COUNT / 2);
// Nor can their sending take the pool: a new session's "220" finds buffers.
static_assert((FTP_CONTROL_BLOCKS + 1) * (TCP_HOLD_MAX + TCP_SEND_BUFFERS_MAX) + TCP_SEND_RESERVE <=
              MSG_BUFFER_COUNT);

char reply_buffer[FTP_REPLY_SIZE];

uintptr_t queue_param(msg_queue *q) { return reinterpret_cast<uintptr_t>(q); }

void send_text(const char *text) { tcp_send_string(ftp.control_block, text, 0); }

// Hosts turned away while a session ran, in the order they came.
struct Waiter {
    uint32_t ip; // network order; 0: a free slot
    uint32_t first_ms;
    uint32_t last_ms; // its last try
    // Given the session and not logged in yet: since turn_ms.
    bool turn;
    uint32_t turn_ms;
};
Waiter waiters[FTP_WAITERS];

// The block a session's end closed last: the next listener is another one
// while it still closes.
tcp_block *closed_last;

// A host given the session keeps its place until it logs in, for
// FTP_TURN_KEPT_MS: a client whose greeting or login was lost and that
// connects again is served next.
bool waiting(const Waiter &w, uint32_t now) {
    return w.ip && now - w.last_ms < FTP_WAITER_FRESH_MS &&
           !(w.turn && now - w.turn_ms >= FTP_TURN_KEPT_MS);
}

Waiter *waiter_of(uint32_t ip) {
    for (Waiter &w : waiters)
        if (w.ip == ip)
            return &w;
    return nullptr;
}

// A host tried and was turned away: it keeps its place while it waits; a
// new one takes the slot of a host that stopped trying, and with none free
// is not noted (those waiting longest keep their places). `to_back`: its
// place is behind every host waiting now.
void note_waiter(uint32_t ip, uint32_t now, bool to_back) {
    Waiter *w = waiter_of(ip);
    if (w && !waiting(*w, now))
        to_back = true;
    for (Waiter &x : waiters)
        if (!w && !waiting(x, now)) {
            w = &x;
            to_back = true;
        }
    if (!w)
        return;
    if (to_back) {
        w->ip = ip;
        w->first_ms = now;
        w->turn = false;
    }
    w->last_ms = now;
}

// The host that waits longest of those waiting before `ip` came (all of
// them when `ip` does not wait), or null.
const Waiter *waiting_before(uint32_t ip, uint32_t now) {
    const Waiter *own = waiter_of(ip);
    if (own && !waiting(*own, now))
        own = nullptr;
    const Waiter *first = nullptr;
    for (const Waiter &w : waiters) {
        if (w.ip == ip || !waiting(w, now) || (own && now - w.first_ms <= now - own->first_ms))
            continue;
        if (!first || now - w.first_ms > now - first->first_ms)
            first = &w;
    }
    return first;
}

bool session_live() {
    return ftp.control_block && ftp.control_block != ftp.listen_block &&
           ftp.control_block->state == TCP_ESTABLISHED;
}

bool transfer_running() { return ftp.state > FTP_PASSIVE || ftp.deferring != 0; }

// Whether the running session gives way to a host waiting now.
bool session_gives_way(uint32_t now) {
    if (!ftp.logged_in)
        return now - ftp.greeted_ms >= FTP_LOGIN_GRACE_MS;
    if (transfer_running())
        return false;
    if (now - ftp.heard_ms >= FTP_YIELD_IDLE_MS)
        return true;
    const Waiter *w = waiting_before(ftp.control_block->remote_ip, now);
    return w && now - w->first_ms >= FTP_SHARE_MS;
}

void reply_150() { ftp_reply(ftp.type == BINARY ? R150_BINARY : R150_ASCII); }

// Only a data connection still open holds the session: one that is closing
// (after a failed write, say) is as good as closed, and so is one a transfer
// line was refused on ("425": its client gave it up).
void end_session(bool reboot) {
    if (ftp.data_block.state != TCP_ESTABLISHED || ftp.data_failed) {
        ftp_reply(R221_GOODBYE);
        tcp_close(ftp.control_block);
        ftp_listen();
        if (reboot)
            ftp.reboot = 1;
    } else {
        ftp_reply(R505_CLOSE_DATA);
    }
}

// A data connection that is closing (after a failed write, say) cannot take
// the next one: it gets a new port, as a closed one does.
void passive() {
    uint16_t port;
    if (ftp.data_block.state == TCP_CLOSED || ftp.data_block.state >= TCP_FIN_WAIT_1) {
        port = uint16_t(random_port() + 1024);
        tcp_listen(&ftp.data_block, port, &ftp_data_Queue);
        tcp_keep_alive(&ftp.data_block);
    } else {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&ftp.data_block.local_port);
        port = uint16_t(p[0] << 8 | p[1]);
    }
    const uint8_t *ip = reinterpret_cast<const uint8_t *>(&net_state.my_ip);
    ftp_reply_format(R227_PASSIVE, ip[0], ip[1], ip[2], ip[3], port / 256, port % 256);
    ftp.state = FTP_PASSIVE;
    ftp.data_failed = 0;
}

void user(const char *name) {
    ftp.state = FTP_CONNECTED;
    memset(ftp.user, 0, sizeof ftp.user);
    strncpy(ftp.user, name, sizeof ftp.user - 1);
    ftp_reply_format(R331_PASSWORD, ftp.user);
}

void pass(const char *word) {
    if (ftp.user[0] && stricmp(ftp.user, credential) == 0 && stricmp(word, credential) == 0) {
        ftp.state = FTP_LOGGED_IN;
        ftp.logged_in = 1;
        if (Waiter *w = waiter_of(ftp.control_block->remote_ip))
            *w = {};
        timer_cancel(TIMER_AUTOBOOT);
        ftp.autoload_held = 1;
        ftp_reply_format(R230_LOGGED_IN, ftp.user);
    } else {
        ftp_reply(R530_NOT_LOGGED_IN);
    }
}

void syst() {
    char revision[12];
    sprintf(revision, "%u", OLM_VERSION);
    ftp_reply_format(R215_SYSTEM, 1, revision, loader_state.config_word, loader_state.config_flags,
                     loader_state.config == config_builtin() ? " Z" : "");
}

void getenv(const char *name) {
    const char *value = sys_getenv(name);
    if (!value) {
        ftp_reply(R501_ENV_NOT_SET);
        return;
    }
    // In three pieces: a long value would not fit the reply buffer, and a
    // cut reply would lack its end.
    snprintf(reply_buffer, sizeof reply_buffer, "%-20s  ", name);
    send_text(reply_buffer);
    send_text(value);
    send_text("\r\n\r\n200 GETENV command successful\r\n");
}

void setenv(const char *name, const char *value) {
    // The RAM-only command-line addition goes nowhere near the flash.
    if (stricmp(name, "kernel_args_tmp") == 0 && kernel_args_tmp_set(value) == 0) {
        ftp_reply(R200_SETENV);
        return;
    }
    ftp_reply(sys_setenv(name, value) != 0 ? R501_ENV_NOT_SET : R200_SETENV);
}

void test(const char *what) {
    if (stricmp(what, "memtest") != 0) {
        ftp_reply(R554_TEST);
        return;
    }
    ftp_reply(short_memtest() == 0 ? R228_TEST_SUCCESS : R555_TEST_FAILED);
}

void run() {
    ftp_reply(R229_RUN);
    timer_post(queue_param(&ftp_control_Queue), TIMER_RUN_IMAGE, timer_now_ms() + FTP_RUN_DELAY_MS);
}

uint32_t lookup(int count, const char *word, bool *refused) {
    *refused = false;
    for (uint32_t row = 0; row < FTP_COMMAND_ROWS; row++) {
        if (stricmp(word, ftp_commands[row].name) != 0)
            continue;
        if (ftp_commands[row].words == count)
            return row;
        if (row == ROW_STOR)
            continue;
        ftp_reply(row == ROW_USER || row == ROW_PASS ? R530_NOT_LOGGED_IN : R501_PARAMETERS);
        *refused = true;
        return FTP_UNKNOWN_ROW;
    }
    return FTP_UNKNOWN_ROW;
}

// An upload asked to start, or an erase finished: go when the data
// connection is ready. The end of the update image's erase writes the image
// (once: the collector is emptied, good or not); nothing else writes it, so
// an upload without a data connection is "425", never a second write.
void upload_go(uint16_t code, bool update_erased = false) {
    ftp_moved();
    if (update_erased) {
        const int r = fit_collected() != 0 ? fit_write_images() : 0;
        fit_collect_reset();
        ftp_reply(r == 1 ? R226_COMPLETE : R553_UPDATE_FAILED);
        ftp_rearm_autoload();
        return;
    }
    if (!ftp_data_ready()) {
        // The session goes on: its next line is answered.
        if (ftp.state == FTP_ERASING)
            ftp.state = FTP_LOGGED_IN;
        ftp_no_data();
        ftp_rearm_autoload();
        return;
    }
    ftp.state = code == MSG_KESTRIN_UPLOAD  ? FTP_UPDATE_UPLOAD
                : code == MSG_CONFIG_UPLOAD ? FTP_CONFIG_UPLOAD
                                            : FTP_STORE_UPLOAD;
    reply_150();
}

// What the end of a session leaves to do, however it ended.
void session_ended() {
    closed_last = ftp.control_block;
    if (ftp.reboot == 1) {
        printf("<Reboot Device>\n");
        timer_post(0, TIMER_REBOOT, timer_now_ms() + FTP_REBOOT_DELAY_MS);
    }
    ftp_rearm_autoload();
    tcp_close(&ftp.data_block);
    if (ftp.reindex == 1) {
        ftp.reindex = 0;
        VREX3_NAND_Reindex();
        EnvInit();
    }
}

void control_closed() {
    // A connection that closes while a newer session runs is the old one:
    // the running session keeps its data connection and its block.
    if (ftp.control_block->state == TCP_ESTABLISHED)
        return;
    session_ended();
    ftp_listen();
}

// The data block listens and a peer's SYN to it was answered.
bool handshake_under_way() {
    return ftp.data_block.state == TCP_LISTEN && tcp_half_open_on(&ftp.data_block) != 0;
}

void post_idle_check(uint32_t due) {
    // One check at a time: the last one posted counts.
    timer_cancel(TIMER_FTP_IDLE);
    timer_post(queue_param(&ftp_control_Queue), TIMER_FTP_IDLE, due);
}

// The transfer line that waited for its data connection runs now, whatever
// the connection's state: a line that still finds none gets "425".
void run_deferred() {
    int count;
    char *words[SHELL_MAX_WORDS];
    shell_tokenize(ftp.deferred, &count, words, 0);
    ftp.deferring = 2;
    ftp_command(count, words, ftp.control_block);
    ftp.deferring = 0;
}

// The session closes with `text` ("421"); its host, ended by a bound, comes
// behind every host waiting now.
void close_session(const char *text) {
    tcp_block *b = ftp.control_block;
    b->push = 1;
    // Its "421" goes out even to a host whose flood of lines left the
    // block's share of buffers taken by unacknowledged replies.
    b->last_reply = 1;
    if (ftp.state > FTP_PASSIVE)
        ftp_transfer_stalled();
    ftp.deferring = 0;
    send_text(text);
    tcp_close(&ftp.data_block);
    tcp_close(b);
    note_waiter(b->remote_ip, timer_now_ms(), true);
}

// The session's bounds, on one timer: no 230 within FTP_LOGIN_MS of the
// 220; a transfer whose data moved nothing for FTP_IDLE_MS (an erase is the
// loader's own work and counts as moving); otherwise neither a command line
// nor a transfer's data for FTP_IDLE_MS. Only a complete line counts: bytes
// of one never ended hold nothing. Past its bound the session is closed;
// before it the timer looks again when the bound would be reached.
void idle_check() {
    tcp_block *b = ftp.control_block;
    if (!session_live())
        return;
    const uint32_t now = timer_now_ms();
    if (ftp.deferring == 1) {
        if (handshake_under_way() && now - ftp.deferred_ms < FTP_DATA_WAIT_MS) {
            post_idle_check(now + 100);
            return;
        }
        run_deferred();
    }
    // A RETR moves when its peer acknowledges.
    if (ftp.state == FTP_SENDING && ftp.data_block.snd_una != ftp.moved_una) {
        ftp.moved_una = ftp.data_block.snd_una;
        ftp.moved_ms = now;
    }
    const bool login = ftp.state == FTP_CONNECTED && !ftp.logged_in;
    const bool transfer = ftp.state > FTP_PASSIVE;
    const uint32_t bound = login                       ? FTP_LOGIN_MS
                           : transfer && ftp.yield_due ? FTP_YIELD_IDLE_MS
                                                       : FTP_IDLE_MS;
    uint32_t since = now - ftp.moved_ms;
    if (login)
        since = now - ftp.greeted_ms;
    else if (ftp.state == FTP_ERASING)
        since = 0;
    else if (!transfer && now - ftp.heard_ms < since)
        since = now - ftp.heard_ms;
    if (since < bound) {
        post_idle_check(now + (bound - since));
        return;
    }
    printf(login      ? "<ftp login timeout>\n"
           : transfer ? "<ftp transfer idle>\n"
                      : "<ftp session idle>\n");
    // A stalled transfer ends alone ("426"): its client may still be there
    // and try again. A host waiting past its share gets the session now.
    if (transfer && !ftp.yield_due) {
        b->push = 1;
        ftp_transfer_stalled();
        ftp_moved();
        post_idle_check(now + FTP_IDLE_MS);
        return;
    }
    close_session(login ? ftp_login_reply : ftp_idle_reply);
    ftp_listen();
}

// The session starts on `b`. The autoload goes on until a login: a host
// that only connects does not keep the device from its firmware.
void connected(tcp_block *b) {
    ftp.control_block = b;
    const uint32_t now = timer_now_ms();
    ftp.heard_ms = ftp.greeted_ms = ftp.moved_ms = now;
    ftp.logged_in = 0;
    ftp.data_lost = 0;
    ftp.data_failed = 0;
    ftp.yield_due = 0;
    ftp.deferring = 0;
    post_idle_check(now + FTP_LOGIN_MS);
    ftp.reboot = 0;
    // A data connection left from an earlier session is not this one's.
    if (ftp.data_block.state != TCP_CLOSED)
        tcp_abort(&ftp.data_block);
    ftp.media = MEDIA_UNSET;
    ftp.type = TYPE_UNSET;
    ftp.state = FTP_CONNECTED;
    ftp.line_length = 0;
    ftp_reply(R220_READY);
}

// A connection came on the listener: it gets the session when none runs or
// the running one gives way, and no other host waits before it; otherwise
// it is turned away (a reset) and its host waits.
void newcomer() {
    tcp_block *n = ftp.listen_block;
    ftp.listen_block = nullptr;
    if (n->state != TCP_ESTABLISHED) {
        ftp_listen();
        return;
    }
    const uint32_t now = timer_now_ms();
    const uint32_t ip = n->remote_ip;
    const bool live = session_live();
    if ((live && !session_gives_way(now)) || waiting_before(ip, now)) {
        note_waiter(ip, now, false);
        // Waited long enough: the session's transfer is the last it runs.
        if (live && ftp.logged_in && !ftp.yield_due) {
            const Waiter *w = waiting_before(ftp.control_block->remote_ip, now);
            if (w && now - w->first_ms >= FTP_SHARE_MS) {
                ftp.yield_due = 1;
                post_idle_check(now);
            }
        }
        // Listening again resets the connection. No reply goes before the
        // reset: a kept one would pin a buffer for its time-out, and a host
        // connecting fast would take the pool.
        ftp.listen_block = n;
        tcp_listen(n, FTP_PORT, &ftp_control_Queue);
        tcp_keep_alive(n);
        return;
    }
    if (Waiter *w = waiter_of(ip)) {
        if (!waiting(*w, now))
            *w = {};
        else if (!w->turn) {
            w->turn = true;
            w->turn_ms = now;
        }
    }
    if (live) {
        close_session(ftp_yield_reply);
        session_ended();
    }
    connected(n);
    ftp_listen();
}

bool of_block(const msg_buffer *m, const tcp_block *b) { return b && m->conn_id == b->conn_id; }

} // namespace

void ftp_rearm_autoload() {
    if (!ftp.autoload_held || ftp.reboot == 1 ||
        (ftp.control_block && ftp.control_block->state == TCP_ESTABLISHED) ||
        ftp_update_pending() || (ftp.state >= FTP_ERASING && ftp.state != FTP_SENDING))
        return;
    ftp.autoload_held = 0;
    timer_post(0, TIMER_AUTOLOAD_ARM, timer_now_ms());
}

void ftp_reply(uint32_t index) {
    if (index < FTP_REPLY_COUNT)
        send_text(ftp_replies[index]);
}

void ftp_reply_format(uint32_t index, ...) {
    if (index >= FTP_REPLY_COUNT)
        return;
    va_list ap;
    va_start(ap, index);
    vsnprintf(reply_buffer, sizeof reply_buffer, ftp_replies[index], ap);
    va_end(ap);
    send_text(reply_buffer);
}

void ftp_init() {
    queue_flush(&ftp_control_Queue);
    queue_flush(&ftp_data_Queue);
    queue_flush(&fit_Queue);
    ftp_control_Queue = {};
    ftp_data_Queue = {};
    fit_Queue = {};
}

uint32_t ftp_listen() {
    // A listener whose connection is not handled yet stays: its
    // MSG_TCP_CONNECTED is on the way.
    tcp_block *l = ftp.listen_block;
    if (l && l != ftp.control_block && l->state != TCP_CLOSED)
        return 0;
    // A closed block first; else one still closing (which is reset), not
    // the one a session's end closed last.
    tcp_block *pick = nullptr;
    for (tcp_block &b : ftp.control_blocks) {
        if (&b == ftp.control_block)
            continue;
        if (b.state == TCP_CLOSED) {
            pick = &b;
            break;
        }
        if (!pick || pick == closed_last)
            pick = &b;
    }
    ftp.listen_block = pick;
    tcp_listen(pick, FTP_PORT, &ftp_control_Queue);
    tcp_keep_alive(pick);
    return 0;
}

void ftp_line_input(tcp_block *block, msg_buffer *m) {
    const uint8_t *data = m->data;
    for (uint32_t i = 0; data && i < m->data_length; i++) {
        if (ftp.line_length > FTP_LINE_SIZE - 2)
            break;
        const char c = char(data[i]);
        ftp.line[ftp.line_length++] = c;
        if (c != '\n')
            continue;
        ftp.line[ftp.line_length] = 0;
        int count;
        char *words[SHELL_MAX_WORDS];
        shell_tokenize(ftp.line, &count, words, 0);
        ftp.line_length = 0;
        if (count > 0)
            ftp.heard_ms = timer_now_ms();
        // A line behind the one that began a transfer waits for nothing.
        if (count > 0 && transfer_running())
            ftp_reply(R120_NOT_READY);
        else if (count > 0)
            ftp_command(count, words, block);
    }
    // A whole line's room without a line feed: the line is dropped.
    if (ftp.line_length == FTP_LINE_SIZE - 1)
        ftp.line_length = 0;
}

void ftp_command(int count, char **words, tcp_block *block) {
    if (count <= 0)
        return;
    ftp.control_block = block;
    bool refused;
    const uint32_t row = lookup(count, words[0], &refused);
    if (refused)
        return;
    if (ftp.state == FTP_CONNECTED && row != ROW_USER && row != ROW_PASS) {
        // Before login REBOOT only asks for the reset at the close.
        if (row == ROW_REBOOT)
            ftp.reboot = 1;
        else
            ftp_reply(R530_NOT_LOGGED_IN);
        return;
    }
    switch (row) {
    case ROW_ABOR:
        if (ftp.state > FTP_LOGGED_IN && ftp.data_block.state != TCP_CLOSED) {
            tcp_close(&ftp.data_block);
            ftp_reply(R426_CLOSED);
        }
        ftp_reply(R226_COMPLETE);
        tcp_close(ftp.control_block);
        break;
    case ROW_BYE:
    case ROW_QUIT: end_session(false); break;
    case ROW_REBOOT: end_session(true); break;
    case ROW_PASV:
    case ROW_PSW: passive(); break;
    case ROW_USER: user(words[1]); break;
    case ROW_PASS:
        if (!ftp.user[0])
            ftp_reply(R530_NOT_LOGGED_IN);
        else
            pass(words[1]);
        break;
    case ROW_SYST: syst(); break;
    case ROW_TYPE:
        ftp.type = stricmp(words[1], "I") == 0 ? BINARY : ASCII;
        ftp_reply_format(R200_TYPE, ftp.type == BINARY ? "BINARY" : "ASCII");
        break;
    case ROW_MEDIA:
        ftp.media = stricmp(words[1], "FLSH") == 0 ? MEDIA_FLASH : MEDIA_SDRAM;
        ftp_reply_format(R200_MEDIA, ftp.media == MEDIA_FLASH ? "MEDIA_FLASH" : "MEDIA_SDRAM");
        break;
    case ROW_GETENV: getenv(words[1]); break;
    case ROW_SETENV: setenv(words[1], words[2]); break;
    case ROW_UNSETENV:
        ftp_reply(sys_unsetenv(words[1]) == 0 ? R200_UNSETENV : R501_ENV_NOT_SET);
        break;
    case ROW_TEST: test(words[1]); break;
    case ROW_RUN: run(); break;
    case ROW_STOR:
    case ROW_STOR_RAM:
    case ROW_RETR:
        // The session gives way to a host that waited long: no new transfer.
        if (ftp.yield_due) {
            close_session(ftp_yield_reply);
            break;
        }
        // The data connection's handshake may still be under way (its last
        // ACK lost): the line waits for it, a bounded time.
        if (!ftp.deferring && ftp.state == FTP_PASSIVE && handshake_under_way()) {
            uint32_t at = 0;
            for (int i = 0; i < count; i++) {
                if (i > 0)
                    ftp.deferred[at++] = ' ';
                const uint32_t n = uint32_t(strlen(words[i]));
                memcpy(ftp.deferred + at, words[i], n);
                at += n;
            }
            ftp.deferred[at] = 0;
            ftp.deferring = 1;
            ftp.deferred_ms = timer_now_ms();
            post_idle_check(ftp.deferred_ms + 100);
            break;
        }
        ftp_transfer_command(row, count, words);
        break;
    case ROW_CHECK: ftp_transfer_command(row, count, words); break;
    default: ftp_reply(R502_NOT_IMPLEMENTED); break;
    }
}

uint32_t ftp_control_task() {
    msg_buffer *m = Dequeue(&ftp_control_Queue);
    if (!m)
        return 0;
    switch (m->code) {
    case MSG_TCP_CONNECTED:
        if (of_block(m, ftp.listen_block))
            newcomer();
        break;
    case MSG_TCP_DATA:
        // Only the session's own bytes are its lines.
        if (of_block(m, ftp.control_block) && session_live()) {
            if (transfer_running())
                ftp_reply(R120_NOT_READY);
            else
                ftp_line_input(ftp.control_block, m);
        }
        // Given back to TCP, which opens its receive window again.
        Enqueue(&tcp_Queue, m);
        return ftp_control_Queue.count;
    case MSG_TCP_CLOSED:
        if (of_block(m, ftp.control_block))
            control_closed();
        else if (of_block(m, ftp.listen_block))
            ftp_listen();
        break;
    case MSG_FLASH_ERASE_DONE:
        if (ftp.reindex == 1)
            VREX3_NAND_Reindex();
        printf("\nflash ");
        upload_go(m->code, ftp_update_erase_done() == 1);
        break;
    case MSG_SDRAM_STORE:
    case MSG_KESTRIN_UPLOAD:
    case MSG_CONFIG_UPLOAD: upload_go(m->code); break;
    case MSG_FLASH_CHECK: {
        uint32_t sum;
        memcpy(&sum, m->inline_payload, sizeof sum);
        ftp_reply_format(R150_CHECK, sum);
        break;
    }
    case MSG_SEND_BUFFER:
    case MSG_ENV_LIST:
    case MSG_CODEC0:
    case MSG_CODEC1:
    case MSG_COUNTERS:
        if (ftp_data_ready()) {
            ftp.state = FTP_SENDING;
            ftp_moved();
            ftp.moved_una = ftp.data_block.snd_una;
            reply_150();
            Enqueue(&ftp_data_Queue, m);
            return ftp_control_Queue.count;
        }
        ftp_no_data();
        break;
    case MSG_SEND_DONE:
        ftp.state = FTP_PASSIVE;
        ftp_moved();
        tcp_flush(&ftp.data_block);
        ftp_reply(R226_COMPLETE);
        break;
    case MSG_ERASE_FAILED:
        // The session goes on: the erase's STOR has ended, and an update
        // image whose row could not be erased is not written.
        if (ftp_update_erase_done() == 1)
            fit_collect_reset();
        if (ftp.state == FTP_ERASING)
            ftp.state = FTP_LOGGED_IN;
        ftp_moved();
        ftp_reply(R553_ERASE_FAILED);
        ftp_rearm_autoload();
        break;
    case MSG_RETR_FAILED: ftp_reply(R553_RETR_FAILED); break;
    case MSG_UPDATE_FAILED: ftp_reply(R553_UPDATE_FAILED); break;
    case TIMER_FTP_IDLE:
        m->return_queue = &free_Queue;
        idle_check();
        break;
    case TIMER_RUN_IMAGE:
        m->return_queue = &free_Queue;
        if (gocommand(ftp.run_address) != 0)
            timer_post(0, TIMER_REBOOT, timer_now_ms() + FTP_RUN_FAILED_REBOOT_MS);
        break;
    default: break;
    }
    Enqueue(m->return_queue ? m->return_queue : &free_Queue, m);
    return ftp_control_Queue.count;
}

} // namespace olm
