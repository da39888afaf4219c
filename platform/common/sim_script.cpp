// Script channel of the simulators.
#include <platform/sim_script.h>

#include <unistd.h>

#include <cstdio>

namespace platform {

// The flush is needed because standard output to a pipe is fully buffered, and the test would
// otherwise not see "ready" until later output.
void CSimScript::ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

bool CSimScript::serve() {
    char buf[4096];
    // Each call makes one read, so a line split across two reads waits in pending_ until its
    // newline arrives in a later call.
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0)
        return false;
    pending_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        // Nothing is printed for "quit", and any lines behind it in pending_ are left unanswered.
        if (line == "quit")
            return false;
        std::printf("%s\n", command_(line).c_str());
        std::fflush(stdout);
    }
    return true;
}

} // namespace platform
