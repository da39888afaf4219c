// Test client: talks to the daemon through libradioctl_priv the way a client
// process does and prints one line per outcome.
//   radioctl_test_client all      sync hello, station table of role 1000, listener,
//                                 async hello with its result on the callback
//                                 program, async station table, event
//   radioctl_test_client hello    one synchronous hello
//   radioctl_test_client die      a hello during which the daemon goes away
//   radioctl_test_client wait-end registers a listener, waits for radiod_terminated
//   radioctl_test_client wait-end-held
//                                 as wait-end, but reads nothing on its listener until
//                                 a line arrives on its standard input
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_priv_rpc.h"

namespace {

// Converts any typed XDR routine to xdrproc_t by way of a generic function pointer type, so
// routines such as xdr_radioctl_arg_say_hello can be passed to clnt_call, svc_getargs and the free
// calls without a cast at each call site.
template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Passed to sysprt_init. The %.*s bound prints exactly length characters, so text need not end in
// a NUL.
void sink(const char *text, size_t length) {
    std::fprintf(stderr, "client: %.*s\n", static_cast<int>(length), text);
}

// -1 means that no callback of that kind has arrived yet. serve_until waits for its flag to move
// off -1, and callback_dispatch only ever stores a decoded value or 1 here.
int g_hello_result = -1;
int g_stations = -1;
int g_rssi_event = -1;
int g_terminated = -1;

// Zeroes v before decoding, so any pointer fields start null and the XDR decoder allocates them.
// The result is true only if decoding succeeded.
template <class T>
bool args(SVCXPRT *xprt, bool_t (*proc)(XDR *, T *), T &v) {
    std::memset(&v, 0, sizeof v);
    return svc_getargs(xprt, xp(proc), reinterpret_cast<char *>(&v));
}

// Runs on the listener for each incoming callback. It sends no reply and only records the outcome
// in the matching g_ flag. Unknown procedures and payloads that fail to decode leave every flag
// unchanged.
void callback_dispatch(svc_req *rq, SVCXPRT *xprt) {
    switch (rq->rq_proc) {
    case RADIOCTL_PROC_SAY_HELLO: {
        radioctl_arg_cb_say_hello r;
        if (args(xprt, xdr_radioctl_arg_cb_say_hello, r))
            g_hello_result = r.value;
        return;
    }
    case RADIOCTL_PROC_GET_STATIONS: {
        radioctl_arg_cb_get_stations r;
        if (args(xprt, xdr_radioctl_arg_cb_get_stations, r))
            g_stations = static_cast<int>(r.entries_count);
        // The station table has allocated entries, so it is freed on both the success and the
        // failure path of the decode.
        svc_freeargs(xprt, xp(xdr_radioctl_arg_cb_get_stations), reinterpret_cast<char *>(&r));
        return;
    }
    case RADIOCTL_CB_PROC_EVENT(7): {
        radioctl_arg_ev_rssi_update ev;
        if (args(xprt, xdr_radioctl_arg_ev_rssi_update, ev))
            g_rssi_event = ev.ev.bytes[0];
        return;
    }
    case RADIOCTL_CB_PROC_EVENT(2): {
        radioctl_arg_ev_radiod_terminated ev;
        if (args(xprt, xdr_radioctl_arg_ev_radiod_terminated, ev))
            g_terminated = 1;
        return;
    }
    default: return;
    }
}

// Serves the listener until the flag is set or the time is up.
bool serve_until(int *flag, int limit_ms) {
    // waited grows by 10 on every pass, whether poll timed out or returned early. A limit of 5000
    // therefore allows at most 500 passes of up to 10 ms each, not a measured 5 seconds.
    for (int waited = 0; waited < limit_ms && *flag == -1; waited += 10) {
        pollfd fds[64];
        nfds_t n = 0;
        // Rebuilds the poll set on every pass from the RPC library's svc_pollfd table, skipping
        // negative (unused) slots. The set is capped at 64 descriptors.
        for (int i = 0; i < svc_max_pollfd && n < 64; ++i)
            if (svc_pollfd[i].fd >= 0)
                fds[n++] = {svc_pollfd[i].fd, POLLIN, 0};
        // A timeout or poll error just starts the next pass, and it still counts 10 ms against the
        // limit.
        if (poll(fds, n, 10) <= 0)
            continue;
        // Any descriptor with nonzero revents, including error or hangup, is handed to the RPC
        // layer so that it can read the request or drop the connection.
        for (nfds_t i = 0; i < n; ++i)
            if (fds[i].revents)
                vek_svc_getreq_common(fds[i].fd);
    }
    return *flag != -1;
}

// Timeout for every clnt_call made here, set to 5 seconds and 0 microseconds.
timeval kWait{5, 0};

// Synchronous hello: the reply is decoded into r. out is written only on RPC_SUCCESS and may be
// null, as the die mode passes.
clnt_stat hello(radioctl_rpc_client *c, int value, int *out) {
    radioctl_arg_say_hello a{};
    a.head.transaction_id.low = 7;
    a.value = value;
    radioctl_arg_cb_say_hello r{};
    clnt_stat st = clnt_call(c->handle, RADIOCTL_PROC_SAY_HELLO, xp(xdr_radioctl_arg_say_hello),
                             reinterpret_cast<char *>(&a), xp(xdr_radioctl_arg_cb_say_hello),
                             reinterpret_cast<char *>(&r), kWait);
    if (st == RPC_SUCCESS && out)
        *out = r.value;
    return st;
}

// Stays null unless register_listener got as far as creating the callback server. main releases it
// only when it is set.
radioctl_rpc_server *g_listener;
radioctl_rpc_client *g_sync;

// Creates the callback server with callback_dispatch, then sends its name and port to the daemon
// over g_sync, so g_sync must already exist. server_name's string is heap memory, freed once the
// call returns. Success needs both RPC_SUCCESS and RADIOCTL_STATUS_SUCCESS.
bool register_listener() {
    g_listener = async_callback_service->transport->create_callback_server(async_callback_service,
                                                                           callback_dispatch);
    if (!g_listener)
        return false;
    char *path = async_callback_service->transport->server_name(g_listener->address);
    radioctl_arg_register_listener a{};
    a.address = path;
    a.name = const_cast<char *>("test_client");
    a.port = async_callback_service->transport->server_port(g_listener->address);
    radioctl_arg_cb_return_status r{};
    clnt_stat st =
        clnt_call(g_sync->handle, RADIOCTL_PROC_REGISTER_LISTENER,
                  xp(xdr_radioctl_arg_register_listener), reinterpret_cast<char *>(&a),
                  xp(xdr_radioctl_arg_cb_return_status), reinterpret_cast<char *>(&r), kWait);
    std::free(path);
    return st == RPC_SUCCESS && r.status == RADIOCTL_STATUS_SUCCESS;
}

// Each failing step returns its own code from 10 to 19. The listener is registered before the
// async calls because their results arrive only as callbacks handled by callback_dispatch.
int run_all() {
    int v = 0;
    if (hello(g_sync, 41, &v) != RPC_SUCCESS)
        return 10;
    std::printf("sync hello %d\n", v);

    radioctl_arg_get_stations gs{};
    gs.id = 1000;
    radioctl_arg_cb_get_stations table{};
    if (clnt_call(g_sync->handle, RADIOCTL_PROC_GET_STATIONS, xp(xdr_radioctl_arg_get_stations),
                  reinterpret_cast<char *>(&gs), xp(xdr_radioctl_arg_cb_get_stations),
                  reinterpret_cast<char *>(&table), kWait) != RPC_SUCCESS)
        return 11;
    // Only the last entry is printed, and only when the table is non-empty, so entries_count - 1
    // is never taken on zero.
    if (table.entries_count) {
        const radioctl_rpc_station_entry &last = table.entries[table.entries_count - 1];
        const uint8_t *m = last.mac.mac;
        std::printf("sync stations %u last rssi %d mac %02x:%02x:%02x:%02x:%02x:%02x\n",
                    table.entries_count, last.rssi, m[0], m[1], m[2], m[3], m[4], m[5]);
    } else {
        std::printf("sync stations 0\n");
    }
    // Releases what the XDR decoder allocated for table.entries.
    clnt_freeres(g_sync->handle, xp(xdr_radioctl_arg_cb_get_stations),
                 reinterpret_cast<char *>(&table));

    if (!register_listener())
        return 12;
    std::printf("listener registered\n");

    radioctl_rpc_client *async = async_service->transport->create_client(async_service, nullptr);
    if (!async)
        return 13;
    radioctl_arg_say_hello a{};
    a.value = 99;
    // The reply decoder is xdr_void, so this call returns no value. The hello result arrives later
    // as a RADIOCTL_PROC_SAY_HELLO callback that fills g_hello_result.
    if (clnt_call(async->handle, RADIOCTL_PROC_SAY_HELLO, xp(xdr_radioctl_arg_say_hello),
                  reinterpret_cast<char *>(&a), xp(xdr_void), nullptr, kWait) != RPC_SUCCESS)
        return 14;
    if (!serve_until(&g_hello_result, 5000))
        return 15;
    std::printf("async hello %d\n", g_hello_result);
    gs.id = 1000;
    if (clnt_call(async->handle, RADIOCTL_PROC_GET_STATIONS, xp(xdr_radioctl_arg_get_stations),
                  reinterpret_cast<char *>(&gs), xp(xdr_void), nullptr, kWait) != RPC_SUCCESS)
        return 16;
    if (!serve_until(&g_stations, 5000))
        return 17;
    std::printf("async stations %d\n", g_stations);

    radioctl_arg_event_trigger et{};
    et.value = 17;
    radioctl_arg_cb_return_status rs{};
    // Triggered over the synchronous client, but the effect is awaited as an event callback on the
    // listener.
    if (clnt_call(g_sync->handle, RADIOCTL_PROC_EVENT_TRIGGER, xp(xdr_radioctl_arg_event_trigger),
                  reinterpret_cast<char *>(&et), xp(xdr_radioctl_arg_cb_return_status),
                  reinterpret_cast<char *>(&rs), kWait) != RPC_SUCCESS)
        return 18;
    if (!serve_until(&g_rssi_event, 5000))
        return 19;
    std::printf("event rssi %d\n", g_rssi_event);

    radioctl_arg_unregister_listener ul{};
    // The result is ignored. rs is reused only as a reply buffer.
    clnt_call(g_sync->handle, RADIOCTL_PROC_UNREGISTER_LISTENER,
              xp(xdr_radioctl_arg_unregister_listener), reinterpret_cast<char *>(&ul),
              xp(xdr_radioctl_arg_cb_return_status), reinterpret_cast<char *>(&rs), kWait);
    async_service->transport->cleanup_client(async);
    return 0;
}

} // namespace

