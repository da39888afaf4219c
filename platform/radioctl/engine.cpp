// Client connections and requests: a client of each request program, a callback
// listener registered with the daemon, and requests matched to their results by
// transaction id. A fixed table sends each request to the synchronous program
// (answered inside the call) or to the asynchronous one (answered later on the
// listener).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "radioctl/radioctl_client.h"
#include "radioctl/radioctl_priv_rpc.h"
#include "radioctl/radioctl_rpc.h"
#include "radioctl/radioctl_typeconv.h"

namespace {

using GenericCb = void (*)();

} // namespace

// Per-connection state. Callbacks and entry points use a handle only while it is listed in
// handles(), and valid() checks that list.
struct radioctl_handle {
    // A copy of the caller's record; radioctl_init cuts its name at RADIOCTL_CLIENT_NAME_MAX.
    radioctl_connection_record record{};
    // Client of the synchronous program. It also carries the registration call and supplies the
    // descriptor returned by radioctl_get_client_connect_fd.
    radioctl_rpc_client *sync = nullptr;
    // Client of the asynchronous program. Its descriptor is watched for hangup, and it carries the
    // unregister call.
    radioctl_rpc_client *async = nullptr;
    // Callback server that the daemon connects to with results and events; listener_dispatch
    // serves it.
    radioctl_rpc_server *listener = nullptr;
    // Socket path of listener. It is compared with getsockname results to tell which handle an
    // accepted connection belongs to.
    std::string listener_path;
    // Carried in the head of every request: the daemon sends the results of
    // this connection's asynchronous requests to the listener registered with it.
    uint32_t cookie = 0;
    uint32_t registration = 0; // id of the registration while it is under way
    // Set once the daemon confirms the listener. It gates the unregister call in radioctl_deinit
    // and radioctl_get_client_connect_fd.
    bool registered = false;
    // Set when the daemon has gone or refused registration. New requests then fail at once, and
    // radioctl_handle_action returns -ENOTCONN.
    bool gone = false;
    // Lets report_gone run its failure callbacks at most once per handle.
    bool gone_reported = false;
};

