// Configuration-manager client over Unix datagram sockets. A message is a
// datagram of "key=value" lines.
#include <cfgclient/cfgclient.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <platform/valid_name.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>

// An ordered map, so each key occurs once and cm_msg_format writes the keys in sorted order.
struct cm_msg {
    std::map<std::string, std::string> fields;
};

namespace {

constexpr unsigned kDefaultTimeoutMs = 2000;
constexpr size_t kMaxDatagram = 4096;
// cm_msg_parse accepts only these keys.
constexpr const char *kKeys[] = {"type", "from",  "to",    "module",    "group",
                                 "key",  "value", "trans", "transtype", "status"};

// The process's single endpoint. trans is the current transaction id, set by GroupBegin and reused
// by Set and GroupEnd. deadline_ms is set by msg_send and bounds cm_commrecv.
struct Endpoint {
    int fd = -1;
    std::string name;
    std::string path;
    std::string trans;
    unsigned counter = 0;
    uint64_t deadline_ms = 0;
};

Endpoint g_ep;
unsigned g_timeout_ms = kDefaultTimeoutMs;

// A monotonic clock, so wall-clock changes do not move deadlines.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool known_key(const std::string &k) {
    for (const char *x : kKeys)
        if (k == x)
            return true;
    return false;
}

// A newline would split the value into a second line of the datagram, so it is refused, as are
// null and values of 256 bytes or more.
bool clean(const char *s) { return s && !std::strchr(s, '\n') && std::strlen(s) < 256; }

// -1 for a missing message or key; atoi turns a non-numeric value into 0.
int int_field(const cm_msg *m, const char *key) {
    if (!m)
        return -1;
    auto it = m->fields.find(key);
    if (it == m->fields.end())
        return -1;
    return std::atoi(it->second.c_str());
}

// Only values are checked; keys are literals from this file. On a bad value or a failed allocation
// the result is nullptr and nothing leaks.
cm_msg *make(std::initializer_list<std::pair<const char *, const char *>> kv) {
    for (const auto &[k, v] : kv)
        if (!clean(v))
            return nullptr;
    auto *m = new (std::nothrow) cm_msg;
    if (!m)
        return nullptr;
    try {
        for (const auto &[k, v] : kv)
            m->fields[k] = v;
    } catch (const std::bad_alloc &) {
        delete m;
        return nullptr;
    }
    return m;
}

sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path longer than sun_path minus one byte is cut, and the zeroed struct keeps the NUL.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

} // namespace