// Exit codes: 1 when no daemon can be reached, 10–19 from run_all, 12 when listener registration
// fails, 20 for a failed hello, 21 when no termination event arrives, 22 when standard input ends
// early. The die mode always exits 0 after printing the call status.
int main(int argc, char **argv) {
    sysprt_init(sink);
    std::string mode = argc > 1 ? argv[1] : "all";
    std::printf("locked %d\n", radioctl_is_radiod_locked());
    g_sync = sync_service->transport->create_client(sync_service, nullptr);
    if (!g_sync) {
        std::printf("no daemon\n");
        return 1;
    }
    int rc = 0;
    if (mode == "all") {
        rc = run_all();
    } else if (mode == "hello") {
        int v = 0;
        clnt_stat st = hello(g_sync, 1, &v);
        std::printf("hello %s %d\n", clnt_sperrno(st), v);
        rc = st == RPC_SUCCESS ? 0 : 20;
    } else if (mode == "die") {
        clnt_stat st = hello(g_sync, 666, nullptr);
        std::printf("die %s\n", clnt_sperrno(st));
    } else if (mode == "wait-end" || mode == "wait-end-held") {
        if (!register_listener())
            return 12;
        std::printf("listener registered\n");
        // stdout may be fully buffered when piped, so it is flushed here. This lets a reader see
        // the registration line before the client blocks on stdin or on serve_until.
        std::fflush(stdout);
        char go[16];
        // In wait-end-held mode, the listener is not served until a line is read. End of input
        // sets rc to 22 and skips the wait.
        if (mode == "wait-end-held" && !std::fgets(go, sizeof go, stdin))
            rc = 22;
        // A terminated callback that fails to decode leaves g_terminated at -1, so this case ends
        // with 21 after 10 seconds.
        if (rc == 0 && serve_until(&g_terminated, 10000) && g_terminated == 1)
            std::printf("daemon terminated\n");
        else if (rc == 0)
            rc = 21;
    }
    if (g_listener)
        async_callback_service->transport->cleanup_server(g_listener);
    sync_service->transport->cleanup_client(g_sync);
    std::printf("exit %d\n", rc);
    sysprt_deinit();
    return rc;
}
