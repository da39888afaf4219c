// A process that follows the shared test clock, for the shared clock tests:
// with --loop it runs the select loop with a 5-s periodic and a 7-s one-shot
// timer, printing "tick MS" and "once MS"; with --poll it polls on its own.
// Either way each line on standard input is answered with "now MS"; the end
// of standard input ends it.
#include <vekcsock/csock.h>
#include <vekcsock/ctimer.h>
#include <vekcsock/vekcsock_test.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool g_done = false;

void print(const char *what) {
    std::printf("%s %llu\n", what, static_cast<unsigned long long>(csock_test_clock_now_ms()));
    std::fflush(stdout);
}

void on_timer(void *, void *what) { print(static_cast<const char *>(what)); }

// One read of standard input: "now" per line; false at its end.
bool serve_input() {
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0)
        return false;
    for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n')
            print("now");
    return true;
}

int on_input(int, void *) {
    if (!serve_input())
        g_done = true;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    bool loop = argc > 1 && std::strcmp(argv[1], "--loop") == 0;
    if (!loop) {
        for (;;) {
            pollfd p{0, POLLIN, 0};
            int n = csock_test_clock_poll(&p, 1, -1);
            if (n > 0 && !serve_input())
                return 0;
        }
    }
    static int periodic, once;
    ctimer_setup_internal(nullptr, &periodic, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC, 5, 1, on_timer,
                          const_cast<char *>("tick"), 0, 0);
    ctimer_setup_internal(nullptr, &once, CTIMER_DELIVER_LOOP, CTIMER_ONCE, 7, 1, on_timer,
                          const_cast<char *>("once"), 0, 0);
    csock *in = csock_add_fd(0, "stdin", on_input, nullptr);
    while (!g_done)
        csock_select(-1);
    csock_close(in);
    ctimer_free_internal(nullptr, &periodic);
    ctimer_free_internal(nullptr, &once);
    return 0;
}
