// radiod_sim: the WLAN daemon as its clients see it. Serves the synchronous and
// asynchronous programs on their real sockets from the host loop, registers
// listeners and calls them back, answers the requests of a scenario file with
// the daemon side's record conversions, applies the scenario's faults, keeps
// the lock file and logs one line per request.
//
//   radiod_sim --scenario FILE [--log FILE] [--stepped-clock]
//
// Prints "ready" on standard output once it serves; ends on SIGTERM or SIGINT,
// telling every listener that the daemon terminates. With --stepped-clock the
// RPC runtime's connection limits run on a clock that stands still until a
// line "step MS" on standard input moves it ("stepped MS" answers).
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <radiod/host.h>
#include <radiodcommon/fd_mgr.h>
#include <radiodcommon/sysprt.h>
#include <radiodcommon/timer_module.h>

#include <radioctl/radioctl_priv_rpc.h>
#include <radioctl/radioctl_rpc.h>
#include <radioctl/radioctl_str.h>
#include <radioctl/radioctl_typeconv.h>
#include <rpcrt/vek_rpc_script.h>
#include <zlib.h>

#include "scenario.h"

namespace {

using radiod_sim::Fault;
using radiod_sim::Role;
using radiod_sim::Scenario;

volatile sig_atomic_t g_stop = 0;
Scenario g_scenario;
std::FILE *g_log = stdout;
std::map<std::string, int> g_fault_uses;

// Listeners by the value their client carries in every request head: results
// of its asynchronous requests go there. Each lives as long as the connection
// it was registered over.
struct Listener {
    radioctl_rpc_client *client;
    int conn_fd;
    std::string path; // to call it again on a new connection
    pid_t client_pid; // the process that registered it, over whichever connection
    bool behind = false; // events are dropped for it until it reads again
};
std::map<uint32_t, Listener> g_listeners;
// Listeners one connection may register: each costs the daemon a descriptor.
constexpr std::size_t kListenersPerConnection = 8;

// Answers held until the next request arrives.
std::vector<std::function<void()>> g_late;

// Descriptors of the runtime's servers that the host watches, and those it
// does not read for now (a connection whose reply waits for room: the runtime
// asks for no reading, and its timer goes on with the reply).
std::set<int> g_watched;
std::set<int> g_paused;

template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

__attribute__((format(printf, 1, 2))) void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(g_log, format, args);
    va_end(args);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

void sysprt_sink(const char *text, size_t length) {
    log_line("sysprt: %.*s", static_cast<int>(length), text);
}

std::string mac_text(const uint8_t *m) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// ---- Listeners -----------------------------------------------------------------------

// The process at the other end of a client's connection, or -1. A client
// registers over one program's connection and may unregister over the other's:
// its process, not the connection, is whose listener a head value names.
pid_t client_pid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return -1;
    return cred.pid;
}

// Whether the listener under cookie, if any, is another client's.
bool held_by_another(uint32_t cookie, pid_t pid) {
    auto it = g_listeners.find(cookie);
    return it != g_listeners.end() && (pid < 0 || it->second.client_pid != pid);
}

void close_listener(radioctl_rpc_client *l) {
    for (auto it = g_listeners.begin(); it != g_listeners.end();)
        it = it->second.client == l ? g_listeners.erase(it) : std::next(it);
    async_callback_service->transport->cleanup_client(l);
}

radioctl_rpc_client *connect_listener(const std::string &path) {
    radioctl_arg_register_listener reg{};
    reg.address = const_cast<char *>(path.c_str());
    return async_callback_service->transport->create_callback_client(async_callback_service, &reg);
}

// A call is never waited for: a listener whose socket has no room for it is
// not reading, and the daemon does not stop for it.
clnt_stat call(radioctl_rpc_client *l, rpcproc_t proc, xdrproc_t proc_xdr, void *arg) {
    timeval now{0, 0};
    return clnt_call(l->handle, proc, proc_xdr, static_cast<char *>(arg), xp(xdr_void), nullptr,
                     now);
}