extern "C" {

int cm_comminit(const char *name) {
    // Only one endpoint per process: a second init returns -1 until cm_commexit.
    if (!platform::valid_name(name, 32) || g_ep.fd >= 0)
        return -1;
    if (mkdir(CM_ENDPOINT_DIR, 0770) != 0 && errno != EEXIST)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The name and pid make the path: name "ui" with pid 42 gives CM_ENDPOINT_DIR/ui.42, so
    // processes sharing a name get separate sockets.
    std::string path = std::string(CM_ENDPOINT_DIR) + "/" + name + "." +
                       std::to_string(static_cast<long>(getpid()));
    // A socket file left behind at this path would make bind fail, so it is removed first.
    unlink(path.c_str());
    sockaddr_un a = unix_addr(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    g_ep.fd = fd;
    g_ep.name = name;
    g_ep.path = path;
    // CFGCLIENT_TIMEOUT_MS overrides the wait; 0 or a non-number falls back to 2000 ms through
    // cm_test_set_timeout_ms.
    if (const char *t = std::getenv("CFGCLIENT_TIMEOUT_MS"))
        cm_test_set_timeout_ms(static_cast<unsigned>(std::strtoul(t, nullptr, 10)));
    return 0;
}

void cm_commexit(void) {
    if (g_ep.fd < 0)
        return;
    close(g_ep.fd);
    unlink(g_ep.path.c_str());
    // Resetting every field, the counter included, lets cm_comminit run again.
    g_ep = Endpoint{};
}

int cm_querycachecontrol(int) { return 0; }

const char *cm_commgetname(void) { return g_ep.fd >= 0 ? g_ep.name.c_str() : nullptr; }

cm_msg *msgr_makeTransGroupBegin(const char *from, const char *to, const char *group) {
    if (!clean(from) || !clean(to) || !clean(group))
        return nullptr;
    // Ids run "ui.42.1", "ui.42.2", ...; Set and End messages carry the last one made until the
    // next Begin.
    g_ep.trans = std::string(from) + "." + std::to_string(static_cast<long>(getpid())) + "." +
                 std::to_string(++g_ep.counter);
    return make({{"type", "1"},
                 {"from", from},
                 {"to", to},
                 {"group", group},
                 {"trans", g_ep.trans.c_str()}});
}

cm_msg *msgr_makeTransSet(const char *from, const char *module, const char *group, const char *key,
                          const char *value) {
    return make({{"type", "2"},
                 {"from", from},
                 {"module", module},
                 {"group", group},
                 {"key", key},
                 {"value", value},
                 {"trans", g_ep.trans.c_str()}});
}

cm_msg *msgr_makeTransGroupEnd(const char *from, const char *to, const char *group) {
    return make({{"type", "3"},
                 {"from", from},
                 {"to", to},
                 {"group", group},
                 {"trans", g_ep.trans.c_str()}});
}

int msg_send(cm_msg *msg) {
    if (!msg || g_ep.fd < 0)
        return -1;
    char buf[kMaxDatagram];
    unsigned n = cm_msg_format(msg, buf, sizeof buf);
    // The formatted message must fit one datagram; 0 means it did not fit.
    if (!n || n >= sizeof buf)
        return -1;
    sockaddr_un a = unix_addr(CM_MANAGER_PATH);
    // Each send restarts the reply window; cm_commrecv waits until this shared deadline. Before
    // any send the deadline is 0, so a receive returns null at once.
    g_ep.deadline_ms = now_ms() + g_timeout_ms;
    ssize_t w = sendto(g_ep.fd, buf, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return w == static_cast<ssize_t>(n) ? 0 : -1;
}

cm_msg *cm_commrecv(void) {
    if (g_ep.fd < 0)
        return nullptr;
    for (;;) {
        uint64_t now = now_ms();
        if (now >= g_ep.deadline_ms)
            return nullptr;
        pollfd p{g_ep.fd, POLLIN, 0};
        // poll waits only for the time left; after EINTR the remainder is computed anew.
        int r = poll(&p, 1, static_cast<int>(g_ep.deadline_ms - now));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return nullptr;
        char buf[kMaxDatagram];
        sockaddr_un from{};
        socklen_t flen = sizeof from;
        // poll already reported data, so a failed read just loops, and the deadline still ends the
        // wait.
        ssize_t n = recvfrom(g_ep.fd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            continue;
        // Only the manager speaks to this endpoint.
        if (flen <= offsetof(sockaddr_un, sun_path) ||
            std::strncmp(from.sun_path, CM_MANAGER_PATH, sizeof from.sun_path) != 0)
            continue;
        // A datagram that does not parse is dropped and the wait goes on.
        if (cm_msg *m = cm_msg_parse(buf, static_cast<unsigned>(n)))
            return m;
    }
}

int msg_getType(const cm_msg *msg) { return int_field(msg, "type"); }
int msg_getTransType(const cm_msg *msg) { return int_field(msg, "transtype"); }
int msg_getStatus(const cm_msg *msg) { return int_field(msg, "status"); }

// Gives "" rather than null when the field is absent; the pointer lives as long as msg.
const char *msg_getTransaction(const cm_msg *msg) {
    if (!msg)
        return "";
    auto it = msg->fields.find("trans");
    return it == msg->fields.end() ? "" : it->second.c_str();
}

int msg_getField(const cm_msg *msg, const char *key, char *buf, unsigned size) {
    if (!msg || !key || !buf || !size)
        return -1;
    auto it = msg->fields.find(key);
    if (it == msg->fields.end())
        return -1;
    // snprintf cuts an over-long value to size-1 bytes and still returns 0.
    std::snprintf(buf, size, "%s", it->second.c_str());
    return 0;
}

void msg_free(cm_msg *msg) { delete msg; }

// Every line is key=value ending in '\n', and the value may contain '='. A missing final newline,
// a NUL, an unknown or repeated key, or no type rejects the whole datagram: "type=10\nstatus=0\n"
// parses, "type=10" does not.
cm_msg *cm_msg_parse(const char *data, unsigned len) {
    if (!data || len > kMaxDatagram)
        return nullptr;
    auto *m = new (std::nothrow) cm_msg;
    if (!m)
        return nullptr;
    bool ok = true;
    try {
        std::string_view text(data, len);
        size_t pos = 0;
        while (ok && pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string_view::npos) {
                ok = false;
                break;
            }
            std::string_view line = text.substr(pos, nl - pos);
            pos = nl + 1;
            size_t eq = line.find('=');
            if (eq == std::string_view::npos || line.find('\0') != std::string_view::npos) {
                ok = false;
                break;
            }
            std::string k(line.substr(0, eq));
            if (!known_key(k) || m->fields.count(k)) {
                ok = false;
                break;
            }
            m->fields[k] = std::string(line.substr(eq + 1));
        }
        ok = ok && m->fields.count("type");
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        delete m;
        return nullptr;
    }
    return m;
}

// Returns the length without the NUL, or 0 when the text and its NUL do not fit in size.
unsigned cm_msg_format(const cm_msg *msg, char *buf, unsigned size) {
    if (!msg || !buf || !size)
        return 0;
    std::string s;
    for (const auto &[k, v] : msg->fields)
        s += k + "=" + v + "\n";
    if (s.size() >= size)
        return 0;
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return static_cast<unsigned>(s.size());
}

// Builds a type 10 answer; a null trans makes make refuse it, returning nullptr.
cm_msg *cm_msg_make_answer(const char *trans, int trans_type, int status) {
    std::string tt = std::to_string(trans_type), st = std::to_string(status);
    return make(
        {{"type", "10"}, {"trans", trans}, {"transtype", tt.c_str()}, {"status", st.c_str()}});
}

// 0 selects the 2000 ms default.
void cm_test_set_timeout_ms(unsigned ms) { g_timeout_ms = ms ? ms : kDefaultTimeoutMs; }

} // extern "C"
