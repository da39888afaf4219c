// Crash handler: one line per crash in the crash record, then the program's
// callback, then the default action of the signal.
#include <crashguard/crashguard.h>

#include <platform/signal_safe.h>
#include <platform/valid_name.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr const char *kRecord = "/var/log/crashguard.log";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

char g_name[64];
crashguard_callback g_callback = nullptr;

void on_crash(int sig) {
    platform::CSignalSafeLine()
        .str("crashguard ")
        .str(g_name)
        .str(" signal ")
        .num(sig)
        .str(" pid ")
        .num(getpid())
        .append_to(kRecord, 0640);
    if (g_callback)
        g_callback(sig);
    // The handler was reset on entry: the signal now ends the process.
    raise(sig);
}

} // namespace

extern "C" {

int install_crash_handler_with_callback(const char *name, crashguard_callback callback) {
    if (!platform::valid_name(name, sizeof g_name))
        return -1;
    std::strncpy(g_name, name, sizeof g_name - 1);
    g_callback = callback;
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        if (sigaction(s, &sa, nullptr) != 0)
            return -1;
    return 0;
}

} // extern "C"
