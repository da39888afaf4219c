// Drives the csock loop for the tests whose peers are real sockets and
// processes: there is no clock to step, so the limit is real time.
#pragma once

#include <vekcsock/csock.h>

#include <chrono>

// Runs loop passes of at most pass_ms until done() or limit has passed.
template <typename F>
bool run_until(F done, std::chrono::seconds limit = std::chrono::seconds(5), int pass_ms = 10) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        csock_select(pass_ms);
    }
    return true;
}
