// Test daemon: serves the synchronous and asynchronous programs on their real
// socket paths through libradioctl_priv, keeps the lock file, calls registered
// listeners back with results and events.
//   radioctl_test_daemon                 runs until SIGTERM
//   radioctl_test_daemon --stepped-clock the runtime's limits on a clock that
//                                        stands still; "step MS" on standard
//                                        input moves it ("stepped MS" answers)
// Requests it knows: say_hello (value 666: the daemon dies without replying),
// register_listener, unregister_listener, event_trigger (an rssi_update event to
// every listener), get_stations (id entries), dbg_support_data (the status says
// whether the first text is the support text of its length, which the head's
// value returns).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <radiodcommon/sysprt.h>

#include <rpcrt/vek_rpc_script.h>

#include "radioctl/radioctl_priv_rpc.h"
#include "support_text.h"

namespace {

// Runs a small RPC server for both the synchronous and asynchronous programs. main creates both
// servers, writes the lock file and prints "ready", then polls the runtime's descriptors and hands
// each readable one to vek_svc_getreq_common, which reaches serve through sync_dispatch or
// async_dispatch. serve answers the synchronous program with svc_sendreply and the asynchronous
// one by calling back every client in g_listeners, dropping any whose call fails. g_stop, set by
// the SIGTERM handler, ends the loop; listeners then get a terminated event, and the clients,
// servers and lock file are torn down in that order.
volatile sig_atomic_t g_stop = 0;
// Callback clients made by register_listener. call_listeners cleans up and erases any client whose
// call fails; unregister_listener and shutdown clean up all of them.
std::vector<radioctl_rpc_client *> g_listeners;

// Casts an XDR routine to xdrproc_t by way of a plain function pointer type, which is the type the
// RPC calls take.
template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Log sink given to sysprt_init. It prints at most length bytes of text to standard error, behind
// a daemon prefix.
void sink(const char *text, size_t length) {
    std::fprintf(stderr, "daemon: %.*s\n", static_cast<int>(length), text);
}

// Sends one call of proc with arg to each listener and waits up to two seconds for each. A
// listener whose call does not return RPC_SUCCESS is cleaned up and erased; erase's returned
// iterator keeps the loop from skipping the next listener.
void call_listeners(rpcproc_t proc, xdrproc_t proc_xdr, void *arg) {
    timeval tv{2, 0};
    for (auto it = g_listeners.begin(); it != g_listeners.end();) {
        if (clnt_call((*it)->handle, proc, proc_xdr, static_cast<char *>(arg), xp(xdr_void),
                      nullptr, tv) != RPC_SUCCESS) {
            async_callback_service->transport->cleanup_client(*it);
            it = g_listeners.erase(it);
        } else {
            ++it;
        }
    }
}

// Fills res with count made-up station entries in a calloc'd array that the caller frees, asking
// for one entry rather than zero when count is 0. The last two MAC bytes hold i, so entry 300 gets
// 0x01, 0x2C. rssi runs from -40 down to -69 and repeats every 30 entries: i = 31 gives -41.
void fill_stations(radioctl_arg_cb_get_stations &res, int count) {
    res.entries_count = static_cast<uint32_t>(count);
    res.entries = static_cast<radioctl_rpc_station_entry *>(
        std::calloc(count ? count : 1, sizeof *res.entries));
    for (int i = 0; i < count; ++i) {
        auto &e = res.entries[i];
        e.sm_state = 3;
        e.mac.mac[4] = static_cast<uint8_t>(i >> 8);
        e.mac.mac[5] = static_cast<uint8_t>(i);
        e.channel.primary = 5180000;
        e.channel.center = 5210000;
        e.channel.width = 4;
        e.rssi = static_cast<int16_t>(-40 - i % 30);
        e.values[0] = static_cast<uint32_t>(i);
    }
}

// Handles one request; returns the result to reply or send, or nothing.
template <class Arg>
bool get_args(SVCXPRT *xprt, bool_t (*proc)(XDR *, Arg *), Arg &arg) {
    // Zeroing first gives the XDR decoder null pointer members to fill, and leaves no leftover
    // bytes in fields it does not reach.
    std::memset(&arg, 0, sizeof arg);
    if (svc_getargs(xprt, xp(proc), reinterpret_cast<char *>(&arg)))
        return true;
    // On a decode failure the caller gets a garbage-arguments error, and the handler returns
    // without answering again.
    svcerr_decode(xprt);
    return false;
}

// Handles one decoded call. sync chooses whether the result goes back as the reply or is sent to
// every listener. The asynchronous program gets no reply at all, except for the NULL procedure.
void serve(svc_req *rq, SVCXPRT *xprt, bool sync) {
    switch (rq->rq_proc) {
    case RADIOCTL_PROC_NULL: svc_sendreply(xprt, xp(xdr_void), nullptr); return;
    case RADIOCTL_PROC_SAY_HELLO: {
        radioctl_arg_say_hello arg;
        if (!get_args(xprt, xdr_radioctl_arg_say_hello, arg))
            return;
        if (arg.value == 666)
            _exit(3); // goes away in the middle of a request
        radioctl_arg_cb_say_hello res{};
        res.head = arg.head;
        res.status = RADIOCTL_STATUS_SUCCESS;
        // The answer carries the same head and the request's value plus one, so 41 comes back as
        // 42.
        res.value = arg.value + 1;
        if (sync)
            svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_say_hello), reinterpret_cast<char *>(&res));
        else
            call_listeners(RADIOCTL_PROC_SAY_HELLO, xp(xdr_radioctl_arg_cb_say_hello), &res);
        return;
    }
    case RADIOCTL_PROC_REGISTER_LISTENER: {
        radioctl_arg_register_listener arg;
        if (!get_args(xprt, xdr_radioctl_arg_register_listener, arg))
            return;
        radioctl_arg_cb_return_status res{};
        res.head = arg.head;
        radioctl_rpc_client *cb =
            async_callback_service->transport->create_callback_client(async_callback_service, &arg);
        res.status = cb ? RADIOCTL_STATUS_SUCCESS : RADIOCTL_STATUS_FAIL_GENERAL;
        if (cb)
            g_listeners.push_back(cb);
        svc_freeargs(xprt, xp(xdr_radioctl_arg_register_listener), reinterpret_cast<char *>(&arg));
        if (sync)
            svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_return_status),
                          reinterpret_cast<char *>(&res));
        return;
    }
    case RADIOCTL_PROC_UNREGISTER_LISTENER: {
        radioctl_arg_unregister_listener arg;
        if (!get_args(xprt, xdr_radioctl_arg_unregister_listener, arg))
            return;
        // Every listener is dropped, not only the caller's, because the request's contents are not
        // looked at.
        for (auto *l : g_listeners)
            async_callback_service->transport->cleanup_client(l);
        g_listeners.clear();
        radioctl_arg_cb_return_status res{};
        res.head = arg.head;
        if (sync)
            svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_return_status),
                          reinterpret_cast<char *>(&res));
        return;
    }
    case RADIOCTL_PROC_EVENT_TRIGGER: {
        radioctl_arg_event_trigger arg;
        if (!get_args(xprt, xdr_radioctl_arg_event_trigger, arg))
            return;
        radioctl_arg_ev_rssi_update ev{};
        ev.ev.mac.mac[5] = 0x42;
        // Only the low byte of the trigger's value reaches the event, so 300 arrives as 44.
        ev.ev.bytes[0] = static_cast<uint8_t>(arg.value);
        // Listeners get event 7 first; the status reply goes out afterwards, and only on the
        // synchronous program.
        call_listeners(RADIOCTL_CB_PROC_EVENT(7), xp(xdr_radioctl_arg_ev_rssi_update), &ev);
        radioctl_arg_cb_return_status res{};
        res.head = arg.head;
        if (sync)
            svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_return_status),
                          reinterpret_cast<char *>(&res));
        return;
    }
    case RADIOCTL_PROC_GET_STATIONS: {
        radioctl_arg_get_stations arg;
        if (!get_args(xprt, xdr_radioctl_arg_get_stations, arg))
            return;
        radioctl_arg_cb_get_stations res{};
        res.head = arg.head;
        // The requested id is clamped to 0..5000 entries, so -3 gives an empty list and 9000 gives
        // 5000.
        fill_stations(res, arg.id < 0 ? 0 : arg.id > 5000 ? 5000 : arg.id);
        if (sync)
            svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_get_stations),
                          reinterpret_cast<char *>(&res));
        else
            call_listeners(RADIOCTL_PROC_GET_STATIONS, xp(xdr_radioctl_arg_cb_get_stations), &res);
        // The array is freed after the send in both branches, because the reply or the callbacks
        // have been encoded by then.
        std::free(res.entries);
        return;
    }
    case RADIOCTL_PROC_DBG_SUPPORT_DATA: {
        radioctl_arg_dbg_support_data arg;
        if (!get_args(xprt, xdr_radioctl_arg_dbg_support_data, arg))
            return;
        radioctl_arg_cb_return_status res{};
        res.head = arg.head;
        // The reply's head value is the first text's length in bytes, so a 12-character text gives
        // 12. Success needs both the support-text check and a second text equal to "end".
        std::size_t len = std::strlen(arg.text1);
        res.head.value = static_cast<uint32_t>(len);
        res.status = is_support_text(arg.text1, len) && std::strcmp(arg.text2, "end") == 0
                         ? RADIOCTL_STATUS_SUCCESS
                         : RADIOCTL_STATUS_FAIL_GENERAL;
        // Freed only after text1 and text2 have been read, since both point into the decoded
        // arguments.
        svc_freeargs(xprt, xp(xdr_radioctl_arg_dbg_support_data), reinterpret_cast<char *>(&arg));
        if (sync)
            svc_sendreply(xprt, xp(xdr_radioctl_arg_cb_return_status),
                          reinterpret_cast<char *>(&res));
        return;
    }
    default:
        // Unknown procedures get a no-such-procedure error on the synchronous program and no
        // answer on the asynchronous one.
        if (sync)
            svcerr_noproc(xprt);
    }
}

