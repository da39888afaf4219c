// lumod: lends the device's USB devices to network clients.
#include "manager.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void interrupt(int) {
    // Only interrupts the blocking calls of plug-in threads.
}

void stop(int) { lumo_manager::signal_stop(); }

void on_signal(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

} // namespace

int main(int, char **argv) {
    if (setpriority(PRIO_PROCESS, 0, 0) != 0)
        std::fprintf(stderr, "%s: setpriority() failed\n", argv[0]);
    lumo_print("\n\nlumod - Version 0.9.4\n");
    if (initManager(LUMO_TCP_PORT) < 0)
        return 2;
    pid_t pid = fork();
    if (pid != 0)
        return 1; // the parent, and a failed fork
    lumo_print("\nlumod - wait for events\n");
    on_signal(SIGRTMIN, SIG_IGN);
    on_signal(SIGTTOU, SIG_IGN);
    on_signal(SIGPIPE, SIG_IGN);
    on_signal(SIGHUP, SIG_IGN);
    on_signal(SIGUSR1, interrupt);
    // The handlers only tell the loop, which stops the daemon.
    if (lumo_manager::install_stop_pipe() != 0)
        return 2;
    on_signal(SIGINT, stop);
    on_signal(SIGTERM, stop);
    int rc = waitManager();
    deinitManager();
    return rc < 0 ? 3 : 0;
}
