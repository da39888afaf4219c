// The scripted engine calls; the data calls (lists) are the real ones.
#include "radioctl_fake.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace fake {
namespace {

// Stands in for the engine calls of libradioctl with one process-wide connection whose handle is
// the address of g_handle_storage. radioctl_init opens it. Each request call builds a Request, and
// send records it and applies the Rule scripted for that request name. Depending on the rule, the
// callback runs inside send, is queued in g_queue for the next radioctl_handle_action, never runs,
// or a drop is armed that makes the next action return -ENOTCONN. radioctl_request_cancel removes
// a queued answer by id, and radioctl_deinit empties the queue and closes the handle. All this
// state lives at file scope, so reset() must run between tests.
struct Queued {
    uint32_t id; // request id, 0 for the connection confirmation
    std::function<void()> run;
};

Script g_script;
Counts g_counts;
std::vector<Request> g_requests;
std::deque<Queued> g_queue;
// Set by a request whose rule drops and cleared by init, deinit and reset. While it is set,
// handle_action returns -ENOTCONN and runs nothing.
bool g_drop_due = false;
bool g_open = false;
// Ids start at 1 after reset, so 0 is left free to mark the connection confirmation in Queued.
uint32_t g_last_id = 0;
radioctl_connection_state_cb g_state_cb = nullptr;
// Only the address is used, as the handle; the value is never read.
int g_handle_storage;

radioctl_handle *the_handle() { return reinterpret_cast<radioctl_handle *>(&g_handle_storage); }

// Once deinit clears g_open, the same pointer is rejected, and the calls return -EINVAL.
bool is_handle(radioctl_handle *h) { return g_open && h == the_handle(); }

Rule rule_of(const std::string &name) {
    auto it = g_script.rules.find(name);
    // A name with no rule gets the default Rule: answered inside the send, with success and a
    // result.
    return it == g_script.rules.end() ? Rule{} : it->second;
}

// Sends one request: deliver(status, with_result) runs the callback.
int send(Request r, radioctl_handle *h, uint32_t *request_id,
         std::function<void(radioctl_status_t, bool)> deliver) {
    if (!is_handle(h))
        return -EINVAL;
    Rule rule = rule_of(r.name);
    // The id is taken and the request recorded before the rule applies, so even a failing send
    // shows in requests() and uses up an id: the first send after reset gets 1.
    r.request_id = ++g_last_id;
    g_requests.push_back(r);
    if (rule.answer == Answer::send_fails)
        return RADIOCTL_STATUS_FAIL_GENERAL;
    // drop takes precedence over inside: such a request falls through to the pending path, arms
    // the drop and delivers nothing.
    if (rule.answer == Answer::inside && !rule.drop) {
        if (request_id)
            *request_id = 0;
        deliver(rule.status, rule.result);
        return RADIOCTL_STATUS_SUCCESS;
    }
    if (request_id && g_script.set_request_ids)
        *request_id = r.request_id;
    // A drop queues no callback. Answer::never also queues nothing, yet still returns pending.
    if (rule.drop)
        g_drop_due = true;
    else if (rule.answer == Answer::later)
        g_queue.push_back({r.request_id, [deliver, rule]() { deliver(rule.status, rule.result); }});
    return RADIOCTL_STATUS_PENDING;
}

// Pushes the parameters in script order; the caller owns the list and destroys it.
radioctl_param_list *param_list(const Params &params) {
    radioctl_param_list *l = radioctl_param_list_create();
    for (const auto &[id, bytes] : params)
        radioctl_param_list_push(&l, static_cast<radioctl_param_id>(id),
                                 static_cast<uint16_t>(bytes.size()), bytes.data());
    return l;
}

// A request answered with a counted table of the script's entries.
template <class Table, class Entry, class Cb>
int table_request(Request r, radioctl_handle *h, void *ctx, Cb cb, uint32_t *rid,
                  std::vector<Entry> &entries) {
    // entries is captured by reference, so a queued answer shows the Script's vector as it is at
    // delivery time, and the callback gets a pointer into that vector, not a copy.
    return send(r, h, rid, [h, ctx, cb, &entries](radioctl_status_t st, bool with) {
        Table t{static_cast<uint32_t>(entries.size()), entries.data()};
        cb(h, ctx, st, with ? &t : nullptr);
    });
}

Request request(const char *name, int32_t id) {
    Request r{name};
    r.id = id;
    return r;
}

} // namespace

void reset() {
    g_script = Script{};
    g_counts = Counts{};
    g_requests.clear();
    g_queue.clear();
    g_drop_due = false;
    g_open = false;
    g_last_id = 0;
    g_state_cb = nullptr;
}