// Reads "step MS" lines from standard input; false once it has ended.
bool read_steps() {
    // Holds a partial line between calls, so a "step 5" that arrives split across two reads is
    // still taken whole.
    static std::string pending;
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    // End of input or a read error returns false, so the caller stops polling standard input and
    // the clock stays where it is.
    if (n <= 0)
        return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        unsigned long long ms = 0;
        // Lines not of the form "step N" are ignored. Each accepted step moves the clock and is
        // answered at once with a flushed "stepped N", so a test can wait for that line.
        if (std::sscanf(line.c_str(), "step %llu", &ms) == 1) {
            vek_rpc_script_clock_step(ms);
            std::printf("stepped %llu\n", ms);
            std::fflush(stdout);
        }
    }
    return true;
}

void sync_dispatch(svc_req *rq, SVCXPRT *xprt) { serve(rq, xprt, true); }
void async_dispatch(svc_req *rq, SVCXPRT *xprt) { serve(rq, xprt, false); }

// Only sets the flag. The main loop sees it once the current poll, which waits at most 100 ms,
// returns.
void on_term(int) { g_stop = 1; }

} // namespace

int main(int argc, char **argv) {
    // Only the first argument is looked at.
    bool stepped = argc > 1 && std::strcmp(argv[1], "--stepped-clock") == 0;
    // Installed before the servers are created, so the runtime's limits run on the stepped clock
    // from the start.
    if (stepped)
        vek_rpc_script_clock_install(1000);
    sysprt_init(sink);
    std::signal(SIGTERM, on_term);
    // With SIGPIPE ignored, a write to a peer that has gone away fails with an error instead of
    // ending the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    radioctl_rpc_server *sync = sync_service->transport->create_server(sync_service, sync_dispatch);
    radioctl_rpc_server *async =
        async_service->transport->create_server(async_service, async_dispatch);
    // If either server cannot be made, the one that was made is cleaned up and the daemon exits
    // with 2 without writing the lock file.
    if (!sync || !async) {
        std::fprintf(stderr, "daemon: cannot serve\n");
        if (sync)
            sync_service->transport->cleanup_server(sync);
        if (async)
            async_service->transport->cleanup_server(async);
        return 2;
    }
    // The lock file is written and "ready" is printed only after both servers exist, so a test
    // that waits for "ready" can connect at once.
    radioctl_create_radiod_lock_file();
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) {
        // The descriptor set is rebuilt on every pass because the runtime adds and removes
        // connections in svc_pollfd; negative entries are free slots and are skipped.
        std::vector<pollfd> fds;
        for (int i = 0; i < svc_max_pollfd; ++i)
            if (svc_pollfd[i].fd >= 0)
                fds.push_back({svc_pollfd[i].fd, POLLIN, 0});
        if (stepped)
            fds.push_back({0, POLLIN, 0});
        // Timeouts, and errors such as an EINTR caused by SIGTERM, go round the loop again so that
        // g_stop is checked.
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (auto &p : fds) {
            if (!p.revents)
                continue;
            // stepped becomes false once standard input has ended, so descriptor 0 is no longer
            // polled.
            if (stepped && p.fd == 0)
                stepped = read_steps();
            else
                vek_svc_getreq_common(p.fd);
        }
    }
    // Listeners are told with event 2 that the daemon is terminating before their clients are
    // cleaned up. call_listeners drops any listener whose call fails.
    radioctl_arg_ev_radiod_terminated ev{RADIOCTL_STATUS_SUCCESS};
    call_listeners(RADIOCTL_CB_PROC_EVENT(2), xp(xdr_radioctl_arg_ev_radiod_terminated), &ev);
    for (auto *l : g_listeners)
        async_callback_service->transport->cleanup_client(l);
    sync_service->transport->cleanup_server(sync);
    async_service->transport->cleanup_server(async);
    // The lock file is removed only after both servers are gone.
    radioctl_remove_radiod_lock_file();
    sysprt_deinit();
    return 0;
}