namespace {

// Casts an XDR routine with a typed record parameter to the generic xdrproc_t that the RPC calls
// take, by way of a plain function pointer type.
template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Monotonic milliseconds, so deadlines do not move when the wall clock is set.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Splits milliseconds into seconds and microseconds; for example, 2500 ms gives 2 s and 500000 µs.
timeval timeout_of(unsigned ms) {
    return timeval{static_cast<time_t>(ms / 1000u), static_cast<suseconds_t>(ms % 1000u) * 1000};
}

// Which program answers which request. The synchronous program's reply comes
// inside the call; the asynchronous program's result later, on the listener.
enum class Program { sync, async };

struct Route {
    rpcproc_t proc;
    Program program;
};

// Any request not listed here goes to the asynchronous program, because program_of falls back to
// it.
constexpr Route kRoutes[] = {
    {RADIOCTL_PROC_CFG_GET_ROLES, Program::sync},
    {RADIOCTL_PROC_CFG_GET_ROLE_CONFIG, Program::sync},
    {RADIOCTL_PROC_CFG_GET_ROLE_STATE, Program::sync},
    {RADIOCTL_PROC_ENV_START_SCAN, Program::sync},
    {RADIOCTL_PROC_ENV_GET_CHANNEL_LIST, Program::sync},
    {RADIOCTL_PROC_SET_STATION_STATE, Program::sync},
    {RADIOCTL_PROC_ENV_GET_SCAN, Program::async},
    {RADIOCTL_PROC_ENV_GET_NF_SCAN, Program::async},
    {RADIOCTL_PROC_ENV_GET_RADAR_EVENTS, Program::async},
    {RADIOCTL_PROC_ENV_GET_RADIO_LOAD, Program::async},
    {RADIOCTL_PROC_GET_STATIONS, Program::async},
    {RADIOCTL_PROC_GET_STATS, Program::async},
};

// Searches kRoutes in order; a proc that is not listed yields Program::async.
constexpr Program program_of(rpcproc_t proc) {
    for (const Route &r : kRoutes)
        if (r.proc == proc)
            return r.program;
    return Program::async;
}

// A request of the asynchronous program whose result has not come yet.
struct Pending {
    // The owning handle; the result is delivered with it, and fail_pending,
    // radioctl_handle_timeout and radioctl_request_cancel select by it.
    radioctl_handle *handle;
    // The request kind; a result on the listener must carry the same proc to match.
    rpcproc_t proc;
    void *context;
    GenericCb callback;
    // The now_ms() value after which radioctl_handle_timeout ends the request with
    // RADIOCTL_STATUS_TIMEOUT.
    uint64_t deadline;
    // Ends the request without a result.
    void (*end)(radioctl_handle *, void *, GenericCb, radioctl_status_t);
};

// Process-wide and never destroyed: a client may tear its connection down from
// its own destructor at exit, after this library's statics would be gone.
std::map<uint32_t, Pending> &pending() {
    static auto *p = new std::map<uint32_t, Pending>;
    return *p;
}

// Every live handle of the process. A handle can be found here only between radioctl_init's
// push_back and radioctl_deinit's erase.
std::vector<radioctl_handle *> &handles() {
    static auto *h = new std::vector<radioctl_handle *>;
    return *h;
}

// A head value no other client can predict: another process that registered
// it first would keep this connection's listener out. Drawn anew until it
// differs from this process's others.
uint32_t fresh_head_value() {
    for (;;) {
        uint32_t v = 0;
        // If getrandom does not fill all four bytes, the value is mixed from the monotonic clock
        // and the process id instead.
        if (getrandom(&v, sizeof v, 0) != sizeof v) {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            v = static_cast<uint32_t>(t.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 12) ^
                static_cast<uint32_t>(t.tv_sec);
        }
        // 0 is refused as well, so a cookie is never 0, the value a handle holds before it gets
        // one.
        bool taken = v == 0;
        for (const radioctl_handle *x : handles())
            taken = taken || x->cookie == v;
        if (!taken)
            return v;
    }
}

// The last id handed out; ids count up from 1 across all handles of the process.
uint32_t g_last_id = 0;

// Ids are unique among the pending requests of the process; 0 means none.
uint32_t next_id() {
    // Skips 0 when the counter wraps past 0xFFFFFFFF, and skips any id still pending, so a cancel
    // or a result cannot reach the wrong request.
    do {
        ++g_last_id;
    } while (g_last_id == 0 || pending().count(g_last_id));
    return g_last_id;
}

// Compares pointers only, so a handle that has already been deleted is never dereferenced here.
bool valid(const radioctl_handle *h) {
    for (const radioctl_handle *x : handles())
        if (x == h)
            return true;
    return false;
}

// Ids are 32-bit and sent in low with high set to 0, so a reply with any high bits set does not
// match.
bool is_id(const radioctl_rpc_transaction_id &t, uint32_t id) { return t.high == 0 && t.low == id; }

// A peer that closed its end must fail the write, not end the process.
class SigpipeBlocked {
public:
    // Records whether SIGPIPE was already pending before it is blocked, so that the destructor
    // removes only a SIGPIPE raised inside this scope.
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending_now;
        sigpending(&pending_now);
        was_pending_ = sigismember(&pending_now, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    // A SIGPIPE raised while blocked is consumed with a zero-timeout sigtimedwait before the old
    // mask comes back. Otherwise it would be delivered on unblocking.
    ~SigpipeBlocked() {
        sigset_t pending_now;
        sigpending(&pending_now);
        if (!was_pending_ && sigismember(&pending_now, SIGPIPE) == 1) {
            timespec none{};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked &) = delete;
    SigpipeBlocked &operator=(const SigpipeBlocked &) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

// ---- Results into public records ------------------------------------------------------

template <class Cb>
Cb as(GenericCb cb) {
    // Callbacks are stored as GenericCb and cast back to their real type only here, by the deliver
    // function of the matching request kind.
    return reinterpret_cast<Cb>(cb);
}

// A status-only request passes no result data to its callback, even on success.
void deliver_status(radioctl_handle *h, void *ctx, GenericCb cb, radioctl_status_t st,
                    const radioctl_arg_cb_return_status *) {
    as<radioctl_status_cb>(cb)(h, ctx, st, nullptr);
}

// A result that could not be turned into its public form is a failure.
template <class Table>
radioctl_status_t converted(radioctl_status_t st, const Table *t) {
    // Example: SUCCESS with a null table becomes FAIL_GENERAL; every other status passes through
    // unchanged.
    return st == RADIOCTL_STATUS_SUCCESS && !t ? RADIOCTL_STATUS_FAIL_GENERAL : st;
}

void deliver_roles(radioctl_handle *h, void *ctx, GenericCb cb, radioctl_status_t st,
                   const radioctl_arg_cb_cfg_get_roles *r) {
    radioctl_role_list *list = nullptr;
    // A zero count creates an empty list instead of calling the converter, so a success with no
    // roles still gives the callback a non-null list.
    if (r && st == RADIOCTL_STATUS_SUCCESS)
        list = r->roles_count ? radioctl_typeconv_sync_result_get_roles(r->roles, r->roles_count)
                              : radioctl_role_list_create(0);
    st = converted(st, list);
    as<radioctl_roles_cb>(cb)(h, ctx, st, st == RADIOCTL_STATUS_SUCCESS ? list : nullptr);
    // The list is released after the callback returns, so a callback must not keep the pointer.
    radioctl_role_list_release(list);
}

template <class Res>
void deliver_params(radioctl_handle *h, void *ctx, GenericCb cb, radioctl_status_t st,
                    const Res *r) {
    // Serves both role config and role state, whose results share params and params_count.
    radioctl_param_list *list = nullptr;
    if (r && st == RADIOCTL_STATUS_SUCCESS)
        list = radioctl_typeconv_sync_result_get_param_list(r->params_count, r->params);
    st = converted(st, list);
    as<radioctl_param_list_cb>(cb)(h, ctx, st, st == RADIOCTL_STATUS_SUCCESS ? list : nullptr);
    radioctl_param_list_destroy(list);
}

void deliver_scan(radioctl_handle *h, void *ctx, GenericCb cb, radioctl_status_t st,
                  const radioctl_arg_cb_env_get_scan *r) {
    radioctl_scan_table *t = nullptr;
    if (r && st == RADIOCTL_STATUS_SUCCESS)
        t = radioctl_typeconv_sync_result_get_scan(&r->table);
    st = converted(st, t);
    as<radioctl_scan_cb>(cb)(h, ctx, st, st == RADIOCTL_STATUS_SUCCESS ? t : nullptr);
    radioctl_types_scan_table_free(t);
}

// The counted results: entry array and count into a public table.
template <class Res, class Table, class Cb,
          Table *(*Convert)(const std::remove_pointer_t<decltype(Res::entries)> *, uint32_t),
          void (*Free)(Table *)>
void deliver_table(radioctl_handle *h, void *ctx, GenericCb cb, radioctl_status_t st,
                   const Res *r) {
    Table *t = nullptr;
    if (r && st == RADIOCTL_STATUS_SUCCESS)
        t = Convert(r->entries, r->entries_count);
    st = converted(st, t);
    as<Cb>(cb)(h, ctx, st, st == RADIOCTL_STATUS_SUCCESS ? t : nullptr);
    // The table is freed after the callback returns, so a callback must not keep the pointer.
    Free(t);
}

void deliver_stats(radioctl_handle *h, void *ctx, GenericCb cb, radioctl_status_t st,
                   const radioctl_arg_cb_get_stats *r) {
    // The statistics live on this stack frame and are valid only during the callback.
    radioctl_statistics stats{};
    if (r && st == RADIOCTL_STATUS_SUCCESS)
        radioctl_typeconv_sync_result_stats(&r->stats, &stats);
    // No conversion here can fail, so the status passes unchanged, and the pointer is null on any
    // failure.
    as<radioctl_stats_cb>(cb)(h, ctx, st, r && st == RADIOCTL_STATUS_SUCCESS ? &stats : nullptr);
}

// One request kind: its argument and result records and how the result reaches
// the caller.
template <rpcproc_t Proc, class Arg, class Res, bool_t (*ArgXdr)(XDR *, Arg *),
          bool_t (*ResXdr)(XDR *, Res *),
          void (*Deliver)(radioctl_handle *, void *, GenericCb, radioctl_status_t, const Res *)>
struct Kind {
    // Deliver gets a null result, so the callback sees the status with no data. Stored in
    // Pending::end and used by fail_pending and radioctl_handle_timeout.
    static void end(radioctl_handle *h, void *ctx, GenericCb cb, radioctl_status_t status) {
        Deliver(h, ctx, cb, status, nullptr);
    }

    // A result on the listener: delivered when it answers a pending request of
    // the same kind; a late, cancelled or unknown one is dropped.
    static void receive(SVCXPRT *xprt) {
        constexpr rpcproc_t proc = Proc;
        Res res{};
        // A result that cannot be decoded is dropped. Its pending request stays until it times out
        // or is cancelled.
        if (!svc_getargs(xprt, xp(ResXdr), reinterpret_cast<char *>(&res)))
            return;
        auto &p = pending();
        auto it = p.find(res.head.transaction_id.low);
        // The id, zero high bits and request kind must all match. A result for an id that was
        // cancelled, timed out or belongs to another kind leaves the map untouched.
        if (it != p.end() && res.head.transaction_id.high == 0 && it->second.proc == proc) {
            // Copied and erased before delivery, so the callback may cancel, send requests or
            // deinit the handle without touching a removed entry.
            Pending req = it->second;
            p.erase(it);
            Deliver(req.handle, req.context, req.callback, res.status, &res);
        }
        // Freed only after Deliver, whose conversion reads from res.
        svc_freeargs(xprt, xp(ResXdr), reinterpret_cast<char *>(&res));
    }

    // A request whose arguments after the head are one role or radio id.
    template <class Cb>
    static int by_id(radioctl_handle *h, void *ctx, int32_t id, Cb cb, uint32_t *request_id) {
        // Fits kinds whose argument record needs only its id filled after the head.
        Arg arg{};
        arg.id = id;
        return send(h, arg, ctx, reinterpret_cast<GenericCb>(cb), request_id);
    }

    static int send(radioctl_handle *h, Arg &arg, void *ctx, GenericCb cb, uint32_t *request_id) {
        constexpr rpcproc_t proc = Proc;
        // valid() keeps a handle that was passed to radioctl_deinit from being used.
        if (!h || !cb || !valid(h))
            return -EINVAL;
        if (h->gone)
            return RADIOCTL_STATUS_FAIL_GENERAL;
        // An id is drawn for synchronous requests too, so that the reply's transaction id can be
        // checked.
        uint32_t id = next_id();
        arg.head.value = h->cookie;
        arg.head.transaction_id = {id, 0};
        // Guards both the synchronous and the asynchronous call below.
        SigpipeBlocked quiet;
        if (program_of(proc) == Program::sync) {
            Res res{};
            clnt_stat st = clnt_call(
                h->sync->handle, proc, xp(ArgXdr), reinterpret_cast<char *>(&arg), xp(ResXdr),
                reinterpret_cast<char *>(&res), timeout_of(RADIOCTL_SYNC_REPLY_TIMEOUT_MS));
            // A synchronous request is over when send returns, so there is nothing to cancel and 0
            // is reported.
            if (request_id)
                *request_id = 0;
            // A timeout reaches the caller through the callback, and send itself returns SUCCESS;
            // the connection is not marked gone.
            if (st == RPC_TIMEDOUT) {
                xdr_free(xp(ResXdr), reinterpret_cast<char *>(&res));
                Deliver(h, ctx, cb, RADIOCTL_STATUS_TIMEOUT, nullptr);
                return RADIOCTL_STATUS_SUCCESS;
            }
            if (st != RPC_SUCCESS) {
                xdr_free(xp(ResXdr), reinterpret_cast<char *>(&res));
                // Only failures to send or receive mark the connection gone; other RPC errors fail
                // this call but leave the connection usable.
                if (st == RPC_CANTSEND || st == RPC_CANTRECV)
                    h->gone = true;
                return RADIOCTL_STATUS_FAIL_GENERAL;
            }
            // A reply carrying another id is reported as FAIL_PARSING with no result, rather than
            // handed over as data for this request.
            bool ours = is_id(res.head.transaction_id, id);
            Deliver(h, ctx, cb, ours ? res.status : RADIOCTL_STATUS_FAIL_PARSING,
                    ours ? &res : nullptr);
            xdr_free(xp(ResXdr), reinterpret_cast<char *>(&res));
            return RADIOCTL_STATUS_SUCCESS;
        }
        // The entry is made before the call, so it exists when the result arrives on the listener.
        // A failed insert returns -ENOMEM before anything is sent.
        try {
            pending().emplace(
                id, Pending{h, proc, ctx, cb, now_ms() + RADIOCTL_REQUEST_TIMEOUT_MS, &end});
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        }
        // The asynchronous program answers this call with no data; the result comes later as a
        // call on the listener.
        clnt_stat st = clnt_call(h->async->handle, proc, xp(ArgXdr), reinterpret_cast<char *>(&arg),
                                 xp(xdr_void), nullptr, timeout_of(RADIOCTL_SYNC_REPLY_TIMEOUT_MS));
        // Any failure removes the entry, so it will not time out later, and marks the connection
        // gone.
        if (st != RPC_SUCCESS) {
            pending().erase(id);
            h->gone = true;
            return RADIOCTL_STATUS_FAIL_GENERAL;
        }
        // The caller can pass this id to radioctl_request_cancel.
        if (request_id)
            *request_id = id;
        return RADIOCTL_STATUS_PENDING;
    }
};

using RolesKind =
    Kind<RADIOCTL_PROC_CFG_GET_ROLES, radioctl_arg_cfg_get_roles, radioctl_arg_cb_cfg_get_roles,
         xdr_radioctl_arg_cfg_get_roles, xdr_radioctl_arg_cb_cfg_get_roles, deliver_roles>;
using RoleConfigKind =
    Kind<RADIOCTL_PROC_CFG_GET_ROLE_CONFIG, radioctl_arg_cfg_get_role_config,
         radioctl_arg_cb_cfg_get_role_config, xdr_radioctl_arg_cfg_get_role_config,
         xdr_radioctl_arg_cb_cfg_get_role_config,
         deliver_params<radioctl_arg_cb_cfg_get_role_config>>;
using RoleStateKind = Kind<RADIOCTL_PROC_CFG_GET_ROLE_STATE, radioctl_arg_cfg_get_role_state,
                           radioctl_arg_cb_cfg_get_role_state, xdr_radioctl_arg_cfg_get_role_state,
                           xdr_radioctl_arg_cb_cfg_get_role_state,
                           deliver_params<radioctl_arg_cb_cfg_get_role_state>>;
using StartScanKind =
    Kind<RADIOCTL_PROC_ENV_START_SCAN, radioctl_arg_env_start_scan, radioctl_arg_cb_return_status,
         xdr_radioctl_arg_env_start_scan, xdr_radioctl_arg_cb_return_status, deliver_status>;
using ScanKind =
    Kind<RADIOCTL_PROC_ENV_GET_SCAN, radioctl_arg_env_get_scan, radioctl_arg_cb_env_get_scan,
         xdr_radioctl_arg_env_get_scan, xdr_radioctl_arg_cb_env_get_scan, deliver_scan>;
using NfScanKind = Kind<
    RADIOCTL_PROC_ENV_GET_NF_SCAN, radioctl_arg_env_get_nf_scan, radioctl_arg_cb_env_get_nf_scan,
    xdr_radioctl_arg_env_get_nf_scan, xdr_radioctl_arg_cb_env_get_nf_scan,
    deliver_table<radioctl_arg_cb_env_get_nf_scan, radioctl_noisefloor_table, radioctl_nf_scan_cb,
                  radioctl_typeconv_sync_result_get_nf_scan, radioctl_types_noisefloor_table_free>>;
using RadarKind =
    Kind<RADIOCTL_PROC_ENV_GET_RADAR_EVENTS, radioctl_arg_env_get_radar_events,
         radioctl_arg_cb_env_get_radar_events, xdr_radioctl_arg_env_get_radar_events,
         xdr_radioctl_arg_cb_env_get_radar_events,
         deliver_table<radioctl_arg_cb_env_get_radar_events, radioctl_radar_event_table,
                       radioctl_radar_events_cb, radioctl_typeconv_sync_result_radar_events,
                       radioctl_types_radar_event_table_free>>;
using LoadKind =
    Kind<RADIOCTL_PROC_ENV_GET_RADIO_LOAD, radioctl_arg_env_get_radio_load,
         radioctl_arg_cb_env_get_radio_load, xdr_radioctl_arg_env_get_radio_load,
         xdr_radioctl_arg_cb_env_get_radio_load,
         deliver_table<radioctl_arg_cb_env_get_radio_load, radioctl_radio_load_table,
                       radioctl_radio_load_cb, radioctl_typeconv_sync_result_radio_load,
                       radioctl_types_radio_load_table_free>>;
using ChannelListKind =
    Kind<RADIOCTL_PROC_ENV_GET_CHANNEL_LIST, radioctl_arg_env_get_channel_list,
         radioctl_arg_cb_env_get_channel_list, xdr_radioctl_arg_env_get_channel_list,
         xdr_radioctl_arg_cb_env_get_channel_list,
         deliver_table<radioctl_arg_cb_env_get_channel_list, radioctl_channel_list,
                       radioctl_channel_list_cb, radioctl_typeconv_sync_result_channel_list,
                       radioctl_types_channel_list_free>>;
using StationsKind = Kind<
    RADIOCTL_PROC_GET_STATIONS, radioctl_arg_get_stations, radioctl_arg_cb_get_stations,
    xdr_radioctl_arg_get_stations, xdr_radioctl_arg_cb_get_stations,
    deliver_table<radioctl_arg_cb_get_stations, radioctl_station_table, radioctl_stations_cb,
                  radioctl_typeconv_sync_result_get_stations, radioctl_types_station_table_free>>;
using StatsKind = Kind<RADIOCTL_PROC_GET_STATS, radioctl_arg_get_stats, radioctl_arg_cb_get_stats,
                       xdr_radioctl_arg_get_stats, xdr_radioctl_arg_cb_get_stats, deliver_stats>;
using SetStationStateKind = Kind<RADIOCTL_PROC_SET_STATION_STATE, radioctl_arg_set_station_state,
                                 radioctl_arg_cb_return_status, xdr_radioctl_arg_set_station_state,
                                 xdr_radioctl_arg_cb_return_status, deliver_status>;

// ---- The listener -------------------------------------------------------------------

// The handle whose listener accepted this connection: an accepted socket's own
// address is its listener's path.
radioctl_handle *handle_of(SVCXPRT *xprt) {
    sockaddr_un a{};
    socklen_t len = sizeof a;
    if (getsockname(xprt->xp_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        a.sun_family != AF_UNIX)
        return nullptr;
    // Forces termination in case the returned path fills sun_path.
    a.sun_path[sizeof a.sun_path - 1] = '\0';
    for (radioctl_handle *h : handles())
        if (h->listener_path == a.sun_path)
            return h;
    return nullptr;
}

// Matches a registration outcome to the handle waiting for it by transaction id. An outcome that
// no handle waits for is dropped.
void receive_registration(SVCXPRT *xprt) {
    radioctl_arg_cb_return_status res{};
    if (!svc_getargs(xprt, xp(xdr_radioctl_arg_cb_return_status), reinterpret_cast<char *>(&res)))
        return;
    for (radioctl_handle *h : handles()) {
        if (!h->registration || !is_id(res.head.transaction_id, h->registration))
            continue;
        h->registration = 0;
        // A refused registration marks the handle gone, so its requests fail and
        // radioctl_handle_action reports -ENOTCONN.
        h->registered = res.status == RADIOCTL_STATUS_SUCCESS;
        if (!h->registered)
            h->gone = true;
        // The state callback gets the daemon's status, success or failure.
        if (h->record.state_cb)
            h->record.state_cb(h, res.status);
        break;
    }
}

// Routes each call on a listener by proc. A request kind's result arrives under the same proc
// number it was sent with and goes to that kind's receive.
void listener_dispatch(svc_req *rq, SVCXPRT *xprt) {
    rpcproc_t proc = rq->rq_proc;
    switch (proc) {
    case RADIOCTL_PROC_REGISTER_LISTENER: receive_registration(xprt); return;
    case RADIOCTL_PROC_CFG_GET_ROLES: RolesKind::receive(xprt); return;
    case RADIOCTL_PROC_CFG_GET_ROLE_CONFIG: RoleConfigKind::receive(xprt); return;
    case RADIOCTL_PROC_CFG_GET_ROLE_STATE: RoleStateKind::receive(xprt); return;
    case RADIOCTL_PROC_ENV_START_SCAN: StartScanKind::receive(xprt); return;
    case RADIOCTL_PROC_ENV_GET_SCAN: ScanKind::receive(xprt); return;
    case RADIOCTL_PROC_ENV_GET_NF_SCAN: NfScanKind::receive(xprt); return;
    case RADIOCTL_PROC_ENV_GET_RADAR_EVENTS: RadarKind::receive(xprt); return;
    case RADIOCTL_PROC_ENV_GET_RADIO_LOAD: LoadKind::receive(xprt); return;
    case RADIOCTL_PROC_ENV_GET_CHANNEL_LIST: ChannelListKind::receive(xprt); return;
    case RADIOCTL_PROC_GET_STATIONS: StationsKind::receive(xprt); return;
    case RADIOCTL_PROC_GET_STATS: StatsKind::receive(xprt); return;
    case RADIOCTL_PROC_SET_STATION_STATE: SetStationStateKind::receive(xprt); return;
    case RADIOCTL_CB_PROC_EVENT(2): // the daemon is ending
        // Only sets the flag; the failure callbacks run later, from radioctl_handle_action through
        // report_gone.
        if (radioctl_handle *h = handle_of(xprt))
            h->gone = true;
        return;
    default: return; // events nobody asked for
    }
}

// The descriptors of the runtime's servers in this process: listeners, their
// connections and the runtime's timer.
std::vector<int> server_fds() {
    std::vector<int> fds;
    // Entries with a negative fd are free slots in the runtime's table.
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd >= 0)
            fds.push_back(svc_pollfd[i].fd);
    return fds;
}

// A connection the daemon has just made to a listener usually carries its first
// call already: it is served in the same pass as the accept that found it.
bool serve_new_connections(std::vector<int> known, const radioctl_handle *h) {
    // known is a copy, and each descriptor found here is added to it, so it is served at most once
    // per call. Up to four rounds catch connections accepted while the previous round was served.
    // Example: a listener served in radioctl_handle_action accepts a connection; round one finds
    // the new fd missing from known, polls it and serves its call.
    for (int round = 0; round < 4; ++round) {
        std::vector<pollfd> fresh;
        for (int fd : server_fds())
            if (std::find(known.begin(), known.end(), fd) == known.end())
                fresh.push_back({fd, POLLIN, 0});
        // Nothing new, or nothing readable, ends the search; with a zero timeout, poll never
        // waits.
        if (fresh.empty() || poll(fresh.data(), fresh.size(), 0) <= 0)
            return true;
        for (const pollfd &p : fresh) {
            known.push_back(p.fd);
            if (p.revents) {
                vek_svc_getreq_common(p.fd);
                // A callback may have deinit'd the handle; false tells the caller to stop using
                // it.
                if (!valid(h))
                    return false;
            }
        }
    }
    return true;
}

// The daemon writes nothing on the asynchronous connection: readable means it
// has gone (or, against the protocol, wrote something, which is dropped).
void check_hangup(radioctl_handle *h) {
    // MSG_DONTWAIT makes an idle connection return EAGAIN instead of blocking.
    char buf[256];
    for (;;) {
        ssize_t n = recv(h->async->fd, buf, sizeof buf, MSG_DONTWAIT);
        // Any data is read and dropped until none is left.
        if (n > 0)
            continue;
        // 0 means end of stream. EAGAIN means nothing is left, so the connection stays up. EINTR
        // also returns without marking it gone.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            h->gone = true;
        return;
    }
}

// Pending requests of a connection that has gone end with a failure.
void fail_pending(radioctl_handle *h) {
    // The search restarts from begin each time, because the callback may change the map and
    // invalidate iterators. Each entry is copied and erased before its callback runs.
    for (;;) {
        auto &p = pending();
        auto it = p.begin();
        while (it != p.end() && it->second.handle != h)
            ++it;
        if (it == p.end())
            return;
        Pending req = it->second;
        p.erase(it);
        req.end(h, req.context, req.callback, RADIOCTL_STATUS_FAIL_GENERAL);
    }
}

void report_gone(radioctl_handle *h) {
    if (h->gone_reported)
        return;
    // Set before any callback, so a callback that reaches report_gone again does nothing.
    h->gone_reported = true;
    fail_pending(h);
    // A failure callback may have deinit'd the handle; valid() compares pointers only.
    if (valid(h) && h->record.state_cb)
        h->record.state_cb(h, RADIOCTL_STATUS_FAIL_GENERAL);
}

// Connections the daemon made to this listener end with it; the runtime closes
// them at the next service of their descriptor, which this gives them now.
void close_listener_connections(const radioctl_handle *h) {
    for (int fd : server_fds()) {
        // The listening socket itself is left to cleanup_server.
        if (h->listener && fd == h->listener->fd)
            continue;
        sockaddr_un a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sun_family != AF_UNIX)
            continue;
        a.sun_path[sizeof a.sun_path - 1] = '\0';
        int type = 0;
        socklen_t tlen = sizeof type;
        int listening = 0;
        socklen_t llen = sizeof listening;
        // Selects connected stream sockets, not listening ones, whose local path is this
        // listener's path, that is, the connections it accepted.
        if (h->listener_path != a.sun_path ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 || listening)
            continue;
        // After shutdown, each service of the descriptor lets the runtime see the end and drop it
        // from svc_pollfd; this stops after 64 passes.
        shutdown(fd, SHUT_RDWR);
        for (int pass = 0; pass < 64; ++pass) {
            bool open = false;
            for (int f : server_fds())
                open = open || f == fd;
            if (!open)
                break;
            vek_svc_getreq_common(fd);
        }
    }
}

// Tears down the clients, then the listener's connections, then the listener, and finally deletes
// h. h must already be out of handles(), or never have been added.
void destroy(radioctl_handle *h) {
    if (h->async)
        async_service->transport->cleanup_client(h->async);
    if (h->sync)
        sync_service->transport->cleanup_client(h->sync);
    if (h->listener) {
        close_listener_connections(h);
        async_callback_service->transport->cleanup_server(h->listener);
    }
    delete h;
}

} // namespace

extern "C" {

// *handle is set to null first, so every error return leaves it null; only PENDING and SUCCESS
// hand out the new handle.
int radioctl_init(int version, const radioctl_connection_record *record, radioctl_handle **handle) {
    if (!handle)
        return -EINVAL;
    *handle = nullptr;
    if (version != RADIOCTL_CLIENT_VERSION || !record)
        return -EINVAL;
    // An allocation failure returns -ENOMEM instead of throwing.
    auto *h = new (std::nothrow) radioctl_handle;
    if (!h)
        return -ENOMEM;
    h->record = *record;
    h->record.name[RADIOCTL_CLIENT_NAME_MAX] = '\0';
    // Each part is created only if the one before it was, so a failure leaves the later parts
    // null, and destroy skips them.
    h->sync = sync_service->transport->create_client(sync_service, nullptr);
    h->async = h->sync ? async_service->transport->create_client(async_service, nullptr) : nullptr;
    h->listener = h->async ? async_callback_service->transport->create_callback_server(
                                 async_callback_service, listener_dispatch)
                           : nullptr;
    char *path = h->listener ? async_callback_service->transport->server_name(h->listener->address)
                             : nullptr;
    // A null path and a bad_alloc from copying the path or growing handles() end the same way:
    // free the path, destroy h and return FAIL_GENERAL.
    try {
        if (!path)
            throw std::bad_alloc();
        h->listener_path = path;
        handles().push_back(h);
    } catch (const std::bad_alloc &) {
        std::free(path);
        destroy(h);
        return RADIOCTL_STATUS_FAIL_GENERAL;
    }
    // Drawn after h is listed, while its own cookie is still 0, a value fresh_head_value never
    // returns.
    h->cookie = fresh_head_value();
    radioctl_arg_register_listener reg{};
    reg.address = path;
    reg.name = h->record.name;
    reg.port = async_callback_service->transport->server_port(h->listener->address);
    uint32_t id = next_id();
    reg.head.value = h->cookie;
    reg.head.transaction_id = {id, 0};
    radioctl_arg_cb_return_status res{};
    clnt_stat st;
    {
        SigpipeBlocked quiet;
        // Registration goes to the synchronous program, so the outcome, or its acceptance, comes
        // back within this call.
        st = clnt_call(h->sync->handle, RADIOCTL_PROC_REGISTER_LISTENER,
                       xp(xdr_radioctl_arg_register_listener), reinterpret_cast<char *>(&reg),
                       xp(xdr_radioctl_arg_cb_return_status), reinterpret_cast<char *>(&res),
                       timeout_of(RADIOCTL_SYNC_REPLY_TIMEOUT_MS));
    }
    // Freed only after the call, because reg.address points into path.
    std::free(path);
    radioctl_status_t status = st == RPC_SUCCESS && is_id(res.head.transaction_id, id)
                                   ? res.status
                                   : RADIOCTL_STATUS_FAIL_GENERAL;
    if (status == RADIOCTL_STATUS_PENDING) {
        // Accepted; the outcome follows on the listener.
        h->registration = id;
        *handle = h;
        return RADIOCTL_STATUS_PENDING;
    }
    // Any other outcome deinits the handle. Since it is not registered, no unregister call is
    // sent, and *handle stays null.
    if (status != RADIOCTL_STATUS_SUCCESS) {
        radioctl_deinit(h);
        return status;
    }
    h->registered = true;
    *handle = h;
    // On immediate success, the state callback runs before radioctl_init returns.
    if (h->record.state_cb)
        h->record.state_cb(h, RADIOCTL_STATUS_SUCCESS);
    return RADIOCTL_STATUS_SUCCESS;
}

void radioctl_deinit(radioctl_handle *handle) {
    if (!handle || !valid(handle))
        return;
    // This handle's pending requests are dropped without calling their callbacks.
    auto &p = pending();
    for (auto it = p.begin(); it != p.end();)
        it = it->second.handle == handle ? p.erase(it) : std::next(it);
    // Removed from handles() before the unregister call and destroy, so valid() is false for this
    // handle from here on.
    auto &all = handles();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (*it == handle) {
            all.erase(it);
            break;
        }
    // Unregisters only when the daemon accepted the listener and is not known to have gone; the
    // result is ignored.
    if (!handle->gone && handle->registered) {
        radioctl_arg_unregister_listener arg{};
        arg.head.value = handle->cookie;
        SigpipeBlocked quiet;
        clnt_call(handle->async->handle, RADIOCTL_PROC_UNREGISTER_LISTENER,
                  xp(xdr_radioctl_arg_unregister_listener), reinterpret_cast<char *>(&arg),
                  xp(xdr_void), nullptr, timeout_of(RADIOCTL_SYNC_REPLY_TIMEOUT_MS));
    }
    destroy(handle);
}

int radioctl_get_fds(radioctl_handle *handle, fd_set *read_set, fd_set *write_set,
                     fd_set *except_set, int *highest) {
    (void)write_set;
    (void)except_set;
    // write_set and except_set are not used.
    if (!handle || !read_set || !highest || !valid(handle))
        return -EINVAL;
    *highest = -1;
    // Descriptors outside 0 to FD_SETSIZE-1 cannot go in an fd_set and are skipped. *highest stays
    // -1 if nothing is added.
    auto add = [&](int fd) {
        if (fd < 0 || fd >= FD_SETSIZE)
            return;
        FD_SET(fd, read_set);
        if (fd > *highest)
            *highest = fd;
    };
    // Adds every runtime server descriptor of the process, not only this handle's.
    for (int fd : server_fds())
        add(fd);
    // The asynchronous connection is watched only to notice a hangup.
    if (!handle->gone)
        add(handle->async->fd);
    return 0;
}

int radioctl_handle_action(radioctl_handle *handle, const fd_set *read_set, const fd_set *write_set,
                           const fd_set *except_set) {
    (void)write_set;
    (void)except_set;
    if (!handle || !valid(handle))
        return -EINVAL;
    if (read_set) {
        // The snapshot is taken before serving, so any descriptor missing from it afterwards is a
        // connection accepted during this pass.
        std::vector<int> known = server_fds();
        for (int fd : known)
            if (fd < FD_SETSIZE && FD_ISSET(fd, read_set)) {
                vek_svc_getreq_common(fd);
                // A callback may have deinit'd the handle, so 0 is returned without touching it
                // again.
                if (!valid(handle))
                    return 0;
            }
        if (!serve_new_connections(known, handle))
            return 0;
        int afd = handle->async->fd;
        // check_hangup runs only when the read set marks the asynchronous fd readable.
        if (!handle->gone && afd >= 0 && afd < FD_SETSIZE && FD_ISSET(afd, read_set))
            check_hangup(handle);
    }
    // With read_set null nothing is served, but a handle that has already gone is still reported.
    if (!handle->gone)
        return 0;
    // report_gone acts only once, but later calls still return -ENOTCONN.
    report_gone(handle);
    return -ENOTCONN;
}

void radioctl_handle_timeout(radioctl_handle *handle) {
    if (!handle || !valid(handle))
        return;
    uint64_t now = now_ms();
    for (;;) {
        auto &p = pending();
        auto it = p.begin();
        // Finds the first of this handle's requests whose deadline has passed. Other handles'
        // requests wait for their own calls.
        while (it != p.end() && !(it->second.handle == handle && it->second.deadline <= now))
            ++it;
        if (it == p.end())
            return;
        Pending req = it->second;
        p.erase(it);
        // Each expired request gets TIMEOUT with a null result through its kind's end. The scan
        // restarts because the callback may change the map.
        req.end(handle, req.context, req.callback, RADIOCTL_STATUS_TIMEOUT);
        // The loop stops if a callback deinit'd the handle.
        if (!valid(handle))
            return;
    }
}

int radioctl_get_client_connect_fd(radioctl_handle *handle) {
    // Returns -1 until registration completes, and again after the connection has gone.
    if (!handle || !valid(handle) || !handle->registered || handle->gone)
        return -1;
    return handle->sync->fd;
}

int radioctl_request_cancel(radioctl_handle *handle, uint32_t request_id) {
    // Only entries owned by this handle can be found. The id 0, which synchronous requests report,
    // is never in the map.
    if (!handle)
        return -EINVAL;
    auto &p = pending();
    auto it = p.find(request_id);
    if (it == p.end() || it->second.handle != handle)
        return -ENOENT;
    // Erased without a callback, so a result that arrives later finds no entry and is dropped.
    p.erase(it);
    return 0;
}

int radioctl_cfg_get_roles(radioctl_handle *handle, void *context, radioctl_roles_cb callback,
                           uint32_t *request_id) {
    radioctl_arg_cfg_get_roles arg{};
    return RolesKind::send(handle, arg, context, reinterpret_cast<GenericCb>(callback), request_id);
}

int radioctl_cfg_get_role_config(radioctl_handle *handle, void *context, int32_t role_id,
                                 radioctl_param_list_cb callback, uint32_t *request_id) {
    return RoleConfigKind::by_id(handle, context, role_id, callback, request_id);
}

int radioctl_cfg_get_role_state(radioctl_handle *handle, void *context, int32_t role_id,
                                radioctl_param_list_cb callback, uint32_t *request_id) {
    return RoleStateKind::by_id(handle, context, role_id, callback, request_id);
}

int radioctl_env_start_scan(radioctl_handle *handle, void *context, int32_t radio_id,
                            radioctl_status_cb callback, uint32_t *request_id) {
    return StartScanKind::by_id(handle, context, radio_id, callback, request_id);
}

int radioctl_env_get_scan(radioctl_handle *handle, void *context, int32_t radio_id,
                          radioctl_scan_cb callback, uint32_t *request_id) {
    return ScanKind::by_id(handle, context, radio_id, callback, request_id);
}

int radioctl_env_get_nf_scan(radioctl_handle *handle, void *context, int32_t radio_id,
                             radioctl_nf_scan_cb callback, uint32_t *request_id) {
    return NfScanKind::by_id(handle, context, radio_id, callback, request_id);
}

int radioctl_env_get_radar_events(radioctl_handle *handle, void *context,
                                  radioctl_radar_events_cb callback, uint32_t *request_id) {
    radioctl_arg_env_get_radar_events arg{};
    return RadarKind::send(handle, arg, context, reinterpret_cast<GenericCb>(callback), request_id);
}

int radioctl_env_get_radio_load(radioctl_handle *handle, void *context, int32_t radio_id,
                                int32_t word1, int32_t word2, int32_t word3,
                                radioctl_radio_load_cb callback, uint32_t *request_id) {
    radioctl_arg_env_get_radio_load arg{};
    arg.id = radio_id;
    // The three words pass unchanged into the argument record.
    arg.value1 = word1;
    arg.value2 = word2;
    arg.value3 = word3;
    return LoadKind::send(handle, arg, context, reinterpret_cast<GenericCb>(callback), request_id);
}

int radioctl_env_get_channel_list(radioctl_handle *handle, void *context, int32_t radio_id,
                                  radioctl_channel_list_cb callback, uint32_t *request_id) {
    return ChannelListKind::by_id(handle, context, radio_id, callback, request_id);
}

int radioctl_get_stations(radioctl_handle *handle, void *context, int32_t role_id,
                          radioctl_stations_cb callback, uint32_t *request_id) {
    return StationsKind::by_id(handle, context, role_id, callback, request_id);
}

int radioctl_get_stats(radioctl_handle *handle, void *context, int32_t role_id,
                       radioctl_stats_cb callback, uint32_t *request_id) {
    return StatsKind::by_id(handle, context, role_id, callback, request_id);
}

int radioctl_set_station_state(radioctl_handle *handle, void *context, int32_t role_id,
                               const uint8_t mac[RADIOCTL_MAC_ADDR_LEN], uint8_t state,
                               radioctl_status_cb callback, uint32_t *request_id) {
    // Checked here, before send's own checks, because the MAC is copied before send is called.
    if (!mac)
        return -EINVAL;
    radioctl_arg_set_station_state arg{};
    arg.id = role_id;
    std::memcpy(arg.mac.mac, mac, RADIOCTL_MAC_ADDR_LEN);
    arg.state = state;
    return SetStationStateKind::send(handle, arg, context, reinterpret_cast<GenericCb>(callback),
                                     request_id);
}

} // extern "C"