Script &script() { return g_script; }
const Counts &counts() { return g_counts; }
const std::vector<Request> &requests() { return g_requests; }
// A drop and a queued answer both surface only through radioctl_handle_action, so either one makes
// the descriptor worth reporting.
bool ready() { return g_drop_due || !g_queue.empty(); }
std::size_t queued() { return g_queue.size(); }

} // namespace fake

using namespace fake;

extern "C" {

int radioctl_init(int version, const radioctl_connection_record *record, radioctl_handle **handle) {
    // Counted even when the arguments are rejected.
    ++g_counts.init;
    if (!handle || !record || version != RADIOCTL_CLIENT_VERSION)
        return -EINVAL;
    int result = RADIOCTL_STATUS_SUCCESS;
    // Each init takes the front scripted result; once none are left, init succeeds.
    if (!g_script.init_results.empty()) {
        result = g_script.init_results.front();
        g_script.init_results.erase(g_script.init_results.begin());
    }
    *handle = nullptr;
    if (result != RADIOCTL_STATUS_SUCCESS && result != RADIOCTL_STATUS_PENDING)
        return result;
    g_open = true;
    g_drop_due = false;
    g_state_cb = record->state_cb;
    *handle = the_handle();
    // With success the state callback runs inside init. With pending it runs only through the
    // queue, and only when confirm_pending is set.
    if (result == RADIOCTL_STATUS_SUCCESS && g_state_cb)
        g_state_cb(*handle, RADIOCTL_STATUS_SUCCESS);
    if (result == RADIOCTL_STATUS_PENDING && g_script.confirm_pending)
        g_queue.push_back({0, []() {
                               if (g_state_cb)
                                   g_state_cb(the_handle(), RADIOCTL_STATUS_SUCCESS);
                           }});
    return result;
}

void radioctl_deinit(radioctl_handle *handle) {
    if (!is_handle(handle))
        return;
    ++g_counts.deinit;
    // Queued answers are discarded, so callbacks for requests still in flight never run.
    g_queue.clear();
    g_drop_due = false;
    g_open = false;
}

int radioctl_get_fds(radioctl_handle *handle, fd_set *read_set, fd_set *, fd_set *, int *highest) {
    ++g_counts.get_fds;
    if (!is_handle(handle) || !read_set || !highest)
        return -EINVAL;
    // Always reports kFd as the single read descriptor; the write and exception sets are left as
    // they are.
    FD_SET(kFd, read_set);
    *highest = kFd;
    return 0;
}

int radioctl_handle_action(radioctl_handle *handle, const fd_set *, const fd_set *,
                           const fd_set *) {
    ++g_counts.handle_action;
    if (!is_handle(handle))
        return -EINVAL;
    // The queue is left intact; the drop only clears on the next init or deinit.
    if (g_drop_due)
        return -ENOTCONN;
    std::deque<Queued> due;
    // The queue is swapped out before running, so requests sent from a callback queue for the
    // following action and do not disturb this loop.
    due.swap(g_queue);
    for (Queued &q : due)
        q.run();
    return 0;
}

void radioctl_handle_timeout(radioctl_handle *) { ++g_counts.handle_timeout; }

int radioctl_get_client_connect_fd(radioctl_handle *handle) {
    return is_handle(handle) ? g_script.connect_fd : -1;
}

int radioctl_request_cancel(radioctl_handle *handle, uint32_t request_id) {
    // Recorded before the handle check, so rejected cancels also appear in counts().cancelled.
    g_counts.cancelled.push_back(request_id);
    if (!is_handle(handle))
        return -EINVAL;
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it)
        if (it->id == request_id) {
            g_queue.erase(it);
            return 0;
        }
    // The result is -ENOENT when the answer already ran, came inside the send, or was never
    // queued.
    return -ENOENT;
}

int radioctl_cfg_get_roles(radioctl_handle *h, void *ctx, radioctl_roles_cb cb, uint32_t *rid) {
    return send({"cfg_get_roles"}, h, rid, [h, ctx, cb](radioctl_status_t st, bool with) {
        radioctl_role_list *list = nullptr;
        if (with) {
            list = radioctl_role_list_create(static_cast<uint32_t>(g_script.roles.size()));
            for (uint32_t i = 0; i < list->count; ++i) {
                const RoleRow &r = g_script.roles[i];
                list->roles[i].id = r.id;
                list->roles[i].band = r.band;
                list->roles[i].ifname = strdup(r.ifname.c_str());
                list->roles[i].radio_name = strdup(r.radio_name.c_str());
                list->roles[i].radio_id = r.radio_id;
            }
        }
        cb(h, ctx, st, list);
        // The list is released as soon as the callback returns, so the callback must not keep
        // pointers into it.
        radioctl_role_list_release(list);
    });
}

