// The network namespace the Linux-peer tests run olm_sim in: a namespace of
// the test process's own with the TAP device olm0, whose kernel end is
// 192.168.77.2/24, so nothing leaves it.
#ifndef OLM_NET_TESTS_NETNS_H
#define OLM_NET_TESTS_NETNS_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "peers.h"

namespace nettest {

// Makes the namespace and its TAP device: "" when ready, else what is
// missing. `tools` must be installed, and Python must import `modules`.
inline std::string make_namespace(std::initializer_list<const char *> tools,
                                  std::initializer_list<const char *> modules) {
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return std::string("/dev/net/tun: ") + std::strerror(errno);
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare -n (a network namespace of its own; root is needed): ") +
               std::strerror(errno);
    for (const char *cmd : {"ip link set lo up", "ip tuntap add dev olm0 mode tap",
                            "ip addr add 192.168.77.2/24 dev olm0", "ip link set olm0 up"}) {
        auto r = testproc::run_shell(cmd, testproc::Errors::Merged);
        if (r.status != 0)
            return std::string(cmd) + ": " + r.out;
    }
    // Keep the kernel's IPv6 chatter off the wire.
    if (int fd = open("/proc/sys/net/ipv6/conf/olm0/disable_ipv6", O_WRONLY); fd >= 0) {
        if (write(fd, "1", 1) != 1)
            return "cannot turn IPv6 off on olm0";
        close(fd);
    }
    for (const char *tool : tools)
        if (testproc::run_shell(std::string("command -v ") + tool).status != 0)
            return std::string(tool) + " is not installed (scripts/deps)";
    for (const char *module : modules)
        if (hgtest::run_python("-c", {std::string("import ") + module}).status != 0)
            return std::string("the Python module ") + module + " is not installed for " + PYTHON3 +
                   " (scripts/deps)";
    return "";
}

} // namespace nettest

#endif
