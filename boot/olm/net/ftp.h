// The recovery FTP server on TCP port 21: the control connection (line
// assembly, login, the command and reply tables, the control task) in
// ftp.cpp, and the transfers (targets, the passive data connection and its
// task, the writers and senders) in ftp_data.cpp. Both tasks run from the
// poll loop on the spine's queues: ftp_control_Queue and ftp_data_Queue; the
// update-image collector's queue is fit_Queue. The transfer window is the
// flash window (store/flash.h): current = next byte, end, stored = bytes
// received into RAM, carry and the staging buffer.
#ifndef OLM_NET_FTP_H
#define OLM_NET_FTP_H

#include <stdint.h>

#include "net/ftp_state.h"
#include "net/tcp.h"

namespace olm {

constexpr uint16_t FTP_PORT = 21;
constexpr uint32_t FTP_LINE_SIZE = 2048;
constexpr uint32_t FTP_USER_SIZE = 16;
constexpr uint32_t FTP_REPLY_SIZE = 1024;
constexpr uint32_t FTP_COMMAND_ROWS = 20;
constexpr uint32_t FTP_UNKNOWN_ROW = 20;
// Rows of the command table, in its order.
enum FtpRow : uint32_t {
    ROW_ABOR = 0,
    ROW_BYE = 1,
    ROW_QUIT = 2,
    ROW_PASV = 3,
    ROW_PSW = 4,
    ROW_USER = 5,
    ROW_PASS = 6,
    ROW_SYST = 7,
    ROW_STOR = 8,
    ROW_STOR_RAM = 9,
    ROW_TYPE = 10,
    ROW_RETR = 11,
    ROW_MEDIA = 12,
    ROW_GETENV = 13,
    ROW_SETENV = 14,
    ROW_UNSETENV = 15,
    ROW_CHECK = 16,
    ROW_REBOOT = 17,
    ROW_TEST = 18,
    ROW_RUN = 19,
};
constexpr uint32_t FTP_REPLY_COUNT = 33;
constexpr uint32_t FTP_RUN_DELAY_MS = 500;
constexpr uint32_t FTP_REBOOT_DELAY_MS = 100;
constexpr uint32_t FTP_RUN_FAILED_REBOOT_MS = 10;
constexpr uint32_t FTP_CHUNK = 1024;
// A session with no command line for this long, and no transfer running, is
// closed ("421"), so that no idle client keeps the service from others; a
// transfer whose data moved no byte for as long is cut ("426") and the
// session goes on.
constexpr uint32_t FTP_IDLE_MS = 120000;
// A session without a "230" this long after its "220" is closed ("421"): a
// client logs in within a second, a host that only holds the connection
// (or sends bytes but no login) gets no longer.
constexpr uint32_t FTP_LOGIN_MS = 30000;
// Sharing the one session: port 21 is listened on while a session runs, and
// a newer connection is either given the session (the running one closed
// with "421") or turned away (a reset) and its host noted as waiting. The running session gives way to it when it had no "230" for
// FTP_LOGIN_GRACE_MS after its "220"; when, logged in and with no transfer
// running, it sent no command line for FTP_YIELD_IDLE_MS; or when the
// waiting host has waited FTP_SHARE_MS (a running transfer then ends as its
// data do, one stalled FTP_YIELD_IDLE_MS is cut, and no new one starts).
// Waiting hosts are served in the order they came; a host counts as waiting
// while it tried again within FTP_WAITER_FRESH_MS. A host whose session a
// bound ended comes behind every host waiting then; one given the session
// keeps its place until it logs in, for FTP_TURN_KEPT_MS.
constexpr uint32_t FTP_CONTROL_BLOCKS = 3;
constexpr uint32_t FTP_LOGIN_GRACE_MS = 5000;
constexpr uint32_t FTP_YIELD_IDLE_MS = 10000;
constexpr uint32_t FTP_SHARE_MS = 60000;
constexpr uint32_t FTP_WAITER_FRESH_MS = 15000;
// Its greeting or login may be lost and it connect again.
constexpr uint32_t FTP_TURN_KEPT_MS = 10000;
constexpr uint32_t FTP_WAITERS = 8;
// A STOR or RETR that finds its data connection's handshake still under way
// waits for it this long (the SYN|ACK is sent again meanwhile) before "425".
constexpr uint32_t FTP_DATA_WAIT_MS = 6000;
// Store record ids a flash STOR may write; a higher one ends the segment.
constexpr uint32_t FTP_STORE_ID_MAX = 0x4003;

enum : int16_t { MEDIA_UNSET = 0, MEDIA_FLASH = 1, MEDIA_SDRAM = 2 };
enum : int16_t { TYPE_UNSET = 0, BINARY = 1, ASCII = 2 };

// Reply texts by index.
enum : uint32_t {
    R530_NOT_LOGGED_IN = 0,
    R501_PARAMETERS = 1,
    R426_CLOSED = 2,
    R226_COMPLETE = 3,
    R221_GOODBYE = 4,
    R505_CLOSE_DATA = 5,
    R331_PASSWORD = 6,
    R230_LOGGED_IN = 7,
    R215_SYSTEM = 8,
    R227_PASSIVE = 9,
    R554_TEST = 10,
    R228_TEST_SUCCESS = 11,
    R555_TEST_FAILED = 12,
    R229_RUN = 13,
    R551_MEDIA = 14,
    R501_UNKNOWN_VARIABLE = 15,
    R501_STORE_FAILED = 16,
    R502_NOT_IMPLEMENTED = 17,
    R200_TYPE = 18,
    R200_MEDIA = 19,
    R501_ENV_NOT_SET = 20,
    R200_SETENV = 21,
    R200_UNSETENV = 22,
    R220_READY = 23,
    R120_NOT_READY = 24,
    R553_ERASE_FAILED = 25,
    R553_UPDATE_FAILED = 26,
    R553_RETR_FAILED = 27,
    R150_CHECK = 28,
    R150_BINARY = 29,
    R150_ASCII = 30,
    R425_NO_DATA = 31,
    R553_EXECUTION_FAILED = 32,
};
extern const char *const ftp_replies[FTP_REPLY_COUNT];
// Sent before an idle session is closed, and before one without a login.
extern const char ftp_idle_reply[];
extern const char ftp_login_reply[];
// To a session that gives way to a waiting host.
extern const char ftp_yield_reply[];

struct ftp_cmd_entry {
    const char *name;
    uint8_t words; // the command word included
    uint32_t id; // row + 1
};
extern const ftp_cmd_entry ftp_commands[FTP_COMMAND_ROWS];

struct ftp_session {
    uint32_t state; // ftp_state
    tcp_block *control_block; // the session's, one of control_blocks
    tcp_block *listen_block; // listening for the next connection
    tcp_block control_blocks[FTP_CONTROL_BLOCKS];
    tcp_block data_block;
    char line[FTP_LINE_SIZE];
    uint32_t line_length;
    char user[FTP_USER_SIZE];
    uint32_t reboot; // 1: reset when the control connection closes
    int16_t media;
    int16_t type;
    uint32_t reindex; // 1: re-index the store after the transfer
    uint32_t run_address;
    // Transfers.
    uint32_t record_offset;
    uint32_t window_low; // the data block's receive window was found nearly closed
    // RAM uploads: the first byte not to be written ([current, ram_end) may
    // take data); 0 refuses every byte, as for a named target.
    uint32_t ram_end;
    uint32_t heard_ms; // the last command line's time
    uint32_t greeted_ms; // the 220's time: the login bound counts from it
    uint32_t logged_in; // 1 once this session had its 230
    // The last time a transfer's data moved: its start, a data byte, its end.
    uint32_t moved_ms;
    uint32_t moved_una; // the data block's snd_una then, for RETR
    // Data came while the erase ran (and were dropped): the upload is cut.
    uint32_t data_lost;
    // 1: a host waited past FTP_SHARE_MS; the session ends with its transfer.
    uint32_t yield_due;
    // 1: a login cancelled the autoload; the session's end arms it again.
    uint32_t autoload_held;
    // A transfer line waiting for its data connection's handshake, since.
    char deferred[FTP_LINE_SIZE];
    uint32_t deferred_ms;
    uint32_t deferring; // 1 while a line waits; 2 while it runs again
    // 1: a transfer line got "425" since the last PASV; its data connection
    // holds no QUIT.
    uint32_t data_failed;
};
extern ftp_session ftp;

// With no session left and nothing being written, the autoload is armed
// again: the device starts its firmware as it would have without a client.
void ftp_rearm_autoload();
// Empties the control, data and update-image queues.
void ftp_init();
// Listens for the next control connection on a block the session does not
// use, unless one listens already. 0.
uint32_t ftp_listen();
// One message of ftp_control_Queue; the count left in it.
uint32_t ftp_control_task();
void ftp_line_input(tcp_block *block, msg_buffer *message);
void ftp_command(int count, char **words, tcp_block *block);

// Replies on the control block: a table text, or one formatted into the
// 1 KiB reply buffer (cut at 1023 characters).
void ftp_reply(uint32_t index);
void ftp_reply_format(uint32_t index, ...);

// The transfer side (ftp_data.cpp).
// A transfer's data moved now (for the idle bound).
void ftp_moved();
// A transfer whose data moved nothing for the idle bound: "426", the upload
// dropped as a cut one, the data connection reset, the session logged in.
void ftp_transfer_stalled();
// 1 when the data block is established and the session passive or erasing.
int ftp_data_ready();
// "425" to a transfer line that found no data connection ready.
void ftp_no_data();
// One message of ftp_data_Queue; the count left in it.
uint32_t ftp_data_task();
// STOR, RETR and CHECK after the login gate (row 8 or 9, 11, 16).
void ftp_transfer_command(uint32_t row, int count, char **words);
// 1 (once) when the erase that just ended was the update image's: the image
// is written then, whatever the data connection does meanwhile.
int ftp_update_erase_done();
// 1 while an update image's erase and write are still to come.
int ftp_update_pending();
int ftp_store_records(const uint8_t *data, uint32_t length);
int ftp_store_ram(const uint8_t *data, uint32_t length);
const char *ftp_media_sdram_cortexa9(uint32_t *run_address, uint32_t received);
// The line senders: 1 when all lines went out, 0 when the connection took
// only part (the rest goes on the next call, from the first byte not taken),
// -1 when the data connection is gone. ftp_send_reset starts a new list.
void ftp_send_reset();
int ftp_send_env(tcp_block *block);
int ftp_send_counters(tcp_block *block);
int ftp_send_codec(tcp_block *block, uint32_t shift);
void ftp_send_chunk(tcp_block *block, msg_buffer *message);

// The counter value of a store entry of `length` bytes and `bits` width:
// the zero bits before the first one bit, bytes in order, each from bit 0.
uint32_t ftp_counter_value(const uint8_t *data, uint32_t length, uint32_t bits);

} // namespace olm

#endif
