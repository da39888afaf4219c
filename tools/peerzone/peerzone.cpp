// peerzone OWN-IP OWN-PORT PEER-IP PEER-PORT: whether the peer of a TCP
// connection lies in the home network (status 1) or the internet (2).
#include <netzone/netzone.h>
#include <vekcsock/csock.h>
#include <vekcsock/getargs.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int kHomeNetwork = 1, kInternet = 2, kUsage = -1;

// A port is the whole argument in decimal digits, 1 to 65535; "21x", "-1" and
// " 21" are none.
bool parse_port(const char *text, uint16_t &port) {
    uint32_t v = 0;
    if (!*text)
        return false;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (v > 65535)
            return false;
    }
    if (v == 0)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

int usage() {
    std::fputs("check for source (homenet or internet) of peer of a tcp connection\n"
               "use:  peerzone <own-ip> <own_port> <peer-ip> <peer_port>\n"
               " eg.: peerzone 192.168.77.1 21 1.2.3.4 33444\n"
               "exit code: 1 - homenet  2 - internet  else - FAIL\n",
               stderr);
    return kUsage;
}

} // namespace

int main(int argc, char **argv) {
    setpgmname("peerzone");
    crashdump_init("peerzone");

    in_addr own{}, peer{};
    uint16_t own_port = 0, peer_port = 0;
    if (argc != 5 || csock_str2inaddr(argv[1], &own) != 0 || !parse_port(argv[2], own_port) ||
        csock_str2inaddr(argv[3], &peer) != 0 || !parse_port(argv[4], peer_port))
        return usage();

    if (dsldstat_init() != 0)
        return kInternet;

    netlink_init(0);
    bool home = is_tcpconn_peer_within_internet(own, own_port, peer, peer_port) == 0;
    netlink_exit();
    while (!netlink_is_exit_complete())
        csock_select(0);
    return home ? kHomeNetwork : kInternet;
}
