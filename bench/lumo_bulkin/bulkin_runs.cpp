// Bulk-in runs shared by the lumod benchmarks: through the lumod engine with
// a plug-in, over loopback TCP, and a plain TCP copy of the same bytes (the
// same 8192-byte chunks with their 9-byte reply headers).
#include "bulkin_runs.h"

#include "clients.h"
#include "devices.h"
#include "notify.h"

#include <veksoac/veksoac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// These are set from other threads. g_entry is written by the plug notification, possibly from a
// plug-in's own thread. g_stop is read by the select loop thread in engine_run.
std::atomic<DeviceEntry *> g_entry{nullptr};
std::atomic<bool> g_stop{false};

using Clock = std::chrono::steady_clock;

// The process exits on a failed socket or connect. TCP_NODELAY stops the 13-byte requests from
// being held back waiting to be merged with later data.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Gives back the port the kernel picked for a socket bound to port 0.
int local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// recv may return fewer bytes than asked, so it loops until n bytes have arrived. A closed peer
// (0) or an error (negative) gives false.
bool read_exact(int fd, uint8_t *p, size_t n) {
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads replies until `bytes` of data have arrived; false on a broken stream.
bool read_replies(int fd, uint64_t bytes, std::vector<uint8_t> &buf) {
    uint64_t got = 0;
    uint8_t h[9];
    while (got < bytes) {
        if (!read_exact(fd, h, 9))
            return false;
        // The first two header bytes hold the reply's total length, low byte first, header
        // included. For example, 0x09 0x20 is 8201, which leaves 8192 data bytes. A 16-bit length
        // leaves at most 65526 data bytes, which fits buf's 65536.
        size_t n = static_cast<size_t>(h[0] | (h[1] << 8)) - 9;
        if (!read_exact(fd, buf.data(), n))
            return false;
        // Loops until got reaches `bytes`. Data beyond a request's bytes is counted rather than
        // left on the stream.
        got += n;
    }
    return true;
}

} // namespace

double engine_run(const char *plugin, const char *path, uint8_t endpoint, uint64_t total,
                  uint32_t per_request) {
    // Reset so the function can run more than once in one process. The remusb bench calls it
    // twice.
    g_entry = nullptr;
    g_stop = false;
    soac_SocketList *list = soac_SocketList_Alloc();
    // Port 0 lets the kernel choose a free port, which local_port reads back. Each accepted socket
    // is bound to the entry stored by the plug notification.
    int server = soac_ServerTCP(
        "127.0.0.1", 0,
        [](int, int sock, void *) {
            DeviceEntry *e = g_entry;
            soac_SetOpt(sock, IPPROTO_TCP, TCP_NODELAY,
                        1); // as the daemon sets it on network clients
            DeviceBindConnection(e, sock);
            return 0;
        },
        nullptr, nullptr);
    soac_SocketList_Add(list, server);
    // The timeout lets soac_Select return periodically, so the loop thread notices g_stop.
    soac_SocketList_SetTimeout(list, 50);
    // initClients runs only on the first call in the process.
    static bool inited = false;
    if (!inited)
        initClients();
    inited = true;
    plugDevice(1, 0, plugin, path, "bench", "", "", 1, nullptr);
    // A plug-in may report the plug from its own thread.
    for (int i = 0; i < 5000 && !g_entry; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!g_entry) {
        std::fprintf(stderr, "the bench plug-in did not plug\n");
        std::exit(1);
    }
    std::thread loop([list] {
        while (!g_stop)
            soac_Select(list);
    });
    int fd = connect_to(local_port(server));
    std::vector<uint8_t> buf(65536);
    // Any remainder is dropped. For example, 256 MiB in 1 MiB requests makes 256 requests.
    uint64_t requests = total / per_request;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < requests; ++i) {
        // The first two bytes give the request's length, 13, low byte first, like the reply
        // headers. Bytes 4 and 5 carry the low 16 bits of i, byte 8 the endpoint, and bytes 9 to
        // 12 per_request.
        uint8_t req[13] = {
            13, 0, 0x03,    0x04, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
            0,  0, endpoint};
        std::memcpy(req + 9, &per_request, 4); // little-endian host
        if (send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req) ||
            !read_replies(fd, per_request, buf)) {
            std::fprintf(stderr, "engine stream broken\n");
            std::exit(1);
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The client is closed before g_stop is set and the loop thread is joined.
    close(fd);
    g_stop = true;
    loop.join();
    // Rates are in decimal megabytes. For example, 268,435,456 bytes in 1 s give 268.4.
    return static_cast<double>(requests * per_request) / secs / 1e6;
}

double plain_run(uint64_t total, uint32_t per_request) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    uint64_t requests = total / per_request;
    // The server ignores the request's contents and only reads 13 bytes each time. It answers with
    // per_request bytes in chunks of at most 8192 data bytes, each with a 9-byte header. 1 MiB
    // makes 128 chunks, while 10000 makes 8192 and then 1808.
    std::thread server([&] {
        int fd = accept(ls, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> chunk(9 + 8192, 0x5A);
        uint8_t req[13];
        for (uint64_t i = 0; i < requests; ++i) {
            if (!read_exact(fd, req, sizeof req))
                break;
            for (uint32_t left = per_request; left;) {
                uint32_t n = left < 8192 ? left : 8192;
                // The header length includes the 9 header bytes, stored low byte first, as
                // read_replies expects. The rest of the header keeps its 0x5A fill.
                chunk[0] = static_cast<uint8_t>(n + 9);
                chunk[1] = static_cast<uint8_t>((n + 9) >> 8);
                // A failed send only leaves the chunk loop. The outer loop then tries to read the
                // next request.
                if (send(fd, chunk.data(), n + 9, MSG_NOSIGNAL) < 0)
                    break;
                left -= n;
            }
        }
        close(fd);
    });
    int fd = connect_to(local_port(ls));
    std::vector<uint8_t> buf(65536);
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < requests; ++i) {
        uint8_t req[13] = {13, 0, 0x03, 0x04, 0, 0, 0, 0, 0x81};
        std::memcpy(req + 9, &per_request, 4);
        if (send(fd, req, sizeof req, MSG_NOSIGNAL) != 13 || !read_replies(fd, per_request, buf)) {
            std::fprintf(stderr, "plain stream broken\n");
            std::exit(1);
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    // The server thread closes its own accepted socket. The listening socket is closed only after
    // the join, because the thread uses it.
    server.join();
    close(ls);
    return static_cast<double>(requests * per_request) / secs / 1e6;
}

// Only a successful plug (status 0) publishes the entry that engine_run is waiting for.
void DevicePlugedNotify(DeviceEntry *entry, uint16_t, ControlClient *, int status) {
    if (status == 0)
        g_entry = entry;
}
void DeviceUnplugNotify(uint16_t) {}
void DeviceDeinitedNotify(DeviceEntry *) {}
void UpnpapiNotifyChanges(void) {}

// strtoull and strtoul give 0 for text that is not a number. So a non-numeric argument, like an
// explicit 0, leads to the usage message.
bool bench_arguments(int argc, char **argv, uint64_t *mib, uint32_t *per_request) {
    *mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    *per_request = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1u << 20;
    if (*mib == 0 || *per_request == 0) {
        std::fprintf(stderr, "usage: %s [MiB] [bytes per request]\n", argv[0]);
        return false;
    }
    return true;
}