// Whether a listener's socket holds more unread bytes than events may fill:
// any client can trigger events for every listener, so they get half its room
// and the answers to its own requests keep the rest.
bool too_full_for_events(const radioctl_rpc_client *l) {
    int queued = 0, size = 0;
    socklen_t len = sizeof size;
    if (!l || ioctl(l->fd, SIOCOUTQ, &queued) != 0 ||
        getsockopt(l->fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0)
        return false;
    return queued > size / 2;
}

// What a call to a listener is: an answer or word of its own, which it loses
// its place for not taking, or an event another client may have set off,
// which is dropped for a listener that is behind.
enum class Call { kOwn, kEvent };

// One call of the callback program to the listener registered under cookie. A
// connection the listener's side has closed (an idle one, say) is made anew
// once; a listener that cannot be reached, or takes nothing, is let go.
bool call_listener(uint32_t cookie, rpcproc_t proc, xdrproc_t proc_xdr, void *arg,
                   Call kind = Call::kOwn) {
    auto it = g_listeners.find(cookie);
    if (it == g_listeners.end())
        return false;
    if (kind == Call::kEvent) {
        const bool behind = too_full_for_events(it->second.client);
        if (behind && !it->second.behind)
            log_line("event dropped: listener 0x%08x is behind", cookie);
        it->second.behind = behind;
        if (behind)
            return false;
    }
    clnt_stat st = call(it->second.client, proc, proc_xdr, arg);
    if (st == RPC_SUCCESS)
        return true;
    async_callback_service->transport->cleanup_client(it->second.client);
    it->second.client = st == RPC_TIMEDOUT ? nullptr : connect_listener(it->second.path);
    if (it->second.client && call(it->second.client, proc, proc_xdr, arg) == RPC_SUCCESS)
        return true;
    log_line("listener gone");
    if (it->second.client)
        async_callback_service->transport->cleanup_client(it->second.client);
    g_listeners.erase(it);
    return false;
}

std::vector<radioctl_rpc_client *> all_listeners() {
    std::vector<radioctl_rpc_client *> all;
    for (auto &[cookie, l] : g_listeners)
        all.push_back(l.client);
    return all;
}

// ---- Watching the runtime's descriptors on the host loop ----------------------------------

int on_rpc_read(int fd, void *);
int on_rpc_broken(int fd, void *);

// A client's connection ended: so does what it registered over it.
void end_listeners_of(int fd) {
    for (auto l = g_listeners.begin(); l != g_listeners.end();) {
        if (l->second.conn_fd != fd) {
            ++l;
            continue;
        }
        radioctl_rpc_client *client = l->second.client;
        l = g_listeners.erase(l);
        async_callback_service->transport->cleanup_client(client);
    }
}

void sync_watches() {
    std::set<int> now, reading;
    for (int i = 0; i < svc_max_pollfd; ++i)
        if (svc_pollfd[i].fd >= 0) {
            now.insert(svc_pollfd[i].fd);
            if (svc_pollfd[i].events & POLLIN)
                reading.insert(svc_pollfd[i].fd);
        }
    for (auto it = g_paused.begin(); it != g_paused.end();) {
        if (now.count(*it) && !reading.count(*it)) {
            ++it;
            continue;
        }
        if (!now.count(*it))
            end_listeners_of(*it);
        it = g_paused.erase(it);
    }
    for (auto it = g_watched.begin(); it != g_watched.end();) {
        if (reading.count(*it)) {
            ++it;
            continue;
        }
        fd_mgr_remove(*it);
        if (now.count(*it)) {
            g_paused.insert(*it);
            it = g_watched.erase(it);
            continue;
        }
        end_listeners_of(*it);
        it = g_watched.erase(it);
    }
    for (int fd : reading)
        if (!g_watched.count(fd) &&
            fd_mgr_add(fd, "rpc", on_rpc_read, nullptr, on_rpc_broken, nullptr)) {
            g_watched.insert(fd);
            g_paused.erase(fd);
        }
}

int on_rpc_read(int fd, void *) {
    vek_svc_getreq_common(fd);
    sync_watches();
    return 0;
}

// The host has dropped a broken descriptor; the runtime learns of it by serving it.
int on_rpc_broken(int fd, void *) {
    g_watched.erase(fd);
    vek_svc_getreq_common(fd);
    sync_watches();
    return 0;
}

// ---- Answers and faults ----------------------------------------------------------------------

struct Origin {
    bool sync;
    SVCXPRT *xprt;
    int fd;
    uint32_t tid;
    uint32_t cookie; // the head value: which listener the client registered
};

Fault take_fault(const char *name) {
    auto it = g_scenario.faults.find(name);
    if (it == g_scenario.faults.end())
        return {};
    int &used = g_fault_uses[name];
    if (it->second.count >= 0 && used >= it->second.count)
        return {};
    ++used;
    return it->second;
}

template <class Res>
std::shared_ptr<Res> result(bool_t (*proc)(XDR *, Res *)) {
    return std::shared_ptr<Res>(new Res{}, [proc](Res *r) {
        xdr_free(xp(proc), reinterpret_cast<char *>(r));
        delete r;
    });
}

struct DelayedSend {
    std::function<void()> send;
    tmod_timer *timer = nullptr;
};

int fire_delayed(void *user, tmod_timer *timer) {
    auto *d = static_cast<DelayedSend *>(user);
    d->send();
    tmod_remove_timer(timer);
    delete d;
    return 0;
}

template <class Res>
void answer(const Origin &o, const char *name, rpcproc_t proc, bool_t (*proc_xdr)(XDR *, Res *),
            std::shared_ptr<Res> res, const std::string &args, Fault f) {
    if (f.has_status)
        res->status = f.status;
    const char *program = o.sync ? "sync" : "async";
    if (f.exit_status >= 0) {
        log_line("request %s %s tid=%u%s -> exit %d", program, name, o.tid, args.c_str(),
                 f.exit_status);
        _exit(f.exit_status);
    }
    if (f.drop) {
        log_line("request %s %s tid=%u%s -> dropped", program, name, o.tid, args.c_str());
        shutdown(o.fd, SHUT_RDWR);
        return;
    }
    // A held reply of the synchronous program would carry the next call's
    // transaction: there a late answer is no answer.
    if (f.no_answer || (f.late && o.sync)) {
        log_line("request %s %s tid=%u%s -> no answer", program, name, o.tid, args.c_str());
        return;
    }
    char outcome[96];
    std::snprintf(outcome, sizeof outcome, "status 0x%08x", static_cast<unsigned>(res->status));
    if (o.sync) {
        if (f.delay_ms) {
            log_line("request %s %s tid=%u%s -> delayed %u ms, %s", program, name, o.tid,
                     args.c_str(), f.delay_ms, outcome);
            usleep(f.delay_ms * 1000u);
        } else {
            log_line("request %s %s tid=%u%s -> %s", program, name, o.tid, args.c_str(), outcome);
        }
        svc_sendreply(o.xprt, xp(proc_xdr), reinterpret_cast<char *>(res.get()));
        return;
    }
    uint32_t cookie = o.cookie;
    std::string label = std::string(name) + " tid=" + std::to_string(o.tid);
    auto send = [cookie, proc, proc_xdr, res, label]() {
        if (!g_listeners.count(cookie))
            log_line("answer %s: no listener", label.c_str());
        else
            call_listener(cookie, proc, xp(proc_xdr), res.get());
    };
    if (f.late) {
        log_line("request %s %s tid=%u%s -> late, %s", program, name, o.tid, args.c_str(), outcome);
        g_late.push_back([send, label]() {
            log_line("late answer %s sent", label.c_str());
            send();
        });
        return;
    }
    if (f.delay_ms) {
        log_line("request %s %s tid=%u%s -> delayed %u ms, %s", program, name, o.tid, args.c_str(),
                 f.delay_ms, outcome);
        auto *d = new DelayedSend{send};
        timeval tv{static_cast<time_t>(f.delay_ms / 1000u),
                   static_cast<suseconds_t>(f.delay_ms % 1000u) * 1000};
        d->timer = tmod_add_timer_tval(name, fire_delayed, d, &tv, 0);
        if (d->timer)
            tmod_activate_timer(d->timer);
        else
            delete d;
        return;
    }
    log_line("request %s %s tid=%u%s -> %s", program, name, o.tid, args.c_str(), outcome);
    send();
}

void flush_late() {
    std::vector<std::function<void()>> held;
    held.swap(g_late);
    for (auto &send : held)
        send();
}

// ---- Results from the scenario ------------------------------------------------------------

constexpr radioctl_status_t kUnknown = RADIOCTL_STATUS_FAIL_GENERAL;

template <class T>
void push(radioctl_param_list **l, radioctl_param_id id, const T &v) {
    radioctl_param_list_push(l, id, sizeof v, &v);
}

void push_bytes(radioctl_param_list **l, radioctl_param_id id, const std::vector<uint8_t> &b) {
    radioctl_param_list_push(l, id, static_cast<uint16_t>(b.size()), b.data());
}

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

void role_config(const Role &r, uint32_t *count, radioctl_rpc_param **params) {
    radioctl_param_list *l = radioctl_param_list_create();
    if (r.wlan_mode)
        push_bytes(&l, RADIOCTL_PARAM_ID_WLAN_MODE, le32s({*r.wlan_mode}));
    if (r.radioband)
        push(&l, RADIOCTL_PARAM_ID_RADIOBAND, *r.radioband);
    radioctl_typeconv_paramlist(l, count, params);
    radioctl_param_list_destroy(l);
}

void role_state(const Role &r, uint32_t *count, radioctl_rpc_param **params) {
    radioctl_param_list *l = radioctl_param_list_create();
    if (r.channel_ex)
        push_bytes(&l, RADIOCTL_PARAM_ID_CHANNEL_EX,
                   le32s({r.channel_ex->lowest, r.channel_ex->highest, r.channel_ex->primary}));
    if (r.mimo)
        push_bytes(&l, RADIOCTL_PARAM_ID_MIMO_STREAMS, *r.mimo);
    if (r.capabilities)
        push_bytes(&l, RADIOCTL_PARAM_ID_CAPABILITIES, le32s({*r.capabilities}));
    if (r.channel_info) {
        const radioctl_channel_info &ci = *r.channel_info;
        std::vector<uint8_t> b = le32s({ci.primary, ci.centre});
        for (uint16_t v : {ci.width, ci.puncture_map}) {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
        push_bytes(&l, RADIOCTL_PARAM_ID_CHANNEL_INFO, b);
    }
    radioctl_typeconv_paramlist(l, count, params);
    radioctl_param_list_destroy(l);
}

template <class Arg>
bool get_args(const Origin &o, bool_t (*proc)(XDR *, Arg *), Arg &arg) {
    std::memset(&arg, 0, sizeof arg);
    if (svc_getargs(o.xprt, xp(proc), reinterpret_cast<char *>(&arg)))
        return true;
    log_line("request %s: arguments do not decode", o.sync ? "sync" : "async");
    if (o.sync)
        svcerr_decode(o.xprt);
    return false;
}

std::string id_arg(const char *what, int32_t id) {
    return std::string(" ") + what + "=" + std::to_string(id);
}

// A procedure both request programs serve: its number, its name in the log and
// the faults, and its handler.
struct Procedure;
using Handler = void (*)(Origin, const Procedure &);
struct Procedure {
    rpcproc_t number;
    const char *name;
    Handler serve;
};

void serve_null(Origin o, const Procedure &) {
    if (o.sync)
        svc_sendreply(o.xprt, xp(xdr_void), nullptr);
}

void serve_register(Origin o, const Procedure &p) {
    radioctl_arg_register_listener a;
    if (!get_args(o, xdr_radioctl_arg_register_listener, a))
        return;
    o.tid = a.head.transaction_id.low;
    o.cookie = a.head.value;
    std::size_t held = 0;
    for (auto &[cookie, l] : g_listeners)
        held += l.conn_fd == o.fd && cookie != o.cookie;
    pid_t pid = client_pid(o.fd);
    radioctl_rpc_client *l = nullptr;
    if (held_by_another(o.cookie, pid))
        log_line("listener refused: head value 0x%08x is another client's", o.cookie);
    else if (held < kListenersPerConnection)
        l = async_callback_service->transport->create_callback_client(async_callback_service, &a);
    else
        log_line("listener refused: %zu on this connection already", held);
    auto res = result(xdr_radioctl_arg_cb_return_status);
    res->head = a.head;
    res->status = l ? RADIOCTL_STATUS_SUCCESS : RADIOCTL_STATUS_FAIL_GENERAL;
    std::string args = std::string(" name=") + (a.name ? a.name : "");
    std::string path = a.address ? a.address : "";
    svc_freeargs(o.xprt, xp(xdr_radioctl_arg_register_listener), reinterpret_cast<char *>(&a));
    if (l) {
        auto old = g_listeners.find(o.cookie);
        if (old != g_listeners.end())
            close_listener(old->second.client);
        g_listeners[o.cookie] = Listener{l, o.fd, path, pid};
    }
    Fault f = take_fault(p.name);
    if (f.has_status) {
        res->status = f.status;
        f.has_status = false;
    }
    // Pending: the confirmation goes to the listener before the reply, so it is
    // there when the client first looks.
    if (l && res->status == RADIOCTL_STATUS_PENDING) {
        radioctl_arg_cb_return_status done = *res;
        done.status = RADIOCTL_STATUS_SUCCESS;
        call_listener(o.cookie, p.number, xp(xdr_radioctl_arg_cb_return_status), &done);
    }
    // Over the asynchronous program the outcome itself goes to the listener.
    if (!o.sync && l && !f.drop && !f.no_answer) {
        log_line("request async %s tid=%u%s -> status 0x%08x", p.name, o.tid, args.c_str(),
                 static_cast<unsigned>(res->status));
        call_listener(o.cookie, p.number, xp(xdr_radioctl_arg_cb_return_status), res.get());
        return;
    }
    answer(o, p.name, p.number, xdr_radioctl_arg_cb_return_status, res, args, f);
}

void serve_unregister(Origin o, const Procedure &p) {
    radioctl_arg_unregister_listener a;
    if (!get_args(o, xdr_radioctl_arg_unregister_listener, a))
        return;
    log_line("request %s %s tid=%u", o.sync ? "sync" : "async", p.name, a.head.transaction_id.low);
    auto l = g_listeners.find(a.head.value);
    if (held_by_another(a.head.value, client_pid(o.fd)))
        log_line("unregister ignored: head value 0x%08x is another client's", a.head.value);
    else if (l != g_listeners.end())
        close_listener(l->second.client);
    if (o.sync) {
        radioctl_arg_cb_return_status res{};
        res.head = a.head;
        svc_sendreply(o.xprt, xp(xdr_radioctl_arg_cb_return_status),
                      reinterpret_cast<char *>(&res));
    }
}

// One request: its arguments decoded, its result built by fill (which gives
// the log's text of the arguments), answered with the faults of its name.
template <class Arg, class Res, class Fill>
void serve_request(Origin o, const Procedure &p, bool_t (*arg_xdr)(XDR *, Arg *),
                   bool_t (*res_xdr)(XDR *, Res *), Fill fill) {
    Arg a;
    if (!get_args(o, arg_xdr, a))
        return;
    o.tid = a.head.transaction_id.low;
    o.cookie = a.head.value;
    auto res = result(res_xdr);
    res->head = a.head;
    std::string args = fill(a, *res);
    svc_freeargs(o.xprt, xp(arg_xdr), reinterpret_cast<char *>(&a));
    answer(o, p.name, p.number, res_xdr, res, args, take_fault(p.name));
}

// The requests a radio id names; an unknown radio gets kUnknown.
template <class Arg, class Res, class Fill>
void serve_radio(Origin o, const Procedure &p, bool_t (*arg_xdr)(XDR *, Arg *),
                 bool_t (*res_xdr)(XDR *, Res *), Fill fill) {
    serve_request(o, p, arg_xdr, res_xdr, [&fill](const Arg &a, Res &res) {
        const radiod_sim::Radio *radio = g_scenario.radio(a.id);
        res.status = radio ? RADIOCTL_STATUS_SUCCESS : kUnknown;
        if (radio)
            fill(*radio, res);
        return id_arg("radio", a.id);
    });
}

// The requests a role id names; an unknown role gets kUnknown.
template <class Arg, class Res, class Fill>
void serve_role(Origin o, const Procedure &p, bool_t (*arg_xdr)(XDR *, Arg *),
                bool_t (*res_xdr)(XDR *, Res *), Fill fill) {
    serve_request(o, p, arg_xdr, res_xdr, [&fill](const Arg &a, Res &res) {
        const Role *role = g_scenario.role(a.id);
        res.status = role ? RADIOCTL_STATUS_SUCCESS : kUnknown;
        if (role)
            fill(*role, res);
        return id_arg("role", a.id);
    });
}

// A table of the scenario into RPC entries by the daemon side's conversion.
template <class Table, class Entry, class Out>
void to_rpc(void (*conv)(const Table *, uint32_t *, Out **), const std::vector<Entry> &entries,
            uint32_t *count, Out **out) {
    Table t{static_cast<uint32_t>(entries.size()), const_cast<Entry *>(entries.data())};
    conv(&t, count, out);
}

// ---- Procedures ------------------------------------------------------------------------

void serve_get_roles(Origin o, const Procedure &p) {
    serve_request(o, p, xdr_radioctl_arg_cfg_get_roles, xdr_radioctl_arg_cb_cfg_get_roles,
                  [](const radioctl_arg_cfg_get_roles &, radioctl_arg_cb_cfg_get_roles &res) {
                      const auto n = static_cast<uint32_t>(g_scenario.roles.size());
                      res.roles = static_cast<radioctl_rpc_role *>(
                          std::calloc(n ? n : 1, sizeof *res.roles));
                      if (!res.roles) {
                          res.status = -ENOMEM;
                          return std::string();
                      }
                      res.roles_count = n;
                      for (uint32_t i = 0; i < n; ++i)
                          radioctl_typeconv_radioctl_role(&g_scenario.roles[i].role, &res.roles[i]);
                      return std::string();
                  });
}

void serve_get_role_config(Origin o, const Procedure &p) {
    serve_role(o, p, xdr_radioctl_arg_cfg_get_role_config, xdr_radioctl_arg_cb_cfg_get_role_config,
               [](const Role &r, radioctl_arg_cb_cfg_get_role_config &res) {
                   res.id = r.role.id;
                   role_config(r, &res.params_count, &res.params);
               });
}

void serve_get_role_state(Origin o, const Procedure &p) {
    serve_role(o, p, xdr_radioctl_arg_cfg_get_role_state, xdr_radioctl_arg_cb_cfg_get_role_state,
               [](const Role &r, radioctl_arg_cb_cfg_get_role_state &res) {
                   res.id = r.role.id;
                   res.state = r.role_state;
                   role_state(r, &res.params_count, &res.params);
               });
}

void serve_start_scan(Origin o, const Procedure &p) {
    serve_radio(o, p, xdr_radioctl_arg_env_start_scan, xdr_radioctl_arg_cb_return_status,
                [](const radiod_sim::Radio &, radioctl_arg_cb_return_status &) {});
}

void serve_get_scan(Origin o, const Procedure &p) {
    serve_radio(o, p, xdr_radioctl_arg_env_get_scan, xdr_radioctl_arg_cb_env_get_scan,
                [](const radiod_sim::Radio &r, radioctl_arg_cb_env_get_scan &res) {
                    radioctl_scan_table t{r.scan_value, r.scan_time,
                                          static_cast<uint32_t>(r.scan.size()),
                                          const_cast<radioctl_scan_entry *>(r.scan.data())};
                    radioctl_typeconv_get_scan(&t, &res.table);
                });
}

void serve_get_nf_scan(Origin o, const Procedure &p) {
    serve_radio(o, p, xdr_radioctl_arg_env_get_nf_scan, xdr_radioctl_arg_cb_env_get_nf_scan,
                [](const radiod_sim::Radio &r, radioctl_arg_cb_env_get_nf_scan &res) {
                    to_rpc(radioctl_typeconv_get_nf_scan, r.noise_floor, &res.entries_count,
                           &res.entries);
                });
}

// The request names no radio: the events of them all.
void serve_get_radar_events(Origin o, const Procedure &p) {
    serve_request(
        o, p, xdr_radioctl_arg_env_get_radar_events, xdr_radioctl_arg_cb_env_get_radar_events,
        [](const radioctl_arg_env_get_radar_events &, radioctl_arg_cb_env_get_radar_events &res) {
            std::vector<radioctl_radar_event_entry> all;
            for (const auto &r : g_scenario.radios)
                all.insert(all.end(), r.radar.begin(), r.radar.end());
            to_rpc(radioctl_typeconv_radar_events, all, &res.entries_count, &res.entries);
            return std::string();
        });
}

void serve_get_radio_load(Origin o, const Procedure &p) {
    serve_request(
        o, p, xdr_radioctl_arg_env_get_radio_load, xdr_radioctl_arg_cb_env_get_radio_load,
        [](const radioctl_arg_env_get_radio_load &a, radioctl_arg_cb_env_get_radio_load &res) {
            const radiod_sim::Radio *radio = g_scenario.radio(a.id);
            res.status = radio ? RADIOCTL_STATUS_SUCCESS : kUnknown;
            if (radio)
                to_rpc(radioctl_typeconv_radio_load_table, radio->load, &res.entries_count,
                       &res.entries);
            char args[96];
            std::snprintf(args, sizeof args, " radio=%d words=%d,%d,%d", a.id, a.value1, a.value2,
                          a.value3);
            return std::string(args);
        });
}

void serve_get_channel_list(Origin o, const Procedure &p) {
    serve_radio(
        o, p, xdr_radioctl_arg_env_get_channel_list, xdr_radioctl_arg_cb_env_get_channel_list,
        [](const radiod_sim::Radio &r, radioctl_arg_cb_env_get_channel_list &res) {
            to_rpc(radioctl_typeconv_channel_list, r.channels, &res.entries_count, &res.entries);
        });
}

void serve_get_stations(Origin o, const Procedure &p) {
    serve_role(o, p, xdr_radioctl_arg_get_stations, xdr_radioctl_arg_cb_get_stations,
               [](const Role &r, radioctl_arg_cb_get_stations &res) {
                   to_rpc(radioctl_typeconv_stations, r.stations, &res.entries_count, &res.entries);
               });
}

void serve_get_stats(Origin o, const Procedure &p) {
    serve_role(o, p, xdr_radioctl_arg_get_stats, xdr_radioctl_arg_cb_get_stats,
               [](const Role &r, radioctl_arg_cb_get_stats &res) {
                   radioctl_typeconv_stats(&r.stats, &res.stats);
               });
}

void serve_set_station_state(Origin o, const Procedure &p) {
    serve_request(o, p, xdr_radioctl_arg_set_station_state, xdr_radioctl_arg_cb_return_status,
                  [](const radioctl_arg_set_station_state &a, radioctl_arg_cb_return_status &res) {
                      res.status = g_scenario.role(a.id) ? RADIOCTL_STATUS_SUCCESS : kUnknown;
                      return id_arg("role", a.id) + " mac=" + mac_text(a.mac.mac) +
                             " state=" + std::to_string(a.state);
                  });
}

// The answer is one more than the value (the client's ping).
void serve_say_hello(Origin o, const Procedure &p) {
    serve_request(o, p, xdr_radioctl_arg_say_hello, xdr_radioctl_arg_cb_say_hello,
                  [](const radioctl_arg_say_hello &a, radioctl_arg_cb_say_hello &res) {
                      res.status = RADIOCTL_STATUS_SUCCESS;
                      res.value = static_cast<int32_t>(static_cast<uint32_t>(a.value) + 1u);
                      return " value=" + std::to_string(a.value);
                  });
}

// Every listener gets an rssi_update event whose first byte is the request's
// value, before the request is answered.
void serve_event_trigger(Origin o, const Procedure &p) {
    serve_request(o, p, xdr_radioctl_arg_event_trigger, xdr_radioctl_arg_cb_return_status,
                  [](const radioctl_arg_event_trigger &a, radioctl_arg_cb_return_status &res) {
                      radioctl_arg_ev_rssi_update ev{};
                      ev.ev.bytes[0] = static_cast<uint8_t>(a.value);
                      std::vector<uint32_t> cookies;
                      for (auto &[cookie, l] : g_listeners)
                          cookies.push_back(cookie);
                      for (uint32_t cookie : cookies)
                          call_listener(cookie, RADIOCTL_CB_PROC_EVENT(RADIOCTL_EVENT_RSSI_UPDATE),
                                        xp(xdr_radioctl_arg_ev_rssi_update), &ev, Call::kEvent);
                      res.status = RADIOCTL_STATUS_SUCCESS;
                      return " value=" + std::to_string(a.value);
                  });
}

// A text of the request in the log: its length and CRC-32, which show a piece
// lost, doubled or moved on the way.
std::string text_arg(const char *what, const char *text) {
    const size_t n = text ? std::strlen(text) : 0;
    const uLong crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(text), n);
    char b[96];
    std::snprintf(b, sizeof b, " %s=%zu bytes crc32 0x%08lx", what, n, crc);
    return b;
}

// Support data is taken and acknowledged; the log shows what arrived.
void serve_support_data(Origin o, const Procedure &p) {
    serve_request(o, p, xdr_radioctl_arg_dbg_support_data, xdr_radioctl_arg_cb_return_status,
                  [](const radioctl_arg_dbg_support_data &a, radioctl_arg_cb_return_status &res) {
                      res.status = RADIOCTL_STATUS_SUCCESS;
                      return text_arg("text1", a.text1) + " value=" + std::to_string(a.value) +
                             text_arg("text2", a.text2);
                  });
}

constexpr Procedure kProcedures[] = {
    {RADIOCTL_PROC_NULL, "null", serve_null},
    {RADIOCTL_PROC_REGISTER_LISTENER, "register_listener", serve_register},
    {RADIOCTL_PROC_UNREGISTER_LISTENER, "unregister_listener", serve_unregister},
    {RADIOCTL_PROC_SAY_HELLO, "say_hello", serve_say_hello},
    {RADIOCTL_PROC_EVENT_TRIGGER, "event_trigger", serve_event_trigger},
    {RADIOCTL_PROC_DBG_SUPPORT_DATA, "dbg_support_data", serve_support_data},
    {RADIOCTL_PROC_CFG_GET_ROLES, "cfg_get_roles", serve_get_roles},
    {RADIOCTL_PROC_CFG_GET_ROLE_CONFIG, "cfg_get_role_config", serve_get_role_config},
    {RADIOCTL_PROC_CFG_GET_ROLE_STATE, "cfg_get_role_state", serve_get_role_state},
    {RADIOCTL_PROC_ENV_START_SCAN, "env_start_scan", serve_start_scan},
    {RADIOCTL_PROC_ENV_GET_SCAN, "env_get_scan", serve_get_scan},
    {RADIOCTL_PROC_ENV_GET_NF_SCAN, "env_get_nf_scan", serve_get_nf_scan},
    {RADIOCTL_PROC_ENV_GET_RADAR_EVENTS, "env_get_radar_events", serve_get_radar_events},
    {RADIOCTL_PROC_ENV_GET_RADIO_LOAD, "env_get_radio_load", serve_get_radio_load},
    {RADIOCTL_PROC_ENV_GET_CHANNEL_LIST, "env_get_channel_list", serve_get_channel_list},
    {RADIOCTL_PROC_GET_STATIONS, "get_stations", serve_get_stations},
    {RADIOCTL_PROC_GET_STATS, "get_stats", serve_get_stats},
    {RADIOCTL_PROC_SET_STATION_STATE, "set_station_state", serve_set_station_state},
};

void serve(svc_req *rq, SVCXPRT *xprt, bool sync) {
    flush_late();
    const Origin o{sync, xprt, xprt->xp_fd, 0, 0};
    for (const Procedure &p : kProcedures) {
        if (p.number == rq->rq_proc) {
            p.serve(o, p);
            return;
        }
    }
    log_line("request %s unknown procedure %u", sync ? "sync" : "async",
             static_cast<unsigned>(rq->rq_proc));
    if (sync)
        svcerr_noproc(xprt);
}

void sync_dispatch(svc_req *rq, SVCXPRT *xprt) { serve(rq, xprt, true); }
void async_dispatch(svc_req *rq, SVCXPRT *xprt) { serve(rq, xprt, false); }

void on_signal(int) { g_stop = 1; }

// "step MS" lines of standard input move the runtime's stepped clock.
int on_steps(int fd, void *) {
    static std::string pending;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        fd_mgr_remove(fd);
        return 0;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        unsigned long long ms = 0;
        if (std::sscanf(line.c_str(), "step %llu", &ms) == 1) {
            vek_rpc_script_clock_step(ms);
            std::printf("stepped %llu\n", ms);
            std::fflush(stdout);
        }
    }
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: radiod_sim --scenario FILE [--log FILE] [--stepped-clock]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string scenario_path, log_path;
    bool stepped = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--scenario" && i + 1 < argc)
            scenario_path = argv[++i];
        else if (a == "--log" && i + 1 < argc)
            log_path = argv[++i];
        else if (a == "--stepped-clock")
            stepped = true;
        else
            return usage();
    }
    if (scenario_path.empty())
        return usage();
    std::string error;
    if (!radiod_sim::load_scenario(scenario_path, &g_scenario, &error)) {
        std::fprintf(stderr, "radiod_sim: %s: %s\n", scenario_path.c_str(), error.c_str());
        return 2;
    }
    if (!log_path.empty()) {
        g_log = std::fopen(log_path.c_str(), "a");
        if (!g_log) {
            std::fprintf(stderr, "radiod_sim: cannot open %s: %s\n", log_path.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    sysprt_init(sysprt_sink);
    fd_mgr_init(radiod_host_fd_add, radiod_host_fd_remove, radiod_host_fd_request_write);
    timer_module_init();
    if (stepped)
        vek_rpc_script_clock_install(1000);
    radioctl_rpc_server *sync = sync_service->transport->create_server(sync_service, sync_dispatch);
    radioctl_rpc_server *async =
        async_service->transport->create_server(async_service, async_dispatch);
    if (!sync || !async) {
        std::fprintf(stderr, "radiod_sim: cannot serve the request programs\n");
        if (sync)
            sync_service->transport->cleanup_server(sync);
        if (async)
            async_service->transport->cleanup_server(async);
        return 2;
    }
    radioctl_create_radiod_lock_file();
    sync_watches();
    if (stepped)
        fd_mgr_add(0, "steps", on_steps, nullptr, nullptr, nullptr);
    log_line("serving %zu radios, %zu roles", g_scenario.radios.size(), g_scenario.roles.size());
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop)
        radiod_host_pass(100);

    radioctl_arg_ev_radiod_terminated ev{RADIOCTL_STATUS_SUCCESS};
    std::vector<uint32_t> cookies;
    for (auto &[cookie, l] : g_listeners)
        cookies.push_back(cookie);
    for (uint32_t cookie : cookies)
        call_listener(cookie, RADIOCTL_CB_PROC_EVENT(2), xp(xdr_radioctl_arg_ev_radiod_terminated),
                      &ev);
    for (radioctl_rpc_client *l : all_listeners())
        close_listener(l);
    for (int fd : g_watched)
        fd_mgr_remove(fd);
    g_watched.clear();
    if (stepped)
        fd_mgr_remove(0);
    sync_service->transport->cleanup_server(sync);
    async_service->transport->cleanup_server(async);
    radioctl_remove_radiod_lock_file();
    log_line("terminated");
    timer_module_deinit();
    fd_mgr_deinit();
    sysprt_deinit();
    if (g_log != stdout)
        std::fclose(g_log);
    return 0;
}