static int params_request(const char *name, const Params &params, radioctl_handle *h, void *ctx,
                          int32_t role, radioctl_param_list_cb cb, uint32_t *rid) {
    return send(request(name, role), h, rid,
                [h, ctx, cb, &params](radioctl_status_t st, bool with) {
                    radioctl_param_list *l = with ? param_list(params) : nullptr;
                    cb(h, ctx, st, l);
                    radioctl_param_list_destroy(l);
                });
}

int radioctl_cfg_get_role_config(radioctl_handle *h, void *ctx, int32_t role,
                                 radioctl_param_list_cb cb, uint32_t *rid) {
    return params_request("cfg_get_role_config", g_script.role_config, h, ctx, role, cb, rid);
}

int radioctl_cfg_get_role_state(radioctl_handle *h, void *ctx, int32_t role,
                                radioctl_param_list_cb cb, uint32_t *rid) {
    return params_request("cfg_get_role_state", g_script.role_state, h, ctx, role, cb, rid);
}

int radioctl_env_start_scan(radioctl_handle *h, void *ctx, int32_t radio, radioctl_status_cb cb,
                            uint32_t *rid) {
    return send(request("env_start_scan", radio), h, rid,
                [h, ctx, cb](radioctl_status_t st, bool) { cb(h, ctx, st, nullptr); });
}

int radioctl_env_get_scan(radioctl_handle *h, void *ctx, int32_t radio, radioctl_scan_cb cb,
                          uint32_t *rid) {
    return send(request("env_get_scan", radio), h, rid,
                [h, ctx, cb](radioctl_status_t st, bool with) {
                    radioctl_scan_table t{0, g_script.scan_time,
                                          static_cast<uint32_t>(g_script.scan.size()),
                                          g_script.scan.data()};
                    cb(h, ctx, st, with ? &t : nullptr);
                });
}

int radioctl_env_get_nf_scan(radioctl_handle *h, void *ctx, int32_t radio, radioctl_nf_scan_cb cb,
                             uint32_t *rid) {
    return table_request<radioctl_noisefloor_table>(request("env_get_nf_scan", radio), h, ctx, cb,
                                                    rid, g_script.noise_floor);
}

int radioctl_env_get_radar_events(radioctl_handle *h, void *ctx, radioctl_radar_events_cb cb,
                                  uint32_t *rid) {
    return table_request<radioctl_radar_event_table>(request("env_get_radar_events", 0), h, ctx, cb,
                                                     rid, g_script.radar);
}

int radioctl_env_get_radio_load(radioctl_handle *h, void *ctx, int32_t radio, int32_t w1,
                                int32_t w2, int32_t w3, radioctl_radio_load_cb cb, uint32_t *rid) {
    Request r = request("env_get_radio_load", radio);
    r.words[0] = w1;
    r.words[1] = w2;
    r.words[2] = w3;
    return table_request<radioctl_radio_load_table>(r, h, ctx, cb, rid, g_script.load);
}

int radioctl_env_get_channel_list(radioctl_handle *h, void *ctx, int32_t radio,
                                  radioctl_channel_list_cb cb, uint32_t *rid) {
    // operator[] inserts an empty vector for an unknown radio id, so the answer is an empty table.
    return table_request<radioctl_channel_list>(request("env_get_channel_list", radio), h, ctx, cb,
                                                rid, g_script.channels[radio]);
}

int radioctl_get_stations(radioctl_handle *h, void *ctx, int32_t role, radioctl_stations_cb cb,
                          uint32_t *rid) {
    return table_request<radioctl_station_table>(request("get_stations", role), h, ctx, cb, rid,
                                                 g_script.stations);
}

int radioctl_get_stats(radioctl_handle *h, void *ctx, int32_t role, radioctl_stats_cb cb,
                       uint32_t *rid) {
    return send(request("get_stats", role), h, rid, [h, ctx, cb](radioctl_status_t st, bool with) {
        // The callback gets a pointer to the Script's own stats, not to a copy.
        cb(h, ctx, st, with ? &g_script.stats : nullptr);
    });
}

int radioctl_set_station_state(radioctl_handle *h, void *ctx, int32_t role,
                               const uint8_t mac[RADIOCTL_MAC_ADDR_LEN], uint8_t state,
                               radioctl_status_cb cb, uint32_t *rid) {
    Request r = request("set_station_state", role);
    // The MAC is copied, so the caller's buffer need not outlive the call.
    std::memcpy(r.mac, mac, RADIOCTL_MAC_ADDR_LEN);
    r.state = state;
    return send(r, h, rid, [h, ctx, cb](radioctl_status_t st, bool) { cb(h, ctx, st, nullptr); });
}

} // extern "C"
