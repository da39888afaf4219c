// DSL status, netlink and peer location, answered from the fixture file.
#include <netzone/netzone.h>
#include <fixture/fixture.h>

#include <vekcsock/csock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr const char *kFixture = "/var/tmp/netzone.fixture";
constexpr const char *kCalls = "/var/tmp/netzone.calls";

// The fixture is read again on every call. The first line with this key and a readable integer
// wins, and otherwise the fallback is returned.
long setting(const char *key, long fallback) {
    long v = fallback;
    for (const auto &l : fixture::read(kFixture))
        if (l.size() == 2 && l[0] == key && fixture::to_int(l[1], v))
            return v;
    return fallback;
}

// "A.B.C.D/LEN" contains addr (network order).
bool in_prefix(const std::string &prefix, in_addr addr) {
    // Without a slash, `substr(0, npos)` takes the whole text and `len` stays 32, so a bare
    // address matches only itself.
    size_t slash = prefix.find('/');
    long len = 32;
    in_addr net{};
    if (slash != std::string::npos && !fixture::to_int(prefix.substr(slash + 1), len))
        return false;
    if (len < 0 || len > 32 || inet_pton(AF_INET, prefix.substr(0, slash).c_str(), &net) != 1)
        return false;
    // A /24 gives mask 0xFFFFFF00. Length 0 is special-cased because shifting a 32-bit value by 32
    // is undefined.
    uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    return (ntohl(net.s_addr) & mask) == (ntohl(addr.s_addr) & mask);
}

std::string text(in_addr a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool g_initialised = false;
bool g_exit_complete = false;
int g_pipe[2] = {-1, -1};
csock *g_watch = nullptr;
long g_rounds_left = 0;

// Each loop round that sees the shutdown pipe ready counts down; the last one
// ends the shutdown.
int on_shutdown_round(int, void *) {
    fixture::log_call(kCalls, "netlink shutdown round");
    // With `exit_rounds` 3, the first two rounds only count down and the third closes the watch
    // and the pipe.
    if (--g_rounds_left > 0)
        return 0;
    csock_close(g_watch);
    g_watch = nullptr;
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_exit_complete = true;
    return 0;
}

} // namespace

extern "C" {

int dsldstat_init(void) {
    long rc = setting("dsldstat_init", 0);
    fixture::log_call(kCalls, "dsldstat_init -> " + std::to_string(rc));
    return static_cast<int>(rc);
}

int netlink_init(int flags) {
    fixture::log_call(kCalls, "netlink_init " + std::to_string(flags));
    g_initialised = true;
    g_exit_complete = false;
    return 0;
}

void netlink_exit(void) {
    fixture::log_call(kCalls, "netlink_exit");
    g_initialised = false;
    g_rounds_left = setting("exit_rounds", 3);
    // The written byte is never read, so the pipe stays readable and the loop calls
    // `on_shutdown_round` every round. A zero count or a failed pipe completes the shutdown at
    // once.
    if (g_rounds_left <= 0 || pipe2(g_pipe, O_CLOEXEC) != 0 || write(g_pipe[1], "x", 1) != 1) {
        g_exit_complete = true;
        return;
    }
    g_watch = csock_add_fd(g_pipe[0], "netlink", on_shutdown_round, nullptr);
    if (!g_watch)
        g_exit_complete = true;
}

int netlink_is_exit_complete(void) { return g_exit_complete; }

int is_tcpconn_peer_within_internet(in_addr own, uint16_t own_port, in_addr peer,
                                    uint16_t peer_port) {
    fixture::log_call(kCalls, "is_tcpconn_peer_within_internet " + text(own) + ":" +
                                  std::to_string(own_port) + " " + text(peer) + ":" +
                                  std::to_string(peer_port));
    // Only `netlink_exit` clears this flag, so an answer needs `netlink_init` before it and no
    // exit in between.
    if (!g_initialised)
        return -EINVAL;
    // Only the peer address decides the answer; the own address and the ports are only logged.
    for (const auto &l : fixture::read(kFixture))
        if (l.size() == 2 && l[0] == "home" && in_prefix(l[1], peer))
            return 0;
    return 1;
}

} // extern "C"
