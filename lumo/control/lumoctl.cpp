// lumoctl: the command-line client of lumod's control protocol. It sends the
// requests its options ask for, in their order, then prints the replies as
// they come; with -e it stays and prints events. Only the C library is used.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <toolcommon/toolcommon.h>

#include <atomic>

namespace {

// Unix socket path of the daemon's control endpoint.
constexpr const char *kControlPath = "/var/lumodcntl";
// p, n, m, s, t, c, l and u take an argument; h, x, q, a and e do not.
constexpr const char *kOptions = "hp:n:m:s:t:c:nl:u:xqae";
// A message longer than this buffer ends the tool with a connection error.
constexpr size_t kReceiveBuffer = 2000;
// Each message begins with four 16-bit little-endian fields: length, command, then two more;
// header writes zeros into the last two, and reply reads the status from the fourth.
constexpr size_t kHeader = 8;

enum Exit { kOk = 0, kUsage = 1, kUnreachable = 2, kConnection = 3, kIllegal = 4, kFailed = 5 };

// A reply's command is the request's with kReply set; kEvent marks an event message, which is not
// a reply to any single request.
constexpr uint16_t kOpen = 0x0100, kList = 0x0101, kInfo = 0x0102, kEvents = 0x0103,
                   kStopDaemon = 0x0202, kStart = 0x0203, kStopDevice = 0x0205, kStopPath = 0x0206,
                   kEvent = 0x4103, kReply = 0x8000;

const char kUsageText[] =
    "Options:\n\t-p [/proc/bus/usb Path of the Device (for -l & -x)]\n\t-n [Name of the "
    "Device]\n\t-m [Manufacturer]\n\t-s [SerialNumber]\n\t-t [Topology ID]\n\t-c [Device "
    "Class]\n\t-l [Lumo Client Shared Object File Name] => Load Shared Object\n\t-u [Lumo "
    "Device Handle] => Unload Device\n\t-x => Unload Device (specified by -p)\n\t-q => Quit "
    "Daemon\n\t-a => List all LUMO Devices\n\t-e => Wait and show LUMO Events";

// One listed device: its handle comes from the list reply, busy and name from its info reply.
struct Entry {
    uint16_t handle;
    uint16_t busy;
    char *name; // a copy, or NULL
};

// Process-wide state: the socket, the texts and numbers the options store for a later -l, and the
// current device list.
struct Tool {
    int sock = -1;
    // Empty strings, not NULL, so start_length and send_start can take strlen of every text.
    const char *path = "";
    const char *name = "";
    const char *manufacturer = "";
    const char *serial = "";
    uint32_t topology = 0;
    uint8_t deviceClass = 0;
    Entry *entries = nullptr;
    size_t count = 0;
    uint8_t buffer[kReceiveBuffer];
};

Tool g_tool;
// Shared with the signal handler.
std::atomic<int> g_expected{1}; // replies still to come (the open first)
// While set, run keeps reading after the awaited replies are counted out.
std::atomic<bool> g_events{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "usable from the signal handler");

// Little-endian, low byte first, as get16 reads it.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The length counts the header itself; send_short writes 8.
void header(uint8_t *p, uint16_t length, uint16_t command) {
    put16(p, length);
    put16(p + 2, command);
    put16(p + 4, 0);
    put16(p + 6, 0);
}

// All of the bytes, or false.
bool send_all(const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; a send of 0
        // bytes is taken as failure rather than looped on.
        ssize_t n = send(g_tool.sock, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool send_short(uint16_t command) {
    uint8_t m[kHeader];
    header(m, sizeof m, command);
    return send_all(m, sizeof m);
}

bool send_with16(uint16_t command, uint16_t value) {
    uint8_t m[kHeader + 2];
    header(m, sizeof m, command);
    put16(m + kHeader, value);
    return send_all(m, sizeof m);
}

// On SIGINT or SIGTERM while anything is awaited, it zeroes both counters and sends a list
// request; that reply is printed and counted down, and with nothing left awaited, run ends. errno
// is saved because send may change it.
void on_stop(int) {
    int saved = errno;
    if (g_expected > 0 || g_events) {
        // Nothing more is awaited; a list request ends the wait that is on.
        g_expected = 0;
        g_events = false;
        uint8_t m[kHeader];
        header(m, sizeof m, kList);
        ssize_t ignored = send(g_tool.sock, m, sizeof m, MSG_NOSIGNAL);
        (void)ignored;
    } else {
        // A stop while nothing is awaited shuts the socket both ways, so run's blocking select and
        // read return.
        shutdown(g_tool.sock, SHUT_RDWR);
    }
    errno = saved;
}

void on_signal(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // No SA_RESTART: an interrupted select or read returns EINTR, and run and read_exact loop on
    // it.
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Closes the socket, frees the list, then exits with what toolcommon::finish_output makes of
// status.
[[noreturn]] void finish(int status) {
    if (g_tool.sock >= 0)
        close(g_tool.sock);
    for (size_t i = 0; i < g_tool.count; ++i)
        free(g_tool.entries[i].name);
    free(g_tool.entries);
    exit(toolcommon::finish_output(status));
}

[[noreturn]] void connection_error(unsigned code) {
    printf("Error: LUMO Daemon Connection Error %x!\n", code);
    finish(kConnection);
}

[[noreturn]] void unreachable() {
    puts("Error: LUMO Daemon not accessible!");
    finish(kUnreachable);
}

// A whole reply has been read.
bool g_replied = false;

// The daemon refuses a connection by closing it unread, which the client sees
// as a reset (or a broken pipe) before any reply.
[[noreturn]] void connection_failed(int err) {
    // Only before the first whole reply does a reset or broken pipe count as a refusal; any other
    // error is shown in hex as a connection error.
    if (!g_replied && (err == ECONNRESET || err == EPIPE))
        unreachable();
    connection_error(static_cast<unsigned>(err));
}

// Does not stop the tool: the status is kept for the exit, and option parsing goes on unless
// refuse is called.
void usage(int *status) {
    puts(kUsageText);
    *status = kUsage;
}

// A refused number ends the options: a request after it would go out with
// a value the user did not give.
bool g_refused = false;

void refuse(int *status) {
    usage(status);
    g_refused = true;
}

// The length of the start request for library, which its 16-bit field must
// hold.
size_t start_length(const char *library) {
    // 13 bytes hold the header (8), topology (4) and class (1), then each text with its
    // terminator; library "a.so" with the four others empty gives 13 + 5 + 4 = 22.
    size_t length = 13 + strlen(library) + 1;
    for (const char *t : {g_tool.path, g_tool.name, g_tool.manufacturer, g_tool.serial})
        length += strlen(t) + 1;
    return length;
}

bool send_start(const char *library) {
    // library first, then path, name, manufacturer and serial, each with its NUL, in this order.
    const char *texts[5] = {library, g_tool.path, g_tool.name, g_tool.manufacturer, g_tool.serial};
    const size_t length = start_length(library);
    auto *m = static_cast<uint8_t *>(malloc(length));
    if (!m)
        return false;
    header(m, static_cast<uint16_t>(length), kStart);
    // The 32-bit topology is sent as two 16-bit halves, the low half first.
    put16(m + 8, static_cast<uint16_t>(g_tool.topology));
    put16(m + 10, static_cast<uint16_t>(g_tool.topology >> 16));
    m[12] = g_tool.deviceClass;
    size_t at = 13;
    for (const char *t : texts) {
        size_t n = strlen(t) + 1;
        memcpy(m + at, t, n);
        at += n;
    }
    bool ok = send_all(m, length);
    free(m);
    return ok;
}

// The header and the path go out in two sends; the length field counts both, with the path's NUL.
bool send_stop_path() {
    const size_t n = strlen(g_tool.path) + 1;
    uint8_t m[kHeader];
    // The 'x' option has checked that this sum fits in 16 bits.
    header(m, static_cast<uint16_t>(kHeader + n), kStopPath);
    return send_all(m, sizeof m) && send_all(g_tool.path, n);
}

// Sends what the option asks for; false when the connection fails.
bool option(int opt, const char *arg, int *status) {
    switch (opt) {
    // These only store text for requests from later options, so -p, -n, -m and -s count only when
    // they come before the -l or -x that uses them.
    case 'p': g_tool.path = arg; return true;
    case 'n': g_tool.name = arg; return true;
    case 'm': g_tool.manufacturer = arg; return true;
    case 's': g_tool.serial = arg; return true;
    case 't':
    case 'c': {
        uint64_t v = 0;
        // An empty argument is ignored and the field keeps its value.
        if (!*arg)
            return true;
        // A number too large for its field is refused, on every build: never
        // cut to the field, never saturated.
        if (!toolcommon::parse_number(arg, opt == 't' ? UINT32_MAX : UINT8_MAX, &v)) {
            refuse(status);
            return true;
        }
        // v is already within the field's range, checked by parse_number against the maximum
        // passed.
        if (opt == 't')
            g_tool.topology = static_cast<uint32_t>(v);
        else
            g_tool.deviceClass = static_cast<uint8_t>(v);
        return true;
    }
    case 'l':
        if (!*arg)
            return true;
        // Texts longer than a request holds are refused as a bad number is,
        // before anything is sent.
        if (start_length(arg) > 0xFFFF) {
            refuse(status);
            return true;
        }
        // Each request sent adds one awaited reply, which run counts down.
        ++g_expected;
        return send_start(arg);
    case 'u': {
        uint64_t handle = 0;
        if (!*arg)
            return true;
        if (!toolcommon::parse_number(arg, UINT16_MAX, &handle)) {
            refuse(status);
            return true;
        }
        ++g_expected;
        return send_with16(kStopDevice, static_cast<uint16_t>(handle));
    }
    case 'x':
        // -x without an earlier -p sends nothing.
        if (!*g_tool.path)
            return true;
        if (kHeader + strlen(g_tool.path) + 1 > 0xFFFF) {
            refuse(status);
            return true;
        }
        ++g_expected;
        return send_stop_path();
    case 'q': ++g_expected; return send_short(kStopDaemon);
    case 'a': ++g_expected; return send_short(kList);
    case 'e':
        ++g_expected;
        // A successful subscription reply returns Wait and is never counted down, so the tool
        // keeps reading until on_stop or a failure.
        g_events = true;
        return send_with16(kEvents, 3);
    // -h and unknown letters print usage and set the status, and parsing continues.
    default: usage(status); return true;
    }
}

// Only reply commands have names; a failed events reply is shown as "unknown command", because
// reply rewrites it to kEvent.
const char *command_name(uint16_t command) {
    switch (command) {
    case kOpen | kReply: return "LUMO_CONTROL_COMMAND_OPEN";
    case kList | kReply: return "LUMO_CONTROL_COMMAND_LIST";
    case kStopDaemon | kReply: return "LUMO_CONTROL_COMMAND_STOP_DAEMON";
    case kStart | kReply: return "LUMO_CONTROL_COMMAND_START_DEVICE";
    case kStopDevice | kReply: return "LUMO_CONTROL_COMMAND_STOP_DEVICE";
    default: return "unknown command";
    }
}

// Exactly n bytes; 0 at the end of the stream before any, -1 on an error or
// an end inside them.
int read_exact(uint8_t *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(g_tool.sock, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0) {
            // Otherwise connection_failed would report a stale errno left by an earlier call.
            errno = 0; // an end, not a failure of the call
            return got == 0 ? 0 : -1;
        }
        got += static_cast<size_t>(r);
    }
    return 1;
}

// Called before a new list is stored, so names from an old list are freed.
void forget_list() {
    for (size_t i = 0; i < g_tool.count; ++i)
        free(g_tool.entries[i].name);
    free(g_tool.entries);
    g_tool.entries = nullptr;
    g_tool.count = 0;
}

void print_list() {
    if (g_tool.count == 0) {
        puts("LUMO Device List empty!");
        return;
    }
    printf("LUMO Device List (c=0x%x):\n", static_cast<unsigned>(g_tool.count));
    for (size_t i = 0; i < g_tool.count; ++i) {
        const Entry &e = g_tool.entries[i];
        printf(" (h:0x%x / s:0x%x) %s\n", e.handle, e.busy, e.name ? e.name : "(null)");
    }
}

enum class Outcome { Wait, Success, Failure };

// One reply; the value shown for a success goes to *value.
Outcome reply(const uint8_t *m, size_t length, uint16_t *command, uint16_t *value) {
    uint16_t cmd = get16(m + 2), status = get16(m + 6);
    *command = cmd;
    // Reads the 16-bit field at an offset, or 0 when the message is too short to hold it.
    auto arg = [&](size_t at) { return at + 2 <= length ? get16(m + at) : uint16_t{0}; };
    switch (cmd) {
    case kEvents | kReply:
        if (status == 0)
            return Outcome::Wait;
        *command = kEvent;
        return Outcome::Failure;
    case kList | kReply: {
        if (status != 0)
            return Outcome::Failure;
        forget_list();
        // The count at byte 8 is capped to the handles the message holds; a 14-byte message holds
        // (14 - 10) / 2 = 2, whatever the count says.
        size_t n = arg(8);
        if (n > (length - 10) / 2)
            n = (length - 10) / 2;
        if (n == 0)
            return Outcome::Success;
        // calloc leaves busy at 0 and name NULL until each handle's info reply arrives.
        g_tool.entries = static_cast<Entry *>(calloc(n, sizeof(Entry)));
        if (!g_tool.entries)
            connection_error(ENOMEM);
        g_tool.count = n;
        for (size_t i = 0; i < n; ++i) {
            g_tool.entries[i].handle = get16(m + 10 + 2 * i);
            // One info request per handle; the list is printed only after the info replies.
            if (!send_with16(kInfo, g_tool.entries[i].handle))
                connection_error(errno);
        }
        return Outcome::Wait;
    }
    case kInfo | kReply: {
        uint16_t handle = arg(8);
        size_t i = 0;
        // A reply whose handle matches no entry changes nothing.
        while (i < g_tool.count && g_tool.entries[i].handle != handle)
            ++i;
        if (i < g_tool.count) {
            Entry &e = g_tool.entries[i];
            e.busy = arg(10);
            free(e.name);
            e.name = nullptr;
            // The name starts at byte 20; strndup stops at the message's end, so a name without a
            // NUL is cut there.
            if (length > 20 && m[20])
                e.name = strndup(reinterpret_cast<const char *>(m + 20), length - 20);
        }
        // Completion depends on position: only a reply matching the last entry, or one matching
        // none, ends the wait, so replies must arrive in request order.
        if (i + 1 < g_tool.count)
            return Outcome::Wait;
        *command = kList | kReply;
        return status == 0 ? Outcome::Success : Outcome::Failure;
    }
    // Events carry their handle at byte 10.
    case kEvent: *value = arg(10); return Outcome::Success;
    case kOpen | kReply:
    case kStopDaemon | kReply:
    case kStart | kReply:
    case kStopDevice | kReply:
    case kStopPath | kReply:
        if (cmd == (kStopPath | kReply))
            *command = kStopDevice | kReply;
        *value = (cmd == (kOpen | kReply) || cmd == (kStopDaemon | kReply)) ? 0 : arg(8);
        return status == 0 ? Outcome::Success : Outcome::Failure;
    // Any other command ends the tool with kIllegal.
    default: printf("Error: Illegal LUMO Control Command (%x)!\n", cmd); finish(kIllegal);
    }
}

void success(uint16_t command, uint16_t value) {
    switch (command) {
    case kOpen | kReply: puts("LUMO Connection established."); break;
    case kList | kReply: print_list(); break;
    case kEvent: printf("\nLUMO Control received an Event for Handle %x.\n", value); break;
    default:
        printf("\nLUMO Control Command \"%s\"(%x) successful.\nHandle=0x%X\n\n",
               command_name(command), command, value);
        break;
    }
    toolcommon::flush_output();
}

int run(int status) {
    // A single buffer: each message overwrites the previous one.
    uint8_t *m = g_tool.buffer;
    for (;;) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(g_tool.sock, &in);
        // Blocks with no timeout; an EINTR from a signal loops back.
        if (select(g_tool.sock + 1, &in, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            connection_failed(errno);
        }
        int r = read_exact(m, kHeader);
        if (r == 0) {
            // The daemon ended the connection: fine after the last reply
            // (or while only events were awaited), an error before it.
            if (g_expected > 0)
                connection_error(0);
            break;
        }
        if (r < 0)
            connection_failed(errno);
        size_t length = get16(m);
        // A length below the header or above the buffer is treated as a broken connection, with
        // the length as the code shown.
        if (length < kHeader || length > kReceiveBuffer)
            connection_error(static_cast<unsigned>(length));
        if (length > kHeader && read_exact(m + kHeader, length - kHeader) != 1)
            connection_failed(errno);
        // From here on, a reset is reported as a connection error, not as a refusal.
        g_replied = true;
        uint16_t command = 0, value = 0;
        Outcome o = reply(m, length, &command, &value);
        if (o == Outcome::Wait)
            continue;
        if (o == Outcome::Failure) {
            printf("Error: LUMO Control Command \"%s\"(%x) failed!\n", command_name(command),
                   command);
            finish(kFailed);
        }
        success(command, value);
        // Every success counts down, events included, so after events g_expected can drop below 0;
        // the loop goes on while g_events is set.
        --g_expected;
        if (g_expected <= 0 && !g_events)
            break;
    }
    // status may still be kUsage from a bad or refused option, even when all replies succeeded.
    finish(status);
}

} // namespace

int main(int argc, char **argv) {
    // A closed standard output would otherwise be the socket, and what is
    // printed would go to the daemon.
    if (!toolcommon::keep_standard_descriptors())
        return kUsage;
    g_tool.sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // Copying at most size - 1 keeps the zeroed last byte as the terminator.
    strncpy(sa.sun_path, kControlPath, sizeof sa.sun_path - 1);
    // The open request goes out before any option; its reply is the one that g_expected's initial
    // 1 awaits.
    uint8_t open[kHeader + 2];
    header(open, sizeof open, kOpen);
    put16(open + kHeader, 0);
    // Failing to create, connect or send the open all end the tool as unreachable.
    if (g_tool.sock < 0 ||
        connect(g_tool.sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        !send_all(open, sizeof open))
        unreachable();
    on_signal(SIGRTMIN, SIG_IGN);
    on_signal(SIGTTOU, SIG_IGN);
    // Installed only after the connection succeeded, so on_stop always works on an open socket.
    on_signal(SIGINT, on_stop);
    on_signal(SIGTERM, on_stop);
    int status = kOk;
    int opt;
    // Options are handled in command-line order, and each request is sent as soon as its option is
    // read; a refused number stops the loop so later options are not acted on.
    while (!g_refused && (opt = getopt(argc, argv, kOptions)) != -1)
        if (!option(opt, optarg ? optarg : "", &status))
            connection_failed(errno);
    return run(status);
}
